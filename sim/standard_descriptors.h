// Standard input, output and error of the simulator kept in their places.
#pragma once

namespace sim {

// Opens /dev/null, read-only, on each of descriptors 0, 1 and 2 that is closed, so that no file
// the run opens takes the place of standard output (and a serial stream meant for it cannot
// land in a picture), while writing to a standard output that was closed still fails as it
// would have. Call first thing in main.
void occupy_standard_descriptors();

}  // namespace sim

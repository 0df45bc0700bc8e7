// What must be undone however the simulator ends, a terminating signal included: named
// temporary files removed, the terminal put back as it was. The handlers go onto signals whose
// action is still the default one (an ignored signal stays ignored, a handler set by the run,
// such as the one that ends a run on Ctrl-C, stays in charge); they undo what is registered and
// then let the signal end the process as it would have.
#pragma once

#include <string>

#include <termios.h>

namespace sim {

// A file to unlink if a signal ends the process. Returns a slot for forget_file(), or -1 when
// every slot is taken (the file then stays behind after a signal).
int remove_on_signal(const std::string& path);
void forget_file(int slot);

// Bytes that put the terminal back (shown cursor, main screen) and the line settings to
// restore on `tty_fd`; `attributes` null: none.
void restore_terminal_on_signal(int out_fd, const std::string& bytes, int tty_fd, const termios* attributes);
void forget_terminal();

}  // namespace sim

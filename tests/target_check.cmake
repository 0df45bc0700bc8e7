# The firmware on the Cortex-M33 instruction set: runs under QEMU (mps2-an505) at -O2 and -Os
# must give the host simulator's serial stream and panel picture byte for byte. Uses the
# voltmon-sim of this build tree; the target builds go to build-m33-O2 and build-m33-Os.
#
# What this checks: that the same sources, compiled for the M33 (newlib, its FPU, its integer
# sizes and alignment), compute what they compute on the host. It is a comparison of host
# against target built from the same source, not a check of the device's behaviour: a fault in
# the firmware, platform/ or board/ is on both sides and passes here. Behaviour is checked by
# the other tests, against values worked out apart from the code.
add_test(NAME target_m33_matches_host
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/target-check.sh --sim $<TARGET_FILE:voltmon-sim>)
set_tests_properties(target_m33_matches_host PROPERTIES TIMEOUT 1200)

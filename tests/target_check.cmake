# The firmware on the Cortex-M33 instruction set: runs under QEMU (mps2-an505) at -O2 and -Os
# must give the host simulator's serial stream and panel picture byte for byte. Uses the
# voltmon-sim of this build tree; the target builds go to build-m33-O2 and build-m33-Os.
add_test(NAME target_m33_matches_host
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/target-check.sh --sim $<TARGET_FILE:voltmon-sim>)
set_tests_properties(target_m33_matches_host PROPERTIES TIMEOUT 1200)

// What the start code offers the program: a reset of the board through the vector table, and
// the program's way back in after one.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Resets the board: back in through the vector table, the firmware's and the platform's
// data and constructors done again, then resume_after_reset(). Never returns.
__attribute__((noreturn)) void reset_board(void);

// Called by the start code after reset_board() instead of main(); its result is the exit
// status of the emulation.
int resume_after_reset(void);

#ifdef __cplusplus
}
#endif

// How the platform reaches the hardware: the board the firmware runs on. The runner (or a
// test) attaches one before anything uses the board services.
#pragma once

#include "board/board.h"

namespace platform {

void attach_board(board::Board* hw);

// The attached board (set by attach_board only), and the board of its own that stands in
// while none is attached.
extern board::Board* attached_board;
board::Board& unattached_board();

// The attached board; a board of its own if none was attached.
inline board::Board& hw() { return attached_board ? *attached_board : unattached_board(); }

}  // namespace platform

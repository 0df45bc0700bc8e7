// How the platform reaches the hardware: the board the firmware runs on. The runner (or a
// test) attaches one before anything uses the board services.
#pragma once

#include "board/board.h"

namespace platform {

void attach_board(board::Board* hw);
// The attached board; a board of its own if none was attached.
board::Board& hw();

}  // namespace platform

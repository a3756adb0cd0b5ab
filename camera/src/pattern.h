// Drawing the test pattern in two steps, so a source can keep the still part and only
// redraw what moves.
#pragma once

#include <cstdint>

namespace camera {

// Colour bars below the number band (the band itself black).
void DrawBars(uint8_t* yuy2, int width, int height);
// The frame-number band and the moving block over a frame of bars.
void DrawOverlay(uint8_t* yuy2, int width, int height, uint32_t frame_number);

}  // namespace camera

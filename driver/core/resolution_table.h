// The output sizes the driver can deliver, in table order (indexes 0..25): the processing
// object crops and scales the camera's frames to one of these. Kept as lists so that the
// driver's tables and the command line's view of them are one definition.
#pragma once

#define RESOLUTION_TABLE_WIDTHS                                                                             \
  160, 160, 176, 320, 320, 320, 320, 352, 384, 424, 640, 640, 640, 768, 800, 848, 960, 960, 1024, 1280, 1280, \
      1280, 1280, 1600, 1920, 2048
#define RESOLUTION_TABLE_HEIGHTS                                                                           \
  120, 128, 144, 180, 184, 200, 240, 288, 216, 240, 360, 400, 480, 480, 600, 480, 540, 720, 768, 720, 800, \
      960, 1024, 1200, 1080, 1536

// Photo files for the command line and the tests: JPEG headers, YUV4MPEG2 4:2:2
// frames, 32-bit BMP output, and a smooth test picture.
#pragma once

#include <string>
#include <vector>

#include "windef.h"

namespace mftpipeline {

bool ReadFile(const std::string& path, std::vector<BYTE>* bytes);
bool WriteFile(const std::string& path, const std::vector<BYTE>& bytes);
// The frame size in a JPEG stream's header.
bool JpegSize(const std::vector<BYTE>& jpeg, UINT32* width, UINT32* height);
// The first frame of a YUV4MPEG2 file in 4:2:2 (C422), packed as YUY2.
bool ReadY4m422(const std::vector<BYTE>& file, UINT32* width, UINT32* height, std::vector<BYTE>* yuy2);
// A 32-bit top-down BMP of rows of width x 4 bytes.
std::vector<BYTE> Bmp32(UINT32 width, UINT32 height, const std::vector<BYTE>& argb);

// A smooth picture (gradients and soft discs) as 24-bit BGR rows, top-down.
std::vector<BYTE> TestPictureBgr(UINT32 width, UINT32 height);
// The same picture as YUY2 (BT.601 video range) and as a JPEG (4:2:2 or grey).
std::vector<BYTE> TestPictureYuy2(UINT32 width, UINT32 height);
std::vector<BYTE> TestPictureJpeg(UINT32 width, UINT32 height, int quality, bool grey = false);

}  // namespace mftpipeline

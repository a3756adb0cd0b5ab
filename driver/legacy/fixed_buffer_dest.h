// The legacy build's JPEG destination: a fixed buffer that is never written past. When the
// compressed data outgrows it, writing starts again at its start and the library suspends
// (or, where it cannot, fails the encode).
#pragma once

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "lumacap.h"

typedef struct _FIXED_BUFFER_DEST {
  struct jpeg_destination_mgr pub;
  JOCTET* BufferStart;
  SIZE_T BufferSize;
} FIXED_BUFFER_DEST;

// Installs the destination over buffer (size bytes); the record is allocated from the
// object's permanent pool the first time.
void JPEG_FixedBufferDest(j_compress_ptr cinfo, PUCHAR buffer, SIZE_T size);

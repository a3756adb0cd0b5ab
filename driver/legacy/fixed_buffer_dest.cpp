// The fixed-buffer JPEG destination of the legacy build.
#include "fixed_buffer_dest.h"

#include <jerror.h>

namespace {

void FixedDest_Rewind(j_compress_ptr cinfo) {
  FIXED_BUFFER_DEST* dest = reinterpret_cast<FIXED_BUFFER_DEST*>(cinfo->dest);
  dest->pub.next_output_byte = dest->BufferStart;
  dest->pub.free_in_buffer = dest->BufferSize;
}

void FixedDest_InitDestination(j_compress_ptr cinfo) { FixedDest_Rewind(cinfo); }

// The buffer is full: start it over and ask the library to suspend.
boolean FixedDest_EmptyOutputBuffer(j_compress_ptr cinfo) {
  FixedDest_Rewind(cinfo);
  return FALSE;
}

// The encoder takes the size from the next output byte.
void FixedDest_TermDestination(j_compress_ptr) {}

}  // namespace

void JPEG_FixedBufferDest(j_compress_ptr cinfo, PUCHAR buffer, SIZE_T size) {
  if (cinfo->dest == NULL) {
    cinfo->dest = static_cast<struct jpeg_destination_mgr*>(
        (*cinfo->mem->alloc_small)((j_common_ptr)cinfo, JPOOL_PERMANENT, sizeof(FIXED_BUFFER_DEST)));
  } else if (cinfo->dest->init_destination != FixedDest_InitDestination) {
    ERREXIT(cinfo, JERR_BUFFER_SIZE);  // another kind of destination owns the record
  }
  FIXED_BUFFER_DEST* dest = reinterpret_cast<FIXED_BUFFER_DEST*>(cinfo->dest);
  dest->pub.init_destination = FixedDest_InitDestination;
  dest->pub.empty_output_buffer = FixedDest_EmptyOutputBuffer;
  dest->pub.term_destination = FixedDest_TermDestination;
  dest->BufferStart = buffer;
  dest->BufferSize = size;
  dest->pub.next_output_byte = buffer;
  dest->pub.free_in_buffer = size;
}

// The thumbnail-ratio property the device serves on its photo stream, read by the
// plug-in through IKsControl with KSPROPERTY_TYPE_GET.
#pragma once

#include "ksproxy.h"

DEFINE_GUID_CONST(PROPSETID_PhotoThumbnail, 0xEE97A367, 0x0ACE, 0x412C, 0xBA, 0x3B, 0xD1, 0x76, 0x9C, 0x69, 0x19, 0x91);

enum {
  // Sent once at discovery as a size query, no data; the answer is not used.
  KSPROPERTY_PHOTOTHUMBNAIL_SIZE_QUERY = 0,
  // ULONG: the divisor of the photo's long side; 0 = no thumbnail.
  KSPROPERTY_PHOTOTHUMBNAIL_RATIO = 1,
};

// Direct3D surface format codes used as FourCCs of two-dimensional buffers.
#pragma once

enum D3DFORMAT : unsigned {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_R8G8B8 = 20,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
};

// The pack of the working frame into the YUY2 output, and the choice of its rows.
#pragma once

// The pack uses the widest vector rows the CPU runs, but none wider than g_PackWidestPath
// (PACK_PATH_AVX512 at load; tests lower it to compare the paths).
#define PACK_PATH_PLAIN 0
#define PACK_PATH_AVX2 1
#define PACK_PATH_AVX512 2
extern int g_PackWidestPath;

// The MPEG-2 transport-stream multiplexer: one H.264 access unit per call, packed into
// 188-byte packets (one PES on PID 0x100, with PAT and PMT ahead of it at a few fixed frame
// numbers). The state is one per driver: the 90 kHz clock counters and the continuity table.
#pragma once

#include "lumacap.h"

#define TS_PACKET_SIZE 188
#define TS_PID_PAT 0x0000
#define TS_PID_PMT 0x0030
#define TS_PID_VIDEO 0x0100

// Clears the clock counters and the continuity table; called at every stream start.
void TS_Reset(void);

// Advances the program clock and the presentation time stamp together by ticks of 90 kHz.
void TS_AdvanceClock(ULONGLONG ticks);

// Bytes of transport packets that TS_MuxFrame writes for a frame of frameSize bytes with
// this frame number (PAT and PMT included when the number asks for them).
ULONGLONG TS_MuxedSize(LONG frameNumber, ULONG frameSize);

// Appends the packets of one frame at output + *length and adds their size to *length.
// A frame whose packets would not fit in capacity bytes of output is refused: nothing is
// written, no counter moves, and the result is FALSE.
BOOLEAN TS_MuxFrame(LONG frameNumber, const UCHAR* frame, ULONG frameSize, PUCHAR output, ULONG capacity,
                    PULONG length);

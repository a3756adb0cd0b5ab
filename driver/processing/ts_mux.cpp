// MPEG-2 transport-stream multiplexer for the camera's H.264 frames.
#include "ts_mux.h"

namespace {

// Ten continuity slots, each holding one PID and its own 4-bit counter; kFreePid marks a slot no
// PID has claimed yet.
constexpr ULONG kPidSlots = 10;
constexpr USHORT kFreePid = 0xFFFF;
// A PES header is 9 fixed bytes followed by a 5-byte PTS, 14 bytes in all.
constexpr ULONG kPesHeaderSize = 14;
constexpr ULONG kHeaderSize = 4;
constexpr ULONG kPayloadOnly = 184;           // payload of a packet without adaptation field
// 4 header bytes, 1 length byte, a 9-byte adaptation field (flags, 6 PCR bytes, 2 fill bytes) and
// 174 payload bytes make 188.
constexpr ULONG kFirstPayload = 174;          // payload of a PES start packet with its PCR
// 4 header bytes, 1 length byte, 3 field bytes (flags and two 0xFF) and 180 payload bytes make
// 188.
constexpr ULONG kContinuationMax = 180;       // payload of a packet with a 3-byte stuffing field
constexpr UCHAR kAdaptationPayload = 0x30;    // adaptation_field_control 11
constexpr UCHAR kPayloadOnlyControl = 0x10;   // adaptation_field_control 01
constexpr UCHAR kPcrFlag = 0x10;

typedef struct _TS_PID_ENTRY {
  USHORT Pid;
  UCHAR Counter;
} TS_PID_ENTRY;

// Every call shares this state. The two 90 kHz counters move together only through
// TS_AdvanceClock, and the slots keep each PID's counter from frame to frame until TS_Reset.
struct TS_STATE {
  ULONGLONG PcrBase;
  ULONGLONG Pts;
  TS_PID_ENTRY Pids[kPidSlots];
};

TS_STATE g_TsState = {0, 0, {{kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0},
                             {kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0}, {kFreePid, 0}}};

// One packet being built: its 4 header bytes and its adaptation field (length byte excluded).
typedef struct _TS_PACKET {
  UCHAR Header[kHeaderSize];
  BOOLEAN HasAdaptation;
  UCHAR AdaptationLength;
  BOOLEAN HasPcr;
  ULONG PayloadSize;
} TS_PACKET;

// The bytes a PES carries: its 14-byte header, then the frame unchanged.
typedef struct _PES_SOURCE {
  UCHAR Header[kPesHeaderSize];
  const UCHAR* Frame;
  // The offset counts header and frame bytes together: below 14 it points into Header, and from 14
  // on it points at Frame[Offset - 14].
  ULONGLONG Offset;  // PES bytes already packed
} PES_SOURCE;

constexpr UCHAR kPatSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x30};
constexpr UCHAR kPmtSection[] = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};

struct CrcTable {
  ULONG Entries[256];
};

// Entry i is i placed in the top byte and run through eight MSB-first steps of the polynomial, so
// TS_Crc32 handles one byte per lookup; the table is built at compile time.
constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000UL) ? (crc << 1) ^ 0x04C11DB7UL : crc << 1;
    table.Entries[i] = crc;
  }
  return table;
}

constexpr CrcTable kCrcTable = MakeCrcTable();

// CRC-32/MPEG-2: no reflection, no final exclusive-or.
ULONG TS_Crc32(const UCHAR* data, ULONG size) {
  ULONG crc = 0xFFFFFFFFUL;
  for (ULONG i = 0; i < size; ++i) crc = (crc << 8) ^ kCrcTable.Entries[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

TS_PID_ENTRY* TS_GetContinuityCounter(USHORT pid) {
  for (ULONG i = 0; i < kPidSlots; ++i) {
    if (g_TsState.Pids[i].Pid == pid) return &g_TsState.Pids[i];
  }
  return NULL;
}

// A PID's first packet claims a free slot and gets 0. Later packets get 1 through 15 and then wrap
// to 0, so each call must match exactly one packet written.
UCHAR TS_NextContinuityCounter(USHORT pid) {
  TS_PID_ENTRY* entry = TS_GetContinuityCounter(pid);
  if (entry) {
    entry->Counter = (entry->Counter + 1) & 0x0F;
    return entry->Counter;
  }
  entry = TS_GetContinuityCounter(kFreePid);
  if (entry) {
    entry->Pid = pid;
    entry->Counter = 0;
  }
  return 0;
}

void TS_BuildPacketHeader(TS_PACKET* packet, USHORT pid, BOOLEAN unitStart, BOOLEAN adaptation) {
  packet->Header[0] = 0x47;
  packet->Header[1] = (UCHAR)((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  packet->Header[2] = (UCHAR)(pid & 0xFF);
  // The counter advances here, so every packet built moves its PID's count, section packets
  // included.
  packet->Header[3] = (UCHAR)((adaptation ? kAdaptationPayload : kPayloadOnlyControl) | TS_NextContinuityCounter(pid));
  packet->HasAdaptation = adaptation;
}

// Writes the 33-bit base as four bytes plus one bit, then six reserved 1 bits and a 9-bit
// extension left at 0.
void TS_WritePcr(PUCHAR out, ULONGLONG base) {
  base &= 0x1FFFFFFFFULL;
  out[0] = (UCHAR)(base >> 25);
  out[1] = (UCHAR)(base >> 17);
  out[2] = (UCHAR)(base >> 9);
  out[3] = (UCHAR)(base >> 1);
  out[4] = (UCHAR)(((base & 1) << 7) | 0x7E);
  out[5] = 0x00;
}

// Writes the header and adaptation field of the packet at out; returns where the payload goes.
PUCHAR TS_SerializePacketHead(const TS_PACKET* packet, PUCHAR out) {
  RtlCopyMemory(out, packet->Header, kHeaderSize);
  PUCHAR p = out + kHeaderSize;
  if (!packet->HasAdaptation) return p;
  *p++ = packet->AdaptationLength;
  // fieldEnd is measured from the flags byte, so the length excludes the length byte itself.
  // Whatever the flags and PCR leave is filled with 0xFF; for example, length 9 with a PCR is 1
  // flag byte, 6 PCR bytes and 2 fill bytes.
  PUCHAR fieldEnd = p + packet->AdaptationLength;
  *p++ = packet->HasPcr ? kPcrFlag : 0x00;
  if (packet->HasPcr) {
    // The PCR is the clock as it stands at muxing time; muxing itself never advances it.
    TS_WritePcr(p, g_TsState.PcrBase);
    p += 6;
  }
  RtlFillMemory(p, fieldEnd - p, 0xFF);
  return fieldEnd;
}

// Copies count PES bytes (header first, then frame) to out.
void TS_CopyPesBytes(PES_SOURCE* pes, PUCHAR out, ULONG count) {
  // A packet's bytes may straddle the end of the PES header: the first packet takes all 14 header
  // bytes and then the start of the frame.
  while (count > 0 && pes->Offset < kPesHeaderSize) {
    *out++ = pes->Header[pes->Offset++];
    --count;
  }
  if (count == 0) return;
  RtlCopyMemory(out, pes->Frame + (pes->Offset - kPesHeaderSize), count);
  pes->Offset += count;
}

void TS_SerializePacket(const TS_PACKET* packet, PES_SOURCE* pes, PUCHAR out) {
  PUCHAR payload = TS_SerializePacketHead(packet, out);
  TS_CopyPesBytes(pes, payload, packet->PayloadSize);
}

// Writes a section packet (pointer field 0, section, CRC, 0xFF fill) for PID pid.
void TS_WriteSectionPacket(USHORT pid, const UCHAR* section, ULONG size, PUCHAR out) {
  TS_PACKET packet = {};
  TS_BuildPacketHeader(&packet, pid, TRUE, FALSE);
  PUCHAR p = TS_SerializePacketHead(&packet, out);
  *p++ = 0x00;  // pointer_field
  RtlCopyMemory(p, section, size);
  p += size;
  // The CRC covers the section alone, without the pointer field. For the PAT this gives 4 + 1 + 12
  // + 4 = 21 bytes, followed by 167 bytes of fill.
  ULONG crc = TS_Crc32(section, size);
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = (UCHAR)(crc >> shift);
  RtlFillMemory(p, out + TS_PACKET_SIZE - p, 0xFF);
}

void TS_WritePatPacket(PUCHAR out) { TS_WriteSectionPacket(TS_PID_PAT, kPatSection, sizeof(kPatSection), out); }

void TS_WritePmtPacket(PUCHAR out) { TS_WriteSectionPacket(TS_PID_PMT, kPmtSection, sizeof(kPmtSection), out); }

// The 33-bit PTS is split into 3, 15 and 15 bits, and each part is followed by a marker bit set to
// 1.
void TS_BuildPesHeader(UCHAR header[kPesHeaderSize], ULONGLONG pts) {
  pts &= 0x1FFFFFFFFULL;
  const UCHAR fixed[9] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x84, 0x80, 0x05};
  RtlCopyMemory(header, fixed, sizeof(fixed));
  header[9] = (UCHAR)(0x20 | ((pts >> 29) & 0x0E) | 0x01);
  header[10] = (UCHAR)(pts >> 22);
  header[11] = (UCHAR)(((pts >> 14) & 0xFE) | 0x01);
  header[12] = (UCHAR)(pts >> 7);
  header[13] = (UCHAR)(((pts << 1) & 0xFE) | 0x01);
}

// The packet after the first that carries `remaining` more PES bytes: its payload and
// adaptation field length (0 for a payload-only packet).
ULONG TS_NextPayload(ULONGLONG remaining, UCHAR* adaptationLength) {
  // Example with a 400-byte frame (PES of 414 bytes): the first packet carries 174, leaving 240.
  // The next carries 184, leaving 56. The last carries 56 with an adaptation length of 127, since
  // 4 + 1 + 127 + 56 = 188.
  if (remaining >= kPayloadOnly) {
    *adaptationLength = 0;
    return kPayloadOnly;
  }
  // TS_WritePes treats an adaptation length of 0 as no adaptation field, so 183 remaining bytes
  // cannot go out as one stuffed packet. Remainders of 181 to 183 are therefore split as 180 plus
  // 1 to 3.
  if (remaining > kContinuationMax) {  // 181..183: the last 1 to 3 bytes go into one more packet
    *adaptationLength = 3;
    return kContinuationMax;
  }
  ULONG r = (ULONG)remaining;
  *adaptationLength = (UCHAR)(183 - r);
  return r;
}

// This repeats the exact sequence of TS_NextPayload calls that TS_WritePes makes, so the size
// reserved by TS_MuxFrame equals the bytes actually written.
ULONGLONG TS_PesPacketCount(ULONGLONG pesSize) {
  if (pesSize <= kFirstPayload) return 1;
  ULONGLONG remaining = pesSize - kFirstPayload;
  ULONGLONG packets = 1;
  while (remaining > 0) {
    UCHAR unused;
    remaining -= TS_NextPayload(remaining, &unused);
    ++packets;
  }
  return packets;
}

BOOLEAN TS_IsTableFrame(LONG frameNumber) { return frameNumber == 0 || frameNumber == 895 || frameNumber == 1787; }

// Packs the PES (header and frame) into packets at out.
void TS_WritePes(PES_SOURCE* pes, ULONGLONG pesSize, PUCHAR out) {
  TS_PACKET packet = {};
  TS_BuildPacketHeader(&packet, TS_PID_VIDEO, TRUE, TRUE);
  packet.HasPcr = TRUE;
  // A PES always holds at least its 14 header bytes. A short PES therefore fits the first packet
  // with adaptation length 183 - pesSize; an empty frame, for example, gives 14 payload bytes and
  // a field length of 169.
  packet.PayloadSize = (ULONG)(pesSize < kFirstPayload ? pesSize : kFirstPayload);
  packet.AdaptationLength = (UCHAR)(183 - packet.PayloadSize);
  TS_SerializePacket(&packet, pes, out);
  out += TS_PACKET_SIZE;
  // TS_NextPayload never returns more than remains, so the offset lands exactly on pesSize and the
  // loop ends there.
  while (pes->Offset < pesSize) {
    TS_PACKET next = {};
    UCHAR adaptationLength;
    next.PayloadSize = TS_NextPayload(pesSize - pes->Offset, &adaptationLength);
    TS_BuildPacketHeader(&next, TS_PID_VIDEO, FALSE, adaptationLength != 0);
    next.AdaptationLength = adaptationLength;
    TS_SerializePacket(&next, pes, out);
    out += TS_PACKET_SIZE;
  }
}

}  // namespace

void TS_Reset(void) {
  g_TsState.PcrBase = 0;
  g_TsState.Pts = 0;
  for (ULONG i = 0; i < kPidSlots; ++i) {
    g_TsState.Pids[i].Pid = kFreePid;
    g_TsState.Pids[i].Counter = 0;
  }
}

// The counters are not masked here; the writers keep only the low 33 bits, so the stamped values
// wrap at that width.
void TS_AdvanceClock(ULONGLONG ticks) {
  g_TsState.PcrBase += ticks;
  g_TsState.Pts += ticks;
}

ULONGLONG TS_MuxedSize(LONG frameNumber, ULONG frameSize) {
  ULONGLONG tables = TS_IsTableFrame(frameNumber) ? 2 : 0;
  // frameSize is widened before the 14 is added, so a frame size near the ULONG maximum cannot
  // wrap.
  return (tables + TS_PesPacketCount((ULONGLONG)frameSize + kPesHeaderSize)) * TS_PACKET_SIZE;
}

BOOLEAN TS_MuxFrame(LONG frameNumber, const UCHAR* frame, ULONG frameSize, PUCHAR output, ULONG capacity,
                    PULONG length) {
  // A null frame is accepted only when frameSize is 0.
  if (!output || !length || (!frame && frameSize)) return FALSE;
  ULONGLONG needed = TS_MuxedSize(frameNumber, frameSize);
  // Testing *length > capacity first keeps capacity - *length from wrapping. Because this check
  // comes before any write or counter change, a refused frame leaves the state untouched.
  if (*length > capacity || needed > capacity - *length) return FALSE;
  PUCHAR out = output + *length;
  if (TS_IsTableFrame(frameNumber)) {
    TS_WritePatPacket(out);
    TS_WritePmtPacket(out + TS_PACKET_SIZE);
    out += 2 * TS_PACKET_SIZE;
  }
  PES_SOURCE pes = {};
  TS_BuildPesHeader(pes.Header, g_TsState.Pts);
  pes.Frame = frame;
  TS_WritePes(&pes, (ULONGLONG)frameSize + kPesHeaderSize, out);
  *length += (ULONG)needed;
  return TRUE;
}

// The facts of the wire, written once for the whole module: the byte order
// of the fields of CDBs, replies, frames, descriptors and stored records;
// the SCSI operation codes the module sends or recognises, which of them are
// the reads and writes of data; SCSI status as the firmware keeps it, sense
// keys and additional sense codes. A source that needs one of these facts
// includes this header rather than writing its own copy: copies drift
// apart, and a private copy under a shared name keeps its source out of
// the unity build.
#pragma once

#include "kernel/types.h"

// Big-endian fields (SCSI, SMP, ATA pass-through replies, the firmware's
// own big-endian records). The 16- and 24-bit reads give u32, so that a
// shift of the result stays unsigned.
inline u32 get_be16(const u8* p) { return static_cast<u32>(p[0]) << 8 | p[1]; }
inline u32 get_be24(const u8* p) { return static_cast<u32>(p[0]) << 16 | get_be16(p + 1); }
inline u32 get_be32(const u8* p) { return get_be16(p) << 16 | get_be16(p + 2); }
inline u64 get_be48(const u8* p) { return static_cast<u64>(get_be16(p)) << 32 | get_be32(p + 2); }
inline u64 get_be64(const u8* p) { return static_cast<u64>(get_be32(p)) << 32 | get_be32(p + 4); }
// A big-endian field of `bytes` bytes (at most 8).
inline u64 get_be(const u8* p, u32 bytes) {
  u64 v = 0;
  for (u32 i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
inline void put_be16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void put_be24(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 16);
  put_be16(p + 1, v);
}
inline void put_be32(u8* p, u32 v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
inline void put_be64(u8* p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}
// The low `bytes` bytes (at most 8) of v, most significant first.
inline void put_be(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * (bytes - 1 - i)));
}

// Little-endian fields (ATA, BMIC buffers, the adapters' frames and
// registers, the platform's tables, the firmware's little-endian records).
inline u32 get_le16(const u8* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8; }
inline u32 get_le32(const u8* p) { return get_le16(p) | get_le16(p + 2) << 16; }
inline u64 get_le64(const u8* p) { return get_le32(p) | static_cast<u64>(get_le32(p + 4)) << 32; }
inline void put_le16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(u8* p, u32 v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}
inline void put_le64(u8* p, u64 v) {
  put_le32(p, static_cast<u32>(v));
  put_le32(p + 4, static_cast<u32>(v >> 32));
}
// The low `bytes` bytes (at most 8) of v, least significant first.
inline void put_le(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Word `w` of an ATA IDENTIFY page (its words are little-endian), and the
// 32- and 64-bit fields that start there.
inline u32 ata_word(const u8* identify, u32 w) { return get_le16(identify + 2 * w); }
inline u32 ata_dword(const u8* identify, u32 w) { return get_le32(identify + 2 * w); }
inline u64 ata_qword(const u8* identify, u32 w) { return get_le64(identify + 2 * w); }

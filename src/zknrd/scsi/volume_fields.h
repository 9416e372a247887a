// Fields of a volume's parameter record that the emulated commands read and
// that the volume record does not name yet, at their places in the record
// (host byte order in memory): the data blocks of a full row, and the
// emulated geometry.
#pragma once

#include "kernel/types.h"
#include "kernel/vmk.h"
#include "ris/ris.h"

constexpr u32 LD_BLOCKS_PER_ROW = 488;   // u32
constexpr u32 LD_GEOMETRY = 572;         // the emulated drive parameter table
constexpr u32 LD_CYLINDERS = LD_GEOMETRY + 0;          // u16
constexpr u32 LD_HEADS = LD_GEOMETRY + 2;              // u8
constexpr u32 LD_SECTORS_PER_TRACK = LD_GEOMETRY + 14; // u8
static_assert(LD_SECTORS_PER_TRACK < sizeof(logical_data));

inline u32 unit_blocks_per_row(const logical_data* ld) {
  u32 v;
  vmk_Memcpy(&v, reinterpret_cast<const u8*>(ld) + LD_BLOCKS_PER_ROW, sizeof v);
  return v;
}
inline u16 unit_cylinders(const logical_data* ld) {
  u16 v;
  vmk_Memcpy(&v, reinterpret_cast<const u8*>(ld) + LD_CYLINDERS, sizeof v);
  return v;
}
inline u8 unit_heads(const logical_data* ld) { return reinterpret_cast<const u8*>(ld)[LD_HEADS]; }
inline u8 unit_sectors_per_track(const logical_data* ld) {
  return reinterpret_cast<const u8*>(ld)[LD_SECTORS_PER_TRACK];
}

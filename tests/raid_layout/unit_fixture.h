// Unit records for the layout tests, filled as the configuration commands
// fill them: drive list in order (or as given), every drive serving itself,
// group counts and row size derived from the level.
#pragma once

#include <cstring>
#include <initializer_list>

#include "raid/layout.h"
#include "ris/ris.h"

namespace layouttest {

struct UnitSpec {
  u8 ft;
  u8 drives;
  u8 primary;
  u8 pdm = 0;
  u8 psf = 0;
  u16 strip = 128;
  u8 groups = 1;
  u64 offset = 0;
};

inline logical_data make_unit(const UnitSpec& s) {
  logical_data u;
  std::memset(&u, 0, sizeof u);
  u.volume_state = VOL_STATE_OK;
  u.fault_tolerance = s.ft;
  u.data_dist_mode = s.groups > 1 ? DIST_STRIPED_GROUPS : DIST_STRIPED;
  u.drive_count = s.drives;
  u.primary_drive_count = s.primary;
  u.parity_dist_mode = s.pdm;
  u.parity_shift_factor = s.psf;
  u.distribution_factor = s.strip;
  u.parity_groups = s.groups;
  u.drives_per_group = static_cast<u8>(s.drives / s.groups);
  u.parity_drives_per_group = static_cast<u8>(u.drives_per_group - s.primary);
  u.blocks_per_row = static_cast<u32>(s.strip) * s.primary;
  if ((s.ft == FT_RAID1 || s.ft == FT_NWAY) && s.primary) u.mirror_count = static_cast<u8>(s.drives / s.primary);
  u.drive_offset = s.offset;
  u.blocks_per_drive = 1u << 20;
  for (u32 i = 0; i < s.drives; ++i) u.drive_list[i] = static_cast<u8>(i);
  for (u32 d = 0; d < 256; ++d) u.spare_map[d] = static_cast<u8>(d);
  return u;
}

inline void set_list(logical_data& u, std::initializer_list<u8> drives) {
  u32 i = 0;
  for (u8 d : drives) u.drive_list[i++] = d;
}

}  // namespace layouttest

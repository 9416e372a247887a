// What the SCSI emulation reads of the configured volumes: the volume
// parameter record with its state byte, the volume state codes, and the
// per-volume word of unit attentions not yet reported to the host.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// Volume states: the byte at offset 4 of a volume's parameter record.
enum vol_state : u8 {
  VOL_STATE_OK = 0,
  VOL_STATE_FAILED = 1,
  VOL_STATE_UNUSED = 2,
  VOL_STATE_DEGRADED = 3,
  VOL_STATE_NEEDS_REBUILD = 4,
  VOL_STATE_REBUILDING = 5,
  VOL_STATE_WRONG_REPLACE = 6,
  VOL_STATE_LOOSE_CABLE = 7,
  VOL_STATE_OVERHEATING = 8,
  VOL_STATE_OVERHEATED = 9,
  VOL_STATE_EXPANDING = 10,
  VOL_STATE_NOT_AVAILABLE = 11,
  VOL_STATE_NEEDS_EXPAND = 12,
  VOL_STATE_SCSI_ID_CONFLICT = 13,
  VOL_STATE_EJECTED = 14,
  VOL_STATE_ERASING = 15,
  VOL_STATE_RESERVED = 16,
  VOL_STATE_NEEDS_PS_REBUILD = 17,
  VOL_STATE_RPI_ONGOING = 18,
  VOL_STATE_RPI_PENDING = 19,
  VOL_STATE_NEED_CRYPTO_KEY = 20,
  VOL_STATE_PLAINTEXT_LOCKOUT = 21,
  VOL_STATE_PLAINTEXT_MIGRATING = 22,
  VOL_STATE_CRYPTO_REKEYING = 23,
  VOL_STATE_CIPHERTEXT_LOCKOUT = 24,
};

constexpr u32 MAX_LOGICAL_UNITS = 64;

// A volume's parameter record, as far as the emulation reads it.
struct logical_data {
  u8 reserved0[3];
  u8 drive_type_mix;
  u8 volume_state;  // a vol_state code
  u8 data_dist_mode;
  u8 rest[970];
};
static_assert(offsetof(logical_data, volume_state) == 4);
static_assert(sizeof(logical_data) == 976);

// The volume's parameter record (the pre-expand one while an expand is
// pending); null with no configuration or for a unit above 63.
logical_data* get_logical_data(u32 unit);

// The word of pending unit-attention bits of a unit below 64: the first
// field of the unit's per-volume record.
u32* pending_unit_attentions(u32 unit);

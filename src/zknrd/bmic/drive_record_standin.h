// Stand-in until the drive records (core/drive_params.h) carry their
// monitoring fields (the error states and their mask, owned by the drive
// monitoring) and the encryption flags: the identify-physical-drive reply
// reads them from this table, which tests fill. Every other field a
// controller command reads is the drive record's own.
#pragma once

#include "kernel/types.h"

struct drive_record_standin {
  u8 error_states;            // bits 1 and 3: drive error states, unless masked
  u8 error_state_mask;        // bit 0: the error states are masked
  u8 drive_encryption_flags;
};
// The drive's fields; null above 31.
drive_record_standin* drive_record_standin_of(u32 drive);

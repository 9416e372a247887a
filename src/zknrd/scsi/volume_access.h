// What the SCSI emulation reads of the configured volumes: the volume
// records (through the configuration), and the per-volume word of unit
// attentions not yet reported to the host.
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

// The word of pending unit-attention bits of a unit below 64: the first
// field of the unit's per-volume record.
u32* pending_unit_attentions(u32 unit);

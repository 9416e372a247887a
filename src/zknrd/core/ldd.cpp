// The per-unit records.
#include "core/ldd.h"

#include "scsi/volume_access.h"

ldd_record ldd[LDD_UNITS];

// The modulo keeps any unit number inside the table: 64 lands on record 0.
u32* pending_unit_attentions(u32 unit) { return &ldd[unit % LDD_UNITS].pending_unit_attentions; }

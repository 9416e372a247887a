// Stand-in until the per-volume records are built: the unit-attention words
// of the 64 volumes.
#include "scsi/volume_access.h"

static u32 standin_pending_unit_attentions[MAX_LOGICAL_UNITS];

u32* pending_unit_attentions(u32 unit) { return &standin_pending_unit_attentions[unit % MAX_LOGICAL_UNITS]; }

// Stand-in until the configuration image and the per-volume records are
// built: 64 volume records and their unit-attention words that tests fill,
// and a switch that says whether a configuration is loaded.
#include "scsi/volume_access.h"
#include "scsi/volume_access_standin.h"

logical_data standin_logical_data[MAX_LOGICAL_UNITS];
u8 standin_configuration_loaded;
static u32 standin_pending_unit_attentions[MAX_LOGICAL_UNITS];

logical_data* get_logical_data(u32 unit) {
  if (!standin_configuration_loaded || unit >= MAX_LOGICAL_UNITS) return nullptr;
  return &standin_logical_data[unit];
}

u32* pending_unit_attentions(u32 unit) { return &standin_pending_unit_attentions[unit % MAX_LOGICAL_UNITS]; }

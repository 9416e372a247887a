// Stand-in until the background activities, the write cache, the cache
// module, backup power, the enclosures, monitoring and the cache commands
// are built: controller facts and the answers in bmic_standin are what the
// tests set; no surface scan or parity initialisation runs; host
// prefetch is on; the
// controller reset only completes the host command.
#include "bmic/bmic_services.h"

#include "bmic/bmic_services_standin.h"
#include "tasks/complete_task.h"

#include "ris/ris.h"
#include "scsi/sense.h"

namespace {

bmic_controller_facts facts;
u8 no_serial[16];

}  // namespace

u8 bios_drive_map_valid;
u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][10];



bmic_controller_facts* bmic_controller(void) { return &facts; }
const u8* cache_module_serial_number(void) { return no_serial; }

u8 host_prefetch_disabled(void) { return bmic_standin.host_prefetch_disabled; }


u8 io_coalesce_max;
u8 io_coalesce_delay;
void pal_mgr_set_path_selection_method(u8 method) { bmic_standin.path_selection_method = method; }
void pal_mgr_set_unmask_option(u32 on) { bmic_standin.manager_unmask_option = on ? 1 : 0; }


bmic_standin_state bmic_standin;

// Stand-in until the memory bring-up and the cache restart are built: the
// host regions are reported by kind, the cache module's own memory is not.
#include "halapi/hal_api.h"
#include "kernel/vmk.h"

u8* option_rom_handover;
u8 cache_board_present;

namespace {

// Region flags by the kind the host gave the region.
constexpr u32 kRegionPeriodicSampling = 0x10;  // hand-over area 1
constexpr u32 kRegionOcsd = 0x20;              // hand-over area 2

}  // namespace

int HAL_API_RAM_GetMemInfo(u32 region, u32* count, hal_mem_info* info) {
  vmk_Memset(info, 0, sizeof *info);
  *count = raid_resource_inf.region_count;
  if (region >= raid_resource_inf.region_count) return 1;
  const drvr_region& r = raid_resource_inf.regions[region];
  switch (r.type) {
    case DRVR_REGION_MEMORY:
      break;
    case DRVR_REGION_HANDOVER_1:
      info->flags = kRegionPeriodicSampling;
      break;
    case DRVR_REGION_HANDOVER_2:
      info->flags = kRegionOcsd;
      break;
    default:
      return 0;  // a kind the firmware does not use: an empty record
  }
  info->base = r.virt;
  info->size_kib = r.size / 1024;
  return 0;
}

int Cache_PreInit(void) { return 0; }
void cmm_init(void) {}
int cache_module_init(u32) { return 0; }

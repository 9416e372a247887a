// Stand-in until the cache-module hardware layer is built: the host's
// resource record is taken as it stands, the drive adapters get their
// parameter records from it and the host regions are reported by kind; the
// cache module's own memory is not reported.
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "zk_nrd/zknrd_pci.h"

drvr_raid_resource_inf raid_resource_inf;
u16 sw_raid_feature_flags;
u8* option_rom_handover;
u32 leds_save;
u8 cache_board_present;
pal_adapter_params g_PAL_params[HAL_MAX_ADAPTERS];

namespace {

// Region flags by the kind the host gave the region.
constexpr u32 kRegionPeriodicSampling = 0x10;  // hand-over area 1
constexpr u32 kRegionOcsd = 0x20;              // hand-over area 2

}  // namespace

int HAL_API_Init(u32* adapter_count, pal_adapter_params** params) {
  *params = g_PAL_params;
  drvr_get_raid_resource_info(&raid_resource_inf);
  u32 count = raid_resource_inf.adapter_count;
  if (count > HAL_MAX_ADAPTERS) HAL_CO_LockUp(HAL_INIT_FAILED, count);
  for (u32 a = 0; a < count; ++a) {
    const drvr_adapter_resources& r = raid_resource_inf.adapters[a];
    pal_adapter_params& p = g_PAL_params[a];
    vmk_Memset(&p, 0, sizeof p);
    u64 bars = r.bar_count < 6 ? r.bar_count : 6;
    for (u64 i = 0; i < bars; ++i) p.bar_virt[i] = r.bar_virt[i];
    p.subsystem_id = static_cast<u32>(r.board_id);
    p.param = r.msix_vectors;
  }
  if (raid_resource_inf.flags & DRVR_FLAG_CACHE_MODULE) sw_raid_feature_flags |= SW_RAID_MODULE_PRESENT;
  *adapter_count = count;
  return 0;
}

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

u32 GetPCISubsystemID(void) { return get_disk_board_id(); }
int Cache_PreInit(void) { return 0; }
void cmm_init(void) {}
int cache_module_init(u32) { return 0; }
u32 HAL_LISR(u8, u32) { return 0; }

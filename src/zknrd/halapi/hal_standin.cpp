// Stand-in until the cache-module hardware layer is built: a board without
// a cache module, whose host regions come straight from the host driver.
#include "halapi/hal_api.h"

#include "kernel/vmk.h"
#include "zk_nrd/zknrd_pci.h"

drvr_raid_resource_inf raid_resource_inf;
u16 sw_raid_feature_flags;
u8* option_rom_handover;
u32 leds_save;
u8 cache_board_present;
static pal_adapter_params adapter_params[2];

int HAL_API_Init(u32* adapter_count, pal_adapter_params** params) {
  drvr_get_raid_resource_info(&raid_resource_inf);
  for (u32 i = 0; i < 6; ++i) adapter_params[0].bar_virt[i] = raid_resource_inf.adapters[0].bar_virt[i];
  adapter_params[0].subsystem_id = GetPCISubsystemID();
  *adapter_count = 1;
  *params = adapter_params;
  return 0;
}

int HAL_API_RAM_GetMemInfo(u32 region, u32* count, hal_mem_info* info) {
  *count = raid_resource_inf.region_count;
  if (region >= raid_resource_inf.region_count) return -1;
  const drvr_region& r = raid_resource_inf.regions[region];
  info->base = r.virt;
  info->size_kib = r.size / 1024;
  info->flags = 0;
  return 0;
}

u32 GetPCISubsystemID(void) { return get_disk_board_id(); }
int HAL_API_CISS_Init(void) { return 0; }
int Cache_PreInit(void) { return 0; }
void cmm_init(void) {}
int cache_module_init(u32) { return 0; }
u32 HAL_LISR(u8, u32) { return 0; }

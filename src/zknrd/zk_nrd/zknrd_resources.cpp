// Stand-in until the SMBIOS lookup is built: the transfer buffer is the
// default 64 MiB at 1 GiB, with no further regions.
#include "zk_nrd/zknrd_resources.h"

#include "kernel/io.h"
#include "kernel/vmk.h"

void drvr_get_raid_resource_info(drvr_raid_resource_inf* out) {
  static drvr_raid_resource_inf kept;
  static int built;
  if (!built) {
    vmk_Memset(&kept, 0, sizeof kept);
    kept.adapter_count = 1;
    kept.adapters[0].bar_count = 1;
    void* xfer = ioremap(0x40000000, 0x4000000);
    if (xfer) {
      kept.regions[0] = {reinterpret_cast<u64>(xfer), 0x4000000, 0x40000000, DRVR_REGION_MEMORY};
      kept.region_count = 1;
    }
    kept.flags = DRVR_FLAG_NO_RAC;
    built = 1;
  }
  vmk_Memcpy(out, &kept, sizeof kept);
}

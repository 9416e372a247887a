// Stand-in until remove, shutdown and suspend are built: remove of the
// controller takes the SCSI host away, stops the firmware through raidstack
// slot 2 and releases the cache module and the drive adapter; shutdown does
// the same; the cache module's own driver entries do nothing (its release
// is driven from the controller's remove); suspend and resume are refused.
// The one-time write-cache flush and the proc entry's removal come with the
// real thing.
#include "kernel/errno.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd.h"

spinlock_t cache_flush_lock;

void zknrd_remove_one(struct pci_dev* pdev) {
  auto* h = static_cast<ctlr_info*>(pci_get_drvdata(pdev));
  ZkDebugPrint(0, "%s: Starting.\n", __func__);
  if (!h || !is_disk_adapter(h->board_id)) return;
  if (h->scsi_host) {
    scsi_remove_host(h->scsi_host);
    scsi_host_put(h->scsi_host);
    h->scsi_host = nullptr;
    ZkDebugPrint(0, "zknrd: %s: Removed scsi host\n", __func__);
  }
  zknrd_stop_firmware();
  zknrd_release_cache_adapter();
  zknrd_release_disk_adapter(h);
  found_disk_adapter = 0;
  found_sas_adapter = 0;
  found_ahci_adapter = 0;
}

void zknrd_shutdown(struct pci_dev* pdev) { zknrd_remove_one(pdev); }

void zknrd_cache_remove_one(struct pci_dev*) {}
void zknrd_cache_shutdown(struct pci_dev*) {}

int zknrd_suspend(struct pci_dev*, pm_message_t) { return -ENOSYS; }
int zknrd_resume(struct pci_dev*) { return -ENOSYS; }

// Taking the host driver down: the controller's remove (module unload) and
// shutdown flush the write cache once, take the SCSI host away, stop the
// firmware through raidstack, release the cache module and the drive adapter
// and remove the proc entry. The cache module's own callbacks only flush;
// its release is driven from the controller's remove. Suspend and resume
// are refused.
#include "zk_nrd/zknrd_remove.h"

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "linux/zknrd_debug.h"
#include "raid/reset_recovery.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zk_nrd/zknrd_proc.h"
#include "zk_nrd/zknrd_scan.h"

spinlock_t cache_flush_lock;
u32 cache_flushed;
u32 zknrd_remove_one_calls_cache_shutdown;
u32 did_shutdown;

namespace {

constexpr size_t kFlushBufferSize = 4;
constexpr u8 kFlushCacheCommand = 0x01;  // populate_cmd: controller write of the cache-flush command
constexpr unsigned kFlushWaitMs = 10;
// How long the flush at removal waits for its answer: a whole write cache
// goes to slow drives well within it, a controller that has stopped
// answering never.
constexpr unsigned kFlushGiveUpMs = 600000;
const u8 controller_lun[8] = {};

// 1 while a caller of the one-time flush is sending it (cache_flush_lock).
u32 cache_flush_running;

void mark_cache_flushed() {
  unsigned long flags;
  spin_lock_irqsave(&cache_flush_lock, flags);
  cache_flushed = 1;
  spin_unlock_irqrestore(&cache_flush_lock, flags);
}

// The one-time flush: while the firmware runs and the cache module is
// there, the first caller flushes and every caller finds the cache flushed
// afterwards. The flush command is waited for, which must not happen with a
// spinlock held and interrupts off, so the caller claims the flush under
// cache_flush_lock and sends it with the lock released; a caller that comes
// meanwhile (the other driver's shutdown on another processor) waits for
// that flush to end and then finds the mark set.
void flush_cache_once(const char* fn, bool debug_line) {
  unsigned long flags;
  for (;;) {
    spin_lock_irqsave(&cache_flush_lock, flags);
    if (cache_flushed || !raid_application_loaded || !found_cache_adapter) {
      spin_unlock_irqrestore(&cache_flush_lock, flags);
      return;
    }
    if (!cache_flush_running) {
      cache_flush_running = 1;
      spin_unlock_irqrestore(&cache_flush_lock, flags);
      break;
    }
    spin_unlock_irqrestore(&cache_flush_lock, flags);
    msleep(kFlushWaitMs);
  }
  if (debug_line)
    ZkDebugPrint(0, "%s: Flushing Cache\n", fn);
  else
    printk("%s: Flushing Cache\n", fn);
  if (disk_h_ptr) zknrd_flush_cache(disk_h_ptr);
  spin_lock_irqsave(&cache_flush_lock, flags);
  cache_flushed = 1;
  cache_flush_running = 0;
  spin_unlock_irqrestore(&cache_flush_lock, flags);
}

void free_slot(ctlr_info* h) {
  if (h->ctlr < MAX_CTLR && zknrd_hba[h->ctlr] == h) zknrd_hba[h->ctlr] = nullptr;
}

// The control device and the firmware-flash device: once they are gone no
// ioctl can reach the record or the firmware.
void unregister_char_devices(ctlr_info* h) {
  if (cch_dev.major > 0) unregister_chrdev(static_cast<unsigned>(cch_dev.major), h->devname);
  cch_dev.major = 0;
  cch_dev.h = nullptr;
  if (zknrd_fw_flash_major > 0) unregister_chrdev(static_cast<unsigned>(zknrd_fw_flash_major), "zknrdctl");
  zknrd_fw_flash_major = 0;
}

// Steps of the controller's remove for a drive adapter with its record.
void remove_disk_adapter(ctlr_info* h, struct pci_dev* pdev, const char* fn) {
  // Drive I/O held by hand (driver_disabled) would hold the flush, the
  // stop's own flush and every task waiting on a drive for good: the hold
  // ends with the controller.
  if (raid_application_loaded) release_drive_io_hold();
  flush_cache_once(fn, true);

  if (h->scsi_host) {
    scsi_remove_host(h->scsi_host);
    scsi_host_put(h->scsi_host);
    h->scsi_host = nullptr;
    ZkDebugPrint(0, "zknrd: %s: Removed scsi host\n", fn);
  }
  if (zknrd_transport_template) {
    sas_release_transport(zknrd_transport_template);
    zknrd_transport_template = nullptr;
  }
  unregister_char_devices(h);

  // raidstack slot 2: pauses background work, flushes, ends the tasks.
  zknrd_stop_firmware();
  raid_application_loaded = 0;
  zknrd_end_unanswered_passthrus(h);
  zknrd_free_abandoned(h);
  ZkDebugPrint(0, "%s: Just returned from raidstack.shutdown\n", fn);

  zknrd_remove_one_calls_cache_shutdown = 1;
  zknrd_cache_remove_one(cache_pdev);
  zknrd_remove_one_calls_cache_shutdown = 0;

  kfree(h->cfgtable);
  h->cfgtable = nullptr;
  printk("zknrd: Shutting down\n");

  zknrd_cleanup_irq(h);
  ZkDebugPrint(0, "%s: Returned from zknrd_cleanup_irq\n", fn);
  ZkDebugPrint(0, "%s: Shutting down msi msix_vector=%x msix_enabled=%x msi_vector=%x msi_enabled=%x\n", fn,
               h->msix_vector, pdev->msix_enabled, h->msi_vector, pdev->msi_enabled);
  if (h->msix_vector) {
    ZkDebugPrint(0, "%s:msix_vector is set.\n", fn);
    if (pdev->msix_enabled) {
      ZkDebugPrint(0, "%s:Calling pci_disable_msix\n", fn);
      pci_disable_msix(pdev);
      pdev->msix_enabled = 0;
    }
  } else if (h->msi_vector && pdev->msi_enabled) {
    ZkDebugPrint(0, "%s:Calling pci_disable_msi\n", fn);
    pci_disable_msi(pdev);
    pdev->msi_enabled = 0;
  }
  ZkDebugPrint(0, "zknrd: %s: Disabled msix or msi\n", fn);

  if (h->vaddr) {
    iounmap(h->vaddr);
    h->vaddr = nullptr;
    if (is_ahci_adapter(h->board_id)) zknrd_already_did_mem_bar_mapping = 0;
  }
  zknrd_cleanup_memory(h);
  ZkDebugPrint(0, "zknrd: %s: Freed up cfgtable, pool_bits, cmd and errinfo pools\n", fn);

  pci_set_drvdata(pdev, nullptr);
  if (h->regions_requested) pci_release_regions(pdev);
  h->regions_requested = 0;
  ZkDebugPrint(0, "zknrd: %s: Set drive data to null\n", fn);
  if (pdev->is_enabled) pci_disable_device(pdev);

  // The proc entry reads the record: it goes before the record does.
  zknrd_cleanup_procfs();

  if (disk_h_ptr == h) disk_h_ptr = nullptr;
  free_slot(h);
  kfree(h);
  ZkDebugPrint(0, "zknrd: %s: Freed the disk hba structure\n", fn);
}

}  // namespace

void zknrd_flush_cache(ctlr_info* h) {
  const char* fn = __func__;
  auto* buffer = static_cast<u8*>(kzalloc(kFlushBufferSize, GFP_KERNEL));
  if (!buffer) {
    printk("%s: Could not flush cache\n", fn);
    return;
  }
  if (!h) {
    printk("%s: Could not flush cache, no controller\n", fn);
  } else if (!raid_application_loaded) {
    printk("%s: Could not flush cache, raidstack is down.\n", fn);
  } else if (!found_cache_adapter) {
    printk("%s: Could not flush cache, no adapter.\n", fn);
  } else {
    buffer[0] = 1;
    // Waited for in firmware time, not for good: a controller that has
    // stopped answering (its requests all held, its drives' I/O held) would
    // hold the removal, and so every task, for ever. The flush is then left
    // to the controller, and the firmware's stop flushes what it can.
    if (zknrd_internal_command(h, kFlushCacheCommand, controller_lun, buffer, kFlushBufferSize, 0, 0, 1, -1,
                               kFlushGiveUpMs) != 0)
      ZkDebugPrint(0, "%s: Controller flush failed\n", fn);
  }
  kfree(buffer);
}

void zknrd_remove_one(struct pci_dev* pdev) {
  const char* fn = __func__;
  auto* h = pdev ? static_cast<ctlr_info*>(pci_get_drvdata(pdev)) : nullptr;
  ZkDebugPrint(0, "%s: Starting.\n", fn);
  ZkDebugPrint(0, "%s: pdev_disk = %p\n", fn, static_cast<void*>(pdev));
  ZkDebugPrint(0, "%s: h_disk= %p\n", fn, static_cast<void*>(h));
  // A remove that finds no record (a second remove, or a shutdown after the
  // remove) has nothing of the adapter left to take down.
  if (pdev && h && is_disk_adapter(zknrd_board_id(pdev))) remove_disk_adapter(h, pdev, fn);
  zknrd_cleanup_procfs();
}

void zknrd_shutdown(struct pci_dev* pdev) {
  const char* fn = __func__;
  ZkDebugPrint(0, "%s: Starting.\n", fn);
  ZkDebugPrint(0, "%s: At start for board_id 0x%x\n", fn, pdev ? zknrd_board_id(pdev) : 0u);
  ZkDebugPrint(0, "%s: Shuting down raidstack.\n", fn);
  zknrd_remove_one(pdev);
}

void zknrd_cache_remove_one(struct pci_dev* pdev) {
  const char* fn = __func__;
  ctlr_info* c = cache_h_ptr;
  if (!disk_h_ptr || !c || !pdev) {
    mark_cache_flushed();
    return;
  }
  // Called by the platform for the cache module's own driver: its release
  // belongs to the controller's remove.
  if (!zknrd_remove_one_calls_cache_shutdown) return;
  ZkDebugPrint(0, "%s: Starting.\n", fn);
  // The module is released once: the flag is taken before the release, so
  // that a second caller on another processor (the cache module's shutdown,
  // which continues here while the controller's remove runs this) finds it
  // taken and leaves it as it is. The release does not touch the
  // controller's record, which the controller's remove may free meanwhile.
  int unreleased = 0;
  if (did_shutdown ||
      !__atomic_compare_exchange_n(&cache_shutdown, &unreleased, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    mark_cache_flushed();
    return;
  }
  printk("zknrd: shutting down cache adapter.\n");
  // The firmware is stopped on this road already: this flushes only when
  // nothing flushed before.
  flush_cache_once(fn, true);

  if (c->msix_vector && c->intr_requested > 1) {
    ZkDebugPrint(0, "%s: Cache - 5 Calling free_irq\n", fn);
    free_irq(c->intr[1], c);
    ZkDebugPrint(0, "%s: Cache - 5 Called free_irq\n", fn);
  }
  if (c->intr_requested > 0) {
    ZkDebugPrint(0, "%s: Cache - 6 Calling free_irq\n", fn);
    free_irq(c->intr[0], c);
    ZkDebugPrint(0, "%s: Cache - 6 Called free_irq\n", fn);
  }
  c->intr_requested = 0;

  ZkDebugPrint(0, "%s: Cache - 7 Calling pci_disable_msix\n", fn);
  if (c->msix_vector && pdev->msix_enabled) pci_disable_msix(pdev);
  ZkDebugPrint(0, "%s: Cache - 7 Called pci_disable_msix\n", fn);

  // The firmware's stop unmaps the window it was handed and clears it here.
  if (c->vaddr) iounmap(c->vaddr);
  c->vaddr = c->cache_vaddr = nullptr;
  u32 regions = c->regions_requested;
  cache_h_ptr = nullptr;
  cache_ctlr_info = nullptr;
  found_cache_adapter = 0;
  initialized_cache_adapter = 0;
  free_slot(c);
  kfree(c);
  ZkDebugPrint(0, "%s: Cache - Freed the cache hba structure\n", fn);

  did_shutdown = 1;
  pci_set_drvdata(pdev, nullptr);
  if (regions) pci_release_regions(pdev);
  // The lookup's reference goes last: nothing touches the device after it.
  if (pdev->is_enabled) pci_disable_device(pdev);
  pci_dev_put(pdev);
}

void zknrd_cache_shutdown(struct pci_dev* pdev) {
  const char* fn = __func__;
  ZkDebugPrint(0, "%s: Starting.\n", fn);
  ZkDebugPrint(0, "%s: At start for board_id 0x%x\n", fn, pdev ? zknrd_board_id(pdev) : 0u);
  if (!cache_h_ptr || !disk_h_ptr || !raid_application_loaded) {
    mark_cache_flushed();
    return;
  }
  flush_cache_once(fn, false);
  if (zknrd_remove_one_calls_cache_shutdown) zknrd_cache_remove_one(pdev);
}

int zknrd_suspend(struct pci_dev*, pm_message_t) { return -ENOSYS; }
int zknrd_resume(struct pci_dev*) { return -ENOSYS; }

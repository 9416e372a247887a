// PCI set-up of the three board classes (cache module, SAS host bus adapter,
// chipset AHCI controller): enabling, register windows, DMA masks, the choice
// of MSI-X, MSI or line interrupts, the interrupt handlers and their dispatch
// into the firmware through raidstack slot 1.
#include "halapi/hal_api.h"
#include "kernel/errno.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "linux/zknrd_debug.h"
#include "os/os.h"
#include "pal/pal.h"
#include "project_marlow/start.h"
#include "zk_nrd/zknrd.h"
#include "zkboard/board_catalogue.h"

// Filled by request_msix_vectors or zknrd_ahci_init_one and read by interrupt_control, which turns
// the vector that fired into the queue handle for the PAL handler. There is one table for the
// whole module rather than one per controller, so a second disk adapter would overwrite the first
// one's entries.
vmklnx_scsiIoQueueInfo zknrd_vmklnx_mrq[ZKNRD_MAX_MSIX];
// Vectors of the disk adapter. The cache module has its own array below, so setting it up first
// leaves these entries alone.
struct msix_entry zknrd_msix_entries[ZKNRD_MAX_MSIX];
struct msix_entry cache_msix_entries[2];
// The two firmware service routines behind every handler here. The pal entry serves the disk
// adapter's queues and the hal entry serves the cache module.
zknrd_lisr_entries zknrd_lisr = {PAL_LISR, HAL_LISR};

namespace {

using zkboard::BoardKind;

constexpr int kCacheVectors = 2;

// A board id missing from the catalogue is of no kind, so the answer is false and not an error.
bool board_of_kind(unsigned int board_id, BoardKind kind) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  return b && b->kind == kind;
}

// The global firmware lock, taken and released through raidstack slot 1.
void firmware_lock() { raidstack.interrupt_control(0, 0); }
// Flag 1 undoes flag 0: interrupt_control maps the pair to OS_int_global_disable and
// OS_int_global_enable and ignores the second argument for both. Each handler must reach this call
// on every path that took the lock.
void firmware_unlock() { raidstack.interrupt_control(1, 0); }

// Must run before enable_msix: pci_enable_msix reads the entry field to know which table slots are
// wanted and writes the granted interrupt number into vector. Clearing vector drops numbers left
// by an earlier set-up.
void number_msix_entries() {
  for (int i = 0; i < ZKNRD_MAX_MSIX; ++i) {
    zknrd_msix_entries[i].entry = static_cast<u16>(i);
    zknrd_msix_entries[i].vector = 0;
  }
}

// Clears all message-interrupt state, because do_zknrd_hw_intr picks its dispatch flag from
// msix_vector and would otherwise look for a queue by vector. It only records the irq number; the
// caller still has to request it.
void use_line_interrupt(ctlr_info* h, struct pci_dev* pdev) {
  h->msix_count = 0;
  h->msix_vector = 0;
  h->msi_vector = 0;
  h->intr[h->intr_mode] = pdev->irq;
}

// Size of the MSI-X request: the table size, at most one vector per
// processor and at most the 24 entries the driver keeps.
int msix_request_size(struct pci_dev* pdev, int cap) {
  u16 control = 0;
  pci_read_config_word(pdev, cap + PCI_MSIX_FLAGS, &control);
  // The size field holds the table size minus one. A field of 15 means 16 entries; on a machine
  // with 8 processors the request is then cut to 8.
  int count = (control & PCI_MSIX_FLAGS_QSIZE) + 1;
  if (count > smp_num_cpus) count = smp_num_cpus;
  if (count > ZKNRD_MAX_MSIX) count = ZKNRD_MAX_MSIX;
  return count;
}

// Enables MSI-X with count vectors, taking a smaller count when the
// platform answers that only so many are available. The count granted, or
// the platform's negative error.
int enable_msix(struct pci_dev* pdev, int count, const char* fn, bool report) {
  for (;;) {
    int rc = pci_enable_msix(pdev, zknrd_msix_entries, count);
    // Zero means all count vectors were granted. A positive answer grants nothing and tells how
    // many could be had, so with count 8 and an answer of 4 the loop asks again for 4.
    if (rc <= 0) return rc < 0 ? rc : count;
    // An answer that is not smaller than the request would make the loop repeat without end. Past
    // this check count strictly falls, so the loop terminates.
    if (rc >= count) return -EINVAL;
    if (report) printk("%s: only %d MSI-X vectors available\n", fn, rc);
    count = rc;
    if (report) printk("%s: number of msix entries is %d\n", fn, count);
  }
}

// Requests every enabled MSI-X vector of a SAS board, skipping a refused
// one. Granted vectors are kept in consecutive entries of intr and of the
// I/O queue table (the queue handle stays the vector's MSI-X entry, where
// the adapter signals that queue), so that clean-up frees exactly what was
// granted. Returns the count granted.
u32 request_msix_vectors(ctlr_info* h, unsigned long flags) {
  u32 asked = h->msix_count;
  u32 granted = 0;
  for (u32 i = 0; i < asked; ++i) {
    u32 vector = zknrd_msix_entries[i].vector;
    if (request_irq(vector, do_zknrd_hw_intr, flags, h->devname, h) != 0) {
      printk("%s: Unable to get irq %d for board id 0x%x\n", "zknrd_sas_adapter_pci_init", vector, h->board_id);
      // granted stays behind i from here on. With entries 0 to 3 and entry 1 refused, intr[0..2]
      // hold the vectors of entries 0, 2 and 3, and the handles kept beside them are 0, 2 and 3.
      continue;
    }
    h->intr[granted] = vector;
    zknrd_vmklnx_mrq[granted].handle = zknrd_msix_entries[i].entry;
    zknrd_vmklnx_mrq[granted].vector = vector;
    printk("vmklnx_mrq %d handle = %d vector = %d\n", granted, zknrd_msix_entries[i].entry, vector);
    ++granted;
  }
  // Wipes the tail, which still holds vectors that sas_choose_interrupts stored before the
  // requests were made. Without this a moved or refused vector would stay listed in a second
  // place.
  for (u32 i = granted; i < static_cast<u32>(ZKNRD_MAX_MSIX); ++i) {
    h->intr[i] = 0;
    zknrd_vmklnx_mrq[i] = {0, 0};
  }
  // Both counts take the granted number, which may be zero. The caller tests for zero and falls
  // back to the line interrupt.
  h->msix_count = granted;
  h->intr_requested = granted;
  return granted;
}

// The DMA mask: 64 bits, else 32 bits.
int set_dma_mask(struct pci_dev* pdev, const char* fn) {
  if (vmklnx_pci_set_dma_mask(pdev, DMA_64BIT_MASK) == 0) {
    printk("%s: Using 64bit DMA\n", fn);
    return 0;
  }
  // Tried only after the 64-bit mask was refused. If this fails too, its error is returned and the
  // caller gives up the set-up.
  int rc = vmklnx_pci_set_dma_mask(pdev, DMA_32BIT_MASK);
  if (rc == 0) {
    printk("%s: Using 32bit DMA\n", fn);
    return 0;
  }
  printk("no suitable DMA available\n");
  return rc;
}

// Maps [start, start + len) uncached from its page-aligned start; returns the
// address of start.
void* map_window(u64 start, u64 len) {
  // The mapping has to begin on a page boundary, so the part of the page before start is mapped as
  // well and then skipped. With 4 KiB pages, start 0xFEB01400 and len 0x200 give offset 0x400:
  // 0x600 bytes are mapped from 0xFEB01000 and the result is base + 0x400.
  u64 offset = start & (PAGE_SIZE - 1);
  auto* base = static_cast<u8*>(ioremap_nocache(start - offset, static_cast<unsigned long>(len + offset)));
  return base ? base + offset : nullptr;
}

// Interrupt choice of a SAS board.
int sas_choose_interrupts(ctlr_info* h, struct pci_dev* pdev) {
  const char* fn = "zknrd_sas_adapter_pci_init";
  int cap = pci_find_capability(pdev, PCI_CAP_ID_MSIX);
  if (!cap) {
    printk("%s: MSIX not supported on this Corvane controller, using IOAPIC\n", fn);
    use_line_interrupt(h, pdev);
  } else {
    int count = msix_request_size(pdev, cap);
    printk("%s: number of msix entries is %d\n", fn, count);
    int rc = enable_msix(pdev, count, fn, true);
    if (rc < 0) {
      printk("%s: MSI-X init failed, err %d, using IOAPIC\n", fn, rc);
      printk("%s: Falling back to IOAPIC\n", fn);
      use_line_interrupt(h, pdev);
    } else {
      h->msix_vector = 1;
      h->msi_vector = 0;
      h->msix_count = static_cast<u32>(rc);
      for (int i = 0; i < rc; ++i) {
        // Provisional values for the debug print; request_msix_vectors rewrites intr with only the
        // vectors it was granted.
        h->intr[i] = zknrd_msix_entries[i].vector;
        ZkDebugPrint(0, "%s: h->intr[%d] = %d\n", fn, i, h->intr[i]);
      }
    }
  }
  if (h->msix_vector && request_msix_vectors(h, IRQF_DISABLED) == 0) {
    // Not one vector could be had: without a fallback the adapter would
    // have no interrupt at all.
    printk("%s: Falling back to IOAPIC\n", fn);
    // MSI-X has to be switched off first, since a PCI function does not signal on its interrupt
    // line while MSI-X is enabled. use_line_interrupt then clears msix_vector, which leads into
    // the line request below.
    pci_disable_msix(pdev);
    use_line_interrupt(h, pdev);
  }
  if (!h->msix_vector) {
    printk("%s: Setting up IOAPIC interrupts\n", fn);
    // The line may be shared with other devices, hence IRQF_SHARED. The MSI-X vectors above are
    // requested without it because each belongs to this board alone.
    if (request_irq(h->intr[h->intr_mode], do_zknrd_hw_intr, IRQF_SHARED, h->devname, h) != 0) {
      printk("%s: Unable to get irq %d for board id 0x%x\n", fn, h->intr[h->intr_mode], h->board_id);
      return -1;
    }
    h->intr_requested = 1;
  }
  return 0;
}

// MSI, else the line interrupt, for an AHCI board.
void ahci_choose_single_interrupt(ctlr_info* h, struct pci_dev* pdev) {
  // Only chooses the interrupt and stores its number; zknrd_ahci_init_one requests it later.
  if (pci_find_capability(pdev, PCI_CAP_ID_MSI)) {
    if (pci_enable_msi(pdev) == 0) {
      h->msi_vector = 1;
      h->msix_vector = 0;
      h->msix_count = 0;
      // A successful pci_enable_msi replaces pdev->irq with the message interrupt's number, so it
      // must be read after that call.
      h->intr[h->intr_mode] = pdev->irq;
      return;
    }
    printk("zknrd: MSI init failed\n");
  }
  printk("zknrd%d using IOAPIC\n", h->ctlr);
  use_line_interrupt(h, pdev);
}

// Maps the AHCI controller's ABAR (BAR 5), once in the module's life.
int zknrd_set_ahci_info(ctlr_info* h, struct pci_dev* pdev) {
  if (zknrd_already_did_mem_bar_mapping) {
    ZkDebugPrint(0, "%s: already mapped the memory bar, exiting\n", __func__);
    return 0;
  }
  u64 start = pci_resource_start(pdev, 5);
  u64 end = pci_resource_end(pdev, 5);
  if (!start || !end) {
    printk("zknrd%d: Cannot get ABAR\n", h->ctlr);
    return -ENODEV;
  }
  h->paddr = start;
  // The end address is inclusive, hence the + 1. A window from 0xFEB00000 to 0xFEB007FF is 0x800
  // bytes long.
  h->vaddr = map_window(start, end - start + 1);
  if (!h->vaddr) {
    printk("zknrd%d: Cannot map pci memory start[0x%08x] end[0x%08x]\n", h->ctlr, static_cast<u32>(start),
           static_cast<u32>(end));
    return -ENODEV;
  }
  // Set only once the mapping exists, so a failed attempt can be repeated. Later calls return
  // success early and leave paddr and vaddr of their ctlr_info as they were.
  zknrd_already_did_mem_bar_mapping = 1;
  return 0;
}

}  // namespace

// Subsystem device in the high 16 bits, subsystem vendor in the low 16. Device 0x1234 with vendor
// 0x1000 gives 0x12341000. is_sas_adapter relies on this layout when it masks out the vendor.
unsigned int zknrd_board_id(const struct pci_dev* pdev) {
  return (static_cast<unsigned>(pdev->subsystem_device) << 16) | pdev->subsystem_vendor;
}

// Wider than the catalogue: a board whose subsystem vendor is the SAS chip vendor also counts as a
// SAS adapter, even if its id is not listed.
int is_sas_adapter(unsigned int board_id) {
  return board_of_kind(board_id, BoardKind::Sas) || (board_id & 0xFFFF) == zkboard::kSasChipVendorId;
}
int is_ahci_adapter(unsigned int board_id) { return board_of_kind(board_id, BoardKind::Ahci); }
int is_disk_adapter(unsigned int board_id) { return is_sas_adapter(board_id) || is_ahci_adapter(board_id); }
int is_cache_adapter(unsigned int board_id) { return board_of_kind(board_id, BoardKind::Cache); }

// Changes only the bus-master bit and keeps the rest of the command register, and skips the write
// when the bit already has the wanted value. The is_busmaster field is updated either way to stay
// in step with the register.
void zknrd_pci_set_master(struct pci_dev* pdev, int on) {
  u16 cmd = 0;
  pci_read_config_word(pdev, PCI_COMMAND, &cmd);
  u16 want = on ? static_cast<u16>(cmd | PCI_COMMAND_MASTER) : static_cast<u16>(cmd & ~PCI_COMMAND_MASTER);
  if (want != cmd) pci_write_config_word(pdev, PCI_COMMAND, want);
  pdev->is_busmaster = on ? 1 : 0;
}

// Matches all four ids and searches from the start of the device list, so the first such board is
// returned, or null. As usual for pci_get_subsys, a device that is found comes back with a
// reference held for the caller.
struct pci_dev* pci_discovery_found_cache_adapter(void) {
  const zkboard::BoardInfo& b = zkboard::cache_module_board();
  return pci_get_subsys(b.vendor, b.device, b.ss_vendor, b.ss_device, nullptr);
}

// Sets up the cache module and then the disk adapter h belongs to. A cache failure does not affect
// the result, which comes from the disk adapter alone. A board that is neither AHCI nor SAS
// returns 0 with nothing of its own set up.
int zknrd_pci_init(ctlr_info* h, struct pci_dev* pdev) {
  const char* fn = __func__;
  int rc = 0;

  // The cache module first, found by its ids.
  initialized_cache_adapter = 0;
  struct pci_dev* cdev = pci_discovery_found_cache_adapter();
  if (cdev) {
    cache_pdev = cdev;
    ZkDebugPrint(0, "%s: ...Initializing cache controller...\n", fn);
    ctlr_info* c = alloc_hba_structure(cdev);
    // Stays in force when alloc_hba_structure gives nothing, so a failed allocation takes the same
    // release path as a failed set-up.
    int crc = -ENOMEM;
    if (c) {
      cache_ctlr_info = c;
      h->cache_pdev = cdev;
      c->cache_pdev = cdev;
      crc = zknrd_cache_pci_init(c, cdev);
    }
    if (crc == 0) {
      printk("%s: Initialized cache controller\n", fn);
      initialized_cache_adapter = 1;
      found_cache_adapter = 1;
      ZkDebugPrint(0, "%s: Cache Adapter found\n", fn);
    } else {
      // Without the module the firmware runs its software paths; what the
      // failed set-up took is given back.
      zknrd_release_cache_adapter();
    }
  } else {
    cache_pdev = nullptr;
  }

  if (is_ahci_adapter(h->board_id)) {
    // Only one kind of disk adapter is driven at a time; the matching check against AHCI stands in
    // zknrd_sas_adapter_pci_init. The cache module has already been set up when this rejection
    // happens.
    if (found_sas_adapter) {
      ZkDebugPrint(0, "%s: ICH10 found and rejected, we have already found an HBA\n", fn);
      return -1;
    }
    // The chipset function may already be enabled and claimed by the system
    // firmware: failures here are reported and the set-up goes on.
    if (pci_enable_device(pdev) != 0) printk("%s: pci_enable_device failure", fn);
    zknrd_pci_set_master(pdev, 1);
    if (pci_request_regions(pdev, "zknrd") != 0)
      ZkDebugPrint(0, "%s: pci_request_regions failure", fn);
    else
      h->regions_requested = 1;
    ZkDebugPrint(0, "%s: Calling zknrd_ahci_pci_init\n", fn);
    rc = zknrd_ahci_pci_init(h, pdev);
    found_disk_adapter = 1;
    ZkDebugPrint(0, "%s: Patsburg  found, calling zknrd_ahci_pci_init\n", fn);
    ZkDebugPrint(0, "%s: Setting access pointer for board id 0x%x\n", fn, h->board_id);
    h->product_name = "Q57xr";
    h->proc_busy = 1;
    h->access = zknrd_access;
    int dma = set_dma_mask(pdev, fn);
    // The mask is set even when the AHCI set-up failed, but the set-up's error takes precedence in
    // the result.
    return rc != 0 ? rc : dma;
  }
  if (is_sas_adapter(h->board_id)) return zknrd_sas_adapter_pci_init(h, pdev);
  return rc;
}

// Claims the board in order: enable, bus mastering, regions, interrupts, register window, DMA
// mask. found_disk_adapter is raised at the start and lowered on every failing return. Those
// returns do not release what was already taken; regions_requested and intr_requested record it
// for clean-up.
int zknrd_sas_adapter_pci_init(ctlr_info* h, struct pci_dev* pdev) {
  const char* fn = __func__;
  found_disk_adapter = 1;
  if (found_ahci_adapter) {
    ZkDebugPrint(0, "%s: LSI found and rejected, we have already found an HBA\n", fn);
    found_disk_adapter = 0;
    return -1;
  }
  number_msix_entries();
  ZkDebugPrint(0, "%s: Initializing sas adpter pci info %p\n", fn, static_cast<void*>(pdev));
  int rc = pci_enable_device(pdev);
  if (rc != 0) {
    printk("%s: pci_enable_device failure on board %x", fn, h->board_id);
    found_disk_adapter = 0;
    return rc;
  }
  zknrd_pci_set_master(pdev, 1);
  rc = pci_request_regions(pdev, "zknrd");
  if (rc != 0) {
    printk("%s: pci_request_regions failure", fn);
    found_disk_adapter = 0;
    return rc;
  }
  h->regions_requested = 1;
  // The handler is installed before the registers are mapped. An interrupt arriving in between
  // does no harm as long as raid_application_loaded is clear, because do_zknrd_hw_intr then
  // returns IRQ_NONE.
  if (sas_choose_interrupts(h, pdev) != 0) {
    found_disk_adapter = 0;
    return -1;
  }
  int bar = 0;
  while (bar < DEVICE_COUNT_RESOURCE && !(pci_resource_flags(pdev, bar) & IORESOURCE_MEM)) ++bar;
  // The scan takes the first memory BAR and passes over I/O BARs. Reaching DEVICE_COUNT_RESOURCE
  // means there was none, and bar would then be out of range for the calls below.
  if (bar == DEVICE_COUNT_RESOURCE) {
    printk("%s: no memory BAR found for SAS adapter.\n", fn);
    found_disk_adapter = 0;
    return -ENODEV;
  }
  h->paddr = pci_resource_start(pdev, bar);
  h->vaddr = map_window(h->paddr, pci_resource_len(pdev, bar));
  if (!h->vaddr) {
    // Without its registers the adapter cannot be driven.
    printk("%s: cannot map the register BAR of board id 0x%x\n", fn, h->board_id);
    found_disk_adapter = 0;
    return -ENOMEM;
  }
  h->product_name = "Q59xr";
  h->access = zknrd_access;
  rc = set_dma_mask(pdev, fn);
  if (rc != 0) {
    found_disk_adapter = 0;
    return rc;
  }
  ZkDebugPrint(0, "%s: Done with setting up board id 0x%x\n", fn, h->board_id);
  return 0;
}

// Selects MSI-X, then MSI, then the line interrupt, and maps the registers. No handler is
// installed here: zknrd_ahci_init_one does that from the msix_vector, msix_count and intr values
// left behind, so it must run afterwards.
int zknrd_ahci_pci_init(ctlr_info* h, struct pci_dev* pdev) {
  const char* fn = __func__;
  if (!pdev) {
    printk("zknrd %s: Could not get a pdev.\n", fn);
    return -ENODEV;
  }
  number_msix_entries();
  ZkDebugPrint(0, "%s: pdev[0x%p]\n", fn, static_cast<void*>(pdev));
  printk("zknrd: subsystem vendor id[%x]\n", pdev->subsystem_vendor);
  printk("zknrd: subsystem device[%x]\n", pdev->subsystem_device);
  h->pci_dev_setup = pdev;

  int cap = pci_find_capability(pdev, PCI_CAP_ID_MSIX);
  if (cap) {
    int rc = enable_msix(pdev, msix_request_size(pdev, cap), fn, false);
    if (rc > 0) {
      ZkDebugPrint(0, "%s: msix\n", fn);
      h->msix_vector = 1;
      h->msi_vector = 0;
      h->msix_count = static_cast<u32>(rc);
      for (int i = 0; i < rc; ++i) {
        h->intr[i] = zknrd_msix_entries[i].vector;
        ZkDebugPrint(0, "%s: c->intr[%d] = %d\n", fn, i, h->intr[i]);
      }
    } else {
      printk("zknrd: MSI-X init failed %d\n", rc);
      h->msix_vector = h->msi_vector = h->msix_count = 0;
    }
  }
  if (!h->msix_vector) ahci_choose_single_interrupt(h, pdev);
  return zknrd_set_ahci_info(h, pdev);
}

// Returns 1 on success and -1 on failure, unlike the other set-up functions here, where 0 means
// success.
int zknrd_ahci_init_one(ctlr_info* h) {
  const unsigned long flags = IRQF_SHARED | IRQF_SAMPLE_RANDOM;
  if (h->msix_vector) {
    // Every vector or none: a port whose vector is missing would never
    // complete a command. What was granted is freed by the probe's failure
    // path.
    h->intr_requested = 0;
    for (u32 i = 0; i < h->msix_count; ++i) {
      if (request_irq(h->intr[i], do_zknrd_hw_intr, flags, h->devname, h) != 0) {
        printk("<3>zknrd: Unable to get msix irq %d for %s\n", h->intr[i], h->devname);
        return -1;
      }
      zknrd_vmklnx_mrq[i].handle = zknrd_msix_entries[i].entry;
      zknrd_vmklnx_mrq[i].vector = h->intr[i];
      // Raised after each grant, so the count is right at any point of failure. If the third of
      // four vectors is refused it stands at 2, and zknrd_cleanup_irq frees intr[0] and intr[1]
      // only.
      h->intr_requested = i + 1;
    }
  } else {
    if (request_irq(h->intr[h->intr_mode], do_zknrd_hw_intr, flags, h->devname, h) != 0) {
      printk("zknrdUnable to get irq\n");
      return -1;
    }
    h->intr_requested = 1;
  }
  // From now on zknrd_sas_adapter_pci_init rejects any SAS board.
  found_ahci_adapter = 1;
  return 1;
}

int zknrd_cache_pci_init(ctlr_info* h, struct pci_dev* pdev) {
  const char* fn = __func__;
  h->pdev = pdev;
  h->pci_dev_setup = pdev;
  cache_ctlr_info = h;
  ZkDebugPrint(0, "%s: processing cache adapter ctlr_num = %d.\n", fn, h->ctlr_num);

  int rc = pci_enable_device(pdev);
  if (rc != 0) {
    printk("%s: unable to enable PCI device\n", fn);
    return rc;
  }
  zknrd_pci_set_master(pdev, 1);
  u16 command = 0;
  pci_read_config_word(pdev, PCI_COMMAND, &command);
  // Read back after enabling: without memory decoding the register window mapped below would not
  // respond.
  if (!(command & PCI_COMMAND_MEMORY)) {
    printk("%s: controller appears to be disabled 0x%x\n", fn, command);
    return -ENODEV;
  }
  pci_set_drvdata(pdev, h);
  rc = pci_request_regions(pdev, "zknrdc");
  if (rc != 0) {
    printk("%s: cannot obtain PCI resources, aborting\n", fn);
    return rc;
  }
  h->regions_requested = 1;
  rc = set_dma_mask(pdev, fn);
  if (rc != 0) return rc;

  bool any_memory = false;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i)
    if (pci_resource_flags(pdev, i) & IORESOURCE_MEM) any_memory = true;
  if (!any_memory) {
    printk("%s: no memory BAR found\n", fn);
    return -ENODEV;
  }
  // The registers are taken from BAR 2. The scan above only shows that some memory BAR exists, so
  // an empty BAR 2 is still caught by the start and length check.
  h->paddr = pci_resource_start(pdev, 2);
  u64 len = pci_resource_len(pdev, 2);
  if (!h->paddr || !len) return -ENODEV;
  h->vaddr = map_window(h->paddr, len);
  if (!h->vaddr) return -ENOMEM;
  // Both fields point into one mapping, so it may be unmapped only once.
  // process_cache_adapter_ioapic_intr reads the interrupt status through cache_vaddr.
  h->cache_vaddr = h->vaddr;

  int err = 0;
  if (pci_find_capability(pdev, PCI_CAP_ID_MSIX)) {
    ZkDebugPrint(0, "%s: MSIX capabilities found for board id 0x%x\n", fn, h->board_id);
    for (int i = 0; i < kCacheVectors; ++i) cache_msix_entries[i] = {0, static_cast<u16>(i)};
    // All or nothing: a positive answer, meaning fewer vectors are available, is not retried with
    // a smaller count as in enable_msix but leads to the line interrupt below.
    err = pci_enable_msix(pdev, cache_msix_entries, kCacheVectors);
    if (err == 0) {
      ZkDebugPrint(0, "%s: MSIX capabilities enabled\n", fn);
      h->msix_vector = 1;
      h->msix_count = kCacheVectors;
      h->intr[0] = cache_msix_entries[0].vector;
      h->intr[1] = cache_msix_entries[1].vector;
      // Vector 1 first, then vector 0, as the module expects them. A vector
      // that cannot be had fails the set-up: the firmware would otherwise
      // wait for completions that never come.
      if (request_irq(h->intr[1], process_cache_adapter_msix_intr1, IRQF_DISABLED, h->devname, h) != 0) {
        printk("%s:Cannot get irq %d for msix vector 1\n", fn, h->intr[1]);
        return -EBUSY;
      }
      ZkDebugPrint(0, "%s:Got irq %d for msix vector 1\n", fn, h->intr[1]);
      if (request_irq(h->intr[0], process_cache_adapter_msix_intr0, IRQF_DISABLED, h->devname, h) != 0) {
        printk("%s: Cannot get other irq %d for msix vector 0\n", fn, h->intr[0]);
        // intr_requested has not been raised yet, so zknrd_cleanup_irq would not free vector 1; it
        // has to be given back here.
        free_irq(h->intr[1], h);
        return -EBUSY;
      }
      printk("%s: Got other irq %d for msix vector 0\n", fn, h->intr[0]);
      h->intr_requested = kCacheVectors;
      return 0;
    }
  }
  // Also reached when the board has no MSI-X capability; err is then still 0 in the message.
  printk("%s: pci_enable_msix failed, err is %d using IOAPIC\n", fn, err);
  h->msix_vector = 0;
  h->msix_count = 0;
  h->intr[0] = h->intr[1] = pdev->irq;
  if (request_irq(h->intr[0], process_cache_adapter_ioapic_intr, IRQF_SHARED, h->devname, h) != 0) {
    ZkDebugPrint(0, "%s: Unable to get irq %d for board id 0x%x\n", fn, h->intr[0], h->board_id);
    return -1;
  }
  // Both intr entries hold the same line, but it was requested once, so a count of 1 makes
  // clean-up free it once.
  h->intr_requested = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Interrupt dispatch

irqreturn_t do_zknrd_hw_intr(int irq, void* dev_id) {
  auto* h = static_cast<ctlr_info*>(dev_id);
  // Until the firmware is loaded there is nothing to dispatch to, so the interrupt is reported as
  // not ours.
  if (!raid_application_loaded || !h) return IRQ_NONE;
  bool locked = !(h->flags & ZKNRD_FLAG_NO_GLOBAL_LOCK);
  if (locked) firmware_lock();
  // Flag 3 leads to the cache module's handler, 2 to the queue belonging to the vector, and 4 to
  // the PAL handler with no particular queue. MSI takes flag 4 as well, since only msix_vector is
  // tested.
  u32 flag = is_cache_adapter(h->board_id) ? 3 : h->msix_vector ? 2 : 4;
  raidstack.interrupt_control(flag, static_cast<u32>(irq));
  if (locked) firmware_unlock();
  return IRQ_HANDLED;
}

// Serves both as the firmware lock (flags 0 and 1) and as the dispatcher (2 to 4). Only flag 2
// uses vector, and the result is 0 even for an unknown flag.
int interrupt_control(u32 flag, u32 vector) {
  switch (flag) {
    case 0:
      OS_int_global_disable();
      break;
    case 1:
      OS_int_global_enable();
      break;
    case 2: {
      // The handle is the MSI-X entry, not the table position. If entry 1 was refused, the vector
      // of entry 2 sits at position 1 and yields handle 2. A vector that is not found is logged,
      // and the PAL handler still runs, with handle 0.
      u64 handle = 0;
      int i = 0;
      while (i < ZKNRD_MAX_MSIX && zknrd_vmklnx_mrq[i].vector != vector) ++i;
      if (i < ZKNRD_MAX_MSIX)
        handle = zknrd_vmklnx_mrq[i].handle;
      else
        printk("Failed to find an interrupt vector match\n");
      zknrd_lisr.pal(0, handle);
      break;
    }
    case 3:
      zknrd_lisr.hal(0, 0);
      break;
    case 4:
      zknrd_lisr.pal(0, ZKNRD_NO_QUEUE);
      break;
    default:
      printk("zknrd: interrupt_control: Unknown flag of %d\n", flag);
      break;
  }
  return 0;
}

irqreturn_t process_cache_adapter_ioapic_intr(int, void* dev_id) {
  auto* h = static_cast<ctlr_info*>(dev_id);
  if (!h || !h->cache_vaddr) return IRQ_NONE;
  u32 status = readl(static_cast<u8*>(h->cache_vaddr) + CACHE_INT_STATUS);
  // The line may be shared, so an interrupt without any of the module's source bits is declined
  // before the firmware lock is taken, leaving it to the other devices' handlers.
  if (!(status & CACHE_INT_SOURCES)) return IRQ_NONE;
  firmware_lock();
  zknrd_lisr.hal(0, 0);
  firmware_unlock();
  return IRQ_HANDLED;
}

// Needs no status check, since an MSI-X vector is not shared. Vector 1 passes 0 to the HAL
// handler, the same as the line interrupt does, while vector 0 passes 1; the numbers are crossed,
// so take care not to swap them.
irqreturn_t process_cache_adapter_msix_intr1(int, void*) {
  firmware_lock();
  zknrd_lisr.hal(0, 0);
  firmware_unlock();
  return IRQ_HANDLED;
}

irqreturn_t process_cache_adapter_msix_intr0(int, void*) {
  firmware_lock();
  zknrd_lisr.hal(0, 1);
  firmware_unlock();
  return IRQ_HANDLED;
}

// Relies on the requested interrupts filling intr from index 0 without gaps, as the set-up
// functions leave them. Each free_irq must get the same h that was given to request_irq, because
// that pointer identifies the handler on a shared line.
void zknrd_cleanup_irq(ctlr_info* h) {
  const char* fn = __func__;
  ZkDebugPrint(0, "%s: calling free_irq %s\n", fn, h->msix_vector ? "msi" : "ioapic");
  h->interrupts_enabled = 0;
  ZkDebugPrint(0, "%s: Removing interrupts\n", fn);
  for (u32 i = 0; i < h->intr_requested; ++i) {
    if (h->msix_vector)
      ZkDebugPrint(0, "%s: a - calling free_irq for %d\n", fn, h->intr[i]);
    else
      ZkDebugPrint(0, "%s: b - calling free_irq for %d\n", fn, h->intr[i]);
    free_irq(h->intr[i], h);
  }
  // Makes a second call free nothing, where freeing an interrupt twice would be an error.
  h->intr_requested = 0;
}

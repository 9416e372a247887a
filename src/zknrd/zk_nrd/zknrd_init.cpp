// Host bring-up: the two PCI drivers, the probe of the drive adapter (with
// the cache module found from it), the one bring-up of the firmware, the
// host command pools, the SCSI host and the accessors the firmware reads.
#include "halapi/hal_api.h"
#include "kernel/errno.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "os/os.h"
#include "project_marlow/start.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_accessors.h"
#include "zk_nrd/zknrd_scsi.h"
#include "zkboard/board_catalogue.h"

// Brings one drive adapter from PCI probe to a scanned SCSI host, and gives everything back when
// that fails. zknrd_init_one sets the order: record, PCI set-up, firmware start, sizes from the
// configuration table, pools, character device, host registration, scan. Once the record exists, a
// fatal step goes through probe_failed, which stops the firmware before it releases memory the
// firmware may use. The probe, the release functions and the accessors share the globals below, so
// the release functions clear the record pointers before the records are freed.
struct ctlr_info* zknrd_hba[MAX_CTLR];
int cache_shutdown;
struct pci_dev* cache_pdev;
u32 found_disk_adapter;
u32 found_sas_adapter;
u32 found_ahci_adapter;
u32 found_cache_adapter;
// With a cache module found but this still zero, zknrd_init_two returns without starting the
// firmware and the probe then fails.
u32 initialized_cache_adapter;
u32 raid_application_loaded;
u32 zknrd_already_did_mem_bar_mapping;

// Set by alloc_hba_structure before the PCI set-up, so the accessors can meet a record whose
// fields are still zero.
ctlr_info* disk_h_ptr;
u32 disk_hba_number;
ctlr_info* cache_h_ptr;
ctlr_info* cache_ctlr_info;
u32 cache_hba_number;
// The record is entered when it is allocated, the major only once registration has succeeded. A
// major of zero means that there is nothing to unregister.
zknrd_char_dev cch_dev;
int zknrd_fw_flash_major;
struct scsi_transport_template* zknrd_transport_template;

namespace {

using zkboard::BoardKind;

constexpr const char* kDriverVersion = "5.0.0.98-1OEM";
constexpr const char* kFwFlashName = "zknrdctl";
constexpr int kMaxQueues = ZKNRD_MAX_MSIX;
constexpr int kInquiryLength = 64;

// Models for which no SAS transport is attached.
const char* const no_sas_transport_ctlrs[] = {"Q57xr"};

// Outlives a failed probe, so that a later probe does not initialise nrd_lock a second time.
bool nrd_lock_initialised;

// The last three fields are class, class mask and driver data; a zero mask lets any device class
// match.
constexpr pci_device_id sas_row(const zkboard::BoardInfo& b) {
  return {b.vendor, b.device, b.ss_vendor, b.ss_device, 0, 0, 0};
}

// The chipset vendor and device alone would match other makers' machines too, so the subsystem
// pair narrows the row to one board.
constexpr pci_device_id ahci_row(const zkboard::AhciMatch& m) {
  return {zkboard::kIntelVendorId, m.device, zkboard::kMakerVendorId, m.ss_device, 0, 0, 0};
}

// Four chipset rows, each tied to one AHCI board, then the two SAS boards.
const pci_device_id zknrd_pci_device_id[] = {
    ahci_row(zkboard::kAhciMatches[0]),
    ahci_row(zkboard::kAhciMatches[1]),
    ahci_row(zkboard::kAhciMatches[2]),
    ahci_row(zkboard::kAhciMatches[3]),
    sas_row(*zkboard::find_board_key("sas")),
    sas_row(*zkboard::find_board_key("sas-blade")),
    {0, 0, 0, 0, 0, 0, 0},
};

const pci_device_id zknrd_cache_pci_device_id[] = {
    sas_row(zkboard::cache_module_board()),
    {0, 0, 0, 0, 0, 0, 0},
};

void free_passthru_pool(ctlr_info* h) {
  struct device* dev = &h->pdev->dev;
  // release_passthru_block clears scsi_cmd, so a pointer found here belongs to a block that was
  // never released. The buffers go first because the pointers to them lie in the pool itself.
  if (h->ioctl_cmd_pool) {
    // Data buffers the pass-through path left in its blocks.
    for (int i = 0; i < ZKNRD_PASSTHRU_COMMANDS; ++i)
      if (h->ioctl_cmd_pool[i].scsi_cmd) kfree(h->ioctl_cmd_pool[i].scsi_cmd);
    dma_free_coherent(dev, ZKNRD_PASSTHRU_COMMANDS * sizeof(zknrd_command_block), h->ioctl_cmd_pool,
                      h->ioctl_cmd_pool_dhandle);
  }
  if (h->ioctl_errinfo_pool)
    dma_free_coherent(dev, ZKNRD_PASSTHRU_COMMANDS * sizeof(ErrorInfo_struct), h->ioctl_errinfo_pool,
                      h->ioctl_errinfo_pool_dhandle);
  kfree(h->ioctl_cmd_pool_bits);
  // After a failed allocate_pools this runs a second time, from zknrd_cleanup_memory; the cleared
  // pointers leave that pass nothing to free.
  h->ioctl_cmd_pool = nullptr;
  h->ioctl_errinfo_pool = nullptr;
  h->ioctl_cmd_pool_bits = nullptr;
}

// Also takes a half-filled table: it was allocated zeroed, and kfree ignores null entries. nr_cmds
// must still have the value the table was allocated with.
void free_sg_vaddr_tables(ctlr_info* h) {
  if (!h->sg_vaddr) return;
  for (s32 i = 0; i < h->nr_cmds; ++i) kfree(h->sg_vaddr[i]);
  kfree(h->sg_vaddr);
  h->sg_vaddr = nullptr;
}

// The host command pools, sized by set_config_data. False when the probe
// cannot go on.
bool allocate_pools(ctlr_info* h) {
  struct device* dev = &h->pdev->dev;
  size_t n = static_cast<size_t>(h->nr_cmds);
  h->cmd_pool = static_cast<zknrd_command_block*>(
      dma_alloc_coherent(dev, n * sizeof(zknrd_command_block), &h->cmd_pool_dhandle, GFP_KERNEL));
  // One bit per command, rounded up to whole 64-bit words: 64 commands take one word, 65 give (65
  // + 63) / 64 = 2.
  h->cmd_pool_bits = static_cast<unsigned long*>(kzalloc(((n + 63) / 64) * sizeof(unsigned long), GFP_KERNEL));
  h->errinfo_pool = static_cast<ErrorInfo_struct*>(
      dma_alloc_coherent(dev, n * sizeof(ErrorInfo_struct), &h->errinfo_pool_dhandle, GFP_KERNEL));
  // Whatever was obtained stays in the record; the caller's failure path frees it through
  // zknrd_cleanup_memory.
  if (!h->cmd_pool || !h->cmd_pool_bits || !h->errinfo_pool) {
    printk("Unable to get memory for command lists.\n");
    printk("zknrd: Unable to get memory, exiting\n");
    return false;
  }
  vmk_Memset(h->cmd_pool, 0, n * sizeof(zknrd_command_block));
  vmk_Memset(h->errinfo_pool, 0, n * sizeof(ErrorInfo_struct));

  h->ioctl_cmd_pool = static_cast<zknrd_command_block*>(dma_alloc_coherent(
      dev, ZKNRD_PASSTHRU_COMMANDS * sizeof(zknrd_command_block), &h->ioctl_cmd_pool_dhandle, GFP_KERNEL));
  h->ioctl_errinfo_pool = static_cast<ErrorInfo_struct*>(dma_alloc_coherent(
      dev, ZKNRD_PASSTHRU_COMMANDS * sizeof(ErrorInfo_struct), &h->ioctl_errinfo_pool_dhandle, GFP_KERNEL));
  // One word holds the bits of all ten pass-through blocks. More than 64 blocks would need a
  // longer bitmap.
  h->ioctl_cmd_pool_bits = static_cast<unsigned long*>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
  if (!h->ioctl_cmd_pool || !h->ioctl_errinfo_pool || !h->ioctl_cmd_pool_bits) {
    free_passthru_pool(h);
    printk("zknrd: Unable to get memory, exiting\n");
    return false;
  }
  vmk_Memset(h->ioctl_cmd_pool, 0, ZKNRD_PASSTHRU_COMMANDS * sizeof(zknrd_command_block));
  vmk_Memset(h->ioctl_errinfo_pool, 0, ZKNRD_PASSTHRU_COMMANDS * sizeof(ErrorInfo_struct));

  // Chain blocks would be needed only with chainsize > 0, which
  // set_config_data never leaves.

  // Per command, the virtual address of each scatter-gather element; the
  // probe goes on without them.
  h->sg_vaddr = static_cast<u64**>(kzalloc(n * sizeof(u64*), GFP_KERNEL));
  if (h->sg_vaddr) {
    for (size_t i = 0; i < n; ++i) {
      h->sg_vaddr[i] = static_cast<u64*>(kzalloc(static_cast<size_t>(h->maxsgentries) * sizeof(u64), GFP_KERNEL));
      // One missing row drops the whole table, so later code finds either a row for every command
      // or a null sg_vaddr, never a table with gaps.
      if (!h->sg_vaddr[i]) {
        free_sg_vaddr_tables(h);
        break;
      }
    }
  }
  return true;
}

void unregister_char_devices(ctlr_info* h) {
  if (cch_dev.h == h && cch_dev.major > 0) {
    unregister_chrdev(static_cast<unsigned>(cch_dev.major), h->devname);
    cch_dev.major = 0;
  }
  if (zknrd_fw_flash_major > 0) {
    unregister_chrdev(static_cast<unsigned>(zknrd_fw_flash_major), kFwFlashName);
    zknrd_fw_flash_major = 0;
  }
}

void free_record(ctlr_info* h) {
  // Empties the slot so that alloc_hba_structure can hand it out again, but only if it still names
  // this record.
  if (h->ctlr < MAX_CTLR && zknrd_hba[h->ctlr] == h) zknrd_hba[h->ctlr] = nullptr;
  kfree(h);
}

// The probe's failure path: gives back everything this probe took. A
// firmware that this probe brought up is stopped, since nothing else would
// stop it once the driver is not bound.
int probe_failed(ctlr_info* h, struct pci_dev* pdev) {
  // The order matters. Stopping the firmware compares its register window with the cache record,
  // so that record must still exist, and releasing the cache module clears a field in the drive
  // adapter's record, so that one goes last.
  zknrd_stop_firmware();
  zknrd_release_cache_adapter();
  if (h) {
    if (h->scsi_host) {
      scsi_host_put(h->scsi_host);
      h->scsi_host = nullptr;
    }
    zknrd_release_disk_adapter(h);
  }
  // A failed probe is never removed: the SAS transport the host was given
  // goes back here.
  if (zknrd_transport_template) {
    sas_release_transport(zknrd_transport_template);
    zknrd_transport_template = nullptr;
  }
  if (!h) pci_set_drvdata(pdev, nullptr);
  // zknrd_init_one refuses every drive adapter while this is set; clearing it lets a later probe
  // try again.
  found_disk_adapter = 0;
  found_sas_adapter = 0;
  found_ahci_adapter = 0;
  return -1;
}

}  // namespace

const char* get_driver_version(void) { return kDriverVersion; }

// Takes the lowest free slot, which also gives the device name: with slot 0 in use the record
// becomes number 1, "zknrd1". The record is published in the globals at once, so a caller that
// gives up must release it through the matching release function. Returns null when the slots or
// the memory run out.
ctlr_info* alloc_hba_structure(struct pci_dev* pdev) {
  unsigned int board_id = zknrd_board_id(pdev);
  printk("%s: board_id = 0x%x\n", __func__, board_id);
  u32 slot = 0;
  while (slot < MAX_CTLR && zknrd_hba[slot]) ++slot;
  if (slot == MAX_CTLR) {
    printk("zknrd: could not allocate controller memory.\n");
    return nullptr;
  }
  auto* h = static_cast<ctlr_info*>(kzalloc(sizeof(ctlr_info), GFP_KERNEL));
  if (!h) {
    printk("%s: Could not get memory for controller.\n", __func__);
    return nullptr;
  }
  zknrd_hba[slot] = h;
  h->board_id = board_id;
  h->ctlr = slot;
  h->ctlr_num = slot;
  h->pdev = pdev;
  h->pci_dev_setup = pdev;
  h->probe_pdev = pdev;
  h->intr_mode = 0;
  vmk_Snprintf(h->devname, sizeof h->devname, "zknrd%d", static_cast<int>(slot));
  // Whatever is not a drive adapter is recorded as the cache module, so callers must have checked
  // the board id before.
  if (is_disk_adapter(board_id)) {
    disk_h_ptr = h;
    cch_dev.h = h;
    disk_hba_number = slot;
    zknrd_scsi[slot].ndevices = 0;
  } else {
    cache_h_ptr = h;
    cache_hba_number = slot;
  }
  return h;
}

// Returns -1 on failure, 1 when this call started the firmware, and 0 when it did not, either
// because it already runs or because a cache module is not initialised yet. Zero is therefore no
// proof of running firmware; zknrd_init_one tests raid_application_loaded for that. The PCI set-up
// must come first, since the interrupt numbers polled below come from the record.
int zknrd_init_two(ctlr_info* h) {
  const char* fn = __func__;
  h->flags |= ZKNRD_FLAG_INIT_TWO;
  if (is_sas_adapter(h->board_id)) {
    ZkDebugPrint(0, "%s: Found an LSI, continuing\n", fn);
    h->flags |= ZKNRD_FLAG_NO_GLOBAL_LOCK;
    found_sas_adapter = 1;
  } else if (is_cache_adapter(h->board_id)) {
    ZkDebugPrint(0, "%s: Found Corrin , continuing\n", fn);
  } else {
    ZkDebugPrint(0, "%s: Found a ICH10, continuing\n", fn);
  }

  // Success is 1 here, not the usual 0.
  if (is_ahci_adapter(h->board_id) && zknrd_ahci_init_one(h) != 1) return -1;

  if (is_disk_adapter(h->board_id)) {
    if (!nrd_lock_initialised) {
      OS_InitializeSpinLock(&nrd_lock);
      nrd_lock_initialised = true;
    }
    h->cfgtable = static_cast<ciss_cfg_tbl_struct*>(kzalloc(ZKNRD_CFGTABLE_SIZE, GFP_KERNEL));
    if (!h->cfgtable) {
      printk("zknrd: zknrd_init_two: Couldn't get memory for cfgtable\n");
      return -1;
    }
    ZkDebugPrint(0, "%s: Got memory for cfgtable, address is 0x%p\n", fn, static_cast<void*>(h->cfgtable));
  }

  for (u32 i = 0; i < OS_MAX_PROCESSORS; ++i) {
    spin_lock_flags[i] = 0;
    nested_lock_count[i] = 0;
  }

  ZkDebugPrint(0, "finish_init: found_ahci_adapter %d, found_sas_adapter %d, raid_application_loaded %d, "
               "h->board_id 0x%x\n",
               found_ahci_adapter, found_sas_adapter, raid_application_loaded, h->board_id);

  // The firmware comes up once per load.
  if (raid_application_loaded || (found_cache_adapter && !initialized_cache_adapter)) return 0;

  ZkDebugPrint(0, "%s:  Calling raid_application_define\n", fn);
  if (found_cache_adapter && cache_h_ptr) enable_cache_adapter_intr(cache_h_ptr->vaddr);
  raidstack.raid_application_define();

  printk("%s: h->cfgtable->Max_SG_Elements = %d\n", fn, h->cfgtable->Max_SG_Elements);
  // set_config_data takes the command and scatter-gather limits from this table, so this has to
  // happen before the probe calls it.
  get_ciss_config_table(h->cfgtable, ZKNRD_CFGTABLE_SIZE);
  printk("%s: h->cfgtable->Max_SG_Elements = %d\n", fn, h->cfgtable->Max_SG_Elements);
  __atomic_store_n(&raid_application_loaded, 1u, __ATOMIC_SEQ_CST);
  // The firmware's tasks start inside raid_application_define and send their
  // first drive commands at once; an interrupt that came before the flag was
  // set was not claimed, and an adapter signalling by message sends no
  // second one while its status stays set. One poll of every vector takes
  // what completed meanwhile, as the poll handler would.
  for (u32 i = 0; i < h->intr_requested && i < ZKNRD_MAX_MSIX; ++i) do_zknrd_hw_intr(static_cast<int>(h->intr[i]), h);
  wait_for_cv_start();

  int major = register_chrdev(0, kFwFlashName, &zknrd_fw_flash_fops);
  printk("Created fw flash device %s, major %d\n", kFwFlashName, major);
  // Not fatal: the major stays zero, unregister_char_devices skips the device, and the adapter
  // works without it.
  if (major < 0)
    printk("<7>%s: could not register fw flash device\n", fn);
  else
    zknrd_fw_flash_major = major;
  return 1;
}

// Turns the configuration table into the sizes that allocate_pools and the SCSI host use. It must
// run after the firmware has started and before the pools are allocated.
void set_config_data(ctlr_info* h) {
  h->max_commands = static_cast<s32>(h->cfgtable->CmdsOutMax);
  h->maxsgentries = static_cast<s32>(h->cfgtable->Max_SG_Elements);
  ZkDebugPrint(0, "zknrdmaxsgentries from config table[%d] \n", h->maxsgentries);
  h->max_cmd_sg_entries = ZKNRD_SG_PER_BLOCK;
  if (is_ahci_adapter(h->board_id)) {
    h->maxsgentries = ZKNRD_SG_PER_BLOCK;
    h->chainsize = 0;
  } else {
    h->chainsize = h->maxsgentries - 31;
  }
  // Table values are taken as signed counts and bounded both ways.
  if (h->max_commands > ZKNRD_MAX_COMMANDS || h->max_commands < 0) h->max_commands = ZKNRD_MAX_COMMANDS;
  if (h->maxsgentries > 128) h->maxsgentries = 128;
  // Both kinds of adapter end with the elements of a single block and no chaining, whatever the
  // table offered. allocate_pools makes no chain blocks and relies on chainsize being 0.
  h->maxsgentries = ZKNRD_SG_PER_BLOCK;
  h->chainsize = 0;
  // The pass-through blocks have a pool of their own but go to the same firmware, so they count
  // against its command limit. With a table value of 0 the difference is negative and the check
  // below makes it 1.
  h->nr_cmds = h->max_commands - ZKNRD_RESERVED_COMMANDS - ZKNRD_PASSTHRU_COMMANDS;
  if (h->nr_cmds < 1) {
    // A table that offers no more than the reserve leaves one block, not a
    // negative pool.
    printk("zknrd%d: configuration table offers %d commands, using 1\n", h->ctlr, h->max_commands);
    h->nr_cmds = 1;
  }
  h->TMFSupportFlags = h->cfgtable->TMFSupportFlags;
  ZkDebugPrint(0, "%s: TMFSupportFlags = %d", __func__, h->TMFSupportFlags);
  printk("%s: max_commands: %d maxsgentries %d \n", __func__, h->max_commands, h->maxsgentries);
}

// Must run before scsi_add_host, which works with the template set here. Model names are compared
// by prefix, so a longer name that starts with a listed one is left out too. Failure is only
// logged, and the host is then added without a transport.
void zknrd_register_scsi_host(ctlr_info* h, struct Scsi_Host* shost) {
  for (const char* name : no_sas_transport_ctlrs) {
    if (h->product_name && vmk_Strncmp(h->product_name, name, strlen(name)) == 0) {
      printk("<4>%s: SAS transport functions are not supported for controller.\n", h->devname);
      return;
    }
  }
  printk("<4>%s: Registering SAS transport functions for controller.\n", h->devname);
  zknrd_transport_template = sas_attach_transport(&zknrd_transport_functions);
  if (!zknrd_transport_template) {
    printk("<4>%s: Failed to register SAS transport. Ignoring controller.\n", h->devname);
    return;
  }
  shost->transportt = zknrd_transport_template;
}

// Works after a probe that stopped at any point, because absent pools are skipped, and a second
// call finds only null pointers. The DMA sizes are computed again from nr_cmds, which must not
// change between allocation and this call. The firmware has to be stopped first, as it works on
// these blocks.
void zknrd_cleanup_memory(ctlr_info* h) {
  struct device* dev = &h->pdev->dev;
  if (h->chainsize > 0 && h->cmd_sg_list) {
    for (s32 i = 0; i < h->nr_cmds; ++i) kfree(h->cmd_sg_list[i]);
    kfree(h->cmd_sg_list);
    h->cmd_sg_list = nullptr;
  }
  free_sg_vaddr_tables(h);
  free_passthru_pool(h);
  if (h->cmd_pool)
    dma_free_coherent(dev, static_cast<size_t>(h->nr_cmds) * sizeof(zknrd_command_block), h->cmd_pool,
                      h->cmd_pool_dhandle);
  if (h->errinfo_pool)
    dma_free_coherent(dev, static_cast<size_t>(h->nr_cmds) * sizeof(ErrorInfo_struct), h->errinfo_pool,
                      h->errinfo_pool_dhandle);
  kfree(h->cmd_pool_bits);
  kfree(h->inq_data);
  h->cmd_pool = nullptr;
  h->errinfo_pool = nullptr;
  h->cmd_pool_bits = nullptr;
  h->inq_data = nullptr;
}

void zknrd_stop_firmware(void) {
  if (!raid_application_loaded) return;
  // The stop unmaps the cache module's register window that the firmware
  // was handed; it must not be unmapped again.
  void* fw_window = reinterpret_cast<void*>(raid_resource_inf.cache_reg_window);
  // The loaded flag falls only after the stop has returned, because interrupts that come in while
  // it is clear are not claimed.
  raidstack.stop_background_ios();
  raid_application_loaded = 0;
  // With the pointer cleared, zknrd_release_cache_adapter skips its iounmap. A window that differs
  // from the firmware's stays mapped until then.
  if (cache_h_ptr && fw_window && cache_h_ptr->vaddr == fw_window) {
    cache_h_ptr->vaddr = nullptr;
    cache_h_ptr->cache_vaddr = nullptr;
  }
}

// The flags are reset even when there is no cache record. Interrupt handlers go before MSI-X is
// switched off and before the registers are unmapped, so that no handler can run against a missing
// window.
void zknrd_release_cache_adapter(void) {
  ctlr_info* c = cache_h_ptr;
  found_cache_adapter = 0;
  initialized_cache_adapter = 0;
  if (!c) return;
  struct pci_dev* pdev = c->pdev;
  zknrd_cleanup_irq(c);
  if (pdev->msix_enabled) pci_disable_msix(pdev);
  if (c->vaddr) iounmap(c->vaddr);
  c->vaddr = c->cache_vaddr = nullptr;
  if (c->regions_requested) pci_release_regions(pdev);
  pci_set_drvdata(pdev, nullptr);
  if (pdev->is_enabled) pci_disable_device(pdev);
  // Drops the reference held on the device; pdev must not be used after this.
  pci_dev_put(pdev);
  if (disk_h_ptr) disk_h_ptr->cache_pdev = nullptr;
  cache_h_ptr = nullptr;
  cache_ctlr_info = nullptr;
  free_record(c);
}

// Expects the firmware to be stopped already. Each step checks its own state, so an adapter that
// was only partly set up can be released as well. The record is freed at the end, so the caller's
// pointer is dead on return.
void zknrd_release_disk_adapter(ctlr_info* h) {
  struct pci_dev* pdev = h->pdev;
  zknrd_cleanup_irq(h);
  if (pdev->msix_enabled) pci_disable_msix(pdev);
  if (pdev->msi_enabled) pci_disable_msi(pdev);
  h->msix_vector = h->msi_vector = h->msix_count = 0;
  if (h->vaddr) {
    iounmap(h->vaddr);
    h->vaddr = nullptr;
    if (is_ahci_adapter(h->board_id)) zknrd_already_did_mem_bar_mapping = 0;
  }
  zknrd_cleanup_memory(h);
  kfree(h->cfgtable);
  h->cfgtable = nullptr;
  // Needs both h->devname and cch_dev.h, so it comes before the latter is cleared and the record
  // freed.
  unregister_char_devices(h);
  pci_set_drvdata(pdev, nullptr);
  if (h->regions_requested) pci_release_regions(pdev);
  if (pdev->is_enabled) pci_disable_device(pdev);
  if (disk_h_ptr == h) disk_h_ptr = nullptr;
  if (cch_dev.h == h) cch_dev.h = nullptr;
  free_record(h);
}

// Probe entry of both PCI drivers; the board id tells the two devices apart.
int zknrd_init_one(struct pci_dev* pdev, const struct pci_device_id* ent) {
  const char* fn = __func__;
  unsigned int board_id = zknrd_board_id(pdev);
  if (is_cache_adapter(board_id)) {
    // The cache module is set up from the controller's probe.
    cache_pdev = pdev;
    return 0;
  }
  ZkDebugPrint(0, "%s: pdev = %p board_id is 0x%x\n", fn, static_cast<void*>(pdev), board_id);
  if (!is_disk_adapter(board_id)) return -ENODEV;
  // One drive adapter per system; a later one is refused before anything
  // is taken for it.
  if (found_disk_adapter) {
    ZkDebugPrint(0, "%s: Found board id 0x%x, which is being ignored as we have previously found an HBA\n", fn,
                 board_id);
    return -1;
  }
  ctlr_info* h = alloc_hba_structure(pdev);
  if (!h) return -1;
  h->proc_busy = 1;
  h->ent = ent;
  h->probe_pdev = pdev;
  pci_set_drvdata(pdev, h);

  // The PCI set-up (cache module, then the drive adapter): without the
  // drive adapter's registers and interrupts there is nothing to drive.
  if (zknrd_pci_init(h, pdev) != 0) return probe_failed(h, pdev);
  if (zknrd_init_two(h) < 0) return probe_failed(h, pdev);

  // Pools and the SCSI host only with the firmware up.
  if (!raid_application_loaded) {
    printk("zknrd%d: the firmware is not running, controller not registered\n", h->ctlr);
    return probe_failed(h, pdev);
  }
  // nr_cmds, set here, fixes the length of every pool allocated next.
  set_config_data(h);
  if (!allocate_pools(h)) return probe_failed(h, pdev);

  spin_lock_init(&cache_flush_lock);
  spin_lock_init(&h->lock);
  spin_lock_init(&h->scan_lock);
  spin_lock_init(&h->ioctl_lock);
  pci_set_drvdata(pdev, h);
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  h->proc_busy = 0;
  h->ioctl_count = 0;
  init_waitqueue_head(&h->scan_wait_queue);
  h->scan_finished = 1;
  spin_unlock_irqrestore(&h->lock, flags);

  struct Scsi_Host* shost = scsi_host_alloc(&zknrd_driver_template, sizeof(ctlr_info*));
  if (!shost) {
    printk("zkahcisr: Unable to register scsi host\n");
    return probe_failed(h, pdev);
  }
  h->scsi_host = shost;
  int major = register_chrdev(0, h->devname, &zknrd_char_fops);
  // Unlike the flash device, this one is required: without it the probe fails.
  if (major < 0) {
    printk("<4>zknrd%d: failed to register char device %s\n", h->ctlr, h->devname);
    printk("zkahcisr: Unable to register scsi host\n");
    return probe_failed(h, pdev);
  }
  cch_dev.major = major;
  cch_dev.h = h;
  printk("Created character device %s, major %d\n", h->devname, major);
  printk("zknrd_register_controller passed\n");

  shost->io_port = 0;
  shost->n_io_port = 0;
  shost->this_id = -1;
  // max_channel is the highest channel number, while max_id and max_lun are one past the highest:
  // channels 0 to 3, ids and LUNs 0 to 21.
  shost->max_channel = 3;
  shost->max_cmd_len = 16;
  shost->max_id = 22;
  shost->max_lun = 22;
  // set_config_data gives both kinds the same element count, so only the transfer size differs:
  // 256 sectors of 512 bytes are 128 KiB, 2016 are 1008 KiB.
  if (is_ahci_adapter(h->board_id)) {
    shost->sg_tablesize = ZKNRD_SG_PER_BLOCK;
    shost->max_sectors = 256;
  } else {
    shost->sg_tablesize = static_cast<unsigned short>(h->maxsgentries);
    shost->max_sectors = 2016;
  }
  // Keeps the midlayer from having more commands outstanding than the pool has blocks.
  shost->can_queue = h->nr_cmds;
  shost->cmd_per_lun = static_cast<short>(h->nr_cmds);
  // hba_of in the ioctl code reads the record back from this word, so it must be in place before
  // the host is added.
  shost->hostdata[0] = reinterpret_cast<unsigned long>(h);
  shost->unique_id = h->intr[h->intr_mode];
  shost->irq = h->intr[h->intr_mode];

  zknrd_register_scsi_host(h, shost);
  if (scsi_add_host(shost, &pdev->dev) != 0) {
    printk("zkahcisr: Unable to register scsi host\n");
    return probe_failed(h, pdev);
  }
  printk("<4>zknrd: %s: DEBUG: Has scan start. Abandon initial update_disk_devices.\n", h->devname);
  printk("registering poll handler\n");
  vmklnx_scsi_register_poll_handler(shost, h->intr[h->intr_mode], do_zknrd_hw_intr, h);
  scsi_scan_host(shost);
  ZkDebugPrint(0, "%s: %d: init completed.\n", fn, h->ctlr_num);

  // I/O queues: with MSI-X, one per vector in use (an entry without a
  // vector would name an interrupt nobody serves).
  int queues = vmklnx_scsi_get_num_ioqueue(kMaxQueues);
  printk("vmlnx scsi ioqueues returns %d, used max_queue_val %d\n", queues, kMaxQueues);
  // With 8 queues offered and 4 vectors, 4 are registered; without MSI-X the offered number
  // stands.
  if (h->msix_vector && queues > static_cast<int>(h->msix_count)) queues = static_cast<int>(h->msix_count);
  if (queues > 0 && vmklnx_scsi_register_ioqueue(shost, static_cast<unsigned>(queues), zknrd_vmklnx_mrq) == 0)
    printk("Registered %d multi-queues for vmware\n", queues);
  else
    printk("registration of ioqueues failed\n");
  ZkDebugPrint(0, "%s: found_disk_adapter - Calling zknrd_procinit\n", fn);
  zknrd_procinit(h);
  ZkDebugPrint(0, "%s: Back from calling zknrd_procinit\n", fn);

  // The controller's INQUIRY data (its bytes 32-36 are the firmware revision).
  h->inq_data = static_cast<u8*>(kzalloc(kInquiryLength, GFP_KERNEL));
  // The host is already live, so missing INQUIRY data does not fail the probe. The
  // firmware-version ioctl then answers with zero bytes.
  if (!h->inq_data) return 0;
  static const u8 controller_lun[8] = {};
  if (linux_zknrd_scsi_do_inquiry_one(h, 0x12, controller_lun, h->inq_data, kInquiryLength, 0, 0, 1) != 0) {
    // A buffer that was not filled is dropped, so a non-null inq_data always means a completed
    // INQUIRY.
    kfree(h->inq_data);
    h->inq_data = nullptr;
    return 0;
  }
  printk("zknrd - raidstack version:%c%c%c%c%c\n", h->inq_data[32], h->inq_data[33], h->inq_data[34],
         h->inq_data[35], h->inq_data[36]);
  return 0;
}

// The zero limits are not the working values; zknrd_init_one sets the real ones on each host
// before it is added.
struct scsi_host_template zknrd_driver_template = {
    .name = "zknrd",
    .proc_name = "zknrd",
    .ioctl = zknrd_ioctl,
    .compat_ioctl = zknrd_compat_ioctl,
    .queuecommand = zknrd_scsi_queue_command,
    .eh_abort_handler = zknrd_eh_abort_handler,
    .eh_device_reset_handler = zknrd_eh_device_reset_handler,
    .eh_bus_reset_handler = zknrd_eh_bus_reset_handler,
    .eh_host_reset_handler = nullptr,  // none: the midlayer offlines a device the bus reset does not bring back
    .slave_alloc = zknrd_slave_alloc,
    .slave_destroy = zknrd_slave_destroy,
    .scan_finished = zknrd_scan_finished,
    .scan_start = zknrd_scan_start,
    .proc_info = zknrd_proc_info,
    .can_queue = 0,
    .this_id = -1,
    .sg_tablesize = 0,
    .max_sectors = 0,
    .cmd_per_lun = 0,
    .shost_attrs = zknrd_host_attrs,
    .sdev_attrs = zknrd_dev_attrs,
};

struct pci_driver zknrd_pci_driver = {
    "zknrd", zknrd_pci_device_id, zknrd_init_one, zknrd_remove_one, zknrd_suspend, zknrd_resume, zknrd_shutdown,
};

struct pci_driver zknrd_cache_pci_driver = {
    "zknrdc",       zknrd_cache_pci_device_id, zknrd_init_one, zknrd_cache_remove_one, zknrd_suspend, zknrd_resume,
    zknrd_cache_shutdown,
};

// ---------------------------------------------------------------------------
// Accessors for the firmware: they read the records at call time.

struct ctlr_info* get_disk_h_ptr(void) { return disk_h_ptr; }
// Like its neighbours, gives null or zero when there is no drive adapter record, so callers must
// be ready for that before the probe and after the release.
void* get_disk_vaddr(void) { return disk_h_ptr ? disk_h_ptr->vaddr : nullptr; }
u64 get_disk_paddr(void) { return disk_h_ptr ? disk_h_ptr->paddr : 0; }
u32 get_disk_board_id(void) { return disk_h_ptr ? disk_h_ptr->board_id : 0; }
u32 get_disk_num_msix_vectors(void) { return disk_h_ptr ? disk_h_ptr->msix_count : 0; }
struct scsi_host_template* get_disk_scsi_hostt(void) {
  return disk_h_ptr && disk_h_ptr->scsi_host ? disk_h_ptr->scsi_host->hostt : nullptr;
}
struct pci_dev* get_disk_pdev(void) { return disk_h_ptr ? disk_h_ptr->pdev : nullptr; }
u16 get_disk_pdev_device(void) { return disk_h_ptr && disk_h_ptr->pdev ? disk_h_ptr->pdev->device : 0; }
// Slot 0 is a valid number, so this cannot show whether there is a cache module; get_cache_h_ptr
// can.
u32 get_cache_hba_number(void) { return cache_hba_number; }
struct ctlr_info* get_cache_h_ptr(void) { return cache_h_ptr; }
void* get_cache_vaddr(void) { return cache_h_ptr ? cache_h_ptr->vaddr : nullptr; }

// The buffer must hold 256 bytes. Without a record or device it is left untouched, so the caller
// should clear it beforehand.
void zknrd_fill_out_pci_config_space(struct ctlr_info* h, u8* buffer) {
  if (!h || !h->pdev) return;
  for (int i = 0; i < 256; ++i) pci_read_config_byte(h->pdev, i, &buffer[i]);
}

// The device scan: the midlayer's scan hooks, one scan (reports of the
// physical and logical LUNs, then INQUIRY of every address found), the
// sender of one internal command to the firmware, and the per-device hooks.
#include "core/wire.h"
#include "kernel/completion.h"
#include "kernel/dma.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/timer.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd_scan.h"

namespace {

constexpr u8 kControllerAddress[8] = {};
constexpr u8 kReportLogical = 0xC2;
constexpr u8 kReportPhysical = 0xC3;
constexpr u8 kPageDeviceId = 0x83;
constexpr u8 kPageRaidLevel = 0xC1;
constexpr u8 kRaidLevelUnknown = 7;  // also: a disk not addressed as a volume
// Entries a report buffer holds after its 8-byte header.
constexpr u32 kReportEntries = (ZKNRD_REPORT_LENGTH - 8) / 8;

// 1 while a scan of the adapter runs; guarded by the host lock.
s32 configuring[MAX_CTLR];

ctlr_info* hba_of(struct Scsi_Host* shost) {
  return shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
}

// The entry count of a report (list length / 8), written over bytes 0-3 in
// host order. Never more than the buffer holds.
u32 convert_report_count(u8* report) {
  u32 n = get_be32(report) / 8;
  if (n > kReportEntries) n = kReportEntries;
  vmk_Memcpy(report, &n, sizeof n);
  return n;
}

int scan_flag(ctlr_info* h) {
  unsigned long flags;
  spin_lock_irqsave(&h->scan_lock, flags);
  int v = static_cast<int>(h->scan_finished);
  spin_unlock_irqrestore(&h->scan_lock, flags);
  return v;
}

void set_configuring(ctlr_info* h, s32 value) {
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  configuring[h->ctlr] = value;
  spin_unlock_irqrestore(&h->lock, flags);
}

// The buffers of one scan.
struct scan_buffers {
  u8* inquiry;
  u8* page83;
  u8* pagec1;
  u8* logical;
  u8* physical;
  u8* merge;
  u8* ext_report;
  u8* info;
  zknrd_scsi_dev* records;
};

bool allocate(scan_buffers& b) {
  b.inquiry = static_cast<u8*>(kmalloc(ZKNRD_INQUIRY_LENGTH, GFP_KERNEL));
  b.page83 = static_cast<u8*>(kzalloc(ZKNRD_INQUIRY_LENGTH, GFP_KERNEL));
  b.pagec1 = static_cast<u8*>(kzalloc(ZKNRD_INQUIRY_LENGTH, GFP_KERNEL));
  b.logical = static_cast<u8*>(kzalloc(ZKNRD_REPORT_LENGTH, GFP_KERNEL));
  b.physical = static_cast<u8*>(kzalloc(ZKNRD_REPORT_LENGTH, GFP_KERNEL));
  b.merge = static_cast<u8*>(kzalloc(ZKNRD_REPORT_LENGTH, GFP_KERNEL));
  b.ext_report = static_cast<u8*>(kzalloc(ZKNRD_EXT_REPORT_LENGTH, GFP_KERNEL));
  b.info = static_cast<u8*>(kzalloc(ZKNRD_SUBSYSTEM_INFO_LENGTH, GFP_KERNEL));
  b.records = static_cast<zknrd_scsi_dev*>(kzalloc(ZKNRD_MAX_LUNS * sizeof(zknrd_scsi_dev), GFP_KERNEL));
  return b.inquiry && b.page83 && b.pagec1 && b.logical && b.physical && b.merge && b.ext_report && b.info &&
         b.records;
}

void release(scan_buffers& b) {
  kfree(b.inquiry);
  kfree(b.page83);
  kfree(b.pagec1);
  kfree(b.logical);
  kfree(b.physical);
  kfree(b.merge);
  kfree(b.ext_report);
  kfree(b.info);
  kfree(b.records);
}

// One command of a scan: the scan gives up on a controller that does not
// answer it in time rather than wait for good.
int scan_command(ctlr_info* h, u8 code, const u8* address, u8* buffer, size_t size, u8 page) {
  return zknrd_internal_command(h, code, address, buffer, size, page, CISS_TYPE_COMMAND, 1, -1,
                                ZKNRD_SCAN_COMMAND_MS);
}

// A VPD page into a zeroed buffer, so that a failed read leaves nothing of
// an earlier page behind.
int read_page(ctlr_info* h, const u8* address, u8* buffer, u8 page) {
  vmk_Memset(buffer, 0, ZKNRD_INQUIRY_LENGTH);
  return scan_command(h, OP_INQUIRY, address, buffer, ZKNRD_INQUIRY_LENGTH, page);
}

// Examines one address with INQUIRY and fills the scan record; true when the
// device is one the host exposes.
bool examine(ctlr_info* h, const u8* address, scan_buffers& b, zknrd_scsi_dev& rec) {
  const char* fn = "zknrd_update_disk_devices";
  vmk_Memset(b.inquiry, 0xBB, ZKNRD_INQUIRY_LENGTH);
  int rc = scan_command(h, OP_INQUIRY, address, b.inquiry, ZKNRD_INQUIRY_LENGTH, 0);
  ZkDebugPrint(0, "%s: Called zknrd_scsi_do_inquiry[%d] %x\n", fn, rc, b.inquiry[0]);
  if (rc != 0) return false;
  rec = {};
  rec.devtype = b.inquiry[0] & 0x1F;
  vmk_Memset(rec.device_id, ' ', sizeof rec.device_id);
  if (rec.devtype == TYPE_ROM) {
    vmk_Memcpy(rec.scsi3addr, address, 8);
    vmk_Memcpy(rec.vendor, b.inquiry + 8, sizeof rec.vendor);
    vmk_Memcpy(rec.model, b.inquiry + 16, sizeof rec.model);
    printk("zknrd%d: Optical device found[type=%d]\n", h->ctlr, TYPE_ROM);
  } else {
    if (read_page(h, address, b.page83, kPageDeviceId) == 0)
      vmk_Memcpy(rec.device_id, b.page83 + 16, sizeof rec.device_id);
    vmk_Memcpy(rec.scsi3addr, address, 8);
    vmk_Memcpy(rec.vendor, b.inquiry + 8, sizeof rec.vendor);
    vmk_Memcpy(rec.model, b.inquiry + 16, sizeof rec.model);
    switch (rec.devtype) {
      case TYPE_PROCESSOR:
        printk("zknrd%d: Processor found[type=%d]\n", h->ctlr, TYPE_PROCESSOR);
        printk("zknrd%d: Unsupported device type[%d]\n", h->ctlr, TYPE_PROCESSOR);
        return false;
      case TYPE_DISK:
        printk("zknrd%d: Disk found[type=%d]\n", h->ctlr, TYPE_DISK);
        if ((address[3] & 0xC0) == 0x40) {
          // A level the page does not give is unknown, never an earlier
          // volume's.
          rec.raid_level =
              read_page(h, address, b.pagec1, kPageRaidLevel) == 0 ? b.pagec1[8] : kRaidLevelUnknown;
        } else {
          rec.raid_level = kRaidLevelUnknown;
        }
        break;
      case TYPE_RAID:
        printk("zknrd%d: Controller found[type=%d]\n", h->ctlr, TYPE_RAID);
        vmk_Memcpy(h->firmware_version, b.inquiry + 32, sizeof h->firmware_version);
        break;
      default:
        printk("zknrd%d: bad device found[type=%d]\n", h->ctlr, rec.devtype);
        return false;
    }
  }
  vmk_Memcpy(rec.scsi3addr, address, 8);
  rec.bus = rec.target = rec.lun = -1;
  rec.packed = ~0u;
  return true;
}

}  // namespace

int zknrd_configuring(const ctlr_info* h) { return configuring[h->ctlr]; }

namespace {

// Sends one internal command and waits for it: without limit, or for
// timeout_ms of firmware time. A bounded command moves its data through a
// buffer of its own, so that one the firmware has not returned in time can
// be left to it: its block and that buffer are freed when it comes back.
int send_internal(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, void* buff, size_t size, u8 page_code,
                  int cmd_type, int with_lock, int cdb_byte1, unsigned timeout_ms) {
  const char* fn = "linux_zknrd_scsi_do_inquiry_one";
  if (!h) {
    printk("%s: Contoller is NULL\n", fn);
    return -1;
  }
  if (!buff && (with_lock || size)) {
    printk("%s: Buffer is NULL\n", fn);
    // Data asked for with nowhere to put it: the command would succeed and
    // the caller would read what it never got.
    if (size) return -1;
  }
  if (!scsi3addr) {
    printk("%s: scsi3addr is NULL\n", fn);
    return -1;
  }
  struct device* dev = &h->pdev->dev;
  void* data = buff;
  if (timeout_ms && buff && size) {
    data = kmalloc(size, GFP_KERNEL);
    if (!data) {
      printk("%s: Command is NULL\n", fn);
      return -1;
    }
    vmk_Memcpy(data, buff, size);
  }
  unsigned long flags = 0;
  if (with_lock) spin_lock_irqsave(&h->lock, flags);
  dma_addr_t block_bus = 0, error_bus = 0;
  auto* c = static_cast<zknrd_command_block*>(dma_alloc_coherent(dev, sizeof(zknrd_command_block), &block_bus, GFP_ATOMIC));
  auto* error = c ? static_cast<ErrorInfo_struct*>(dma_alloc_coherent(dev, sizeof(ErrorInfo_struct), &error_bus,
                                                                      GFP_ATOMIC))
                  : nullptr;
  if (c && !error) {
    dma_free_coherent(dev, sizeof(zknrd_command_block), c, block_bus);
    c = nullptr;
  }
  if (c) {
    vmk_Memset(c, 0, sizeof *c);
    vmk_Memset(error, 0, sizeof *error);
    c->cmdindex = ZKNRD_NOT_IN_POOL;
    c->block_busaddr = block_bus;
    c->err_busaddr = error_bus;
    c->cmd.ErrDescAddr = error_bus;
    c->cmd.ErrDescLen = sizeof(ErrorInfo_struct);
    c->err_info = error;
    c->h = h;
    u64 tag = reinterpret_cast<u64>(c);
    c->cmd.TagLower = static_cast<u32>(tag);
    c->cmd.TagUpper = static_cast<u32>(tag >> 32);
  }
  if (with_lock) spin_unlock_irqrestore(&h->lock, flags);
  if (!c) {
    printk("%s: Command is NULL\n", fn);
    if (data != buff) kfree(data);
    return -1;
  }

  populate_cmd(c, cmd_code, h, data, size, page_code, scsi3addr, cmd_type);
  if (cdb_byte1 >= 0) c->cmd.CDB[1] = static_cast<u8>(cdb_byte1);
  struct completion wait;
  init_completion(&wait);
  c->waiting = &wait;
  // Submitted outside every lock: the firmware may complete the command at
  // once, on this thread, and its completion takes the host lock.
  (h->access.submit_command ? h->access.submit_command : zknrd_submit_command)(h, c);
  if (timeout_ms == 0) {
    wait_for_completion(&wait);
  } else if (wait_for_completion_timeout(&wait, msecs_to_jiffies(timeout_ms)) == 0) {
    // The completion signals under the host lock: under it, the command has
    // either come back or is the firmware's alone from here on.
    spin_lock_irqsave(&h->lock, flags);
    bool returned = completion_done(&wait) != 0;
    if (!returned) {
      zknrd_abandon_command(h, c);
      __atomic_store_n(&h->not_answering, 1u, __ATOMIC_RELEASE);
    }
    spin_unlock_irqrestore(&h->lock, flags);
    if (!returned) {
      printk("<4>zknrd%d: internal command 0x%02x not returned after %u seconds; left to the controller\n", h->ctlr,
             cmd_code, timeout_ms / 1000);
      return -1;
    }
  }

  if (c->cmd.SGTotal && c->buf_vaddr[0])
    dma_unmap_single(dev, c->cmd.SG[0].address, c->cmd.SG[0].length,
                     static_cast<enum dma_data_direction>(c->data_direction));
  if (data != buff) {
    vmk_Memcpy(buff, data, size);
    kfree(data);
  }
  u16 status = error->CommandStatus;
  dma_free_coherent(dev, sizeof(zknrd_command_block), c, block_bus);
  dma_free_coherent(dev, sizeof(ErrorInfo_struct), error, error_bus);
  return status == CMD_SUCCESS || status == CMD_DATA_UNDERRUN ? 0 : -1;
}

}  // namespace

int zknrd_internal_command(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, void* buff, size_t size, u8 page_code,
                           int cmd_type, int with_lock, int cdb_byte1, unsigned timeout_ms) {
  return send_internal(h, cmd_code, scsi3addr, buff, size, page_code, cmd_type, with_lock, cdb_byte1, timeout_ms);
}

int zknrd_internal_command_bounded(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, int cmd_type,
                                   unsigned timeout_ms) {
  return send_internal(h, cmd_code, scsi3addr, nullptr, 0, 0, cmd_type, 0, -1, timeout_ms);
}

int linux_zknrd_scsi_do_inquiry_one(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, void* buff, size_t size,
                                    u8 page_code, int cmd_type, int with_lock) {
  return zknrd_internal_command(h, cmd_code, scsi3addr, buff, size, page_code, cmd_type, with_lock, -1, 0);
}

void zknrd_scan_start(struct Scsi_Host* shost) {
  ctlr_info* h = hba_of(shost);
  if (!h) return;
  unsigned long flags;
  spin_lock_irqsave(&h->scan_lock, flags);
  while (h->scan_finished == 0) {
    spin_unlock_irqrestore(&h->scan_lock, flags);
    wait_event(h->scan_wait_queue, scan_flag(h) != 0);
    spin_lock_irqsave(&h->scan_lock, flags);
  }
  h->scan_finished = 0;
  spin_unlock_irqrestore(&h->scan_lock, flags);

  zknrd_update_disk_devices(h, static_cast<int>(shost->host_no));

  spin_lock_irqsave(&h->scan_lock, flags);
  h->scan_finished = 1;
  wake_up_all(&h->scan_wait_queue);
  spin_unlock_irqrestore(&h->scan_lock, flags);
}

int zknrd_scan_finished(struct Scsi_Host* shost, unsigned long) {
  ctlr_info* h = hba_of(shost);
  if (!h) return 1;
  return scan_flag(h);
}

int zknrd_update_disk_devices(ctlr_info* h, int hostno) {
  const char* fn = __func__;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  if (configuring[h->ctlr]) {
    spin_unlock_irqrestore(&h->lock, flags);
    printk("zknrd%d: already configuring devices.\n", h->ctlr);
    return -1;
  }
  configuring[h->ctlr] = 1;
  spin_unlock_irqrestore(&h->lock, flags);

  scan_buffers b{};
  int rc = 0;
  if (!allocate(b)) {
    release(b);
    set_configuring(h, 0);
    return 0;
  }

  if (zknrd_set_sas_info(h, ZKNRD_EXT_REPORT_LENGTH, b.ext_report, b.info) != 0) {
    ZkDebugPrint(0, "%s: Failed zknrd_set_sas_info\n", fn);
    release(b);
    set_configuring(h, 0);
    return 0;
  }

  ZkDebugPrint(0, "%s: Calling zknrd_do_report_phys_luns\n", fn);
  u32 nphysical = 0, noptical = 0, nlogical = 0;
  if (scan_command(h, kReportPhysical, kControllerAddress, b.physical, ZKNRD_REPORT_LENGTH, 0) != 0) {
    printk("zknrd%d: report physical failed\n", h->ctlr);
    rc = -1;
  } else {
    nphysical = convert_report_count(b.physical);
    for (u32 i = 0; i < nphysical; ++i) {
      const u8* lun = b.physical + 8 + i * 8;
      ZkDebugPrint(0, "phys_buff[%d]->LUN[3] = %x\n", static_cast<int>(i), lun[3]);
      if (lun[3] == 0) ++noptical;
    }
    if (scan_command(h, kReportLogical, kControllerAddress, b.logical, ZKNRD_REPORT_LENGTH, 0) != 0) {
      printk("zknrd%d: report logical failed\n", h->ctlr);
      rc = -1;
    } else {
      nlogical = convert_report_count(b.logical);
      printk("zknrd%d: Found %d scsi device(s)\n", h->ctlr, static_cast<int>(nlogical));
    }
  }
  if (rc != 0) {
    release(b);
    set_configuring(h, 0);
    return rc;
  }

  // The addresses to examine: the volumes, then the optical drives, then the
  // controller, at most 22 in all with the controller always last. The
  // warning counts the volumes and the controller.
  u32 wanted = nlogical + 1;
  if (wanted > ZKNRD_MAX_LUNS) printk("<4>zknrd: too many luns %d\n", static_cast<int>(wanted));
  printk("zknrd: Number of DVDs found %d\n", static_cast<int>(noptical));
  u32 room = ZKNRD_MAX_LUNS - 1;
  u32 n = 0;
  for (u32 i = 0; i < nlogical && n < room; ++i, ++n) vmk_Memcpy(b.merge + n * 8, b.logical + 8 + i * 8, 8);
  for (u32 i = 0; i < nphysical && n < room; ++i) {
    const u8* lun = b.physical + 8 + i * 8;
    if (lun[3] != 0) continue;
    vmk_Memcpy(b.merge + n * 8, lun, 8);
    ++n;
  }
  vmk_Memcpy(b.merge + n * 8, kControllerAddress, 8);
  ++n;

  int accepted = 0;
  for (u32 i = 0; i < n; ++i)
    if (examine(h, b.merge + i * 8, b, b.records[accepted])) ++accepted;

  adjust_zknrd_scsi_table(h, hostno, b.records, accepted);
  release(b);
  set_configuring(h, 0);
  return 0;
}

int zknrd_slave_alloc(struct scsi_device* sdev) {
  ctlr_info* h = hba_of(sdev->host);
  if (!h) return 0;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  zknrd_scsi_dev* entry = nullptr;
  for (int i = 0; i < t.ndevices && !entry; ++i) {
    zknrd_scsi_dev& d = t.dev[i];
    if (d.bus == static_cast<int>(sdev->channel) && d.target == static_cast<int>(sdev->id) &&
        d.lun == static_cast<int>(sdev->lun))
      entry = &d;
  }
  if (entry) {
    sdev->hostdata = entry;
    if (entry->devtype == TYPE_ROM) {
      printk("zknrd: setting ODD queue depth to 1\n");
      scsi_adjust_queue_depth(sdev, 0, 1);
    }
  }
  spin_unlock_irqrestore(&h->lock, flags);
  return 0;
}

void zknrd_slave_destroy(struct scsi_device*) {}

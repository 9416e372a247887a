// The proc entry "zknrd/zknrd0" (a text report of the controller and its
// devices; writes switch serial-output logging or reach the console), the
// SCSI host's proc information and the read-only attributes of the SCSI
// host and of each SCSI device.
#include "zk_nrd/zknrd_proc.h"

#include "cli/cli_input.h"
#include "cli/uart.h"
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/scsi.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_scsi.h"

struct proc_dir_entry* proc_zknrd;
struct proc_dir_entry* pde;

namespace {

constexpr const char* kDriverBuild = "0";
constexpr const char* kVersionNumber = "5.0.0.98";
constexpr const char* kVersionRelease = "1";
constexpr const char* kEnableLogging = "enable serial output buffer";    // 27 characters
constexpr const char* kDisableLogging = "disable serial output buffer";  // 28 characters
constexpr u32 kRaidUnknown = 7;
constexpr u32 kProcInfoReserve = 80;  // room proc_info keeps free at the end of its buffer
constexpr size_t kHostAttrMax = 20;
constexpr size_t kLunidMax = 20;
constexpr size_t kUniqueIdMax = 34;
constexpr size_t kRaidLevelMax = 4096;

constexpr const char* raid_label[] = {"0", "4", "1(1+0)", "5", "5+1", "ADG", "1(ADM)", "UNKNOWN"};
static_assert(sizeof raid_label / sizeof raid_label[0] == kRaidUnknown + 1);

// Devices the reports list: disks (volumes) and enclosure services.
bool listed(s32 devtype) { return devtype == TYPE_DISK || devtype == TYPE_ENCLOSURE; }

// The device type's name as the reports print it.
const char* device_type_name(s32 devtype) {
  if (devtype == 30) return "Well-known LUN   ";
  if (devtype == 31) return "No Device        ";
  // The platform names types 0 to 13; anything beyond has no row.
  if (devtype < 0 || devtype >= static_cast<s32>(sizeof scsi_device_types / sizeof scsi_device_types[0]))
    return "Unknown          ";
  return scsi_device_types[devtype];
}

ctlr_info* record_of(struct Scsi_Host* shost) {
  return shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
}

// A character of the report: a byte that is not printable text (the
// firmware version before the scan has read it) shows as a blank.
char text_char(char c) { return (c >= 0x20 && c < 0x7F) ? c : ' '; }

// The adapter's devices as they stand, copied under the host lock so that a
// report never sees an entry half rewritten by a scan. Returns the count.
int snapshot_devices(ctlr_info* h, zknrd_scsi_dev* out) {
  if (h->ctlr >= MAX_CTLR) return 0;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  const zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int n = t.ndevices;
  if (n < 0) n = 0;
  if (n > ZKNRD_MAX_LUNS) n = ZKNRD_MAX_LUNS;
  for (int i = 0; i < n; ++i) out[i] = t.dev[i];
  spin_unlock_irqrestore(&h->lock, flags);
  return n;
}

// Appends to buf (cap bytes) at *len, never beyond cap - 1 characters.
void append(char* buf, int cap, int* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, int cap, int* len, const char* fmt, ...) {
  if (*len >= cap - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf + *len, static_cast<size_t>(cap - *len), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *len = (*len + n > cap - 1) ? cap - 1 : *len + n;
}

// The device entry a SCSI device was bound to, and its adapter's record.
bool device_of(struct device* dev, ctlr_info** h, zknrd_scsi_dev** entry) {
  struct scsi_device* sdev = to_scsi_device(dev);
  *h = record_of(sdev->host);
  *entry = static_cast<zknrd_scsi_dev*>(sdev->hostdata);
  return *h && *entry;
}

// ---------------------------------------------------------------------------
// Host attributes

ssize_t host_show_firmware_revision(struct class_device* cdev, char* buf) {
  ctlr_info* h = record_of(class_to_shost(cdev));
  if (!h) return -ENODEV;
  if (!h->inq_data) return 0;
  const u8* q = h->inq_data;
  return vmk_Snprintf(buf, kHostAttrMax, "%c%c%c%c%c\n", q[32], q[33], q[34], q[35], q[36]);
}

ssize_t host_show_commands_outstanding(struct class_device* cdev, char* buf) {
  ctlr_info* h = record_of(class_to_shost(cdev));
  if (!h) return -ENODEV;
  return vmk_Snprintf(buf, kHostAttrMax, "%d\n", atomic_read(&h->commands_outstanding));
}

ssize_t host_show_transport_mode(struct class_device*, char* buf) {
  return vmk_Snprintf(buf, kHostAttrMax, "%s\n", "performant");
}

ssize_t host_show_resettable(struct class_device*, char* buf) { return vmk_Snprintf(buf, kHostAttrMax, "%d\n", 0); }

class_device_attribute class_device_attr_firmware_revision = {
    {"firmware_revision", 0444}, host_show_firmware_revision, nullptr};
class_device_attribute class_device_attr_commands_outstanding = {
    {"commands_outstanding", 0444}, host_show_commands_outstanding, nullptr};
class_device_attribute class_device_attr_transport_mode = {{"transport_mode", 0444}, host_show_transport_mode, nullptr};
class_device_attribute class_device_attr_resettable = {{"resettable", 0444}, host_show_resettable, nullptr};

// ---------------------------------------------------------------------------
// Device attributes: each reads its device's entry under the host lock.

ssize_t raid_level_show(struct device* dev, struct device_attribute*, char* buf) {
  ctlr_info* h;
  zknrd_scsi_dev* entry;
  if (!device_of(dev, &h, &entry)) return -ENODEV;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  bool volume = (entry->scsi3addr[3] >> 6) == 1;
  u32 level = entry->raid_level;
  spin_unlock_irqrestore(&h->lock, flags);
  if (!volume) return vmk_Snprintf(buf, kRaidLevelMax, "N/A\n");
  return vmk_Snprintf(buf, kRaidLevelMax, "RAID %s\n", zknrd_raid_label(level));
}

ssize_t lunid_show(struct device* dev, struct device_attribute*, char* buf) {
  ctlr_info* h;
  zknrd_scsi_dev* entry;
  if (!device_of(dev, &h, &entry)) return -ENODEV;
  u8 a[8];
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  vmk_Memcpy(a, entry->scsi3addr, sizeof a);
  spin_unlock_irqrestore(&h->lock, flags);
  return vmk_Snprintf(buf, kLunidMax, "0x%02x%02x%02x%02x%02x%02x%02x%02x\n", a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                      a[7]);
}

ssize_t unique_id_show(struct device* dev, struct device_attribute*, char* buf) {
  ctlr_info* h;
  zknrd_scsi_dev* entry;
  if (!device_of(dev, &h, &entry)) return -ENODEV;
  u8 id[16];
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  vmk_Memcpy(id, entry->device_id, sizeof id);
  spin_unlock_irqrestore(&h->lock, flags);
  int len = 0;
  for (u8 b : id) append(buf, kUniqueIdMax, &len, "%02X", b);
  append(buf, kUniqueIdMax, &len, "\n");
  return len;
}

device_attribute dev_attr_raid_level = {{"raid_level", 0444}, raid_level_show, nullptr};
device_attribute dev_attr_lunid = {{"lunid", 0444}, lunid_show, nullptr};
device_attribute dev_attr_unique_id = {{"unique_id", 0444}, unique_id_show, nullptr};

}  // namespace

struct class_device_attribute* zknrd_host_attrs[] = {
    &class_device_attr_firmware_revision,
    &class_device_attr_commands_outstanding,
    &class_device_attr_transport_mode,
    &class_device_attr_resettable,
    nullptr,
};

struct device_attribute* zknrd_dev_attrs[] = {&dev_attr_raid_level, &dev_attr_lunid, &dev_attr_unique_id, nullptr};

const char* zknrd_raid_label(u32 code) { return raid_label[code > kRaidUnknown ? kRaidUnknown : code]; }

// ---------------------------------------------------------------------------
// The proc entry

void zknrd_procinit(ctlr_info* h) {
  if (!proc_zknrd) {
    proc_zknrd = proc_mkdir(ZKNRD_PROC_DIR, proc_root_driver);
    if (!proc_zknrd) return;
  }
  pde = create_proc_entry(ZKNRD_PROC_ENTRY, ZKNRD_PROC_MODE, proc_zknrd);
  if (pde) {
    pde->data = h;
    pde->read_proc = zknrd_proc_get_info;
    pde->write_proc = zknrd_proc_write;
  }
}

void zknrd_cleanup_procfs(void) {
  const char* fn = __func__;
  char path[64];
  vmk_Snprintf(path, sizeof path, "%s/%s", ZKNRD_PROC_DIR, ZKNRD_PROC_ENTRY);
  if (pde) {
    ZkDebugPrint(0, "%s: removing proc entry [%s]\n", fn, path);
    remove_proc_entry(ZKNRD_PROC_ENTRY, proc_zknrd);
    pde = nullptr;
    ZkDebugPrint(0, "%s: removed proc entry\n", fn);
  }
  if (proc_zknrd) {
    ZkDebugPrint(0, "%s: removing proc entry [%s]\n", fn, ZKNRD_PROC_DIR);
    remove_proc_entry(ZKNRD_PROC_DIR, proc_root_driver);
    proc_zknrd = nullptr;
    ZkDebugPrint(0, "%s: removed proc entry\n", fn);
  }
}

int zknrd_proc_get_info(char* page, char** start, off_t offset, int, int* eof, void* data) {
  auto* h = static_cast<ctlr_info*>(data);
  if (!h) return -EINVAL;
  // One read at a time. The mark is the host driver's own and is taken
  // atomically rather than under the firmware's global lock: after a lockup
  // that lock stays held for good, and the report must still be readable.
  if (__atomic_exchange_n(&h->proc_busy, 1u, __ATOMIC_ACQUIRE) != 0) return -EBUSY;

  zknrd_scsi_dev devices[ZKNRD_MAX_LUNS];
  int ndevices = snapshot_devices(h, devices);
  int logical_drives = 0;
  for (int i = 0; i < ndevices; ++i)
    if (devices[i].devtype == TYPE_DISK) ++logical_drives;

  const char* adapter_name = h->scsi_host ? vmklnx_get_vmhba_name(h->scsi_host) : "";
  int host_no = h->scsi_host ? static_cast<int>(h->scsi_host->host_no) : -1;
  const int page_size = static_cast<int>(PAGE_SIZE);
  const int limit = page_size - static_cast<int>(strlen(ZKNRD_PROC_TRUNCATED) + 1);

  int size = 0;
  append(page, page_size, &size,
         "%s: ZK Corvane %s Controller\nBoard ID: 0x%08lx\nFirmware Version: %c%c%c%c\nIRQ: %d\n"
         "VMkernel device name: %s\nDriver Version: %s\nDriver Build: %s\nLogical drives: %d\n"
         "Current # commands on controller: %d\nMax # commands on controller since init: %d\n",
         h->devname, h->product_name ? h->product_name : "", static_cast<unsigned long>(h->board_id),
         text_char(h->firmware_version[0]), text_char(h->firmware_version[1]), text_char(h->firmware_version[2]),
         text_char(h->firmware_version[3]), static_cast<int>(h->intr[0]), adapter_name, ZKNRD_DRIVER_VERSION_TEXT,
         kDriverBuild, logical_drives, atomic_read(&h->commands_outstanding), atomic_read(&h->max_outstanding));

  for (int i = 0; i < ndevices; ++i) {
    const zknrd_scsi_dev& d = devices[i];
    if (!listed(d.devtype)) continue;
    // Levels above 5 print as unknown; the entry itself keeps its level.
    u32 level = d.raid_level > 5 ? kRaidUnknown : d.raid_level;
    char line[ZKNRD_PROC_LINE_SIZE];
    int n = vmk_Snprintf(line, sizeof line, "zknrd%d/C%d:B%d:T%d:L%d\t%s:C0:T%d:L%d\t%s\t%.*s\tRAID %s\n",
                         static_cast<int>(h->ctlr), host_no, d.bus, d.target, d.lun, adapter_name, d.target, d.lun,
                         device_type_name(d.devtype), 16, d.model, zknrd_raid_label(level));
    if (n < 0) continue;
    if (n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;
    if (size + n > limit) {
      append(page, page_size, &size, "%s", ZKNRD_PROC_TRUNCATED);
      break;
    }
    vmk_Memcpy(page + size, line, static_cast<size_t>(n));
    size += n;
    page[size] = 0;
  }

  *eof = 1;
  __atomic_store_n(&h->proc_busy, 0u, __ATOMIC_RELEASE);
  // A read at or past the end of the report gets nothing.
  if (offset < 0 || offset >= size) {
    *start = page;
    return 0;
  }
  *start = page + offset;
  int left = size - static_cast<int>(offset);
  return left < page_size ? left : page_size;
}

int zknrd_proc_write(struct file*, const char __user* buffer, unsigned long count, void*) {
  // The console takes lines of at most 255 characters; a longer write is
  // refused before anything is copied.
  if (count > ZKNRD_PROC_WRITE_MAX) return -EFAULT;
  char line[ZKNRD_PROC_LINE_SIZE];
  if (copy_from_user(line, buffer, count) != 0) return -EFAULT;
  line[count] = 0;
  u32 n = static_cast<u32>(count);

  // Only the written length is compared, so a short prefix of either
  // command (or an empty write) is taken as that command.
  u32 enable_len = static_cast<u32>(strlen(kEnableLogging));
  u32 disable_len = static_cast<u32>(strlen(kDisableLogging));
  if (vmk_Memcmp(line, kEnableLogging, n < enable_len ? n : enable_len) == 0) {
    printk("zknrd: Turning on ctlr logging\n");
    raidstack_sob_logging = 1;
    return static_cast<int>(count);
  }
  if (vmk_Memcmp(line, kDisableLogging, n < disable_len ? n : disable_len) == 0) {
    printk("zknrd: Turning off ctlr logging\n");
    raidstack_sob_logging = 0;
    return static_cast<int>(count);
  }
  // The firmware's tasks take the line from here and run it.
  if (host_cli_pass_through(line, n) != 0) return -EFAULT;
  return static_cast<int>(count);
}

// ---------------------------------------------------------------------------
// The SCSI host's proc information

int zknrd_proc_info(struct Scsi_Host* shost, char* buffer, char** start, off_t offset, int length, int inout) {
  ctlr_info* h = record_of(shost);
  if (!h) return -EINVAL;
  // A write has nothing to give; the caller's buffer holds its text.
  if (inout != 0) return 0;
  if (length <= 0) {
    *start = buffer;
    return 0;
  }
  int size = 0;
  append(buffer, length, &size, "%s (v %s - %sOEM)\n", ZKNRD_DRIVER_VERSION_TEXT, kVersionNumber, kVersionRelease);
  append(buffer, length, &size, "zknrd%d: SCSI host: %d nr_cmds: %d\n", static_cast<int>(h->ctlr),
         static_cast<int>(shost->host_no), h->nr_cmds);

  zknrd_scsi_dev devices[ZKNRD_MAX_LUNS];
  int ndevices = snapshot_devices(h, devices);
  for (int i = 0; i < ndevices; ++i) {
    const zknrd_scsi_dev& d = devices[i];
    if (!listed(d.devtype)) continue;
    int room = length - size - static_cast<int>(kProcInfoReserve);
    if (room <= 0) break;
    const u8* a = d.scsi3addr;
    append(buffer, size + room, &size, "c%db%dt%dl%d %02d 0x%02x%02x%02x%02x%02x%02x%02x%02x\n",
           static_cast<int>(shost->host_no), d.bus, d.target, d.lun, d.devtype, a[0], a[1], a[2], a[3], a[4], a[5],
           a[6], a[7]);
  }

  int l = length - static_cast<int>(kProcInfoReserve);
  if (size < l) l = size;
  if (l >= offset) {
    *start = buffer + offset;
    return l - static_cast<int>(offset);
  }
  *start = buffer + (l > 0 ? l : 0);
  return 0;
}

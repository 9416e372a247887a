// The firmware-flash device "zknrdctl": management ioctls of group 'L' for
// the SAS adapter. The driver does not talk to the adapter: it wraps each
// request into a payload (an 8-byte header and the request) and sends it as
// a big pass-through of controller command 0x6B to the controller LUN; the
// firmware hands the payload to the drive-adapter layer and leaves the reply
// in it. Only the adapter information is answered here alone.
//
// Every size a caller gives is checked before it is used: the payload never
// outgrows what a big pass-through carries, a request frame never reaches
// past the payload's frame area nor is read from anywhere but the caller's
// record, and nothing is copied back beyond the payload.
#include "zk_nrd/zknrd_fw_flash.h"

#include "core/wire.h"
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_accessors.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zk_nrd/zknrd_scan.h"

namespace {

constexpr u32 kHeaderSize = sizeof(zknrd_fw_header);
constexpr u32 kQueryReply = 112;  // reply bytes of the diagnostic query

// "failure at FILE:LINE/FUNCTION()!" with the file's own name.
constexpr const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
#define FW_FAILURE_LINE() printk("<3>failure at %s:%d/%s()!\n", base_name(__FILE__), __LINE__, __func__)

// The "Could not find controller" lines come from the second miss on, one
// count per path.
bool diag_missed_controller;
bool command_missed_controller;

// Whether the firmware answered the pass-through as done: a refusal or a
// failure of the adapter comes back as a command status, which the caller
// must see as an error rather than as a reply of zeros.
bool firmware_refused(const BIG_IOCTL_Command_struct* r) {
  return r->error_info.CommandStatus != CMD_SUCCESS && r->error_info.CommandStatus != CMD_DATA_UNDERRUN;
}

u8* payload_alloc(u32 size) {
  return static_cast<u8*>(__vmalloc(size, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
}

// The big pass-through that carries a payload to the firmware: controller
// read (0x26) or write (0x27) of command 0x6B, both directions, the payload
// size big-endian in CDB bytes 7-10 and the request's kind in byte 12, to
// the controller LUN (eight zero bytes).
void build_record(BIG_IOCTL_Command_struct* r, u8* payload, u32 size, u8 opcode, u8 kind) {
  vmk_Memset(r, 0, sizeof *r);
  r->Request.CDBLen = 16;
  r->Request.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, CISS_XFER_RSVD);
  r->Request.CDB[0] = opcode;
  r->Request.CDB[6] = ZKNRD_FW_PASS_THRU;
  put_be32(&r->Request.CDB[7], size);
  r->Request.CDB[12] = kind;
  r->malloc_size = ZKNRD_MAX_KMALLOC_SIZE;
  r->buf_size = size;
  r->buf = reinterpret_cast<u64>(payload);
}

// The controller's midlayer device, or none (then the miss is reported from
// the second time on).
struct scsi_device* find_controller(const char* fn, bool* missed_before) {
  struct scsi_device* dev = disk_h_ptr ? zknrd_find_scsi_device(disk_h_ptr) : nullptr;
  if (dev) return dev;
  if (*missed_before) {
    FW_FAILURE_LINE();
    printk("<7>%s: Could not find controller\n", fn);
  }
  *missed_before = true;
  return nullptr;
}

u32 diag_operation(u32 cmd) {
  switch (cmd) {
    case ZKNRD_FW_DIAG_REGISTER:
      return ZKNRD_DIAG_OP_REGISTER;
    case ZKNRD_FW_DIAG_UNREGISTER:
      return ZKNRD_DIAG_OP_UNREGISTER;
    case ZKNRD_FW_DIAG_QUERY:
      return ZKNRD_DIAG_OP_QUERY;
    case ZKNRD_FW_DIAG_READ:
      return ZKNRD_DIAG_OP_READ;
    case ZKNRD_FW_DIAG_RELEASE:
      return ZKNRD_DIAG_OP_RELEASE;
    default:
      printk("<3>Invalid debug IOCTL command (%x)\n", cmd);
      return 0;
  }
}

// The diagnostic-buffer operations: the caller's record after its header
// goes to the firmware behind the operation code; the reply comes back over
// the same bytes.
int zknrd_diag_ioctl(void* argp, u32 message_size, u32 cmd) {
  const char* fn = __func__;
  auto* arg = static_cast<u8*>(argp);
  zknrd_fw_header header;
  if (copy_from_user(&header, arg, sizeof header)) {
    FW_FAILURE_LINE();
    return -EFAULT;
  }
  if (header.max_data_size < kHeaderSize) {
    // A record smaller than its own header has no message to send.
    printk("<7>%s: invalid message size (%#x bytes)\n", fn, header.max_data_size);
    return -EINVAL;
  }
  const u32 n = header.max_data_size - kHeaderSize;
  if (cmd != ZKNRD_FW_DIAG_READ && n != message_size) {
    printk("%s: cmd = 0x%x, message_size = %d,request_header_size = %d\n", fn, cmd, message_size, kHeaderSize);
    printk("%s: MPT2DIAGREAD = 0x%lx header.max_data_size = %d MPT2_IOCTL_HEADER_SIZE = %d\n", fn,
           static_cast<unsigned long>(ZKNRD_FW_DIAG_READ), header.max_data_size, kHeaderSize);
    FW_FAILURE_LINE();
    printk("<7>%s: invalid message size (%#x bytes)\n", fn, n);
  }
  if (static_cast<u64>(n) + ZKNRD_FW_PAYLOAD_HEADER > ZKNRD_MAX_BIG_BUFFER) return -EINVAL;
  const u32 size = n + ZKNRD_FW_PAYLOAD_HEADER;

  u8* payload = payload_alloc(size);
  if (!payload) return -ENOMEM;
  const u32 head[2] = {diag_operation(cmd), 0};
  vmk_Memcpy(payload, head, sizeof head);
  if (copy_from_user(payload + ZKNRD_FW_PAYLOAD_HEADER, arg + kHeaderSize, n)) {
    vfree(payload);
    return -EFAULT;
  }
  debug_dump_memory_dwords("zknrd_diag_ioctl request", payload, size);

  auto* record = static_cast<BIG_IOCTL_Command_struct*>(
      __vmalloc(sizeof(BIG_IOCTL_Command_struct), GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
  if (!record) {
    vfree(payload);
    return -ENOMEM;
  }
  struct scsi_device* dev = find_controller(fn, &diag_missed_controller);
  if (!dev) {
    vfree(record);
    vfree(payload);
    return -ENODEV;
  }

  int rc = 0;
  const bool send = header.ioc_number != ZKNRD_FW_NOT_SENT;
  if (send) {
    build_record(record, payload, size, 0x26, ZKNRD_FW_KIND_DIAG);
    ZkDebugPrint(0, "%s: Calling do_ioctl\n", fn);
    // A failure before the firmware (no pass-through free, no memory) is
    // the call's result as it is.
    rc = zknrd_kernel_big_passthru(dev, record);
    ZkDebugPrint(0, "%s: Called do_ioctl\n", fn);
    // The operation's result comes back over its code (0 when it was
    // done); anything else is the error the call returns, and so is a
    // refused pass-through that left the code as it was sent.
    u32 verdict;
    vmk_Memcpy(&verdict, payload, sizeof verdict);
    if (rc == 0 && firmware_refused(record))
      rc = verdict && verdict != head[0] ? -static_cast<int>(verdict) : -EIO;
    else if (rc == 0 && verdict)
      rc = -static_cast<int>(verdict);
  }

  u32 reply = 0;
  if (!send || cmd == ZKNRD_FW_DIAG_READ)
    reply = n;
  else if (cmd == ZKNRD_FW_DIAG_QUERY)
    reply = n < kQueryReply ? n : kQueryReply;  // never past what the caller sent
  if (reply) {
    if (copy_to_user(arg + kHeaderSize, payload + ZKNRD_FW_PAYLOAD_HEADER, reply))
      rc = -ENODATA;
    else
      debug_dump_memory_dwords("zknrd_diag_ioctl reply", payload + ZKNRD_FW_PAYLOAD_HEADER, reply);
  }

  scsi_device_put(dev);
  vfree(record);
  vfree(payload);
  return rc;
}

// The MPI command: the request frame (data SGE offset x 4 bytes, read from
// the caller's record from byte 68 on) and the data to send go to the
// firmware; the reply frame and the data read come back from the payload.
int zknrd_mpt_command(void* argp) {
  const char* fn = __func__;
  auto* arg = static_cast<u8*>(argp);
  zknrd_fw_command karg;
  if (copy_from_user(&karg, arg, sizeof karg)) return -EFAULT;
  ZkDebugPrint(0, "%s: Starting\n", fn);

  const u64 frame = static_cast<u64>(karg.data_sge_offset) * 4;
  if (frame > ZKNRD_FW_MAX_FRAME) {
    ZkDebugPrint(0, "%s: data_sge_offset %u reaches past the request frame\n", fn, karg.data_sge_offset);
    return -EINVAL;
  }
  const u32 data_out = karg.data_out_size;
  const u32 data_in = karg.data_in_size;
  u64 data_at, total;
  if (data_out) {
    data_at = ZKNRD_FW_PAYLOAD_HEADER + frame;
    total = data_at + data_out;
    if (total < ZKNRD_FW_MPI_MIN_PAYLOAD) total = ZKNRD_FW_MPI_MIN_PAYLOAD;
  } else if (data_in) {
    // The firmware lays a payload out as header, request, the IOC's reply
    // frame and then the data it reads: the data part starts after room
    // for the reply, or the firmware finds the payload too short.
    data_at = ZKNRD_FW_PAYLOAD_HEADER + frame + ZKNRD_FW_MPI_REPLY_AREA;
    total = data_at + data_in;
  } else {
    data_at = ZKNRD_FW_MPI_DATA_AT;
    total = data_at + 8;
  }
  if (total > ZKNRD_MAX_BIG_BUFFER) return -EINVAL;
  const u32 size = static_cast<u32>(total);

  auto* record = static_cast<BIG_IOCTL_Command_struct*>(
      __vmalloc(sizeof(BIG_IOCTL_Command_struct), GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
  if (!record) return -ENOMEM;
  ZkDebugPrint(0, "%s: pass-through record at %p\n", fn, static_cast<void*>(record));
  u8* payload = payload_alloc(size);
  if (!payload) {
    vfree(record);
    return -ENOMEM;
  }
  ZkDebugPrint(0, "%s: payload of %u bytes at %p\n", fn, size, static_cast<void*>(payload));

  zknrd_fw_mpi_payload_header head{};
  head.data_out = data_out ? 1 : 0;
  head.data_sge_offset = static_cast<u16>(karg.data_sge_offset);
  head.data_size = data_out ? data_out : data_in;
  vmk_Memcpy(payload, &head, sizeof head);
  int rc = 0;
  if (copy_from_user(payload + ZKNRD_FW_PAYLOAD_HEADER, arg + offsetof(zknrd_fw_command, mf), frame))
    rc = -EFAULT;
  else if (data_out && copy_from_user(payload + data_at, reinterpret_cast<void*>(karg.data_out_buf_ptr), data_out))
    rc = -EFAULT;
  if (rc) {
    vfree(payload);
    vfree(record);
    return rc;
  }

  struct scsi_device* dev = find_controller(fn, &command_missed_controller);
  if (!dev) {
    vfree(payload);
    vfree(record);
    return -ENODEV;
  }
  build_record(record, payload, size, static_cast<u8>(0x26 + head.data_out), ZKNRD_FW_KIND_MPI);
  const bool send = karg.hdr.ioc_number != ZKNRD_FW_NOT_SENT;
  if (send) rc = zknrd_kernel_big_passthru(dev, record);
  if (send && rc == 0 && firmware_refused(record)) rc = -EIO;

  // Copies back never reach past the payload.
  if (!data_out || !send) {
    u64 n = size - data_at;
    if (data_in < n) n = data_in;
    if (copy_to_user(reinterpret_cast<void*>(karg.data_in_buf_ptr), payload + data_at, n)) rc = -ENODATA;
  }
  if (karg.max_reply_bytes) {
    u32 n = karg.max_reply_bytes < size ? karg.max_reply_bytes : size;
    if (copy_to_user(reinterpret_cast<void*>(karg.reply_frame_buf_ptr), payload, n)) rc = -ENODATA;
  }

  scsi_device_put(dev);
  vfree(record);
  vfree(payload);
  return rc;
}

// Adapter information, answered by the driver from what the probe found.
int zknrd_fw_get_iocinfo(void* argp) {
  u8 request[ZKNRD_FW_IOCINFO_REQUEST];
  if (copy_from_user(request, argp, sizeof request)) return -EFAULT;
  zknrd_fw_iocinfo info{};
  vmk_Memcpy(&info.hdr, request, sizeof info.hdr);
  if (info.hdr.ioc_number != 0) return -ENOTTY;
  ctlr_info* h = disk_h_ptr;
  if (!h || !h->pdev) return -ENODEV;
  u8 revision = 0;
  pci_read_config_byte(h->pdev, 8, &revision);
  info.adapter_type = ZKNRD_FW_ADAPTER_TYPE;
  info.pci_device_id = h->pdev->device;
  info.pci_revision = revision;
  info.subsystem_device = h->board_id >> 16;
  info.subsystem_vendor = h->board_id & 0xFFFF;
  const char* version = get_driver_version();
  for (u32 i = 0; i < sizeof info.driver_version && version[i]; ++i) info.driver_version[i] = version[i];
  u32 n = info.hdr.max_data_size < sizeof info ? info.hdr.max_data_size : static_cast<u32>(sizeof info);
  return copy_to_user(argp, &info, n) ? -EFAULT : 0;
}

int zknrd_fw_unknown(u32 cmd, void* argp) {
  const char* fn = "zknrd_fw_flash_do_ioctl";
  printk("<3>%s: unknown ioctl %0#10x\n", fn, cmd);
  zknrd_fw_header header;
  if (copy_from_user(&header, argp, sizeof header)) return -EFAULT;
  printk("%s:\n    ioc_number=%0#6x\n    port_number=%0#6x\n    max_data_size=%0#6x\n", fn, header.ioc_number,
         header.port_number, header.max_data_size);
  u8 record[ZKNRD_FW_UNKNOWN_DUMP];
  u32 n = header.max_data_size < sizeof record ? header.max_data_size : static_cast<u32>(sizeof record);
  if (copy_from_user(record, argp, n)) return -EFAULT;
  debug_dump_memory_dwords("zknrd_fw_flash_do_ioctl ioctl", record, n);
  return -ENOTTY;
}

long zknrd_fw_flash_do_ioctl(struct file*, unsigned int cmd, unsigned long arg) {
  void* argp = reinterpret_cast<void*>(arg);
  if (!argp) return -EFAULT;
  switch (cmd) {
    case ZKNRD_FW_IOCINFO:
      return zknrd_fw_get_iocinfo(argp);
    case ZKNRD_FW_COMMAND:
    case ZKNRD_FW_COMMAND_SHORT:
      return zknrd_mpt_command(argp);
    case ZKNRD_FW_DIAG_REGISTER:
      return zknrd_diag_ioctl(argp, 108, cmd);
    case ZKNRD_FW_DIAG_UNREGISTER:
      return zknrd_diag_ioctl(argp, 4, cmd);
    case ZKNRD_FW_DIAG_QUERY:
      return zknrd_diag_ioctl(argp, 112, cmd);
    case ZKNRD_FW_DIAG_READ:
      return zknrd_diag_ioctl(argp, 16, cmd);
    case ZKNRD_FW_DIAG_RELEASE:
      return zknrd_diag_ioctl(argp, 4, cmd);
    default:
      return zknrd_fw_unknown(cmd, argp);
  }
}

int zknrd_fw_flash_ioctl(struct inode*, struct file* file, unsigned int cmd, unsigned long arg) {
  return static_cast<int>(zknrd_fw_flash_do_ioctl(file, cmd, arg));
}

// A 32-bit MPI command is widened into a native record in the caller's
// space and run as the native one; the caller's record is left as it was.
long zknrd_fw_flash_ioctl32(struct file* file, unsigned int cmd, unsigned long arg) {
  if (cmd != ZKNRD_FW_COMMAND32) return zknrd_fw_flash_do_ioctl(file, cmd, arg);
  auto* arg32 = reinterpret_cast<u8*>(arg);
  zknrd_fw_command32 k32;
  constexpr unsigned long kFields = offsetof(zknrd_fw_command32, mf);
  if (!arg32 || copy_from_user(&k32, arg32, kFields)) {
    FW_FAILURE_LINE();
    return -EFAULT;
  }
  const u64 frame = static_cast<u64>(k32.data_sge_offset) * 4;
  if (frame > ZKNRD_FW_MAX_FRAME) return -EINVAL;
  const unsigned long size = frame + 92;
  auto* native = static_cast<u8*>(compat_alloc_user_space(static_cast<long>(size)));
  if (!native) return -ENOMEM;
  zknrd_fw_command k{};
  k.hdr = k32.hdr;
  k.timeout = k32.timeout;
  k.reply_frame_buf_ptr = reinterpret_cast<u64>(compat_ptr(k32.reply_frame_buf_ptr));
  k.data_in_buf_ptr = reinterpret_cast<u64>(compat_ptr(k32.data_in_buf_ptr));
  k.data_out_buf_ptr = reinterpret_cast<u64>(compat_ptr(k32.data_out_buf_ptr));
  k.sense_data_ptr = reinterpret_cast<u64>(compat_ptr(k32.sense_data_ptr));
  k.max_reply_bytes = k32.max_reply_bytes;
  k.data_in_size = k32.data_in_size;
  k.data_out_size = k32.data_out_size;
  k.max_sense_bytes = k32.max_sense_bytes;
  k.data_sge_offset = k32.data_sge_offset;
  u8 zeros[ZKNRD_FW_MAX_FRAME + 92] = {};
  constexpr unsigned long kNativeFields = offsetof(zknrd_fw_command, mf);
  if (copy_to_user(native, zeros, size) || copy_to_user(native, &k, kNativeFields) ||
      copy_in_user(native + kNativeFields, arg32 + kFields, frame)) {
    FW_FAILURE_LINE();
    return -EFAULT;
  }
  return zknrd_fw_flash_do_ioctl(file, ZKNRD_FW_COMMAND, reinterpret_cast<unsigned long>(native));
}

int zknrd_fw_flash_open(struct inode*, struct file*) { return 0; }
int zknrd_fw_flash_release(struct inode*, struct file*) { return 0; }

}  // namespace

const struct file_operations zknrd_fw_flash_fops = {
    nullptr, zknrd_fw_flash_ioctl, zknrd_fw_flash_ioctl32, zknrd_fw_flash_open, zknrd_fw_flash_release,
};

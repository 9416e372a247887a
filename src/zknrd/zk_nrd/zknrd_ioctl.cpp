// The management ioctls of group 'B': controller and PCI information, a few
// queries answered with fixed values, the rescan, and the two pass-throughs
// that carry any CISS command to the firmware and bring back its status,
// error information and data. They arrive through the SCSI host's ioctl
// entries and through the control character device, whose entries find the
// one host and call the same routines; 32-bit callers come through the
// compatibility entries.
#include "zk_nrd/zknrd_ioctl.h"
#include "zk_nrd/zknrd_scan.h"

#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_pci.h"

namespace {

// The text the driver version is read from.
constexpr const char* kDriverVersionText = "1";

ctlr_info* hba_of(struct scsi_device* dev) {
  if (!dev || !dev->host) return nullptr;
  return reinterpret_cast<ctlr_info*>(dev->host->hostdata[0]);
}

// Copies between the caller's record or buffer and the driver's: user
// memory through the user-copy calls, kernel memory directly.
bool copy_in(void* to, const void* from, unsigned long n, int from_user) {
  if (from_user) return copy_from_user(to, from, n) == 0;
  vmk_Memcpy(to, from, n);
  return true;
}

bool copy_out(void* to, const void* from, unsigned long n, int to_user) {
  if (to_user) return copy_to_user(to, from, n) == 0;
  vmk_Memcpy(to, from, n);
  return true;
}

// ---------------------------------------------------------------------------
// Pass-through blocks

// Takes a block of the pass-through pool (bits 0-9 of its bitmap) and
// prepares it: zeroed with its error record, outside the command pool, the
// error descriptor naming its own record. Null when all ten are taken.
zknrd_command_block* take_passthru_block(ctlr_info* h) {
  if (!h->ioctl_cmd_pool || !h->ioctl_cmd_pool_bits || !h->ioctl_errinfo_pool) {
    printk("zknrd: Could not get cmd for ioctl\n");
    return nullptr;
  }
  constexpr unsigned long n = ZKNRD_PASSTHRU_COMMANDS;
  unsigned long i;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  for (;;) {
    i = find_first_zero_bit(h->ioctl_cmd_pool_bits, n);
    if (i >= n || !test_and_set_bit(i, h->ioctl_cmd_pool_bits)) break;
  }
  spin_unlock_irqrestore(&h->lock, flags);
  if (i >= n) {
    printk("zknrd: Could not get cmd for ioctl\n");
    return nullptr;
  }
  zknrd_command_block* c = &h->ioctl_cmd_pool[i];
  ErrorInfo_struct* ei = &h->ioctl_errinfo_pool[i];
  vmk_Memset(c, 0, sizeof *c);
  vmk_Memset(ei, 0, sizeof *ei);
  c->cmdindex = ZKNRD_NOT_IN_POOL;
  c->cmd.ErrDescAddr = h->ioctl_errinfo_pool_dhandle + i * sizeof(ErrorInfo_struct);
  c->cmd.ErrDescLen = sizeof(ErrorInfo_struct);
  c->err_info = ei;
  c->h = h;
  c->cmd_type = ZKNRD_CMD_INTERNAL;
  return c;
}

void release_passthru_block(ctlr_info* h, zknrd_command_block* c) {
  unsigned long i = static_cast<unsigned long>(c - h->ioctl_cmd_pool);
  // The block keeps no pointer to memory that is given back.
  c->scsi_cmd = nullptr;
  c->waiting = nullptr;
  clear_bit(i, h->ioctl_cmd_pool_bits);
}

void fill_request(zknrd_command_block* c, const u8* lun, const zknrd_request_block& rq) {
  vmk_Memcpy(c->cmd.LUN, lun, sizeof c->cmd.LUN);
  c->cmd.CDBLen = rq.CDBLen;
  c->cmd.Type = rq.Type;
  c->cmd.Timeout = rq.Timeout;
  vmk_Memcpy(c->cmd.CDB, rq.CDB, sizeof c->cmd.CDB);
}

// Hands the block to the firmware as the queue-command road does and waits
// for its completion, without a time limit.
void submit_and_wait(ctlr_info* h, zknrd_command_block* c) {
  struct completion wait;
  init_completion(&wait);
  u64 tag = reinterpret_cast<u64>(c);
  c->cmd.TagLower = static_cast<u32>(tag);
  c->cmd.TagUpper = static_cast<u32>(tag >> 32);
  c->waiting = &wait;
  zknrd_submit_command(h, c);
  wait_for_completion(&wait);
  c->waiting = nullptr;
}

void copy_error_info(zknrd_error_info* out, const ErrorInfo_struct* ei) {
  out->ScsiStatus = ei->ScsiStatus;
  out->SenseLen = ei->SenseLen;
  out->CommandStatus = ei->CommandStatus;
  out->ResidualCnt = ei->ResidualCnt;
  vmk_Memcpy(out->MoreErrInfo, ei->MoreErrInfo, sizeof out->MoreErrInfo);
  vmk_Memcpy(out->SenseInfo, ei->SenseInfo, sizeof out->SenseInfo);
}

// ---------------------------------------------------------------------------
// The limit of pass-throughs in progress

// How long a pass-through that finds the controller not answering waits for
// it to answer again (firmware time), and in what steps: long enough for a
// SAS adapter just let out of reset to come back and for the commands it
// held to reach slow drives and return.
constexpr unsigned kAnswerGraceMs = 30000;
constexpr unsigned kAnswerPollMs = 100;

// Takes one of the places for pass-throughs in progress. With every place
// taken it waits for one as a pass-through waits for the controller to
// answer again: the places may be held by commands the controller held and
// returns only as firmware time passes (an adapter just let out of reset
// sends what it held, and the commands queued behind them follow), and a
// command sent straight after would otherwise be refused for nothing. No
// place is waited for without the firmware running (the removal has
// stopped it, and ends only the pass-throughs already counted).
int passthru_begin(ctlr_info* h) {
  for (unsigned waited = 0;; waited += kAnswerPollMs) {
    unsigned long flags;
    spin_lock_irqsave(&h->ioctl_lock, flags);
    if (h->ioctl_count < static_cast<u32>(ZKNRD_MAX_PASSTHRU)) {
      ++h->ioctl_count;
      spin_unlock_irqrestore(&h->ioctl_lock, flags);
      return 0;
    }
    spin_unlock_irqrestore(&h->ioctl_lock, flags);
    if (waited >= kAnswerGraceMs || !raid_application_loaded) return -EAGAIN;
    msleep(kAnswerPollMs);
  }
}

void passthru_end(ctlr_info* h) {
  unsigned long flags;
  spin_lock_irqsave(&h->ioctl_lock, flags);
  if (h->ioctl_count == 0)
    printk("Bug detected, passthru_count seems to be incorrect.\n");
  else
    --h->ioctl_count;
  spin_unlock_irqrestore(&h->ioctl_lock, flags);
}

// Whether the controller has returned what it held since a bounded wait of
// the driver gave it up, given a short time to do so: what held it may have
// just gone (a hold cleared by hand lets the held commands complete only as
// firmware time passes), and a management command sent straight after
// would otherwise be refused for nothing.
bool answers_again(ctlr_info* h) {
  for (unsigned waited = 0; __atomic_load_n(&h->not_answering, __ATOMIC_ACQUIRE); waited += kAnswerPollMs) {
    if (waited >= kAnswerGraceMs) return false;
    msleep(kAnswerPollMs);
  }
  return true;
}

int limited_passthru(ctlr_info* h, void* argp, bool big, int from_user) {
  // A pass-through waits for its answer without limit: to a controller that
  // left the driver's last bounded wait unanswered, and does not answer
  // within a short time, it is not sent at all.
  if (!answers_again(h)) {
    printk("zknrd%u: pass-through refused: the controller has not answered since a reset or probe gave up\n", h->ctlr);
    return -EIO;
  }
  int rc = passthru_begin(h);
  if (rc) return rc;
  rc = big ? do_zknrd_big_passthru(h, argp, from_user) : do_zknrd_passthru(h, argp);
  passthru_end(h);
  return rc;
}

// ---------------------------------------------------------------------------
// The information codes

int put_out(void* argp, const void* value, unsigned long n) {
  if (!argp) return -EINVAL;
  return copy_to_user(argp, value, n) ? -EFAULT : 0;
}

int get_pci_info(ctlr_info* h, void* argp) {
  zknrd_pci_info info{};
  struct pci_dev* pdev = h->pdev;
  if (pdev) {
    info.bus = pdev->bus ? pdev->bus->number : 0;
    info.dev_fn = static_cast<u8>(pdev->devfn);
    info.domain = static_cast<u16>(pci_domain_nr(pdev->bus));
  }
  info.board_id = h->board_id;
  return put_out(argp, &info, sizeof info);
}

int set_coalescing(void* argp) {
  if (!argp) return -EINVAL;
  zknrd_coalesce_info info;
  if (copy_from_user(&info, argp, sizeof info)) return -EFAULT;
  // Nothing is coalesced; only the pair that would switch it off is refused.
  if (info.delay == 0 && info.count == 0) return -EINVAL;
  return 0;
}

int set_node_name(void* argp) {
  if (!argp) return -EINVAL;
  u8 name[16];
  return copy_from_user(name, argp, sizeof name) ? -EFAULT : 0;
}

int get_firmware_version(ctlr_info* h, void* argp) {
  u8 version[4] = {};
  if (h->inq_data) vmk_Memcpy(version, h->inq_data + 32, sizeof version);
  return put_out(argp, version, sizeof version);
}

int get_driver_version_number(void* argp) {
  int version = 0;
  vmk_Sscanf(kDriverVersionText, "%d", &version);
  u32 v = static_cast<u32>(version);
  return put_out(argp, &v, sizeof v);
}

int get_lun_info(ctlr_info* h, void* argp) {
  zknrd_lun_info info{};
  info.LunID = h->scsi_host ? (h->scsi_host->host_no & 0xFFFF) : 0;
  info.num_opens = 1;
  info.num_parts = 0;
  // A null argument simply fails the copy.
  return copy_to_user(argp, &info, sizeof info) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// 32-bit pass-throughs

int passthru32(struct scsi_device* dev, void* argp) {
  auto* arg32 = static_cast<u8*>(argp);
  auto* native = static_cast<u8*>(compat_alloc_user_space(sizeof(IOCTL_Command_struct)));
  if (!argp || !native) return -EFAULT;
  constexpr unsigned long kCommon = offsetof(IOCTL_Command_struct, buf_size);  // LUN, request, error information
  IOCTL32_Command_struct tail32;
  if (copy_in_user(native, arg32, kCommon) || copy_from_user(&tail32, arg32, sizeof tail32)) return -EFAULT;
  IOCTL_Command_struct tail{};
  tail.buf_size = tail32.buf_size;
  tail.buf = reinterpret_cast<u64>(compat_ptr(tail32.buf));
  if (copy_to_user(native + kCommon, reinterpret_cast<u8*>(&tail) + kCommon, sizeof tail - kCommon)) return -EFAULT;
  int rc = zknrd_ioctl(dev, static_cast<int>(ZKNRD_IOCTL_PASSTHRU), native);
  if (rc) return rc;
  constexpr unsigned long kError = offsetof(IOCTL_Command_struct, error_info);
  if (copy_in_user(arg32 + kError, native + kError, sizeof(zknrd_error_info))) return -EFAULT;
  return 0;
}

int big_passthru32(struct scsi_device* dev, void* argp) {
  const char* fn = __func__;
  ZkDebugPrint(0, "%s: starting\n", fn);
  auto* arg32 = static_cast<u8*>(argp);
  auto* native = static_cast<u8*>(compat_alloc_user_space(sizeof(BIG_IOCTL_Command_struct)));
  if (!argp || !native) return -EFAULT;
  constexpr unsigned long kCommon = offsetof(BIG_IOCTL_Command_struct, malloc_size);
  BIG_IOCTL32_Command_struct tail32;
  if (copy_in_user(native, arg32, kCommon) || copy_from_user(&tail32, arg32, sizeof tail32)) return -EFAULT;
  BIG_IOCTL_Command_struct tail{};
  tail.malloc_size = tail32.malloc_size;
  tail.buf_size = tail32.buf_size;
  tail.buf = reinterpret_cast<u64>(compat_ptr(tail32.buf));
  if (copy_to_user(native + kCommon, reinterpret_cast<u8*>(&tail) + kCommon, sizeof tail - kCommon)) return -EFAULT;
  int rc = zknrd_ioctl(dev, static_cast<int>(ZKNRD_IOCTL_BIG_PASSTHRU), native);
  if (rc) return rc;
  constexpr unsigned long kError = offsetof(BIG_IOCTL_Command_struct, error_info);
  if (copy_in_user(arg32 + kError, native + kError, sizeof(zknrd_error_info))) return -EFAULT;
  ZkDebugPrint(0, "%s: returning\n", fn);
  return 0;
}

// ---------------------------------------------------------------------------
// The control character device

int zknrd_char_open(struct inode* inode, struct file* file) {
  // The compatibility entry gets only the file: it finds the device number
  // here.
  if (file && inode) file->private_data = reinterpret_cast<void*>(static_cast<unsigned long>(inode->i_rdev));
  return 0;
}

// A SCSI device record of the adapter's host, as the host's ioctl entries
// are given one.
int char_device_ioctl(ctlr_info* h, unsigned int cmd, unsigned long arg, bool compat) {
  if (!h->scsi_host) return -ENODEV;
  struct scsi_device sdev {};
  sdev.host = h->scsi_host;
  void* argp = reinterpret_cast<void*>(arg);
  int c = static_cast<int>(cmd);
  return compat ? zknrd_compat_ioctl(&sdev, c, argp) : zknrd_ioctl(&sdev, c, argp);
}

int zknrd_char_ioctl(struct inode* inode, struct file*, unsigned int cmd, unsigned long arg) {
  int major = inode ? static_cast<int>(imajor(inode)) : 0;
  if (major == 0) {
    printk("<4>ZKNRD: Invalid Char Device major: %d\n", major);
    return -ENODEV;
  }
  if (major != cch_dev.major) {
    printk("<4>zknrd: No matching char dev found for major number %d\n", major);
    return -ENODEV;
  }
  ctlr_info* h = cch_dev.h;
  if (!h) {
    printk("<4>zknrd: Failed lookup of character device for major number %d\n", major);
    return -ENODEV;
  }
  return char_device_ioctl(h, cmd, arg, false);
}

long zknrd_char_compat_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  unsigned int rdev = file ? static_cast<unsigned int>(reinterpret_cast<unsigned long>(file->private_data)) : 0;
  int major = static_cast<int>(MAJOR(rdev));
  if (major == 0) {
    printk("<4>zknrd: Invalid Char Device major: %d\n", major);
    return -ENODEV;
  }
  ctlr_info* h = cch_dev.h;
  if (!h) {
    printk("<4>zknrd: Failed lookup of character device for major number %d\n", major);
    return -ENODEV;
  }
  return char_device_ioctl(h, cmd, arg, true);
}

}  // namespace

void zknrd_end_unanswered_passthrus(ctlr_info* h) {
  if (!h || !h->ioctl_cmd_pool || !h->ioctl_cmd_pool_bits) return;
  unsigned long flags;
  u32 ended = 0;
  spin_lock_irqsave(&h->lock, flags);
  for (unsigned long i = 0; i < ZKNRD_PASSTHRU_COMMANDS; ++i) {
    if (!test_bit(i, h->ioctl_cmd_pool_bits)) continue;
    zknrd_command_block* c = &h->ioctl_cmd_pool[i];
    if (!c->waiting || completion_done(c->waiting)) continue;
    // The stopped firmware will never return it.
    c->err_info->CommandStatus = CMD_CONNECTION_LOST;
    complete(c->waiting);
    ++ended;
  }
  spin_unlock_irqrestore(&h->lock, flags);
  if (!ended) return;
  printk("zknrd%u: %u pass-through(s) the controller did not answer ended at removal\n", h->ctlr, ended);
  for (u32 waited = 0; waited < 1000; ++waited) {
    spin_lock_irqsave(&h->ioctl_lock, flags);
    u32 left = h->ioctl_count;
    spin_unlock_irqrestore(&h->ioctl_lock, flags);
    if (!left) return;
    msleep(10);
  }
}

const struct file_operations zknrd_char_fops = {
    nullptr, zknrd_char_ioctl, zknrd_char_compat_ioctl, zknrd_char_open, nullptr,
};

// ---------------------------------------------------------------------------
// The pass-throughs

int do_zknrd_passthru(ctlr_info* h, void* argp) {
  if (!argp) return -EINVAL;
  IOCTL_Command_struct iocommand;
  if (copy_from_user(&iocommand, argp, sizeof iocommand)) return -EFAULT;
  const u8 direction = iocommand.Request.Type & (ZKNRD_TYPE_WRITE_BIT | ZKNRD_TYPE_READ_BIT);
  const u32 size = iocommand.buf_size;
  void* user_buf = reinterpret_cast<void*>(iocommand.buf);
  u8* buff = nullptr;
  if (size == 0) {
    if (direction) return -EINVAL;
  } else {
    buff = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    // Callers have always seen a failed allocation here as a bad copy.
    if (!buff) return -EFAULT;
    if (direction & ZKNRD_TYPE_WRITE_BIT) {
      if (copy_from_user(buff, user_buf, size)) {
        kfree(buff);
        return -EFAULT;
      }
    } else {
      vmk_Memset(buff, 0, size);
    }
  }

  zknrd_command_block* c = take_passthru_block(h);
  if (!c) {
    kfree(buff);
    return -ENOMEM;
  }
  c->scsi_cmd = buff;
  fill_request(c, iocommand.LUN_info, iocommand.Request);
  struct device* dev = &h->pdev->dev;
  if (size) {
    dma_addr_t addr = dma_map_single(dev, buff, size, DMA_BIDIRECTIONAL);
    c->cmd.SG[0] = {addr, size, 0};
    c->buf_vaddr[0] = buff;
    c->cmd.SGList = 1;
    c->cmd.SGTotal = 1;
  }

  submit_and_wait(h, c);

  if (size) dma_unmap_single(dev, c->cmd.SG[0].address, size, DMA_BIDIRECTIONAL);
  copy_error_info(&iocommand.error_info, c->err_info);
  int rc = 0;
  if (copy_to_user(argp, &iocommand, sizeof iocommand))
    rc = -EFAULT;
  else if ((direction & ZKNRD_TYPE_READ_BIT) && copy_to_user(user_buf, buff, size))
    rc = -EFAULT;
  kfree(buff);
  release_passthru_block(h, c);
  return rc;
}

int do_zknrd_big_passthru(ctlr_info* h, void* argp, int from_user) {
  if (!argp) return -EINVAL;
  auto* ioc = static_cast<BIG_IOCTL_Command_struct*>(kmalloc(sizeof(BIG_IOCTL_Command_struct), GFP_KERNEL));
  if (!ioc) return -ENOMEM;
  if (!copy_in(ioc, argp, sizeof *ioc, from_user)) {
    kfree(ioc);
    return -EFAULT;
  }
  const u8 direction = ioc->Request.Type & (ZKNRD_TYPE_WRITE_BIT | ZKNRD_TYPE_READ_BIT);
  if ((ioc->buf_size == 0 && direction) || ioc->malloc_size > ZKNRD_MAX_KMALLOC_SIZE ||
      ioc->buf_size > ZKNRD_MAX_BIG_CHUNKS * ioc->malloc_size) {
    kfree(ioc);
    return -EINVAL;
  }

  zknrd_command_block* c = take_passthru_block(h);
  if (!c) {
    kfree(ioc);
    return -ENOMEM;
  }
  fill_request(c, ioc->LUN_info, ioc->Request);

  int rc = 0;
  u32 sg_used = 0;
  u8* user_data = reinterpret_cast<u8*>(ioc->buf);
  auto** buff = static_cast<u8**>(kzalloc(ZKNRD_MAX_BIG_CHUNKS * sizeof(u8*), GFP_KERNEL));
  auto* buff_size = static_cast<u32*>(kzalloc(ZKNRD_MAX_BIG_CHUNKS * sizeof(u32), GFP_KERNEL));
  if (!buff) {
    printk("Ran out of memory BUFF\n");
    rc = -ENOMEM;
  } else if (!buff_size) {
    printk("Ran out of memory BUFF_SIZE\n");
    rc = -ENOMEM;
  }
  for (u32 left = ioc->buf_size; rc == 0 && left > 0; ++sg_used) {
    u32 sz = left < ioc->malloc_size ? left : ioc->malloc_size;
    buff_size[sg_used] = sz;
    buff[sg_used] = static_cast<u8*>(kmalloc(sz, GFP_KERNEL));
    if (!buff[sg_used]) {
      printk("Getting a null buff[sg_used]\n");
      rc = -ENOMEM;
      break;
    }
    if (direction & ZKNRD_TYPE_WRITE_BIT) {
      if (!copy_in(buff[sg_used], user_data, sz, from_user)) rc = -EFAULT;
    } else {
      vmk_Memset(buff[sg_used], 0, sz);
    }
    left -= sz;
    user_data += sz;
  }

  if (rc == 0) {
    struct device* dev = &h->pdev->dev;
    for (u32 i = 0; i < sg_used; ++i) {
      dma_addr_t addr = dma_map_single(dev, buff[i], buff_size[i], DMA_BIDIRECTIONAL);
      c->cmd.SG[i] = {addr, buff_size[i], 0};
      c->buf_vaddr[i] = buff[i];
    }
    c->cmd.SGList = static_cast<u8>(sg_used);
    c->cmd.SGTotal = static_cast<u16>(sg_used);

    submit_and_wait(h, c);

    for (u32 i = 0; i < sg_used; ++i) dma_unmap_single(dev, c->cmd.SG[i].address, buff_size[i], DMA_BIDIRECTIONAL);
    copy_error_info(&ioc->error_info, c->err_info);
    if (!copy_out(argp, ioc, sizeof *ioc, from_user)) {
      rc = -EFAULT;
    } else if (direction & ZKNRD_TYPE_READ_BIT) {
      u8* out = reinterpret_cast<u8*>(ioc->buf);
      for (u32 i = 0; i < sg_used; ++i) {
        if (!copy_out(out, buff[i], buff_size[i], from_user)) {
          rc = -EFAULT;
          break;
        }
        out += buff_size[i];
      }
    }
  }

  release_passthru_block(h, c);
  if (buff) {
    for (u32 i = 0; i < ZKNRD_MAX_BIG_CHUNKS; ++i) kfree(buff[i]);
  }
  kfree(buff);
  kfree(buff_size);
  kfree(ioc);
  return rc;
}

int zknrd_kernel_big_passthru(struct scsi_device* dev, BIG_IOCTL_Command_struct* record) {
  ctlr_info* h = hba_of(dev);
  if (!h) return -ENODEV;
  return limited_passthru(h, record, true, 0);
}

// ---------------------------------------------------------------------------
// The SCSI host's entries

int zknrd_ioctl(struct scsi_device* dev, int cmd, void* arg) {
  ctlr_info* h = hba_of(dev);
  if (!h) return -ENODEV;
  const u32 code = static_cast<u32>(cmd);
  switch (code) {
    case ZKNRD_IOCTL_GETPCIINFO:
      return get_pci_info(h, arg);
    case ZKNRD_IOCTL_GETINTINFO: {
      const zknrd_coalesce_info none{0, 0};
      return put_out(arg, &none, sizeof none);
    }
    case ZKNRD_IOCTL_SETINTINFO:
      return set_coalescing(arg);
    case ZKNRD_IOCTL_GETNODENAME: {
      const u8 name[16] = {};
      return put_out(arg, name, sizeof name);
    }
    case ZKNRD_IOCTL_SETNODENAME:
      return set_node_name(arg);
    case ZKNRD_IOCTL_GETHEARTBEAT:
    case ZKNRD_IOCTL_GETBUSTYPES: {
      const u32 zero = 0;
      return put_out(arg, &zero, sizeof zero);
    }
    case ZKNRD_IOCTL_GETFIRMVER:
      return get_firmware_version(h, arg);
    case ZKNRD_IOCTL_GETDRIVVER:
      return get_driver_version_number(arg);
    case ZKNRD_IOCTL_REVALIDVOLS:
    case ZKNRD_IOCTL_DEREGDISK:
    case ZKNRD_IOCTL_REGNEWD:
      zknrd_update_disk_devices(h, 1);
      return 0;
    case ZKNRD_IOCTL_PASSTHRU:
      return limited_passthru(h, arg, false, 1);
    case ZKNRD_IOCTL_GETLUNINFO:
      return get_lun_info(h, arg);
    case ZKNRD_IOCTL_BIG_PASSTHRU:
      return limited_passthru(h, arg, true, 1);
    default:
      printk("Returning ENOTTY, cmd: %08x\n", code);
      return -ENOTTY;
  }
}

int zknrd_compat_ioctl(struct scsi_device* dev, int cmd, void* arg) {
  const u32 code = static_cast<u32>(cmd);
  switch (code) {
    case ZKNRD_IOCTL_GETPCIINFO:
    case ZKNRD_IOCTL_GETINTINFO:
    case ZKNRD_IOCTL_SETINTINFO:
    case ZKNRD_IOCTL_GETNODENAME:
    case ZKNRD_IOCTL_SETNODENAME:
    case ZKNRD_IOCTL_GETHEARTBEAT:
    case ZKNRD_IOCTL_GETBUSTYPES:
    case ZKNRD_IOCTL_GETFIRMVER:
    case ZKNRD_IOCTL_GETDRIVVER:
    case ZKNRD_IOCTL_REVALIDVOLS:
    case ZKNRD_IOCTL_DEREGDISK:
    case ZKNRD_IOCTL_REGNEWDISK:
    case ZKNRD_IOCTL_REGNEWD:
    case ZKNRD_IOCTL_RESCANDISK:
    case ZKNRD_IOCTL_GETLUNINFO:
      return zknrd_ioctl(dev, cmd, arg);
    case ZKNRD_IOCTL_PASSTHRU:
    case ZKNRD_IOCTL_BIG_PASSTHRU: {
      // Native records from a 32-bit caller: bounded by the pool alone.
      ctlr_info* h = hba_of(dev);
      if (!h) return -ENODEV;
      return code == ZKNRD_IOCTL_PASSTHRU ? do_zknrd_passthru(h, arg) : do_zknrd_big_passthru(h, arg, 1);
    }
    case ZKNRD_IOCTL_PASSTHRU32:
      return passthru32(dev, arg);
    case ZKNRD_IOCTL_BIG_PASSTHRU32:
      return big_passthru32(dev, arg);
    default:
      ZkDebugPrint(0, "%s: BAD Ioctl cmd = 0x%x\n", __func__, code);
      return -ENOIOCTLCMD;
  }
}

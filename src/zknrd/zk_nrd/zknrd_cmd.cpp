// The host driver's half of the CISS command road: command blocks and their
// tags, the queue-command entry, internal commands, and the completion that
// turns a CISS command status into a SCSI result.
#include "zk_nrd/zknrd_cmd.h"

#include "core/wire.h"
#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "project_marlow/start.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_scsi.h"

// Address of the block ciss_cmd_completion finished last, kept as a plain number. The code here
// compares or returns it but does not follow it, since the block may already be freed or in use
// for another command.
u64 last_completion_addr = ~0ull;

namespace {

constexpr u32 kNonePending = 0xFFFFFFFFu;
// The firmware returns at most the first 40 bytes of an error record: the
// 16-byte header and 24 sense bytes.
constexpr u32 kSenseReturned = CISS_ERROR_RETURNED - offsetof(ErrorInfo_struct, SenseInfo);
constexpr u32 kVersionBit = 0x2;

// Pool index held in a tag. The shift drops the low five bits, so the marker bit and whatever the
// firmware sets below it do not matter: index 5 has tag (5 << 5) | 0x10 = 0xB0, and both 0xB0 and
// 0xB2 give back 5.
u32 tag_index(u64 tag) { return static_cast<u32>(tag & 0xFFFFFFFFu) >> ZKNRD_TAG_INDEX_SHIFT; }

void set_tag(zknrd_command_block* c, u64 tag) {
  c->cmd.TagLower = static_cast<u32>(tag);
  c->cmd.TagUpper = static_cast<u32>(tag >> 32);
}

// Gives a pool block back: its first 8 bytes zeroed, its bit cleared.
void release_block(ctlr_info* h, zknrd_command_block* c) {
  // The bit is cleared last, because from then on the queue-command entry may hand the block to
  // another command. clear_bit is atomic, so a caller need not hold the host lock. Blocks outside
  // the pool have no bit to clear.
  u64 index = c->cmdindex;
  vmk_Memset(c, 0, 8);
  if (index != ZKNRD_NOT_IN_POOL && h->cmd_pool_bits) clear_bit(index, h->cmd_pool_bits);
}

// The table entry of a command's device, or null. Host lock held.
const zknrd_scsi_dev* device_entry(ctlr_info* h, const struct scsi_device* sdev) {
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  // The count is held to the table's size, so a larger ndevices cannot lead the loop past the
  // array.
  int n = t.ndevices < ZKNRD_MAX_LUNS ? t.ndevices : ZKNRD_MAX_LUNS;
  for (int i = 0; i < n; ++i) {
    const zknrd_scsi_dev& d = t.dev[i];
    if (d.bus == static_cast<int>(sdev->channel) && d.target == static_cast<int>(sdev->id) &&
        d.lun == static_cast<int>(sdev->lun))
      return &d;
  }
  return nullptr;
}

// Copies between the command's data (flat or scatter-gather) and buf, at
// most len bytes; returns the bytes copied.
u32 copy_command_data(struct scsi_cmnd* cmd, u8* buf, u32 len, bool to_command) {
  // A flat buffer is copied without comparing len to its size, so the caller must pass at most
  // request_bufflen.
  if (!cmd->use_sg) {
    if (to_command)
      vmk_Memcpy(cmd->request_buffer, buf, len);
    else
      vmk_Memcpy(buf, cmd->request_buffer, len);
    return len;
  }
  auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
  u32 done = 0;
  for (int j = 0; j < cmd->use_sg && done < len; ++j) {
    u32 n = sg_dma_len(&sg[j]);
    // The last element is cut to what is still wanted: with len 36 and elements of 16 and 64
    // bytes, the copies are 16 and then 20.
    if (n > len - done) n = len - done;
    void* va = vmk_MA2VA(sg_dma_address(&sg[j]));
    // An element without a virtual address ends the copy early; the caller learns of it from a
    // return value below len.
    if (!va) break;
    if (to_command)
      vmk_Memcpy(va, buf + done, n);
    else
      vmk_Memcpy(buf + done, va, n);
    done += n;
  }
  return done;
}

// Standard INQUIRY data of a device that is not a volume (the controller, a
// passed-through optical drive) is reported with version bit 1 set. Never
// fails the command; failures only print.
void zknrd_set_inquiry_version(struct scsi_cmnd* cmd) {
  // Works on a local copy: reads the data, sets the bit in byte 2, writes everything back, then
  // reads the start again to see that the change arrived. ok stays false on each failing branch,
  // so the single message at the end covers them all.
  const char* fn = __func__;
  u32 len = cmd->request_bufflen;
  bool ok = false;
  u8 buf[256] = {};
  if (len == 0) {
    ZkDebugPrint(0, "%s: buff length empty.", fn);
  } else if (!cmd->request_buffer) {
    ZkDebugPrint(0, "%s: request buffer is NULL.", fn);
  } else if (len > sizeof buf) {
    ZkDebugPrint(0, "%s: request buffer exceeds max capability.", fn);
  } else {
    u32 got = copy_command_data(cmd, buf, len, false);
    if (got == 0) {
      ZkDebugPrint(0, "%s: No bytes copied to our buffer.", fn);
    } else {
      if (got < len) ZkDebugPrint(0, "%s: Fewer bytes (%d) received than specified in bufflen (%d).", fn, got, len);
      u8 before = buf[2];
      if (before & kVersionBit) {
        ZkDebugPrint(0, "%s: SCSI revision in inquiry was already 0x%x", fn, before);
        // Nothing to change, so this leaves before the failure message: 0x06 already has the bit,
        // while 0x05 goes on and becomes 0x07.
        return;
      }
      buf[2] = static_cast<u8>(before | kVersionBit);
      ZkDebugPrint(0, "%s: Changed SCSI revision in Inquiry To: 0x%x", fn, buf[2]);
      u32 put = copy_command_data(cmd, buf, len, true);
      if (put == 0) {
        ZkDebugPrint(0, "%s: REPLACE failed. No bytes copied back to sg list.", fn);
      } else if (put < len) {
        ZkDebugPrint(0, "%s: Fewer bytes (%d) uploaded than specifed by bufflen (%d).", fn, put, len);
      } else {
        u8 check[16] = {};
        u32 again = copy_command_data(cmd, check, len < sizeof check ? len : sizeof check, false);
        // Byte 2 must have been read back and must differ from its old value. With a 2-byte buffer
        // the copies succeed but again is 2, so the change counts as failed.
        ok = again > 2 && check[2] != before;
      }
    }
  }
  if (!ok) printk("zknrd: failed to change CD/DVD SCSI revision to 2.\n");
}

// The command's result from the CISS command status of its error record.
void map_command_status(zknrd_command_block* c, struct scsi_cmnd* cmd, u32 sense_copied) {
  // The caller has already put the SCSI status into cmd->result. Cases that only break keep that
  // value; the others replace it with a host code in bits 16 and up, which drops the SCSI status.
  // For example DID_NO_CONNECT, 1, becomes 0x10000.
  const ErrorInfo_struct* ei = c->err_info;
  void* p = c;
  u8 s = ei->ScsiStatus;
  // Fixed-format sense: key in the low half of byte 2, ASC in byte 12, ASCQ in byte 13. They are
  // read whatever SenseLen says, which relies on the record having been zeroed when the command
  // was queued.
  u8 key = ei->SenseInfo[2] & 0x0F, asc = ei->SenseInfo[12], ascq = ei->SenseInfo[13];
  switch (ei->CommandStatus) {
    case CMD_SUCCESS:
    // An underrun is no error here: the midlayer sees the shortfall in cmd->resid, set by the
    // caller.
    case CMD_DATA_UNDERRUN:
      break;
    case CMD_TARGET_STATUS:
      if (s == 0) {
        printk("cmd %p SCSI status was 0. Returning no connection.\n", p);
        cmd->result = DID_NO_CONNECT << 16;
      } else if (s == 2) {
        if (key == 0x5) {
          if (cmd->cmnd[0] != OP_REPORT_LUNS && asc == 0x25 && ascq == 0) printk("cmd %p has check condition\n", p);
        } else if (key == 0x2) {
          if (asc == 0x04 && ascq == 0x03)
            printk("cmd %p has check condition:unit not ready, manual intervention required\n", p);
        } else if (key == 0xB) {
          // An aborted command becomes a soft error, except with ASC 0x28 and ASCQ 0, which keeps
          // its check condition and sense.
          if (!(asc == 0x28 && ascq == 0)) {
            printk("cmd %p has check condition: aborted command: ASC: 0x%x, ASCQ: 0x%x\n", p, asc, ascq);
            cmd->result = DID_SOFT_ERROR << 16;
          }
        }
      } else {
        printk("cmd %p has status 0x%x Sense: 0x%x, ASC: 0x%x, ASCQ: 0x%x, Returning result: 0x%x\n", p, s, key,
               asc, ascq, cmd->result);
      }
      break;
    case CMD_DATA_OVERRUN:
      printk("cmd %p has completed with data overrun reported\n", p);
      break;
    case CMD_INVALID:
      printk("zknrd: invalid scsi command\n");
      cmd->result = DID_NO_CONNECT << 16;
      break;
    case CMD_PROTOCOL_ERR:
      cmd->result = DID_ERROR << 16;
      printk("zknrd: command %p has protocol error\n", p);
      break;
    case CMD_HARDWARE_ERR:
      cmd->result = DID_ERROR << 16;
      printk("<4>zknrd: command %p had hardware error\n", p);
      break;
    case CMD_CONNECTION_LOST:
      cmd->result = DID_ERROR << 16;
      printk("<4>zknrd: command %p had connection lost\n", p);
      break;
    case CMD_ABORTED:
      cmd->result = DID_ABORT << 16;
      printk("<4>zknrd: command %p was aborted\n", p);
      break;
    case CMD_ABORT_FAILED:
      cmd->result = DID_ERROR << 16;
      printk("<4>zknrd: command %p reports abort failed\n", p);
      break;
    case CMD_UNSOLICITED_ABORT:
      // A reset result: the midlayer sends the command again (the firmware
      // answers so while it stops).
      cmd->result = DID_RESET << 16;
      printk("<4>zknrd: cmd %p aborted do to an unsolicited abort\n", p);
      break;
    case CMD_TIMEOUT:
      cmd->result = DID_TIME_OUT << 16;
      printk("<4>zknrd: command %p timedout\n", p);
      break;
    case CMD_UNABORTABLE:
      cmd->result = DID_ERROR << 16;
      break;
    default: {
      cmd->result = DID_ERROR << 16;
      // Room for 96 sense bytes in hex, the 5 characters of the CDB label, 16 CDB bytes in hex, a
      // newline and the terminator, with 16 to spare. The caller passes at most 24 sense bytes, so
      // the text takes 48 + 5 + 32 + 1 characters.
      char dump[16 + 2 * 96 + 5 + 2 * 16 + 2];
      size_t at = 0;
      for (u32 i = 0; i < sense_copied; ++i)
        at += static_cast<size_t>(vmk_Snprintf(dump + at, sizeof dump - at, "%02x", ei->SenseInfo[i]));
      at += static_cast<size_t>(vmk_Snprintf(dump + at, sizeof dump - at, "\nCDB:"));
      for (u32 i = 0; i < 16; ++i)
        at += static_cast<size_t>(vmk_Snprintf(dump + at, sizeof dump - at, "%02x", c->cmd.CDB[i]));
      vmk_Snprintf(dump + at, sizeof dump - at, "\n");
      printk("<4>zknrd: cmd %p returned unknown status %x\n", p, ei->CommandStatus);
      printk("%s", dump);
      break;
    }
  }
}

// An abandoned block, its error record and the copy of its data, which
// nobody waits for any more.
void free_abandoned_block(ctlr_info* h, zknrd_command_block* c) {
  // Both callers take the block off the abandoned list and drop the host lock before coming here,
  // so nothing else can reach it. The block and its error record must be coherent DMA allocations
  // of their own, and the data a kmalloc buffer.
  struct device* dev = &h->pdev->dev;
  // Both tests are needed: populate_cmd can leave SGTotal at 1 for an abort message, which has no
  // mapping, but it sets buf_vaddr[0] only together with one.
  if (c->cmd.SGTotal && c->buf_vaddr[0]) {
    dma_unmap_single(dev, c->cmd.SG[0].address, c->cmd.SG[0].length,
                     static_cast<enum dma_data_direction>(c->data_direction));
    kfree(c->buf_vaddr[0]);
  }
  // Taken out first, because both values live in the block that is freed before the error record.
  ErrorInfo_struct* error = c->err_info;
  dma_addr_t error_bus = c->err_busaddr;
  dma_free_coherent(dev, sizeof(zknrd_command_block), c, c->block_busaddr);
  dma_free_coherent(dev, sizeof(ErrorInfo_struct), error, error_bus);
}

// Completion of a block for an adapter: counts, then finishes or wakes.
void complete_block(ctlr_info* h, zknrd_command_block* c) {
  // The host lock decides the race between a completion and a waiter giving up: either the waiter
  // is woken, or zknrd_abandon_command came first and the block is freed here. A block whose
  // adapter pointer is null is left untouched.
  if (!h) return;
  unsigned long flags;
  // Kept in a local, since the block may not be read after the branches below: a midlayer
  // command's block is back in the pool, and a woken waiter may already have freed its own.
  bool abandoned = false;
  spin_lock_irqsave(&h->lock, flags);
  atomic_dec(&h->commands_outstanding);
  __atomic_store_n(&h->not_answering, 0u, __ATOMIC_RELEASE);  // the controller answers again
  if (c->cmd_type == ZKNRD_CMD_SCSI) {
    // Only the queue-command road counts what it hands to the firmware.
    --h->commands_queued;
    // Runs under the host lock, and so does the midlayer's done routine called from it; neither
    // may take that lock again.
    zknrd_complete_scsi_command(c);
  } else if (c->cmd_type == ZKNRD_CMD_INTERNAL && c->waiting) {
    complete(c->waiting);
  } else if (c->cmd_type == ZKNRD_CMD_ABANDONED) {
    abandoned = true;
    // Walks the links rather than the blocks, so removing the first entry and one further down is
    // the same assignment.
    for (zknrd_command_block** at = &h->abandoned; *at; at = &(*at)->abandoned_next)
      if (*at == c) {
        *at = c->abandoned_next;
        break;
      }
  }
  spin_unlock_irqrestore(&h->lock, flags);
  // Nobody waits for it any more: the block, its error record and the
  // copy of its data are ours to free.
  if (abandoned) free_abandoned_block(h, c);
}

// ---------------------------------------------------------------------------
// The access table

void zknrd_intr_mask(ctlr_info* h, unsigned long value) { h->interrupts_enabled = value != 0; }

// Counts internal commands as well as midlayer ones, so it can report full while the pool still
// has free blocks.
unsigned long zknrd_fifo_full(ctlr_info* h) { return atomic_read(&h->commands_outstanding) >= h->nr_cmds; }

unsigned long zknrd_intr_pending(ctlr_info*) { return last_completion_addr != kNonePending; }

unsigned long zknrd_completed(ctlr_info* h) {
  printk("!!!!zknrd_completed!!!!\n");
  u64 v = last_completion_addr;
  if (v != kNonePending) {
    last_completion_addr = kNonePending;
    atomic_dec(&h->commands_outstanding);
  }
  return static_cast<unsigned long>(v);
}

// Returns the saved interrupt state, which the caller must hand to the matching unlock.
unsigned long zknrd_lock(ctlr_info* h) {
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  return flags;
}

void zknrd_unlock(ctlr_info* h, unsigned long flags) { spin_unlock_irqrestore(&h->lock, flags); }

}  // namespace

// The waiter's completion object may vanish once it stops waiting, so the pointer to it is
// cleared. The new kind sends a later completion down the freeing branch of complete_block. The
// block must therefore come from its own allocation, not from the command pool.
void zknrd_abandon_command(ctlr_info* h, zknrd_command_block* c) {
  c->waiting = nullptr;
  c->cmd_type = ZKNRD_CMD_ABANDONED;
  c->abandoned_next = h->abandoned;
  h->abandoned = c;
}

// Takes one block off the list per turn, so the lock is held just for the unlinking and not while
// memory is freed.
void zknrd_free_abandoned(ctlr_info* h) {
  if (!h) return;
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    zknrd_command_block* c = h->abandoned;
    if (c) h->abandoned = c->abandoned_next;
    spin_unlock_irqrestore(&h->lock, flags);
    if (!c) break;
    // These blocks never went through complete_block, so the count taken at submission is given
    // back here.
    atomic_dec(&h->commands_outstanding);
    free_abandoned_block(h, c);
  }
}

// Filled by position, so the order must follow the fields of zknrd_access_ops. Four of the
// routines in the middle share one signature, and swapping them would compile without a warning.
const zknrd_access_ops zknrd_access = {
    zknrd_submit_command, zknrd_intr_mask, zknrd_fifo_full, zknrd_intr_pending, zknrd_completed, zknrd_lock,
    zknrd_unlock,
};

int phys_addr_valid(u64) { return 1; }

// When no entry matches, scsi3addr is left as the caller set it. The copy is as long as the
// table's address field, so the caller's buffer must be at least that big.
int lookup_scsi3addr(ctlr_info* h, int bus, int target, int lun, u8* scsi3addr) {
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int n = t.ndevices;
  if (n > ZKNRD_MAX_LUNS) {
    printk("<4>zknrd:lookup_scsi3addr: too many luns %d\n", n);
    n = ZKNRD_MAX_LUNS;
  }
  for (int i = 0; i < n; ++i) {
    const zknrd_scsi_dev& d = t.dev[i];
    if (d.bus == bus && d.target == target && d.lun == lun) {
      vmk_Memcpy(scsi3addr, d.scsi3addr, sizeof d.scsi3addr);
      return 0;
    }
  }
  return -1;
}

// Turns either form of tag into its block. Bit 4 marks a pool index, which always refers to the
// drive adapter's pool; without it the tag is the block's address. index is written for pool tags
// only, even when the result is null because the index is out of range.
zknrd_command_block* zknrd_get_command_from_tag(u64 tag, u64* index) {
  if (tag & ZKNRD_POOL_TAG) {
    ctlr_info* h = disk_h_ptr;
    u32 i = tag_index(tag);
    *index = i;
    if (!h || !h->cmd_pool || i >= static_cast<u32>(h->nr_cmds)) return nullptr;
    return &h->cmd_pool[i];
  }
  // The block's own address; the firmware may have set bit 1 of the low
  // word, and blocks are 32-byte aligned.
  return reinterpret_cast<zknrd_command_block*>(tag & ~0x1Full);
}

// Finds the virtual address of a command's data element n or of its error record, from the tag
// alone. Pool commands keep their element addresses in sg_vaddr, other blocks in their own
// buf_vaddr. n should stay below the command's descriptor count, because queueing clears just
// entry 0 of sg_vaddr and later entries may belong to an earlier command.
void* OS_GetCissBufferVirtAddr(u64 tag, u32 selector, u32 n) {
  if (tag & ZKNRD_POOL_TAG) {
    ctlr_info* h = disk_h_ptr;
    u32 i = tag_index(tag);
    if (!h || i >= static_cast<u32>(h->nr_cmds)) return nullptr;
    if (selector == CISS_BUFFER_DATA)
      return h->sg_vaddr && n < static_cast<u32>(h->maxsgentries) ? reinterpret_cast<void*>(h->sg_vaddr[i][n])
                                                                  : nullptr;
    if (selector == CISS_BUFFER_ERROR) return h->errinfo_pool ? &h->errinfo_pool[i] : nullptr;
    return nullptr;
  }
  u64 index;
  zknrd_command_block* c = zknrd_get_command_from_tag(tag, &index);
  if (!c) return nullptr;
  if (selector == CISS_BUFFER_DATA) return n < ZKNRD_SG_PER_BLOCK ? c->buf_vaddr[n] : nullptr;
  if (selector == CISS_BUFFER_ERROR) return c->err_info;
  return nullptr;
}

void zknrd_submit_command(ctlr_info* h, zknrd_command_block* c) {
  c->busaddr = static_cast<u32>(virt_to_phys(c));
  // Counted before the submission: the firmware may complete the command
  // inside it, on this thread.
  int now = atomic_inc_return(&h->commands_outstanding);
  // Raises the high-water mark with a single try: if another thread changes it in between, the
  // exchange does nothing and that thread's value stands.
  int max = atomic_read(&h->max_outstanding);
  if (now > max) atomic_cmpxchg(&h->max_outstanding, max, now);
  // The block may be completed, released or freed before this returns, so it must not be touched
  // afterwards. The host lock must not be held either, as complete_block takes it.
  raidstack.submit(&c->cmd);
}

// Looks up the device, claims a pool block, builds the CISS command, maps the data and submits. A
// return of 0 means the command was taken or has been finished through done;
// SCSI_MLQUEUE_HOST_BUSY means done was not called and the midlayer should send it again.
int zknrd_scsi_queue_command(struct scsi_cmnd* cmd, void (*done)(struct scsi_cmnd*)) {
  struct Scsi_Host* shost = cmd->device ? cmd->device->host : nullptr;
  auto* h = shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
  if (!h) {
    // Completed, not dropped: the midlayer would wait for it for ever.
    printk("%s: no controller found\n", __func__);
    cmd->result = DID_NO_CONNECT << 16;
    done(cmd);
    return 0;
  }

  u8 scsi3addr[8] = {};
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  int found = lookup_scsi3addr(h, static_cast<int>(cmd->device->channel), static_cast<int>(cmd->device->id),
                               static_cast<int>(cmd->device->lun), scsi3addr);
  // INQUIRY to a device that is not a volume asks for an even length.
  bool trim = cmd->cmnd[0] == OP_INQUIRY && scsi3addr[3] == 0;
  // Buffer length and the CDB's allocation length are cut together so that they still agree: 37
  // becomes 36 in both. The midlayer's own command is changed, so completion sees the even length
  // too.
  if (trim) {
    if (cmd->request_bufflen & 1) --cmd->request_bufflen;
    if (cmd->cmnd[4] & 1) --cmd->cmnd[4];
  }
  if (found != 0) {
    spin_unlock_irqrestore(&h->lock, flags);
    cmd->result = DID_NO_CONNECT << 16;
    done(cmd);
    return 0;
  }

  unsigned long i;
  // A block is owned by whoever sets its bit. The bit is tested again while setting it, and a lost
  // one just restarts the search; a full pool is the only other way out.
  for (;;) {
    i = find_first_zero_bit(h->cmd_pool_bits, static_cast<unsigned long>(h->nr_cmds));
    if (i >= static_cast<unsigned long>(h->nr_cmds)) {
      spin_unlock_irqrestore(&h->lock, flags);
      printk("zknrd%d: FIFO_FULL\n", h->ctlr);
      return SCSI_MLQUEUE_HOST_BUSY;
    }
    if (!test_and_set_bit(i, h->cmd_pool_bits)) break;
  }
  zknrd_command_block* c = &h->cmd_pool[i];
  // Wipes what the last user left. Without it, a command with no data could keep an old
  // single_buffer flag, and completion would unmap a buffer that was never mapped.
  vmk_Memset(c, 0, sizeof *c);
  c->cmdindex = i;
  c->err_info = &h->errinfo_pool[i];
  // Needed because completion reads status, sense and residual count from this record even where
  // the firmware wrote nothing.
  vmk_Memset(c->err_info, 0, sizeof *c->err_info);
  // Pool tags fit the low word: with 256 commands the highest index, 255, gives 0x1FF0.
  set_tag(c, (i << ZKNRD_TAG_INDEX_SHIFT) | ZKNRD_POOL_TAG);
  // Error records lie in an array parallel to the pool, so the block's index also gives its
  // record's bus address.
  c->cmd.ErrDescAddr = h->errinfo_pool_dhandle + i * sizeof(ErrorInfo_struct);
  c->cmd.ErrDescLen = sizeof(ErrorInfo_struct);
  c->h = h;
  // The set bit now reserves the block, so the rest is filled in without the lock.
  spin_unlock_irqrestore(&h->lock, flags);

  cmd->scsi_done = done;
  cmd->host_scribble = reinterpret_cast<unsigned char*>(c);
  c->done = done;
  c->scsi_cmd = cmd;
  c->cmd_type = ZKNRD_CMD_SCSI;

  c->cmd.ReplyQueue = static_cast<u8>(vmklnx_scsi_get_cmd_ioqueue_handle(cmd, shost) & 0xFF);
  vmk_Memcpy(c->cmd.LUN, scsi3addr, sizeof scsi3addr);
  c->cmd.Timeout = 0;
  vmk_Memset(c->cmd.CDB, 0, sizeof c->cmd.CDB);
  // A longer CDB is cut to the field; a shorter one, such as 10 bytes, leaves zeros behind it.
  u32 cdb_len = cmd->cmd_len < sizeof c->cmd.CDB ? cmd->cmd_len : sizeof c->cmd.CDB;
  c->cmd.CDBLen = static_cast<u8>(cdb_len);
  vmk_Memcpy(c->cmd.CDB, cmd->cmnd, cdb_len);
  u8 xfer;
  switch (cmd->sc_data_direction) {
    case DMA_TO_DEVICE:
      xfer = CISS_XFER_WRITE;
      break;
    case DMA_FROM_DEVICE:
      xfer = CISS_XFER_READ;
      break;
    case DMA_BIDIRECTIONAL:
      xfer = CISS_XFER_RSVD;
      break;
    case DMA_NONE:
      xfer = CISS_XFER_NONE;
      break;
    default:
      printk("zknrd: unknown data direction: %d\n", static_cast<int>(cmd->sc_data_direction));
      BUG();
  }
  c->cmd.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, xfer);

  // Checked before mapping, because the loop below writes one descriptor per mapped element into
  // the block's fixed array.
  if (cmd->use_sg > h->maxsgentries) BUG();
  c->sg_count = cmd->use_sg;
  u64* va = h->sg_vaddr ? h->sg_vaddr[i] : nullptr;
  // Cleared so that a command without data gives a null address instead of the one left by the
  // previous user of this index.
  if (va) va[0] = 0;
  struct device* dev = &h->pdev->dev;
  if (!cmd->use_sg) {
    if (cmd->request_bufflen) {
      dma_addr_t addr = dma_map_single(dev, cmd->request_buffer, cmd->request_bufflen, cmd->sc_data_direction);
      c->cmd.SG[0] = {addr, cmd->request_bufflen, 0};
      if (va) va[0] = reinterpret_cast<u64>(cmd->request_buffer);
      // Tells completion which unmap call fits. A command without data leaves this and use_sg at
      // 0, and nothing is unmapped.
      c->single_buffer = 1;
      c->cmd.SGList = 1;
      c->cmd.SGTotal = 1;
    }
  } else {
    auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
    // Mapping may merge neighbours, so n can be smaller than use_sg. The descriptors follow n,
    // while completion unmaps with the original use_sg, as the DMA interface requires.
    int n = dma_map_sg(dev, sg, cmd->use_sg, cmd->sc_data_direction);
    if (n <= 0) {
      if (va) va[0] = 0;
      // Nothing has been counted or submitted yet, so giving the block back is the whole clean-up.
      release_block(h, c);
      return SCSI_MLQUEUE_HOST_BUSY;
    }
    c->single_buffer = 0;
    for (int j = 0; j < n; ++j) {
      if (va) va[j] = reinterpret_cast<u64>(vmk_MA2VA(sg_dma_address(&sg[j])));
      u32 len = sg_dma_len(&sg[j]);
      if (trim && (len & 1)) --len;
      c->cmd.SG[j] = {sg_dma_address(&sg[j]), len, 0};
    }
    c->cmd.SGList = static_cast<u8>(n);
    c->cmd.SGTotal = static_cast<u16>(n);
    if (static_cast<u32>(n) > h->max_sg_seen) h->max_sg_seen = static_cast<u32>(n);
    // A command never carries more elements than fit in its block
    // (maxsgentries is the block's 32), so none is chained.
  }

  // Counted before the submission, since the matching decrement may run inside it. The lock is
  // dropped again first because completion takes it on the same thread.
  spin_lock_irqsave(&h->lock, flags);
  ++h->commands_queued;
  spin_unlock_irqrestore(&h->lock, flags);
  zknrd_submit_command(h, c);
  return 0;
}

// Builds the CDB for the given code, then derives the DMA direction from the transfer type and
// maps the buffer. The caller must provide the block and its error record. The tag becomes the
// block's own address only when a buffer is mapped; otherwise the caller's tag stays.
void populate_cmd(zknrd_command_block* c, u8 cmd_code, ctlr_info* h, void* buff, size_t size, u8 page_code,
                  const u8* scsi3addr, int cmd_type) {
  const char* fn = __func__;
  u8* cdb = c->cmd.CDB;
  c->cmd_type = ZKNRD_CMD_INTERNAL;
  c->cmd.ReplyQueue = 0;
  u8 n = (buff && size) ? 1 : 0;
  c->cmd.SGList = n;
  c->cmd.SGTotal = n;
  vmk_Memcpy(c->cmd.LUN, scsi3addr, sizeof c->cmd.LUN);
  vmk_Memset(cdb, 0, sizeof c->cmd.CDB);
  c->cmd.Timeout = 0;
  u8 xfer = CISS_XFER_NONE;
  if (cmd_type == CISS_TYPE_COMMAND) {
    switch (cmd_code) {
      case 0x00:  // TEST UNIT READY
        c->cmd.CDBLen = 6;
        break;
      case OP_INQUIRY:
        c->cmd.CDBLen = 6;
        cdb[0] = OP_INQUIRY;
        if (page_code) {
          cdb[1] = 0x01;
          cdb[2] = page_code;
        }
        // One byte of length, so size should be at most 255: 256 would ask for 0 bytes.
        cdb[4] = static_cast<u8>(size & 0xFF);
        xfer = CISS_XFER_READ;
        break;
      case 0x01:  // flush the write cache: a controller write
        c->cmd.CDBLen = 12;
        cdb[0] = 0x27;
        cdb[6] = 0xC2;
        // Length as 16 bits, high byte first: 512 is stored as 02 00.
        cdb[7] = static_cast<u8>(size >> 8);
        cdb[8] = static_cast<u8>(size);
        xfer = CISS_XFER_WRITE;
        break;
      case 0x66:  // sense subsystem information: a controller read
        c->cmd.CDBLen = 12;
        cdb[0] = 0x26;
        cdb[6] = 0x66;
        cdb[7] = static_cast<u8>(size >> 8);
        cdb[8] = static_cast<u8>(size);
        xfer = CISS_XFER_READ;
        break;
      case 0xC2:  // report logical LUNs
      case 0xC3:  // report physical LUNs
        c->cmd.CDBLen = 12;
        cdb[0] = cmd_code;
        put_be32(cdb + 6, static_cast<u32>(size));
        xfer = CISS_XFER_READ;
        break;
      default:
        printk("<4>unknown command 0x%c\n", cmd_code);
        BUG();
    }
  } else if (cmd_type == CISS_TYPE_MESSAGE) {
    c->cmd.CDBLen = 16;
    switch (cmd_code) {
      case 0: {  // abort the block given as the buffer
        // Here buff is not data but the block to abort; its tag goes into the CDB, low word first
        // and each word big-endian. TagLower 0xB0 becomes 00 00 00 B0 in bytes 4 to 7.
        auto* target = static_cast<zknrd_command_block*>(buff);
        if (!target) {
          ZkDebugPrint(0, "%s: Abort pointer is NULL.\n", fn);
        } else {
          ZkDebugPrint(0, "%s: Abort Tag:0x%08x:%08x using request Tag:0x%08x:%08x\n", fn, target->cmd.TagUpper,
                       target->cmd.TagLower, c->cmd.TagUpper, c->cmd.TagLower);
          put_be32(cdb + 4, target->cmd.TagLower);
          put_be32(cdb + 8, target->cmd.TagUpper);
        }
        xfer = CISS_XFER_WRITE;
        break;
      }
      case 1:
        cdb[0] = 1;
        cdb[1] = 4;
        break;
      case 2:
        cdb[0] = 1;
        cdb[1] = 4;
        cdb[4] = cdb[5] = cdb[6] = cdb[7] = 0xFF;
        break;
      case 4:
        cdb[0] = 1;
        cdb[1] = 3;
        break;
      default:
        printk("<4>unknown message type %d\n", cmd_code);
        BUG();
    }
  } else {
    printk("<4>unknown command type %d\n", cmd_type);
    BUG();
  }
  c->cmd.Type = ciss_type_byte(static_cast<u8>(cmd_type), CISS_ATTR_SIMPLE, xfer);

  enum dma_data_direction dir;
  switch (xfer) {
    case CISS_XFER_WRITE:
      dir = DMA_TO_DEVICE;
      break;
    case CISS_XFER_READ:
      dir = DMA_FROM_DEVICE;
      break;
    case CISS_XFER_RSVD:
      dir = DMA_BIDIRECTIONAL;
      break;
    default:
      dir = DMA_NONE;
      // A buffer passed with a command that moves no data is ignored, so the descriptor counts set
      // above are taken back.
      c->cmd.SGList = 0;
      c->cmd.SGTotal = 0;
      break;
  }
  c->data_direction = static_cast<u8>(dir);
  // The abort message is left out although its type is a write, because its buff is a command
  // block and must not be mapped as data.
  if (dir != DMA_NONE && size && buff && !(cmd_type == CISS_TYPE_MESSAGE && cmd_code == 0)) {
    dma_addr_t addr = dma_map_single(&h->pdev->dev, buff, size, dir);
    c->cmd.SG[0] = {addr, static_cast<u32>(size), 0};
    c->buf_vaddr[0] = buff;
    c->cmd.SGList = 1;
    c->cmd.SGTotal = 1;
    set_tag(c, reinterpret_cast<u64>(c));
  }
}

// Where the firmware hands back a finished command, possibly still inside raidstack.submit. The
// adapter comes from the block itself, so h must be set in every block before it is submitted.
void ciss_cmd_completion(CommandList_struct* command) {
  // The command list is the start of its block.
  void* block = command;
  auto* c = static_cast<zknrd_command_block*>(block);
  last_completion_addr = reinterpret_cast<u64>(c);
  complete_block(c->h, c);
}

// Same completion with the adapter named by the caller; last_completion_addr is not updated on
// this way.
void linux_CvCompleteSrb(ctlr_info* h, zknrd_command_block* c) { complete_block(h, c); }

// Must be called with the host lock held, as the device table is read below. Afterwards both the
// block and the midlayer's command belong to others.
void zknrd_complete_scsi_command(zknrd_command_block* c) {
  auto* cmd = static_cast<struct scsi_cmnd*>(c->scsi_cmd);
  ctlr_info* h = c->h;
  ErrorInfo_struct* ei = c->err_info;
  struct device* dev = &h->pdev->dev;

  // Unmapped before anything looks at the data: the INQUIRY change below reads and writes the
  // buffer with the processor, and a later unmap could overwrite it.
  if (c->single_buffer)
    dma_unmap_single(dev, c->cmd.SG[0].address, c->cmd.SG[0].length, cmd->sc_data_direction);
  else if (cmd->use_sg)
    dma_unmap_sg(dev, static_cast<struct scatterlist*>(cmd->request_buffer), cmd->use_sg, cmd->sc_data_direction);

  cmd->result = ei->ScsiStatus;
  // Only the sense bytes the firmware returns are copied; the rest of the
  // host's buffer is cleared, so nothing stale reads as sense.
  u32 sense = ei->SenseLen;
  if (sense > SCSI_SENSE_BUFFERSIZE) sense = SCSI_SENSE_BUFFERSIZE;
  // A SenseLen of 32 passes the first limit but is cut to 24 here, the sense bytes the firmware
  // really returns.
  if (sense > kSenseReturned) sense = kSenseReturned;
  vmk_Memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  vmk_Memcpy(cmd->sense_buffer, ei->SenseInfo, sense);
  cmd->resid = static_cast<int>(ei->ResidualCnt);

  // Bit 0 of CDB byte 1 asks for a vital product data page, whose byte 2 is not a version, so
  // those replies stay as they are.
  if (cmd->cmnd[0] == OP_INQUIRY && !(cmd->cmnd[1] & 0x01)) {
    const zknrd_scsi_dev* d = device_entry(h, cmd->device);
    if (d && d->scsi3addr[3] == 0) zknrd_set_inquiry_version(cmd);
  }

  // Comes after the plain status was stored, as it overrides that result for failures.
  map_command_status(c, cmd, sense);

  if (ei->CommandStatus == CMD_SUCCESS) {
    release_block(h, c);
    cmd->scsi_done(cmd);
  } else {
    // On a failure the block stays reserved until the done routine returns, so its tag and error
    // record cannot be reused meanwhile. The release then touches only the block, not cmd, which
    // the midlayer may already have recycled.
    cmd->scsi_done(cmd);
    release_block(h, c);
  }
}

/*
 * Builds diagnostic text for the kernel log. ZkDebugPrint formats one message into a small buffer
 * of its own, while the memory and command dumps collect their pieces in a Text on the stack and
 * hand it to printk once at the end. Text beyond a buffer's room is cut or replaced by a notice,
 * never written past the end.
 */
#include "linux/zknrd_debug.h"

#include "kernel/printk.h"
#include "kernel/scsi.h"
#include "kernel/vmk.h"
#include "zk_nrd/zknrd.h"

namespace {

// Appends to a dump being built, so that it reaches the log in one piece.
struct Text {
  // Not initialised: the first add supplies the terminator, so a dump must add something before it
  // prints.
  char buf[2048];
  size_t at = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (at >= sizeof buf) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vmk_Vsnprintf(buf + at, sizeof buf - at, fmt, ap);
    va_end(ap);
    if (n > 0) at += static_cast<size_t>(n);
    // The formatter may return the length it wanted rather than what fitted. At 2040 with 20 more
    // wanted, the position is pulled back from 2060 to 2047, the last byte, and later adds have no
    // room for text.
    if (at > sizeof buf - 1) at = sizeof buf - 1;
  }
};

const char* ciss_direction_name(u8 direction) {
  switch (direction) {
    case CISS_XFER_NONE:
      return "XFER_NONE";
    case CISS_XFER_WRITE:
      return "XFER_WRITE";
    case CISS_XFER_READ:
      return "XFER_READ";
    default:
      return "BIDIR";
  }
}

const char* dma_direction_name(int direction) {
  switch (direction) {
    case DMA_BIDIRECTIONAL:
      return "DMA_BIDIRECTIONAL";
    case DMA_TO_DEVICE:
      return "DMA_TO_DEVICE";
    case DMA_FROM_DEVICE:
      return "DMA_FROM_DEVICE";
    default:
      return "DMA_NONE";
  }
}

}  // namespace

void ZkDebugPrint(int level, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // 255 characters and the terminator just fit. The length is tested before the level, so this
  // notice appears at other levels too.
  if (n > 255) {
    printk("debug buffer too long %d\n", n);
    return;
  }
  if (level == 0) printk("%s: %s\n", "ZkDebugPrint", buf);
}

void debug_dump_memory_dwords(const char* label, const void* address, u32 length) {
  // The cap comes before the choice of format: a length of 258 becomes 256 and is dumped as 64
  // words.
  u32 len = length < 256 ? length : 256;
  auto* bytes = static_cast<const u8*>(address);
  Text t;
  if (len % 4 == 0) {
    t.add("%s: (%u [%#0x] bytes)\n    ", label, len, len);
    for (u32 i = 0; i < len / 4; ++i) {
      u32 word;
      // Copied rather than read through a u32 pointer, because the address need not be aligned.
      // Words show in the host's byte order.
      vmk_Memcpy(&word, bytes + 4 * i, sizeof word);
      t.add("%08x ", word);
      if ((i + 1) % 4 == 0) t.add("\n    ");
    }
  } else {
    t.add("%s: (%u [%#0x] bytes)\n", label, len, len);
    for (u32 i = 0; i < len; ++i) {
      t.add("%02hx ", static_cast<unsigned short>(bytes[i]));
      if ((i + 1) % 16 == 0)
        t.add("\n");
      else if ((i + 1) % 8 == 0)
        t.add(" ");
    }
  }
  // Ends a partly filled row; a multiple of 16 has already ended its own.
  if (len % 16) t.add("\n");
  printk("%s", t.buf);
}

void print_scsi_cmd_and_error(const zknrd_command_block* c) {
  auto* cmd = static_cast<const struct scsi_cmnd*>(c->scsi_cmd);
  const ErrorInfo_struct* ei = c->err_info;
  Text t;
  t.add("%s: scsi cmd errors\n", __func__);
  const u8* l = c->cmd.LUN;
  t.add("LunAddrBytes = [%02x%02x%02x%02x%02x%02x%02x%02x]\n", l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7]);
  u8 direction = ciss_direction(c->cmd.Type);
  t.add("Command Direction: 0x%x (%s)\n", direction, ciss_direction_name(direction));
  // The midlayer command may be null, as in blocks send_internal builds, so its lines are left out
  // then.
  if (cmd) {
    t.add("   SCSI Direction: 0x%x (%s)\n", cmd->sc_data_direction, dma_direction_name(cmd->sc_data_direction));
  }
  t.add("YCISS CDB:");
  for (u8 b : c->cmd.CDB) t.add("%02x", b);
  t.add("\n");
  if (cmd) {
    t.add(" SCSI CDB:");
    // Bounded by the array as well as by cmd_len, so a large length cannot read past cmnd.
    for (u32 i = 0; i < cmd->cmd_len && i < sizeof cmd->cmnd; ++i) t.add("%02x", cmd->cmnd[i]);
    t.add("\n");
  }
  if (ei) {
    t.add("CommandStatus = 0x%x\n", ei->CommandStatus);
    // Offsets of fixed-format sense data; the mask keeps the key's low four bits, so 0x25 prints
    // as 0x5.
    t.add("SenseKey: 0x%x asc = 0x%x ascq = 0x%x\n", ei->SenseInfo[2] & 0x0F, ei->SenseInfo[12], ei->SenseInfo[13]);
    t.add("ScsiStatus = 0x%x\n", ei->ScsiStatus);
    t.add("ResidualCnt = 0x%x\n", ei->ResidualCnt);
  }
  printk("%s", t.buf);
}

void print_scsi_sg_list(void) {
  char empty[512] = {};
  printk("%s: Starting\n", __func__);
  // The zeroed array prints as empty text, and the precision keeps the read within its 512 bytes.
  printk("%.512s", empty);
  printk("\n");
  printk("%s: Ending\n", __func__);
}

// Reads of the platform (bootstrap) non-volatile memory. The device's
// contents are not trusted: every walk of the table chain and every copy
// out of a table stays inside the bytes actually read.
#include "project_marlow/platform_nvram.h"

#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "resource/mem.h"

static_assert(PNVRAM_SIZE == BOOTSTRAP_NVRAM_SIZE);
static_assert(PNVRAM_RO_TABLE_OFFSET + PNVRAM_RO_TABLE_FLAGS_BYTE == 305);
static_assert(PNVRAM_FORMAT_REV_OFFSET == PNVRAM_RO_TABLE_OFFSET + 11);
static_assert(PNVRAM_REV_OFFSET == PNVRAM_RO_TABLE_OFFSET + 12);

u32 nvram_fail_codes;
u8 lf_debug_enabled;
u8 cldtble_ver;
u8 cldtble_fmt_rev;
u32 lf_debug_results;

namespace {

constexpr u32 kNoWait = 0;

// Reads up to length bytes at offset; the number of bytes read (never more
// than asked, never negative).
u32 read_device(void* buffer, u32 offset, u32 length) {
  int n = I2C_Read(I2C_BOOTSTRAP_NVRAM, buffer, offset, length);
  if (n <= 0) return 0;
  return static_cast<u32>(n) > length ? length : static_cast<u32>(n);
}

u8 read_byte(u32 offset) {
  u8 b = 0;
  return read_device(&b, offset, 1) == 1 ? b : 0;
}

// The whole device in pool memory taken without waiting. An empty copy when
// the memory was refused; bytes < PNVRAM_SIZE when the read came back short.
struct device_copy {
  u8* bytes;
  u32 count;
};

device_copy read_whole_device(void) {
  device_copy c{static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, kNoWait, PNVRAM_SIZE)), 0};
  if (c.bytes) c.count = read_device(c.bytes, 0, PNVRAM_SIZE);
  return c;
}

void release(device_copy& c) {
  if (c.bytes) __mem_free(MEM_POOL_LPRAM, c.bytes);
  c.bytes = nullptr;
}

// Follows a chain from its first table at t[0] through the byte after its
// zero-length end, within limit bytes. False when the chain has no end with
// a byte after it inside the limit; otherwise *sum is the 8-bit sum and
// *last the index of the last byte summed.
bool sum_table_chain(const u8* t, u32 limit, u8* sum, u32* last) {
  u32 pos = 0;
  while (pos < limit && t[pos] != 0) {
    u32 step = static_cast<u32>(t[pos]) * 4;
    if (step >= limit - pos) return false;
    pos += step;
  }
  if (pos >= limit || limit - pos < 2) return false;
  u8 s = 0;
  for (u32 i = 0; i <= pos + 1; ++i) s = static_cast<u8>(s + t[i]);
  *sum = s;
  *last = pos + 1;
  return true;
}

// The offset of the first table with this id in a complete copy, or
// PNVRAM_TABLE_NOT_FOUND. The chain ends at a zero length, at the end of the
// copy, or at a table whose length runs past the end of the copy: such a
// table is damage, not a table, and is never handed out.
u32 find_in_copy(const device_copy& c, u8 id) {
  u32 off = PNVRAM_TABLE_CHAIN_OFFSET;
  while (off + PNVRAM_TABLE_HEADER_SIZE <= c.count) {
    u32 len = static_cast<u32>(c.bytes[off]) * 4;
    if (len == 0 || len > c.count - off) break;
    if (c.bytes[off + 1] == id) return off;
    off += len;
  }
  return PNVRAM_TABLE_NOT_FOUND;
}

// A lookup in a fresh copy: PNVRAM_TABLE_OK with the table's offset, or the
// failure status of readNvramTableById.
u32 locate_table(const device_copy& c, u8 id, u32* off) {
  if (!c.bytes) return PNVRAM_TABLE_BAD_ARG;
  if (c.count < PNVRAM_SIZE) return PNVRAM_TABLE_READ_FAILED;
  *off = find_in_copy(c, id);
  return *off == PNVRAM_TABLE_NOT_FOUND ? PNVRAM_TABLE_ABSENT : PNVRAM_TABLE_OK;
}

}  // namespace

u32 getPlatformId(void) { return PLATFORM_ID; }

u8 getBootloaderRev(void) { return read_byte(PNVRAM_BOOTLOADER_REV_OFFSET); }
u8 getPlatformNvramFormatRev(void) { return read_byte(PNVRAM_FORMAT_REV_OFFSET); }
u8 getPlatformNvramRev(void) { return read_byte(PNVRAM_REV_OFFSET); }

u8 roTableSupportsChecksums(void) {
  return read_byte(PNVRAM_RO_TABLE_OFFSET + PNVRAM_RO_TABLE_FLAGS_BYTE) & PNVRAM_RO_FLAG_CHECKSUM_VALID;
}

u8 testTableChecksum(const u8* table, u32 length) {
  constexpr u8 kUncheckable = 0xFF;
  u8* area = nullptr;
  if (!table) {
    area = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, kNoWait, PNVRAM_PLATFORM_AREA_SIZE));
    if (!area) return kUncheckable;
    u32 n = read_device(area, PNVRAM_PLATFORM_AREA_OFFSET, PNVRAM_PLATFORM_AREA_SIZE);
    if (lf_debug_enabled) UART_Print("  testTableChecksum: Read %u bytes from bootstrap NVRAM\n", n);
    constexpr u32 ro = PNVRAM_RO_TABLE_OFFSET - PNVRAM_PLATFORM_AREA_OFFSET;
    table = area + ro;
    length = n > ro ? n - ro : 0;
  }

  u8 result = kUncheckable;
  if (length > PNVRAM_RO_TABLE_FLAGS_BYTE) {
    if (!(table[PNVRAM_RO_TABLE_FLAGS_BYTE] & PNVRAM_RO_FLAG_CHECKSUM_VALID)) {
      UART_Print("  testTableChecksum: 'Checksum Valid' bit not set\n");
      if (lf_debug_enabled && length >= 8)
        UART_Print("    RO Table: %02X %02X %02X %02X %02X %02X %02X %02X\n", table[0], table[1], table[2], table[3],
                   table[4], table[5], table[6], table[7]);
      result = 0;
    } else {
      u8 sum = 0;
      u32 last = 0;
      if (sum_table_chain(table, length, &sum, &last)) {
        if (lf_debug_enabled)
          UART_Print("  testTableChecksum: pImageStart=%p, pImageEnd=%p\n", static_cast<const void*>(table),
                     static_cast<const void*>(table + last));
        result = sum;
      }
    }
  }
  if (area) __mem_free(MEM_POOL_LPRAM, area);
  return result;
}

u32 findNvramTableWithId(u8 id) {
  device_copy c = read_whole_device();
  u32 off = PNVRAM_TABLE_NOT_FOUND;
  if (locate_table(c, id, &off) != PNVRAM_TABLE_OK) off = PNVRAM_TABLE_NOT_FOUND;
  release(c);
  return off;
}

u32 readNvramTableById(void* buffer, u32 size, u8 id, u32* offset) {
  if (!buffer || size == 0) return PNVRAM_TABLE_BAD_ARG;
  device_copy c = read_whole_device();
  u32 off = 0;
  u32 status = locate_table(c, id, &off);
  if (status == PNVRAM_TABLE_OK) {
    if (offset) *offset = off;
    // find_in_copy vouches that the whole table lies inside the copy.
    u32 len = static_cast<u32>(c.bytes[off]) * 4;
    u32 n = len < size ? len : size;
    vmk_Memcpy(buffer, c.bytes + off, n);
    if (len > size) status = PNVRAM_TABLE_CUT;
  }
  release(c);
  return status;
}

u8 get_MPI_misc_ctrl(void) {
  u8 table[PNVRAM_MPI_MISC_CTRL_BYTE + 1] = {};
  u32 status = readNvramTableById(table, sizeof table, PNVRAM_TABLE_MPI_MISC_CTRL, nullptr);
  // A table too short to hold the control byte holds no control value.
  if (status != PNVRAM_TABLE_OK && status != PNVRAM_TABLE_CUT) return 0;
  if (static_cast<u32>(table[0]) * 4 <= PNVRAM_MPI_MISC_CTRL_BYTE) return 0;
  return table[PNVRAM_MPI_MISC_CTRL_BYTE];
}

u32 dumpBootNvramToSerial(void) {
  u8* image = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, kNoWait, PNVRAM_SIZE));
  if (!image) return 0;
  u32 n = read_device(image, 0, PNVRAM_SIZE);
  if (n < PNVRAM_PLATFORM_AREA_OFFSET) {
    __mem_free(MEM_POOL_LPRAM, image);
    return n;
  }

  UART_Print("  Beginning of dump of Platform NVRAM:\n");
  const u8* p = image + PNVRAM_PLATFORM_AREA_OFFSET;
  u32 shown = n - PNVRAM_PLATFORM_AREA_OFFSET;
  char line[4 + 16 * 3 + 2];
  u32 i = 0;
  for (; i + 16 <= shown; i += 16) {
    int w = vmk_Snprintf(line, sizeof line, "   ");
    for (u32 j = 0; j < 16; ++j) w += vmk_Snprintf(line + w, sizeof line - static_cast<size_t>(w), " %02X", p[i + j]);
    UART_Print("%s\n", line);
  }
  if (i < shown) {
    int w = vmk_Snprintf(line, sizeof line, "    ");
    for (; i < shown; ++i) w += vmk_Snprintf(line + w, sizeof line - static_cast<size_t>(w), "%02X ", p[i]);
    UART_Print("%s\n", line);
  }
  UART_Print("    and len=0x%X\n\n", shown);
  __mem_free(MEM_POOL_LPRAM, image);
  return n;
}

u8 calculateChecksum(const void* bytes, u32 length) {
  if (!bytes) return 0;
  const u8* p = static_cast<const u8*>(bytes);
  u8 sum = 0;
  for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + p[i]);
  return sum;
}

u32 getNvramFailCodes(void) { return nvram_fail_codes; }
u32 platform_is_flashable(void) { return 1; }
u32 get_nvram_lfs(void) { return 0; }
void process_nvram_loss_factors(void) {}
void check_nvram_loss_factors(void) {}

u32 updateBootstrapNvram(void) {
  if (lf_debug_enabled) {
    UART_Print("Before updating bootstrap NVRAM, contents are:\n");
    (void)dumpBootNvramToSerial();
  }
  UART_Print("Unable to read controller's Board ID from Bootstrap NVRAM\n");
  return 1;
}

u32 bootstrapUpdateFromEmbedded(void) { return nvram_fail_codes != 0 ? 2 : 3; }

void print_lf_serial_debug(const nvram_lf_record* r) {
  if (!r) return;
  UART_Print(
      "\n\n       DIS   LF    SL_SAS  SL_SATA    LFV   PBP   CLD TBL ver:0x%02X FMT rev:0x%02X, DBG:0x%08X\n",
      cldtble_ver, cldtble_fmt_rev, lf_debug_results);
  UART_Print("      0x%02X  0x%02X    0x%02X    0x%02X     0x%02X  0x%02X\n", r->dis, r->lf, r->sl_sas, r->sl_sata,
             r->lfv, r->pbp);
  for (u32 port = 0; port < 8; ++port) {
    UART_Print("Pt %u: 0x%02X  0x%02X  0x%02X\n", port, r->port_a[port][0], r->port_a[port][1], r->port_a[port][2]);
    UART_Print("      0x%02X  0x%02X  0x%02X\n", r->port_b[port][0], r->port_b[port][1], r->port_b[port][2]);
    UART_Print("      0x%08X  0x%08X  0x%08X  0x%08X\n", r->port_words[port][0], r->port_words[port][1],
               r->port_words[port][2], r->port_words[port][3]);
  }
  UART_Print("\n");
}

// "hal reg" and "hal ram": the cache module chip's registers and DDR from
// the console, and the DDR pattern test.
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_hal.h"
#include "cli/uart.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "os/os.h"
#include "pal/pal.h"
#include "resource/cli_break.h"
#include "resource/dump.h"
#include "resource/mem.h"

namespace {

// Serves register and DDR access in 32-bit words, plus a fill and check of the whole DDR window.
// Both handlers first ask access_enabled, then make sure the hardware is detected and mapped, and
// only then look at the sub-command, so even the syntax help needs a present module. Reads of
// either kind go through read_words, after dword_range_ok has vetted the range. ddr_write and
// ddr_read share the record layout, the stop bound and the progress mask; a change to one has to
// be made in the other.
constexpr u32 kRegisterAccessBit = 0x04;  // of g_MPI_misc_ctrl
// The read limit bounds offset + length, the write limit bounds the offset itself. With whole
// words a read ends at 0x7FFC at the latest, so its last word is at 0x7FF8, while a write may go
// to 0x7FFC.
constexpr u64 kRegReadLimit = 0x7FFF, kRegWriteLimit = 0x7FFC;
// Both ends are included: a write at 0x400 is accepted.
constexpr u32 kScratchFirst = 0x200, kScratchLast = 0x400;
// The two values written to the register differ only in bit 5 (0x20).
constexpr u32 kArmRegister = 0x100, kArm = 0x36, kUnarm = 0x16;
constexpr u32 kEccInjectControl = 0x2320, kEccInjectMask = 0x2330;
constexpr u32 kEccInjectReset = 0x80000000, kEccInjectAllBits = 0xFFFFFFFF;
constexpr u32 kEccInjectUncorrectable = 0xC0003, kEccInjectCorrectable = 0x20003;
constexpr u32 kRecordBytes = 12;
// Bits 0-3 are left out because records step by 12 bytes and could jump over an exact boundary.
// The 16 bytes at each 16 MB boundary hold at least one record start, whether at 0, 4 or 8.
constexpr u32 kProgressMask = 0x00FFFFF0;  // address bits 4-23 all zero: show progress

// Prints the refusal itself, so callers just return.
bool access_enabled() {
  if (g_MPI_misc_ctrl & kRegisterAccessBit) return true;
  UART_Print("CLI access to fenwick register space is not enabled.\n");
  return false;
}

// Prefix match over the sub-command name's length.
bool is(const char* word, const char* name) { return std::strncmp(word, name, std::strlen(name)) == 0; }

// offset and length inside [0, limit], without wrapping, both whole words
// and the length not 0; the length sizes a buffer, so it fits 32 bits.
bool dword_range_ok(u64 offset, u64 length, u64 limit) {
  // Subtracting after the first comparison keeps the sum from wrapping. With limit 0x7FFF, offset
  // 0x7FF8 leaves 7: a length of 4 passes and 8 is refused.
  return offset <= limit && length <= limit - offset && length != 0 && length <= 0xFFFFFFFCull && offset % 4 == 0 &&
         length % 4 == 0;
}

u32 reg_read(u32 offset) { return OS_ReadRegisterUlong(fenwick_bar_reg(offset)); }
void reg_write(u32 offset, u32 value) { OS_WriteRegisterUlong(fenwick_bar_reg(offset), value); }

// Null when no window is mapped; users test for that before forming any address.
u8* ddr_base() { return reinterpret_cast<u8*>(raid_resource_inf.cache_window_mapping); }
u64 ddr_size() { return raid_resource_inf.cache_window_mapped_length; }
u64 addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Reads `length` bytes of 32-bit registers (from register `offset`) or of
// DDR words (from `ddr`) into a buffer and dumps them as words.
void read_words(const u8* ddr, u32 offset, u32 length) {
  // A null ddr selects the registers, and offset is used only then. The callers have checked that
  // length is a nonzero multiple of 4.
  u32* buffer = static_cast<u32*>(__mem_alloc(0, 0, length));
  if (!buffer) {
    UART_Print("Error - can not allocate buffer space!\n");
    return;
  }
  std::memset(buffer, 0, length);
  for (u32 i = 0; i < length / 4; ++i)
    buffer[i] = ddr ? OS_ReadRegisterUlong(ddr + 4 * i) : reg_read(offset + 4 * i);
  // Dumped only after the last word has been read, so printing does not come between the reads.
  dump_hex(buffer, length, DUMP_HEX_INDEX | DUMP_HEX_WORDS);
  __mem_free(0, buffer);
}

// Resets the control register, opens the whole mask, and only then writes the control value that
// chooses the kind of error; the mask is in place before that last write.
void force_ecc(u32 last) {
  reg_write(kEccInjectControl, kEccInjectReset);
  reg_write(kEccInjectMask, kEccInjectAllBits);
  reg_write(kEccInjectControl, last);
}

void arm(u32 value) {
  // Has to be read before the write replaces it. The second read shows what the register really
  // holds, which need not be the value written.
  u32 before = reg_read(kArmRegister);
  reg_write(kArmRegister, value);
  u32 after = reg_read(kArmRegister);
  UART_Print("Before: 0x%x. After: 0x%x.\n", before, after);
}

// Runs a DDR test without the global lock: released (and taken back after)
// only when the console held it.
void unlocked(void (*test)()) {
  // Status 0 means the lock is held. It is sampled once, because enabling changes it and the
  // second test must still know the state at entry.
  const bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  test();
  if (held) OS_int_global_disable();
}

u32 word_at(const u8* p) { return OS_ReadRegisterUlong(p); }

// Up to ten 32-byte lines from 64 bytes before the 64-byte boundary at or
// below `at`, inside the region.
void show_around(const u8* at, const u8* base, const u8* end) {
  u64 line = (addr(at) & ~u64{63});
  // Compared before subtracting, so the dump never starts below the region. With base 0x1000, an
  // error at 0x1234 rounds to 0x1200 and starts at 0x11C0; one at 0x1020 starts at the base.
  line = line >= addr(base) + 64 ? line - 64 : addr(base);
  for (u32 n = 0; n < 10 && line + 32 <= addr(end); ++n, line += 32) {
    const u8* p = reinterpret_cast<const u8*>(line);
    UART_Print("%04llx:%08x %08x %08x %08x %08x %08x %08x %08x\n", static_cast<unsigned long long>(line & 0xFFFF),
               word_at(p), word_at(p + 4), word_at(p + 8), word_at(p + 12), word_at(p + 16), word_at(p + 20),
               word_at(p + 24), word_at(p + 28));
  }
}

}  // namespace

void ddr_write(void) {
  u8* base = ddr_base();
  const u64 size = ddr_size();
  // The smallest window that holds the 8 bytes cleared at the front and the 16 at the end without
  // overlap.
  if (!base || size < 32) return;
  u8* end = base + size;
  // Starts at 1 and is not reset between passes: ddr_read skips leading zeros to find the first
  // count, and records left by an earlier pass carry other numbers.
  u32 n = 1;
  for (u32 pass = 0;; ++pass) {
    UART_Print("\ncount=%d\n", static_cast<int>(pass));
    // Passes that start at 4 or 8 do not write the first one or two words; cleared, they cannot be
    // taken for a count.
    for (u32 i = 0; i < 8; i += 4) OS_WriteRegisterUlong(base + i, 0);
    for (u32 i = 16; i > 0; i -= 4) OS_WriteRegisterUlong(end - i, 0);
    // The last 12 bytes are never part of a record. In a 64-byte window pass 0 writes records at
    // 0, 12, 24 and 36, since one at 48 would end past 52.
    for (u8* p = base + 4 * (pass % 3); p + kRecordBytes <= end - kRecordBytes; p += kRecordBytes) {
      OS_WriteRegisterUlong(p, n++);
      OS_WriteRegisterUlong(p + 4, 0);
      OS_WriteRegisterUlong(p + 8, 0xFFFFFFFF);
      if ((addr(p) & kProgressMask) == 0) {
        UART_Print("%08llx\r", static_cast<unsigned long long>(addr(p)));
        // Stopping here leaves new records in front of those of the pass before; ddr_read meets
        // that seam as a discontinuity.
        if (cli_check_break_requested()) return;
      }
    }
    // A window smaller than the progress step shows no progress: the
    // break is asked for after each pass too.
    if (cli_check_break_requested()) return;
  }
}

void ddr_read(void) {
  u8* base = ddr_base();
  const u64 size = ddr_size();
  // Room for the five 32-byte lines shown first.
  if (!base || size < 160) return;
  const u8* end = base + size;
  UART_Print("Start of DDR...(%08llx)\n", static_cast<unsigned long long>(addr(base)));
  for (u32 l = 0; l < 5; ++l) {
    const u8* p = base + 32 * l;
    UART_Print("%04llx:%08x %08x %08x %08x %08x %08x %08x %08x\n", static_cast<unsigned long long>(addr(p) & 0xFFFF),
               word_at(p), word_at(p + 4), word_at(p + 8), word_at(p + 12), word_at(p + 16), word_at(p + 20),
               word_at(p + 24), word_at(p + 28));
  }
  const u8* p = base;
  while (p + 4 <= end && word_at(p) == 0) p += 4;
  if (p + 4 > end) {
    UART_Print("\n done\n");
    return;
  }
  // The first nonzero word is taken as the starting count, whatever pass it came from; each record
  // after it must be one higher.
  u32 expected = word_at(p);
  UART_Print("val=%08x at %08llx\n", expected, static_cast<unsigned long long>(addr(p)));
  UART_Print("scanning ddr...\n");
  // One break in the sequence is tolerated, as an interrupted fill leaves one; the second is
  // reported as an error and ends the scan.
  bool broken = false;
  while (p + kRecordBytes <= end - kRecordBytes) {
    if ((addr(p) & kProgressMask) == 0) {
      UART_Print("%08llx\r", static_cast<unsigned long long>(addr(p)));
      if (cli_check_break_requested()) return;
    }
    if (word_at(p) == expected && word_at(p + 4) == 0 && word_at(p + 8) == 0xFFFFFFFF) {
      ++expected;
      p += kRecordBytes;
      continue;
    }
    if (broken) {
      UART_Print("\nError at %08llx\n", static_cast<unsigned long long>(addr(p)));
      show_around(p, base, end);
      return;
    }
    broken = true;
    UART_Print("\nDiscontinuity at %08llx\n", static_cast<unsigned long long>(addr(p)));
    show_around(p, base, end);
    const u8* next = nullptr;
    // Looks for the next count, a word that is neither 0 nor all ones. If pass 1 was stopped over
    // pass 0, the words at the seam are 0, 0xFFFFFFFF and then an old count, so checking resumes 8
    // bytes on. It may also resume at p itself.
    for (u32 i = 0; i < 10 && p + 4 * i + 4 <= end; ++i) {
      u32 v = word_at(p + 4 * i);
      if (v != 0 && v != 0xFFFFFFFF) {
        next = p + 4 * i;
        break;
      }
    }
    if (!next) {
      UART_Print("Unable to find continuing val\n");
      return;
    }
    expected = word_at(next);
    UART_Print("val=%08x at %08llx\n", expected, static_cast<unsigned long long>(addr(next)));
    UART_Print("scanning ddr...\n");
    p = next;
  }
  UART_Print("\n done\n");
}

void cli_marlow_hal_reg_handler(int count, char** words, int*) {
  if (!access_enabled()) return;
  // The register base is tested along with the flag because all register access goes through it.
  if (!(sw_raid_feature_flags & SW_RAID_MODULE_REGISTERS) || !fenwick_reg[0]) {
    UART_Print("   Corrin not installed!\n");
    return;
  }
  if (count == 5 && is(words[2], "read")) {
    u64 offset = aton(words[3]), length = aton(words[4]);
    if (cli_number_refused || !dword_range_ok(offset, length, kRegReadLimit)) {
      UART_Print("   Invalid offset/length! Requires DWORD alignment\n");
      return;
    }
    UART_Print("Reading %d bytes from fenwick_reg+0x%x\n", static_cast<int>(length), static_cast<u32>(offset));
    read_words(nullptr, static_cast<u32>(offset), static_cast<u32>(length));
    return;
  }
  if (count == 5 && is(words[2], "write")) {
    u64 offset = aton(words[3]);
    u32 data = static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu));
    if (cli_number_refused || offset % 4 || offset > kRegWriteLimit) {
      UART_Print("   Invalid offset!\n");
      return;
    }
    UART_Print("Writing 0x%08x to fenwick_reg+0x%x\n", data, static_cast<u32>(offset));
    reg_write(static_cast<u32>(offset), data);
    return;
  }
  UART_Print("   Syntax:  hal reg read <offset> <#bytes>\n");
  UART_Print("   Syntax:  hal reg write <offset> <data>\n");
}

void cli_marlow_hal_ram_handler(int count, char** words, int*) {
  if (!access_enabled()) return;
  u8* base = ddr_base();
  if (!(sw_raid_feature_flags & SW_RAID_WRITE_CACHE_DETECTED) || !base) {
    UART_Print("   Write cache not detected!\n");
    return;
  }
  if (count == 5 && is(words[2], "read")) {
    u64 offset = aton(words[3]), length = aton(words[4]);
    // Reads may cover the whole window; only writes are held to the scratch area.
    if (cli_number_refused || !dword_range_ok(offset, length, ddr_size())) {
      UART_Print("   Invalid offset/length! Requires DWORD alignment\n");
      return;
    }
    // The cast shortens only the printed offset; the read below uses all 64 bits.
    UART_Print("Reading %d bytes from cache_start+0x%x\n", static_cast<int>(length), static_cast<u32>(offset));
    read_words(base + offset, 0, static_cast<u32>(length));
    return;
  }
  if (count == 5 && is(words[2], "write")) {
    u64 offset = aton(words[3]);
    u32 data = static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu));
    if (cli_number_refused || offset % 4 || offset < kScratchFirst || offset > kScratchLast) {
      UART_Print("   Invalid offset!. Must be between 0x%x and 0x%x\n", kScratchFirst, kScratchLast);
      return;
    }
    UART_Print("Writing 0x%08x to cache_start+0x%x\n", data, static_cast<u32>(offset));
    OS_WriteRegisterUlong(base + offset, data);
    return;
  }
  // These sub-commands take no arguments, so any further word leads to the syntax help.
  if (count == 3) {
    const char* w = words[2];
    // is() compares only as many characters as the name has, so longer words match too. No name
    // here begins with another, which leaves the order of the tests free.
    if (is(w, "access_cache")) {
      UART_Print("Accessing cache... ");
      // Read before the DDR word, so the status shown is the one from before that access.
      u32 status = reg_read(FENWICK_INT_STATUS);
      u32 v = OS_ReadRegisterUlong(base + kScratchFirst);
      UART_Print("DummyRead: 0x%08x. Interrupt Status=0x%08x\n", v, status);
      return;
    }
    if (is(w, "force_unc")) {
      UART_Print("forcing unc read error!!!\n");
      force_ecc(kEccInjectUncorrectable);
      return;
    }
    if (is(w, "force_cor")) {
      UART_Print("forcing cor read error\n");
      force_ecc(kEccInjectCorrectable);
      return;
    }
    if (is(w, "ddr_write")) {
      // The fill waits for nothing but runs until a break: never from a
      // forced line or a locked-up firmware.
      if (cli_check_invalid_mode()) return;
      UART_Print("Writing pattern to DDR... \n");
      unlocked(ddr_write);
      return;
    }
    if (is(w, "ddr_read")) {
      // Asked before unlocked() can release the lock, as for the fill.
      if (cli_check_invalid_mode()) return;
      UART_Print("Reading/verifying DDR pattern...\n");
      unlocked(ddr_read);
      return;
    }
    if (is(w, "arm")) {
      UART_Print("Arming DDR...\n");
      arm(kArm);
      return;
    }
    if (is(w, "unarm")) {
      UART_Print("Unarming DR...\n");
      arm(kUnarm);
      return;
    }
  }
  UART_Print("   Syntax:  hal ram read <offset> <#bytes>\n");
  UART_Print("   Syntax:  hal ram write <offset> <data> (only scratch area available)\n");
  UART_Print("   Syntax:  hal ram access_cache (performs DWORD read to cache)\n");
  UART_Print("   Syntax:  hal ram force_unc. Will cause NMI!!\n");
  UART_Print("   Syntax:  hal ram force_cor (force one time correctable on next read)\n");
  UART_Print("   Syntax:  hal ram ddr_write/ddr_read\n");
  UART_Print("   Syntax:  hal ram arm/unarm\n");
}

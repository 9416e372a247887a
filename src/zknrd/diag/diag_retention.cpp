// The data-retention test (TestID 3): the backed memory filled with the
// LFSR stream and marked, kept over restarts on backup power, counted at
// each start-up and validated at the fifth or when the host asks.
#include <cstring>

#include "bkgnd/bkgnd_services.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "diag/diag_cache.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "os/os.h"
#include "resource/xrram.h"
#include "ris/ris.h"
#include "ris/ris_image.h"

// Fills the cache module with a seeded stream and later has the DMA engine check the memory
// against the same seeds. A passed fill leaves its state where a restart can find it: a marker
// text at cache_meta_start, backup power on and a zeroed restart counter in NVRAM. The start-up
// check recognises the marker and advances the counter, which decides between waiting for another
// restart and verifying. Fill and verify must cover the same layout, so both go through
// for_each_piece. Both the host's verify and the last start-up end in
// cleanup_data_retention_testing, which takes back marker, power and counter.
u32 data_retention_testing;
// Set after the start-up check has verified and cleaned up; from then on verify_data_retention
// reports a mismatch without analysing it.
u32 data_retention_discarded;
// Doubles as the marker in cache memory. The text is 59 characters without its terminator, so a
// change to it must go together with kSignatureLength.
const char* DisableStartupString = "Disable normal mode startup for cache power-cycling testing";

namespace {

constexpr u32 kSignatureLength = 59;
constexpr u32 kRebootCounter = 114;
constexpr u8 kMaxReboots = 5;
constexpr u32 kFirstPieceOffset = 256;
constexpr u32 kFirstPieceLength = 0xFFFF00;
constexpr u32 kBlocksFrom = 16u << 20;
constexpr u32 kLastBlockLength = 0x7FFC00;
constexpr u32 kProbeBytes = 1024;
// Sizes the stream's layout fits: at least the first piece, whole 8 MiB blocks.
constexpr u32 kMinimumSize = 16u << 20;

enum retention_code : u8 {
  CODE_BACKUP_FAILED = 11,
  CODE_RESTORE_FAILED = 12,
  CODE_CACHING_UNSAFE = 13,
  CODE_RESTORE_PENDING = 14,
  CODE_CACHE_NOT_STOPPED = 15,
  CODE_SIZE_UNSUPPORTED = 154,
};

void write_cache_nvram() { I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents); }

// A restore or brown-out whose data the cache has not flushed yet.
bool check_fbwc_restore_brownout_state() { return fbwcflsh_brnout_restore != 0; }

// The first of the flash-backup state codes 11-13 that applies, or 0.
u32 flash_state_code() {
  // The order is the priority: when several flags are set, the earliest one here gives the
  // reported code.
  if (fbwc_flash_data[FBWC_BACKUP_FAILED]) return CODE_BACKUP_FAILED;
  if (fbwc_flash_data[FBWC_RESTORE_FAILED]) return CODE_RESTORE_FAILED;
  if (fbwc_flash_data[FBWC_CACHING_UNSAFE]) return CODE_CACHING_UNSAFE;
  return 0;
}

// The stream's layout over a region: the first piece from start + 256 to
// 16 MiB, then 8 MiB blocks from 16 MiB to the end. The fill writes every
// block whole; the check stops the last one 1 KiB short.
template <class Piece>
u32 for_each_piece(u64 start, u32 size, bool check, Piece&& piece) {
  // 0xFFFF00 is 16 MiB less the 256 bytes skipped, so the first piece ends exactly where the
  // blocks begin. A smaller region gets what remains after the offset, rounded down to 16 bytes,
  // or nothing.
  u32 first = size >= kMinimumSize ? kFirstPieceLength : (size > kFirstPieceOffset ? (size - kFirstPieceOffset) & ~15u : 0);
  if (first)
    if (u32 code = piece(start + kFirstPieceOffset, first)) return code;
  for (u64 at = kBlocksFrom; at + DIAG_LFSR_BLOCK <= size; at += DIAG_LFSR_BLOCK) {
    // True when no further whole block fits. With 32 MiB, the block at 16 MiB gives 16 + 16 > 32,
    // false, and the one at 24 MiB gives 24 + 16 > 32, true, so only the latter is shortened for
    // the check.
    bool last = at + 2 * static_cast<u64>(DIAG_LFSR_BLOCK) > size;
    if (u32 code = piece(start + at, check && last ? kLastBlockLength : DIAG_LFSR_BLOCK)) return code;
  }
  return 0;
}

// cleanup_data_retention_testing calls this with the global lock already held, so it relies on the
// guard nesting.
void set_backup_power(u32 on) {
  OS_global_lock_guard g;
  HAL_API_Batt_Set(on);
  batteries_enabled = static_cast<u8>(on);
  // The cache's own note of the switch follows it, so that it switches the
  // power on again when it next holds dirty data.
  backup_power_on = static_cast<u8>(on);
}

// Runs as a chain in which the first nonzero code skips the later checks and the fill. It expects
// the dispatcher to have prepared the result record, and leaves committing it to the dispatcher
// too.
u32 data_fill(void) {
  diag_result* r = diag_current_result();
  u64 start = diag_cache_start();
  u32 size = diag_cache_size();
  UART_Print("Cache module start address: 0x%llx\n", static_cast<unsigned long long>(start));
  UART_Print("Cache module size:          %uMiB\n", size >> 20);
  UART_Print("Data Fill Test\n");
  u32 code = flash_state_code();
  if (!code) code = diag_cache_check_for_previous_ecc_errors();
  if (!code && check_fbwc_restore_brownout_state()) code = CODE_RESTORE_PENDING;
  // The stream's layout needs the first piece and whole 8 MiB blocks.
  if (!code && (size < kMinimumSize || size % DIAG_LFSR_BLOCK)) code = CODE_SIZE_UNSUPPORTED;
  if (!code && global_ris && (global_ris->ctlr.cache_flags & 1)) {
    // Keeps each volume's earlier setting, because some may already have been disabled and a
    // refused stop must put back exactly what was there. After a successful stop the volumes stay
    // disabled.
    u8 held[CACHE_VOLUMES];
    {
      OS_global_lock_guard g;
      for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
        held[v] = cache.vol[v].cache_disabled;
        cache.vol[v].cache_disabled = 1;
      }
    }
    if (!cease_cache_activity(1)) {
      // Refused: the write cache goes on as it was.
      OS_global_lock_guard g;
      for (u32 v = 0; v < CACHE_VOLUMES; ++v) cache.vol[v].cache_disabled = held[v];
      code = CODE_CACHE_NOT_STOPPED;
    }
  }
  if (!code) {
    data_retention_testing = 1;
    diag_dma_record rec;
    if (size >= (1u << 20)) {
      // This pass covers the region from its very start, including the 256 bytes that the stream
      // pass leaves out.
      for (u32 at = 0; !code && at + DIAG_LFSR_BLOCK <= size; at += DIAG_LFSR_BLOCK) {
        diag_dma(DIAG_DMA_PATTERN_FILL, DIAG_DMA_FILL, 0, 0, start + at, DIAG_LFSR_BLOCK, &rec);
        code = diag_cache_check_for_errors(DIAG_CACHE_ZERO_FILL_FAILED, &rec);
      }
    }
    if (!code)
      code = for_each_piece(start, size, false, [&](u64 at, u32 length) {
        diag_dma(DIAG_DMA_LFSR_FILL, DIAG_DMA_FILL, DIAG_LFSR_FIRST, DIAG_LFSR_SECOND, at, length, &rec);
        return diag_cache_check_for_errors(DIAG_CACHE_LFSR_FILL_FAILED, &rec);
      });
  }
  r->error_code = static_cast<u8>(code);
  if (code) {
    UART_Print("Data Fill Test Failed:  error code = 0x%02X\n", code);
    return code;
  }
  UART_Print("Data Fill Test Passed\n");
  {
    OS_global_lock_guard g;
    // Written only after the fill has passed, so a failed fill adds no marker for the next
    // start-up to act on.
    std::memcpy(cache_meta_start, DisableStartupString, kSignatureLength);
  }
  set_backup_power(1);
  // Counting starts from zero for each fill; otherwise restarts left over from an earlier run
  // would bring the verification forward.
  cache_nvram_contents[kRebootCounter] = 0;
  write_cache_nvram();
  return 0;
}

// Cleans up whatever the outcome, so a failed verify also ends the test, and another one needs a
// new fill. The code is stored in the record before that.
void data_verify(void) {
  diag_result* r = diag_current_result();
  UART_Print("Data Verify Test\n");
  u32 code = flash_state_code();
  if (!code) code = diag_cache_check_for_previous_ecc_errors();
  if (!code) code = verify_data_retention();
  r->error_code = static_cast<u8>(code);
  if (code)
    UART_Print("Data Verify Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("Data Verify Test Passed\n");
  cleanup_data_retention_testing();
}

}  // namespace

u32 diag_data_retention_testing(void) { return data_retention_testing; }
u32 diag_data_retention_testing_active(void) { return data_retention_testing; }
u32 diag_data_retention_discarded(void) { return data_retention_discarded; }

u32 diag_data_retention_okay_to_test(void) {
  if (get_battery_type() != HAL_BATT_FLASH_BACKED) return 0;
  hal_batt_status st{};
  HAL_API_Batt_GetStatus(HAL_BATT_FLASH_BACKED, &st);
  // The status is tested by byte offset, hence the copy. Of byte 10 only bits 4 and 5 count and
  // they must read 01: 0x1F passes, while 0x20 and 0x30 are refused.
  u8 bytes[sizeof st];
  std::memcpy(bytes, &st, sizeof st);
  if ((bytes[10] & 0x30) != 0x10) return 0;
  return fbwcflsh_flash_memory_present() ? 1 : 0;
}

u32 verify_data_retention(void) {
  diag_dma_record rec;
  u64 failed_at = 0;
  u32 failed_length = 0;
  u32 code = for_each_piece(diag_cache_start(), diag_cache_size(), true, [&](u64 at, u32 length) {
    diag_dma(DIAG_DMA_LFSR_CHECK, DIAG_DMA_CHECK, DIAG_LFSR_FIRST, DIAG_LFSR_SECOND, at, length, &rec);
    // for_each_piece stops at the first nonzero code, so after a failure these hold the failing
    // piece.
    failed_at = at, failed_length = length;
    return diag_cache_check_for_errors(DIAG_CACHE_MISMATCH, &rec);
  });
  if (code == DIAG_CACHE_MISMATCH && !data_retention_discarded) diag_lfsr_analyse(failed_at, failed_length, 0);
  return code;
}

void cleanup_data_retention_testing(void) {
  {
    // Power and marker go under one hold of the lock, so no other holder sees the power off with
    // the marker still in place. Zeroing the text is enough to make the start-up comparison fail.
    OS_global_lock_guard g;
    set_backup_power(0);
    if (cache_meta_start) std::memset(cache_meta_start, 0, kSignatureLength);
  }
  clear_restore_brownout();
  data_retention_testing = 0;
  cache_nvram_contents[kRebootCounter] = 0;
  write_cache_nvram();
}

void check_for_data_retention_testing(void) {
  xrram_descriptor* descriptor = nullptr;
  void* buffer = XRRAM_Alloc(kProbeBytes / XRRAM_SECTOR, &descriptor, 1);
  // Without the probe buffer the marker is not looked for, so this restart is not counted.
  if (!buffer) return;
  // Cleared before the probe read and tested after the poll, so that an older error is not taken
  // for one met here. This order must be kept.
  mem_ecc_test_status = 0;
  hal_status_record rec{};
  rec.sequence_count = 1;
  // 0x6020: the waited read of module memory.
  HAL_API_DMA_SimpleMove(0x6020, wcxc_ram_start, reinterpret_cast<uintptr_t>(buffer), kProbeBytes,
                         as_dma_record(&rec));
  {
    OS_global_lock_guard g;
    HAL_RAM_MCPoll();
  }
  // Room for the 59 characters compared and one byte more; the terminator takes no part in the
  // comparison.
  u8 found[60] = {};
  if (mem_ecc_test_status & 1) {
    sob_alert("FAILED: Cache UnCorr ECC Errors encountered looking for Diags String\n");
  } else if (local_cache_move(cache_meta_start, found, 15, 1) &&
             std::memcmp(found, DisableStartupString, kSignatureLength) == 0) {
    // The fill stores 0, so the first four start-ups save 1 to 4 and only note that the test is
    // running. The fifth gets 5, which is not below kMaxReboots, and verifies.
    u8 count = static_cast<u8>(cache_nvram_contents[kRebootCounter] + 1);
    cache_nvram_contents[kRebootCounter] = count;
    if (count < kMaxReboots) {
      write_cache_nvram();
      data_retention_testing = 1;
      UART_Print("DIAGS: Data retention testing, reboot %u (Max=%u)\n", count, kMaxReboots);
    } else {
      UART_Print("DIAGS: Maximum reboots of %u with data retention testing reached\n", kMaxReboots);
      u32 result = verify_data_retention();
      UART_Print("DIAGS: Validating retention data ...");
      if (result == DIAG_CACHE_MISMATCH) {
        UART_Print("FAIL\n");
        // flash_state_code turns this flag into code 13, which stops later fills and verifies for
        // as long as it is set.
        fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
      } else {
        UART_Print("PASS\n");
      }
      {
        OS_global_lock_guard g;
        // The kind is moved rather than copied, and before the cleanup, which calls
        // clear_restore_brownout.
        if (fbwc_flash_data[FBWC_RESTORE_KIND]) {
          fbwcflsh_brnout_restore = fbwc_flash_data[FBWC_RESTORE_KIND];
          fbwc_flash_data[FBWC_RESTORE_KIND] = 0;
        }
      }
      UART_Print("Diags: Performing cleanup for test\n");
      cleanup_data_retention_testing();
      batteries_were_left_on = 0;
      // Set only after the verification above, so that its own mismatch could still be analysed.
      data_retention_discarded = 1;
    }
  }
  XRRAM_Free(descriptor);
}

// Clears the shared result record before the subtest fills it in, and commits it on every path, so
// an unknown subtest is also reported to the host as DIAG_ERROR_INVALID.
void diag_execute_data_retention_test(u16 subtest) {
  diag_result* r = diag_current_result();
  std::memset(r, 0, sizeof *r);
  r->test_id = DIAG_TEST_DATA_RETENTION;
  r->subtest_id = subtest;
  switch (subtest) {
    case 1:
      data_fill();
      break;
    case 2:
      data_verify();
      break;
    default:
      UART_Print("Invalid Cache Test: 0x%04X\n", subtest);
      r->error_code = DIAG_ERROR_INVALID;
  }
  diag_commit_result();
}

// The cache-memory test (TestID 2): the module's backed memory filled and
// checked by the DMA/XOR engine with the LFSR stream, a pattern, walking
// ones and zeros and inverted data; and what it shares with the
// data-retention test.
#include "diag/diag_cache.h"

#include <cstring>

#include "bmic/bmic_handler.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "os/os.h"
#include "resource/mem.h"
#include "ris/ris.h"
#include "ris/ris_image.h"

// The console prints "%08p" as the kernel does; the compiler's format check
// does not know that form, so it is silenced around those lines.

namespace {

// Overwrites the cache memory region and reads it back through the DMA engine, leaving one result
// record per call. diag_execute_cache_test clears the current record, refuses what cannot run,
// picks one sub-test and commits the record whatever the outcome. The sub-tests loop over fills
// and checks, each going through diag_dma and then diag_cache_check_for_errors, which turns the
// engine's status and the ECC message counts into a code; the first non-zero code ends the test.
// The helpers write their details straight into that same current record, so it must be cleared
// before they run, not after.
constexpr u32 kSlotRamStart = 39;
constexpr u32 kSlotRamSize = 40;
constexpr u32 kMinimumSize = 1024;
// One LFSR block of 0x800000 bytes less 0x800, so the last block of a pass leaves its final 2 KiB
// untouched.
constexpr u32 kLastLfsrBlock = 0x7FF800;
// 16 MiB less 32 bytes. It is a multiple of kAlign, so when the first piece starts aligned every
// later one does too.
constexpr u32 kPiece = 0xFFFFE0;
constexpr u32 kWalkingLimit = 0x5000000;
constexpr u32 kAlign = 32;
constexpr u32 kAnalysisBuffer = 16384;
constexpr u8 kSpdMarkerOffset = 96;
constexpr u8 kSpdMarker = 0x6B;
constexpr u8 kCodeTooSmall = 153;

// Each sub-test is one bit, but the value is compared whole: a combination such as 0x60 does not
// run two tests, it is refused as invalid.
enum cache_subtest : u16 {
  SUB_LFSR = 0x20,
  SUB_PATTERN = 0x40,
  SUB_WALKING_ONES = 0x80,
  SUB_WALKING_ZEROS = 0x100,
  SUB_INVERSION = 0x200,
};

using dma_call = int (*)(u32, u64, u64, u64, u32, dma_completion_record*);

// Maps the tests' own operation names to the engine's entry points. A value outside the enum gives
// null, which diag_dma counts as an operation that failed to start.
dma_call operation(diag_dma_op op) {
  switch (op) {
    case DIAG_DMA_PATTERN_FILL: return HAL_API_DMA_PatternFill;
    case DIAG_DMA_PATTERN_CHECK: return HAL_API_DMA_PatternCheck;
    case DIAG_DMA_LFSR_FILL: return HAL_API_DMA_LFSRFill;
    case DIAG_DMA_LFSR_CHECK: return HAL_API_DMA_LFSRCheck;
    case DIAG_DMA_LFSR_FILL_INV: return HAL_API_DMA_LFSRFillInv;
    case DIAG_DMA_LFSR_CHECK_INV: return HAL_API_DMA_LFSRCheckInv;
  }
  return nullptr;
}

// True only when the single byte was read and matches. A failed read counts as no marker, so the
// tests then use their default patterns.
bool spd_marker() {
  u8 b = 0;
  return HAL_API_I2C_Read(I2C_SPD, &b, kSpdMarkerOffset, 1) == 1 && b == kSpdMarker;
}

// The part of the region the pattern tests cover: from the start aligned up
// to 32 bytes, at most `limit` bytes, in whole 32-byte units that stay
// inside the region.
struct span {
  u64 start;
  u32 length;
};
// For start 0x1010, size 0x100 and a large limit: first is 0x1020, shift 0x10, the remaining 0xF0
// bytes round down to 0xE0. A region smaller than the shift gives length 0, which fill_and_check
// takes as nothing to do.
span aligned_span(u64 start, u32 size, u32 limit) {
  u64 first = (start + kAlign - 1) & ~static_cast<u64>(kAlign - 1);
  u32 shift = static_cast<u32>(first - start);
  u32 length = size > shift ? size - shift : 0;
  if (length > limit) length = limit;
  return {first, length & ~(kAlign - 1)};
}

// Fills and checks `s` piece by piece with one pattern pair: 0, or the
// code of the first failure with the ECC rules applied.
u32 fill_and_check(const span& s, u64 first, u64 second, u32 fill_code, u32 check_code) {
  // Each piece is checked right after its own fill, before the next one is written. The full
  // walking span of 0x5000000 bytes takes six rounds: five of kPiece and a last one of 0xA0.
  for (u32 done = 0; done < s.length;) {
    u32 piece = s.length - done < kPiece ? s.length - done : kPiece;
    diag_dma_record rec;
    diag_dma(DIAG_DMA_PATTERN_FILL, DIAG_DMA_FILL, first, second, s.start + done, piece, &rec);
    if (u32 code = diag_cache_check_for_errors(fill_code, &rec)) return code;
    diag_dma(DIAG_DMA_PATTERN_CHECK, DIAG_DMA_CHECK, first, second, s.start + done, piece, &rec);
    if (u32 code = diag_cache_check_for_errors(check_code, &rec)) return code;
    done += piece;
  }
  return 0;
}

// One LFSR pass over the blocks; 0 or the failure's code.
u32 lfsr_pass(u64 start, u32 blocks) {
  // Only the last block is shortened. With two blocks the second starts at 0x800000 and ends at
  // 0xFFF800.
  auto length = [&](u32 b) { return b + 1 == blocks ? kLastLfsrBlock : DIAG_LFSR_BLOCK; };
  auto at = [&](u32 b) { return start + static_cast<u64>(b) * DIAG_LFSR_BLOCK; };
  diag_dma_record rec;
  // The whole range is zeroed first, so data left by an earlier pass cannot satisfy the first LFSR
  // check.
  for (u32 b = 0; b < blocks; ++b) {
    diag_dma(DIAG_DMA_PATTERN_FILL, DIAG_DMA_FILL, 0, 0, at(b), length(b), &rec);
    if (u32 code = diag_cache_check_for_errors(DIAG_CACHE_ZERO_FILL_FAILED, &rec)) return code;
  }
  // The plain stream runs first, then its complement, so each bit covered is tested in both
  // states.
  for (u32 inverted = 0; inverted < 2; ++inverted) {
    diag_dma_op fill = inverted ? DIAG_DMA_LFSR_FILL_INV : DIAG_DMA_LFSR_FILL;
    diag_dma_op check = inverted ? DIAG_DMA_LFSR_CHECK_INV : DIAG_DMA_LFSR_CHECK;
    // All blocks are filled before the first is checked, so a later fill that disturbs an earlier
    // block is still seen. Every block restarts from the same seeds, which is what lets a failed
    // one be analysed alone.
    for (u32 b = 0; b < blocks; ++b) {
      diag_dma(fill, DIAG_DMA_FILL, DIAG_LFSR_FIRST, DIAG_LFSR_SECOND, at(b), length(b), &rec);
      if (u32 code = diag_cache_check_for_errors(DIAG_CACHE_LFSR_FILL_FAILED, &rec)) return code;
    }
    for (u32 b = 0; b < blocks; ++b) {
      diag_dma(check, DIAG_DMA_CHECK, DIAG_LFSR_FIRST, DIAG_LFSR_SECOND, at(b), length(b), &rec);
      u32 code = diag_cache_check_for_errors(DIAG_CACHE_MISMATCH, &rec);
      // Only a plain mismatch is worth the slow search by the processor; an ECC result already has
      // its count in the record. The search adds the bad address but does not change the code,
      // even if it finds nothing on its own read.
      if (code == DIAG_CACHE_MISMATCH) {
        // The block's own length: the last block stops short of the region's end.
        diag_lfsr_analyse(at(b), length(b), inverted);
      }
      if (code) return code;
    }
  }
  return 0;
}

// Covers whole 8 MiB blocks only, so a remainder of the size is not tested. ECC messages counted
// before the test end it with code 9 before any memory is written.
u32 lfsr_test(u64 start, u32 size, u32 iterations) {
  UART_Print("Cache LFSR Test\n");
  u32 code = diag_cache_check_for_previous_ecc_errors();
  u32 blocks = size / DIAG_LFSR_BLOCK;
  for (u32 i = 0; !code && blocks && i < iterations; ++i) code = lfsr_pass(start, blocks);
  if (code)
    UART_Print("LFSR Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("LFSR Test Passed\n");
  return code;
}

u32 pattern_test(u64 start, u32 size, u32 iterations) {
  UART_Print("Cache Pattern Fill Test\n");
  u32 code = diag_cache_check_for_previous_ecc_errors();
  u64 first = 0x5555555555555555ull, second = 0xAAAAAAAAAAAAAAAAull;
  // With the marker both words of the pair become the same value, its two halves complementing
  // each other. The I2C read is skipped when no pass will run.
  if (!code && iterations && spd_marker()) first = second = 0x55555555AAAAAAAAull;
  span s = aligned_span(start, size, size);
  for (u32 i = 0; !code && i < iterations; ++i)
    code = fill_and_check(s, first, second, DIAG_CACHE_FILL_FAILED, DIAG_CACHE_FILL_FAILED);
  if (code)
    UART_Print("Pattern Fill Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("Pattern Fill Passed\n");
  return code;
}

// Moves a single one, or a single zero, through every bit position, with a full fill and check of
// the span at each step. The cap of kWalkingLimit bounds that work: without the marker one
// iteration already means 64 fills and 64 checks.
u32 walking_test(u64 start, u32 size, u32 iterations, bool zeros) {
  UART_Print(zeros ? "Cache Walking Zeros Test\n" : "Cache Walking Ones Test\n");
  u32 code = diag_cache_check_for_previous_ecc_errors();
  bool marker = !code && iterations && spd_marker();
  span s = aligned_span(start, size, kWalkingLimit);
  // With the marker only the low 32 bits walk, so 32 steps bring the bit through every position;
  // otherwise it walks the full second word. The starting patterns are set again for each
  // iteration.
  u32 steps = marker ? 32 : 64;
  for (u32 i = 0; !code && i < iterations; ++i) {
    u64 first, second;
    if (marker)
      first = second = zeros ? 0x00000000FFFFFFFEull : 0xFFFFFFFF00000001ull;
    else if (zeros)
      first = 0, second = 0xFFFFFFFFFFFFFFFEull;
    else
      first = ~0ull, second = 1;
    for (u32 step = 0; !code && step < steps; ++step) {
      code = fill_and_check(s, first, second, DIAG_CACHE_FILL_FAILED, DIAG_CACHE_CHECK_FAILED);
      if (marker) {
        // Shifts the low half and keeps the high half. For ones, 0xFFFFFFFF00000001 becomes
        // 0xFFFFFFFF00000002; for zeros, 0x00000000FFFFFFFE becomes 0x00000000FFFFFFFD. Without
        // the mask the bit shifted out would spill into the fixed half.
        auto advance = [zeros](u64 p) {
          u64 low = (p << 1 | (zeros ? 1 : 0)) & 0xFFFFFFFFull;
          return (p & ~0xFFFFFFFFull) | low;
        };
        first = advance(first), second = advance(second);
      } else {
        // The first word stays constant as the background; only the second moves. Walking zeros
        // shifts a one in, so exactly one bit stays clear.
        second = second << 1 | (zeros ? 1 : 0);
      }
    }
  }
  if (code)
    UART_Print("Walking Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("Walking Test Passed\n");
  return code;
}

u32 inversion_test(u64 start, u32 size, u32 iterations) {
  UART_Print("Cache Data Inversion Test\n");
  static const u64 patterns[] = {0x0000000000000000ull, 0x00FF00FF00FF00FFull, 0x0F0F0F0F0F0F0F0Full,
                                 0x3333333333333333ull, 0x5555555555555555ull};
  u32 code = diag_cache_check_for_previous_ecc_errors();
  span s = aligned_span(start, size, size);
  for (u32 i = 0; !code && i < iterations; ++i) {
    for (u32 p = 0; !code && p < sizeof patterns / sizeof patterns[0]; ++p) {
      u64 pattern = patterns[p];
      // Each pattern is followed by its complement, for example 0x3333... by 0xCCCC..., so one
      // iteration makes ten fill and check rounds over the span.
      for (u32 twice = 0; !code && twice < 2; ++twice) {
        code = fill_and_check(s, pattern, pattern, DIAG_CACHE_FILL_FAILED, DIAG_CACHE_CHECK_FAILED);
        pattern = ~pattern;
      }
    }
  }
  if (code)
    UART_Print("Data Inversion Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("Data Inversion Test Passed\n");
  return code;
}

}  // namespace

bool diag_write_cache_in_use(void) {
  if (global_ris && (global_ris->ctlr.cache_flags & 1)) return true;
  // Lines of the last power loss wait there for their configuration.
  if (cache_held_for_configuration()) return true;
  // The lock covers the reads of the cache's shared counts and is released on return, so the
  // answer holds for the moment of the call only. The line counts matter only once the tables are
  // allocated.
  OS_global_lock_guard g;
  if (cache.bkgnd_using_cache_ram) return true;
  return cache.tables_allocated && (cache.num_write_cache_lines || DirtyQLength() || cache.lines_perm_locked);
}

// Address and size must come from the same source: both use the diagnostic pointer table when
// there is one, and the module's own variables otherwise.
u64 diag_cache_start(void) { return DPtr ? DPtr[kSlotRamStart] : wcxc_ram_start; }
u32 diag_cache_size(void) { return static_cast<u32>(DPtr ? DPtr[kSlotRamSize] : wcxc_ram_size); }

// Callers here ignore the return value and pass the record to diag_cache_check_for_errors, so
// every failure has to show in the record's status.
bool diag_dma(diag_dma_op op, u32 control, u64 first, u64 second, u64 address, u32 length, diag_dma_record* record) {
  // The callers reuse one record for many operations; without the clearing a status from the
  // previous one would count against this one.
  std::memset(record, 0, sizeof *record);
  record->fields.status = 0;
  record->fields.sequence_count = 1;
  dma_call call = operation(op);
  int rc = call ? call(control, first, second, address, length, as_dma_record(&record->fields)) : 1;
  {
    // The memory controller's errors count before the test looks at them.
    OS_global_lock_guard g;
    HAL_RAM_MCPoll();
  }
  // An operation that was refused may leave the status at 0, so a failed call sets bit 0 itself.
  if (rc) record->fields.status = static_cast<u16>(record->fields.status | 1);
  return record->fields.status != 0;
}

// The counts are totals, not differences. Starting only when both are zero means that a non-zero
// count seen later arose during the test. Data offsets 0 and 4 are record offsets 4 and 8.
u32 diag_cache_check_for_previous_ecc_errors(void) {
  u32 corrected = corrected_ecc_messages, uncorrectable = uncorrectable_ecc_messages;
  if (!corrected && !uncorrectable) return 0;
  diag_result* r = diag_current_result();
  put_le32(r->data, corrected);
  put_le32(r->data + 4, uncorrectable);
  return DIAG_CACHE_ECC;
}

u32 diag_cache_check_for_errors(u32 code, diag_dma_record* record) {
  diag_result* r = diag_current_result();
  // An uncorrectable error explains a failed operation better than the caller's code, so it takes
  // precedence over it.
  if (record->fields.status) {
    if (uncorrectable_ecc_messages) {
      put_le32(r->data + 4, uncorrectable_ecc_messages);
      return DIAG_CACHE_ECC;
    }
    return code;
  }
  if (corrected_ecc_messages) {
    put_le32(r->data, corrected_ecc_messages);
    return DIAG_CACHE_ECC;
  }
  return 0;
}

u32 LFSRCheckVal(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length, u32 inverted) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("Analyzing Address 0x%08p to 0x%08p\n", reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
             reinterpret_cast<void*>(static_cast<uintptr_t>(address + length - 4)));
#pragma GCC diagnostic pop
  // Lane n supplies the n-th word of each 16-byte group, so the seeds, passed highest first, are
  // stored in reverse.
  u32 lane[4] = {seed0, seed1, seed2, seed3};
  // The lanes step in plain form for both streams and only the expected value is flipped; stepping
  // an inverted lane would give a different sequence.
  const u32 invert = inverted ? ~0u : 0;
  auto* buffer = static_cast<u32*>(__mem_alloc(MEM_POOL_SHRAM, 1, kAnalysisBuffer));
  if (!buffer) {
    UART_Print("No failure detected\n");
    return 0;
  }
  u32 groups = length / 16;
  u32 result = 0;
  // The engine reads the memory back a buffer at a time; the processor compares.
  for (u32 g = 0; g < groups && !result;) {
    // A full buffer holds 1024 groups. The shortened block of 0x7FF800 bytes has 524160 groups:
    // 511 full loads and a last one of 896.
    u32 n = groups - g < kAnalysisBuffer / 16 ? groups - g : kAnalysisBuffer / 16;
    u64 from = address + static_cast<u64>(g) * 16;
    hal_status_record rec{};
    rec.sequence_count = 1;
    HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, from, reinterpret_cast<uintptr_t>(buffer), n * 16,
                           as_dma_record(&rec));
    for (u32 k = 0; k < n && !result; ++k) {
      for (u32 l = 0; l < 4; ++l) {
        u32 expected = lane[l] ^ invert;
        if (buffer[4 * k + l] != expected) {
          // The non-zero result ends all three loops, so only the first bad word is recorded.
          // Group 3, lane 2 of a load lies 56 bytes past its start.
          result = CheckAndReportError(from + 16 * k + 4 * l, expected);
          break;
        }
        // A lane moves on only after its word matched, and its state carries over from one buffer
        // load to the next.
        lane[l] = diag_lfsr_step(lane[l]);
      }
    }
    g += n;
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
  if (!result) UART_Print("No failure detected\n");
  return result;
}

u32 LFSRCheck(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length) {
  return LFSRCheckVal(seed3, seed2, seed1, seed0, address, length, 0);
}

u32 LFSRCheckInv(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length) {
  return LFSRCheckVal(seed3, seed2, seed1, seed0, address, length, 1);
}

// Splits the 64-bit seeds into lanes, low half first: lane 0 is 0xBDF67899 and lane 3 is
// 0x19283746. The address must be the start of a block, where the engine's stream starts too.
u32 diag_lfsr_analyse(u64 address, u32 length, u32 inverted) {
  u32 s3 = static_cast<u32>(DIAG_LFSR_SECOND >> 32), s2 = static_cast<u32>(DIAG_LFSR_SECOND);
  u32 s1 = static_cast<u32>(DIAG_LFSR_FIRST >> 32), s0 = static_cast<u32>(DIAG_LFSR_FIRST);
  return inverted ? LFSRCheckInv(s3, s2, s1, s0, address, length) : LFSRCheck(s3, s2, s1, s0, address, length);
}

namespace {

u32 run_cache_subtest(u16 subtest, u64 start, u32 size, u32 iterations) {
  switch (subtest) {
    case SUB_LFSR: return lfsr_test(start, size, iterations);
    case SUB_PATTERN: return pattern_test(start, size, iterations);
    case SUB_WALKING_ONES: return walking_test(start, size, iterations, false);
    case SUB_WALKING_ZEROS: return walking_test(start, size, iterations, true);
    case SUB_INVERSION: return inversion_test(start, size, iterations);
    default:
      UART_Print("Invalid Cache Test \n");
      return DIAG_ERROR_INVALID;
  }
}

}  // namespace

void diag_execute_cache_test(u16 subtest, u32 iterations) {
  diag_result* r = diag_current_result();
  std::memset(r, 0, sizeof *r);
  r->test_id = DIAG_TEST_CACHE;
  r->subtest_id = subtest;
  u64 start = diag_cache_start();
  u32 size = diag_cache_size();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("Cache Start Address = 0x%08p\n", reinterpret_cast<void*>(static_cast<uintptr_t>(start)));
#pragma GCC diagnostic pop
  UART_Print("Cache size = %u\n", size);
  // The printed count and end address leave out the last 1024 bytes, while the sub-tests get the
  // full size. A size of 0x100000 prints 0x3FF00.
  UART_Print("DWORD count   = 0x%X\n", size >= kMinimumSize ? (size - kMinimumSize) / 4 : 0);
  u32 code;
  if (size < kMinimumSize) {
    UART_Print("Cache Test Failed size = %u\n", size);
    code = kCodeTooSmall;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("Cache End Address   = 0x%08p\n",
               reinterpret_cast<void*>(static_cast<uintptr_t>(start + size - kMinimumSize)));
#pragma GCC diagnostic pop
    // An unknown sub-test skips the two refusals below and reaches run_cache_subtest, so it
    // reports 255 even while the write cache is in use.
    bool known = subtest == SUB_LFSR || subtest == SUB_PATTERN || subtest == SUB_WALKING_ONES ||
                 subtest == SUB_WALKING_ZEROS || subtest == SUB_INVERSION;
    if (known && iterations > DIAG_MAX_ITERATIONS) {
      // The host's command waits for the whole list: a count it could not
      // wait out is refused before any memory is touched.
      UART_Print("Cache Test Failed iterations = %u (at most %u)\n", iterations, DIAG_MAX_ITERATIONS);
      code = DIAG_ERROR_INVALID;
    } else if (known && diag_write_cache_in_use()) {
      // The write cache's lines, status records and signature lie in this
      // memory: the test never writes over them.
      UART_Print("Cache Test Failed: the write cache uses the cache memory\n");
      code = DIAG_CACHE_IN_USE;
    } else {
      code = run_cache_subtest(subtest, start, size, iterations);
    }
  }
  r->error_code = static_cast<u8>(code);
  diag_commit_result();
}

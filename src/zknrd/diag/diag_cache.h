// What the cache-memory tests and the data-retention test share: the
// engine's operations as the tests call them, the ECC rules, the LFSR
// stream and its analysis by the processor.
#pragma once

#include "kernel/types.h"
#include "resource/logical_request.h"

// The operation record the tests hand the engine: 72 bytes, the status
// record at its start.
union diag_dma_record {
  hal_status_record fields;
  u8 bytes[72];
};
static_assert(sizeof(diag_dma_record) == 72);

// The engine's operations the tests use.
enum diag_dma_op : u32 {
  DIAG_DMA_PATTERN_FILL,
  DIAG_DMA_PATTERN_CHECK,
  DIAG_DMA_LFSR_FILL,
  DIAG_DMA_LFSR_CHECK,
  DIAG_DMA_LFSR_FILL_INV,
  DIAG_DMA_LFSR_CHECK_INV,
};

constexpr u32 DIAG_DMA_FILL = 0x4040;   // into module memory, waited for
constexpr u32 DIAG_DMA_CHECK = 0x4020;  // of module memory, waited for

// The stream's seeds: lanes 0-1 in the first word, lanes 2-3 in the second.
constexpr u64 DIAG_LFSR_FIRST = 0xAB196390BDF67899ull;
constexpr u64 DIAG_LFSR_SECOND = 0x1928374699112345ull;
constexpr u32 DIAG_LFSR_BLOCK = 0x800000;

// Result codes the cache tests and the retention test share.
enum diag_cache_code : u8 {
  DIAG_CACHE_PASSED = 0,
  DIAG_CACHE_MISMATCH = 1,
  DIAG_CACHE_ZERO_FILL_FAILED = 4,
  DIAG_CACHE_ECC = 9,
  DIAG_CACHE_IN_USE = 15,  // the write cache could not be stopped for the test, or is in use
  DIAG_CACHE_FILL_FAILED = 52,
  DIAG_CACHE_CHECK_FAILED = 53,
  DIAG_CACHE_LFSR_FILL_FAILED = 55,
};

// Runs one operation with a fresh record (status 0, count 1) and takes the
// memory controller's latched errors; true when it failed (not started, an
// engine error or a difference found).
bool diag_dma(diag_dma_op op, u32 control, u64 first, u64 second, u64 address, u32 length, diag_dma_record* record);

// ECC rule 1: with either count non-zero both are stored in the current
// record (corrected at 4, uncorrectable at 8) and the result is 9, else 0.
u32 diag_cache_check_for_previous_ecc_errors(void);
// ECC rules 2 and 3 after an operation: a failed one gives 9 with the
// uncorrectable count at 8 when there is one, else `code`; one that
// succeeded gives 9 with the corrected count at 4 when there is one, else 0.
u32 diag_cache_check_for_errors(u32 code, diag_dma_record* record);

// One step of a lane.
constexpr u32 diag_lfsr_step(u32 x) { return x >> 1 | ((x ^ x >> 1 ^ x >> 2 ^ x >> 22) & 1u) << 31; }

// The analysis of a failed LFSR block: the stream read back by the engine
// and compared word by word by the processor. 1 and the first bad word
// recorded (CheckAndReportError) when one differs, else 0.
u32 LFSRCheckVal(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length, u32 inverted);
u32 LFSRCheck(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length);
u32 LFSRCheckInv(u32 seed3, u32 seed2, u32 seed1, u32 seed0, u64 address, u32 length);
// LFSRCheck with the seeds above.
u32 diag_lfsr_analyse(u64 address, u32 length, u32 inverted);

// The write cache keeps its lines, their status records and its signature
// in the memory these tests overwrite: true while it is configured, holds
// lines or lends its memory to a background activity.
bool diag_write_cache_in_use(void);

// The region the tests cover: the backed memory's bus address and size.
u64 diag_cache_start(void);
u32 diag_cache_size(void);

// The firmware-memory test (TestID 1): half of the free memory shared with
// the host, tested by the processor with moving inversion, address and
// bit-stream patterns, and the count of corrected ECC errors.
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "halapi/ecc.h"
#include "resource/mem.h"

// The console prints "%08p" as the kernel does; the compiler's format check
// does not know that form, so it is silenced around those lines.

namespace {

constexpr u8 kCodeMismatch = 1;
constexpr u8 kCodeCorrected = 7;
constexpr u8 kCodeNoMemory = 61;
constexpr u32 kSlotCorrectedEcc = 59;

enum memory_subtest : u16 {
  SUB_INVERSION_NORMAL = 0x0001,
  SUB_INVERSION_TURBO = 0x0002,
  SUB_FBT = 0x0004,
  SUB_ECC_COUNT = 0x0100,
};

u32* corrected_count() {
  if (DPtr && DPtr[kSlotCorrectedEcc]) return reinterpret_cast<u32*>(static_cast<uintptr_t>(DPtr[kSlotCorrectedEcc]));
  return &corrected_ecc_messages;
}

diag_result* start_record(u16 subtest) {
  diag_result* r = diag_current_result();
  std::memset(r, 0, sizeof *r);
  r->test_id = DIAG_TEST_MEMORY;
  r->subtest_id = subtest;
  return r;
}

// Code 7 with the count at 4 when corrected errors were counted, else 0.
u32 corrected_errors(diag_result* r) {
  u32 count = *corrected_count();
  if (!count) return 0;
  put_le32(r->data, count);
  return kCodeCorrected;
}

u64 address_of(const volatile u32* w) { return reinterpret_cast<uintptr_t>(w); }

// A difference recorded without the printed block.
u32 quiet_mismatch(diag_result* r, const volatile u32* w, u32 expected) {
  put_le32(r->data, static_cast<u32>(address_of(w)));
  put_le32(r->data + 4, expected);
  return kCodeMismatch;
}

// Writes every word with value(address) and compares them all; 0 or 1.
template <class Value>
u32 write_and_compare(diag_result* r, volatile u32* words, u32 count, Value value, bool report) {
  for (u32 i = 0; i < count; ++i) words[i] = value(address_of(words + i));
  for (u32 i = 0; i < count; ++i) {
    u32 expected = value(address_of(words + i));
    if (words[i] == expected) continue;
    return report ? CheckAndReportError(address_of(words + i), expected) : quiet_mismatch(r, words + i, expected);
  }
  return 0;
}

u32 swapped(u64 a) { return static_cast<u32>(a * 65536 + a / 65536); }

// The bit stream: each word the last one shifted left with bit 3 of t
// shifted in; t shifts left too and takes bit 1 when the last word's top
// bit was set.
u32 bit_stream(diag_result* r, volatile u32* words, u32 count) {
  auto run = [&](bool write) -> u32 {
    u32 w = 0x1FC0F872u, t = 10;
    for (u32 i = 0; i < count; ++i) {
      if (write)
        words[i] = w;
      else if (words[i] != w)
        return quiet_mismatch(r, words + i, w);
      u32 next_w = w << 1 | (t >> 3 & 1);
      u32 next_t = t << 1 | ((w & 0x80000000u) ? 2u : 0u);
      w = next_w, t = next_t;
    }
    return 0;
  };
  run(true);
  return run(false);
}

void fbt_test(volatile u32* words, u32 count, u32 iterations) {
  diag_result* r = start_record(SUB_FBT);
  UART_Print("FBT Test\n");
  u32 code = corrected_errors(r);
  for (u32 i = 0; !code && i < iterations; ++i) {
    code = write_and_compare(r, words, count, [](u64 a) { return static_cast<u32>(a); }, true);
    if (!code) code = write_and_compare(r, words, count, [](u64 a) { return ~static_cast<u32>(a); }, true);
    if (!code) code = corrected_errors(r);
    if (!code) code = write_and_compare(r, words, count, [](u64 a) { return swapped(a); }, false);
    if (!code) code = write_and_compare(r, words, count, [](u64 a) { return ~swapped(a); }, false);
    if (!code) code = corrected_errors(r);
    if (!code) code = bit_stream(r, words, count);
    if (!code) code = corrected_errors(r);
  }
  if (code)
    UART_Print("FBT Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("FBT Test Passed");
  r->error_code = static_cast<u8>(code);
  diag_commit_result();
}

void ecc_count_test() {
  u32* count = corrected_count();
  u32 seen = *count;
  *count = 0;
  diag_result* r = start_record(SUB_ECC_COUNT);
  put_le32(r->data, seen);
  r->error_code = seen ? kCodeCorrected : 0;
  diag_commit_result();
}

}  // namespace

void diag_memory_moving_inversion_test(u32 mode, u32 iterations, volatile u32* first, volatile u32* end, u32 count) {
  diag_result* r = start_record(mode ? SUB_INVERSION_TURBO : SUB_INVERSION_NORMAL);
  UART_Print(mode ? "Moving Inversion Turbo Test\n" : "Moving Inversion Normal Test\n");
  (void)end;
  const u32 stride = mode ? 4 : 1;
  u32 code = corrected_errors(r);
  for (u32 i = 0; !code && count && i < iterations; ++i) {
    for (u32 k = 0; k < count; ++k) first[k] = 0;
    for (u32 descending = 0; !code && descending < 2; ++descending) {
      u32 previous = 0, rotor = 0x01010101u;
      for (;;) {
        u32 value = previous ^ rotor;
        for (u32 n = 0; n * stride < count && !code; ++n) {
          u32 k = descending ? count - 1 - n * stride : n * stride;
          if (first[k] != previous)
            code = CheckAndReportError(address_of(first + k), previous);
          else
            first[k] = value;
        }
        if (!code) code = corrected_errors(r);
        if (code) break;
        rotor = rotor << 1 | rotor >> 31;
        previous = value;
        if (!value) break;
      }
    }
  }
  if (code)
    UART_Print("Moving Inversion Test Failed:  error code = 0x%02X\n", code);
  else
    UART_Print("Moving Inversion Test Passed\n");
  r->error_code = static_cast<u8>(code);
  diag_commit_result();
}

void diag_execute_memory_test(u16 subtest, u32 iterations) {
  if ((subtest & (SUB_INVERSION_NORMAL | SUB_INVERSION_TURBO | SUB_FBT)) && iterations > DIAG_MAX_ITERATIONS) {
    // The host's command waits for the whole list: a count it could not
    // wait out is refused before any memory is taken.
    UART_Print("Memory Test Failed iterations = %u (at most %u)\n", iterations, DIAG_MAX_ITERATIONS);
    diag_add_result(DIAG_TEST_MEMORY, DIAG_ERROR_INVALID, subtest);
    return;
  }
  u32 available = MEM_Avail(MEM_POOL_SHRAM);
  u32 half = available / 2;
  UART_Print("System Memory Avilable for testing = 0x%08X \n", half);
  void* block = half ? __mem_alloc(MEM_POOL_SHRAM, 0, half) : nullptr;
  if (!block) {
    UART_Print("UNABLE to allocate shared memory\n");
    diag_add_result(DIAG_TEST_MEMORY, kCodeNoMemory, subtest);
    return;
  }
  auto* words = static_cast<volatile u32*>(block);
  u32 count = half / 4;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("start_addr = 0x%08p \n", block);
#pragma GCC diagnostic pop
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("end_addr = 0x%08p \n", static_cast<void*>(static_cast<u8*>(block) + half));
#pragma GCC diagnostic pop
  for (u32 k = 0; k < count; ++k) words[k] = 0;
  if (subtest & SUB_INVERSION_NORMAL) diag_memory_moving_inversion_test(0, iterations, words, words + count, count);
  if (subtest & SUB_INVERSION_TURBO) diag_memory_moving_inversion_test(1, iterations, words, words + count, count);
  if (subtest & SUB_FBT) fbt_test(words, count, iterations);
  if (subtest & SUB_ECC_COUNT) ecc_count_test();
  if (!(subtest & (SUB_INVERSION_NORMAL | SUB_INVERSION_TURBO | SUB_FBT | SUB_ECC_COUNT))) {
    UART_Print("Invalid Memory Test!\n");
    diag_add_result(DIAG_TEST_MEMORY, DIAG_ERROR_INVALID, subtest);
  }
  __mem_free(MEM_POOL_SHRAM, block);
}

// The DMA tests' fixture: the completion tests' kernel with its pools,
// buffers filled with known bytes, a record that counts the completion
// functions it runs, and a run of an operation under the global lock.
#pragma once

#include <cstring>
#include <vector>

#include "dispatch/completion_fixture.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "resource/logical_request.h"

namespace dmatest {

using Bytes = std::vector<uint8_t>;

inline u64 addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline u64 addr(const Bytes& b) { return addr(b.data()); }

// n bytes of a pattern that differs for every seed and position.
inline Bytes bytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

inline Bytes xored(const Bytes& a, const Bytes& b, size_t n) {
  Bytes r = a;
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return r;
}

// A completion record of the test's own with a counting completion function.
struct Record {
  hal_status_record r{};
  int completions = 0;
  static void done(void* record) {
    // The record is the first member: the function gets the record back.
    ++static_cast<Record*>(record)->completions;
  }
  explicit Record(u32 count = 1, bool with_function = true) {
    r.sequence_count = count;
    if (with_function) r.callback = done;
  }
  dma_completion_record* dma() { return as_dma_record(&r); }
};

class DmaEngine : public completion_test::Completion {};

}  // namespace dmatest

// The processor's XOR (the DMA/XOR engine's path without a cache module)
// against xor_gen of the ISA-L library on the same buffers, in the same
// run: the XOR of one strip into another, as the parity read path does it,
// and of two strips at once into a third, as the parity completion does it.
// Prints the bandwidth of each and their ratio (ours / ISA-L).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halapi/hal_dma.h"
#include "resource/logical_request.h"
#include "zkplat/kernel.h"

#if ZK_HAVE_ISAL
#include <isa-l/raid.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Buffer {
  explicit Buffer(size_t n) : p(static_cast<unsigned char*>(std::aligned_alloc(64, n))), size(n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 131 + n);
  }
  ~Buffer() { std::free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* p;
  size_t size;
};

[[maybe_unused]] u64 address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Bytes of destination per second of the best of several rounds, each
// running f long enough to swamp the clock's resolution.
template <typename F>
double best_rate(size_t bytes, F f) {
  size_t reps = std::max<size_t>(1, (256u << 20) / bytes);
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) * static_cast<double>(reps) / s);
  }
  return best;
}

#if ZK_HAVE_ISAL
// Runs ours and ISA-L's, alternately so both meet the same machine state,
// and prints one line.
template <typename Ours, typename Theirs>
void compare(const char* what, size_t bytes, Ours ours, Theirs theirs) {
  double a = 0, b = 0;
  for (int pass = 0; pass < 3; ++pass) {
    a = std::max(a, best_rate(bytes, ours));
    b = std::max(b, best_rate(bytes, theirs));
  }
  std::printf("%-34s %8zu KiB  software %7.2f GB/s  ISA-L xor_gen %7.2f GB/s  ratio %.2f\n", what, bytes >> 10,
              a / 1e9, b / 1e9, a / b);
}

// Both give the same bytes for the same input.
bool same_result(size_t n) {
  Buffer a(n), b(n), d1(n), d2(n);
  std::memset(d1.p, 0x5A, n);
  std::memset(d2.p, 0x5A, n);
  hal_status_record r{};
  r.sequence_count = 1;
  HAL_API_DMA_MulticastMove(DMA_XOR | DMA_SRC_HOST_PHYSICAL, address(a.p), address(d1.p), address(b.p),
                            static_cast<u32>(n), as_dma_record(&r));
  void* v[4] = {a.p, b.p, d2.p, d2.p};
  xor_gen(4, static_cast<int>(n), v);
  return std::memcmp(d1.p, d2.p, n) == 0;
}
#endif

}  // namespace

int main() {
#if !ZK_HAVE_ISAL
  std::printf("xor: skipped: ISA-L (libisal-dev) was not found when the benchmarks were configured\n");
  return 0;
#else
  zkplat::Kernel kernel;
  if (!same_result(64 << 10)) {
    std::printf("xor: the software XOR and xor_gen disagree\n");
    return 1;
  }
  std::printf("XOR bandwidth per byte of destination, best of the runs; ratio = software / ISA-L\n");
  for (size_t n : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
    Buffer src(n), src2(n), dst(n);
    hal_status_record r{};
    dma_completion_record* rec = as_dma_record(&r);
    compare(
        "one strip into another", n,
        [&] {
          r.sequence_count = 1;
          HAL_API_DMA_SimpleMove(DMA_XOR, address(src.p), address(dst.p), static_cast<u32>(n), rec);
        },
        [&] {
          void* v[3] = {src.p, dst.p, dst.p};
          xor_gen(3, static_cast<int>(n), v);
        });
    compare(
        "two strips into a third", n,
        [&] {
          r.sequence_count = 1;
          HAL_API_DMA_MulticastMove(DMA_XOR | DMA_SRC_HOST_PHYSICAL, address(src.p), address(dst.p),
                                    address(src2.p), static_cast<u32>(n), rec);
        },
        [&] {
          void* v[4] = {src.p, src2.p, dst.p, dst.p};
          xor_gen(4, static_cast<int>(n), v);
        });
  }
  return 0;
#endif
}

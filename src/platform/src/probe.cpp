#include "kernel/probe.h"

#include <cstdint>
#include <cstring>

#include "kernel/errno.h"
#include "zkplat/kernel.h"

// GCC says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang
// by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZK_PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_PROBE_ASAN 1
#endif
#endif
#if defined(ZK_PROBE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// The module's writable data (cmake/module_image.ld); absent from programs
// that do not link the module.
extern char __zkmod_data_start __attribute__((weak));
extern char __zkmod_data_end __attribute__((weak));
extern char __zkmod_bss_start __attribute__((weak));
extern char __zkmod_bss_end __attribute__((weak));

namespace {

bool inside(uintptr_t a, size_t n, const char* start, const char* end) {
  if (!start || !end) return false;
  auto s = reinterpret_cast<uintptr_t>(start), e = reinterpret_cast<uintptr_t>(end);
  return a >= s && a <= e && n <= e - a;
}

bool module_data(uintptr_t a, size_t n) {
  return inside(a, n, &__zkmod_data_start, &__zkmod_data_end) || inside(a, n, &__zkmod_bss_start, &__zkmod_bss_end);
}

// Page by page: an alias (vmap) is contiguous only in its own addresses.
bool in_ram(uintptr_t a, size_t n) {
  zkplat::Arena& arena = zkplat::Kernel::get().arena();
  constexpr uintptr_t kPage = 4096;
  while (n) {
    size_t piece = kPage - (a & (kPage - 1));
    if (piece > n) piece = n;
    const void* p = reinterpret_cast<const void*>(a);
    uint64_t phys;
    if (arena.contains(p)) {
      phys = arena.phys(p);
    } else if (auto alias = arena.alias_phys(p)) {
      phys = *alias;
    } else {
      return false;
    }
    if (!arena.dma_ok(phys, piece)) return false;
    a += piece;
    n -= piece;
  }
  return true;
}

}  // namespace

long probe_kernel_read(void* dst, const void* src, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(src);
  if (size == 0) return 0;
  if (a + size < a) return -EFAULT;
  if (!module_data(a, size) && !in_ram(a, size)) return -EFAULT;
#if defined(ZK_PROBE_ASAN)
  // Red zones between globals and between allocations, and freed blocks.
  if (__asan_region_is_poisoned(const_cast<void*>(src), size)) return -EFAULT;
#endif
  std::memcpy(dst, src, size);
  return 0;
}

// The module's globals, put back as they were when the program began: the
// linker places the module's writable data between these marks (see
// cmake/module_image.ld). A program that does not link the module has no
// such marks; the weak references are then null.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zkplat/module_loader.h"

extern "C" {
extern char __zkmod_data_start __attribute__((weak));
extern char __zkmod_data_end __attribute__((weak));
extern char __zkmod_bss_start __attribute__((weak));
extern char __zkmod_bss_end __attribute__((weak));
}

namespace zkplat {

namespace {

std::mutex g_image_mu;
std::vector<unsigned char>* g_image = nullptr;

// The module's data holds the red zones of instrumented globals: copied
// byte by byte without the sanitizer's checks, which would take the
// zones' poison for an overflow.
__attribute__((no_sanitize("address"), noinline)) void copy_bytes(volatile unsigned char* to,
                                                                  const volatile unsigned char* from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

size_t ModuleImage::data_size() {
  if (!&__zkmod_data_start || !&__zkmod_data_end) return 0;
  return static_cast<size_t>(&__zkmod_data_end - &__zkmod_data_start);
}

size_t ModuleImage::bss_size() {
  if (!&__zkmod_bss_start || !&__zkmod_bss_end) return 0;
  return static_cast<size_t>(&__zkmod_bss_end - &__zkmod_bss_start);
}

void ModuleImage::fresh() {
  std::lock_guard lk(g_image_mu);
  // Zeroed data is taken too: objects built at program start (before any
  // machine) live there, and are put back as they were built.
  struct Part {
    volatile unsigned char* at;
    size_t n;
  } parts[2] = {{reinterpret_cast<volatile unsigned char*>(&__zkmod_data_start), data_size()},
                {reinterpret_cast<volatile unsigned char*>(&__zkmod_bss_start), bss_size()}};
  if (!g_image) {
    g_image = new std::vector<unsigned char>(parts[0].n + parts[1].n);
    size_t at = 0;
    for (const Part& p : parts) {
      if (p.n) copy_bytes(g_image->data() + at, p.at, p.n);
      at += p.n;
    }
    return;
  }
  size_t at = 0;
  for (const Part& p : parts) {
    if (p.n) copy_bytes(p.at, g_image->data() + at, p.n);
    at += p.n;
  }
}

}  // namespace zkplat

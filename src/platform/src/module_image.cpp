// The module's globals, put back as they were when the program began: the
// linker places the module's writable data between these marks (see
// cmake/module_image.ld). A program that does not link the module has no
// such marks; the weak references are then null.
#include <algorithm>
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

constexpr size_t kPage = 4096;

// The image keeps only the pages of the module that hold something other
// than zeros (most of the zeroed data, and the red zones around the
// globals, do not): `pages` lists them by number, counted over the
// writable data and then the zeroed data, and `bytes` holds them in that
// order.
struct Image {
  std::vector<size_t> pages;
  unsigned char* bytes = nullptr;
};

std::mutex g_image_mu;
Image* g_image = nullptr;

// The module's data holds the red zones of instrumented globals: it is read
// and written here without the sanitizer's checks, which would take the
// zones' poison for an overflow (nor through memcpy or memcmp, which the
// sanitizer checks too: the copy's stores are volatile so that the loop
// stays one). Whole words where it can, then bytes.
__attribute__((no_sanitize("address"), noinline)) bool all_zero(const unsigned char* p, size_t n) {
  size_t i = 0;
  uint64_t any = 0;
  if (reinterpret_cast<uintptr_t>(p) % 8 == 0)
    for (; i + 8 <= n; i += 8) any |= *reinterpret_cast<const uint64_t*>(p + i);
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Copies what differs (`from` null: zeros), both to take a page into the
// image (cleared first) and to put it back: a word that is already right
// is not written, so a page of zeros that stayed zeros is not touched.
__attribute__((no_sanitize("address"), noinline)) void copy_changed(volatile unsigned char* to,
                                                                    const unsigned char* from, size_t n) {
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(to) % 8 == 0 && reinterpret_cast<uintptr_t>(from) % 8 == 0)
    for (; i + 8 <= n; i += 8) {
      auto* t = reinterpret_cast<volatile uint64_t*>(to + i);
      uint64_t v = from ? *reinterpret_cast<const uint64_t*>(from + i) : 0;
      if (*t != v) *t = v;
    }
  for (; i < n; ++i) {
    unsigned char v = from ? from[i] : 0;
    if (to[i] != v) to[i] = v;
  }
}

// Copies n bytes of the module into memory of our own, which holds nothing
// yet (the module's redzones are read too, so the loads go around the
// sanitizer, and volatile so that no library copy takes their place).
__attribute__((no_sanitize("address"), noinline)) void copy_out(unsigned char* to, const volatile unsigned char* from,
                                                                size_t n) {
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(to) % 8 == 0 && reinterpret_cast<uintptr_t>(from) % 8 == 0)
    for (; i + 8 <= n; i += 8)
      *reinterpret_cast<uint64_t*>(to + i) = *reinterpret_cast<const volatile uint64_t*>(from + i);
  for (; i < n; ++i) to[i] = from[i];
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

namespace {

struct Region {
  unsigned char* at;
  size_t n;
};

// Visits every page of the module: its number, where it is, its length.
template <class Visit>
void each_page(Visit&& visit) {
  // Zeroed data is taken too: objects built at program start (before any
  // machine) live there, and are put back as they were built.
  const Region regions[2] = {{reinterpret_cast<unsigned char*>(&__zkmod_data_start), ModuleImage::data_size()},
                         {reinterpret_cast<unsigned char*>(&__zkmod_bss_start), ModuleImage::bss_size()}};
  size_t number = 0;
  for (const Region& p : regions)
    for (size_t off = 0; off < p.n; off += kPage) visit(number++, p.at + off, std::min(kPage, p.n - off));
}

// An image of the module as it is now.
Image* take() {
  auto* image = new Image;
  each_page([&](size_t number, unsigned char* at, size_t n) {
    if (!all_zero(at, n)) image->pages.push_back(number);
  });
  if (image->pages.empty()) return image;
  // Not cleared first: each page kept is copied into it whole below.
  image->bytes = new unsigned char[image->pages.size() * kPage];
  size_t next = 0;
  each_page([&](size_t number, unsigned char* at, size_t n) {
    if (next < image->pages.size() && image->pages[next] == number) copy_out(image->bytes + next++ * kPage, at, n);
  });
  return image;
}

// Puts an image back into the module.
void put_back(const Image& image) {
  size_t next = 0;
  each_page([&](size_t number, unsigned char* at, size_t n) {
    bool kept = next < image.pages.size() && image.pages[next] == number;
    copy_changed(at, kept ? image.bytes + next++ * kPage : nullptr, n);
  });
}

void forget(Image*& image) {
  if (!image) return;
  delete[] image->bytes;
  delete image;
  image = nullptr;
}

Image* g_program_start = nullptr;

}  // namespace

void ModuleImage::fresh() {
  std::lock_guard lk(g_image_mu);
  if (!g_image)
    g_image = take();
  else
    put_back(*g_image);
}

void ModuleImage::take_program_start() {
  std::lock_guard lk(g_image_mu);
  if (!g_program_start) g_program_start = take();
}

void ModuleImage::as_at_program_start() {
  std::lock_guard lk(g_image_mu);
  if (!g_program_start) return;
  put_back(*g_program_start);
  forget(g_image);
}

}  // namespace zkplat

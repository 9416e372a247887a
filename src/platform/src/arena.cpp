#include "zkplat/arena.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(ZK_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_POISON(p, n) ((void)(p), (void)(n))
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zkplat {

[[noreturn]] static void die(const char* fmt, uint64_t a = 0, uint64_t b = 0) {
  fprintf(stderr, "zkplat: ");
  fprintf(stderr, fmt, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  fprintf(stderr, "\n");
  abort();
}

static uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// ---------------------------------------------------------------------------

// Ranges are opened in steps of this much.
static constexpr uint64_t kOpenStep = 1ull << 20;

RangeAllocator::RangeAllocator(std::string name, uint64_t base, uint64_t size, uint8_t* host, uint64_t redzone,
                               uint64_t used_until)
    : name_(std::move(name)), base_(base), size_(size), host_(host), redzone_(redzone) {
  free_[base] = size;
  opened_ = std::min(std::max(used_until, base), base + size);
  untouched_ = opened_;
  if (!host_) return;
  ZK_POISON(host_ + base, opened_ - base);
  if (opened_ < base + size && mprotect(host_ + opened_, base + size - opened_, PROT_NONE) != 0)
    die("cannot close the range at %#llx", opened_);
}

RangeAllocator::~RangeAllocator() {
  if (host_) ZK_UNPOISON(host_ + base_, opened_ - base_);
}

uint64_t RangeAllocator::used_until() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void RangeAllocator::open_to(uint64_t end) {
  if (end <= opened_) return;
  uint64_t to = std::min(align_up(end, kOpenStep), base_ + size_);
  if (host_) {
    if (mprotect(host_ + opened_, to - opened_, PROT_READ | PROT_WRITE) != 0)
      die("cannot open the range at %#llx", opened_);
    // What was never opened has clean shadow (nothing poisoned it, and an
    // allocator unpoisons what it opened when it goes). The block being
    // handed out, the one live block that reaches past what was open, is
    // left so: a large block's shadow is not written twice. The rest is
    // poisoned.
    uint64_t keep = to, keep_end = to;
    if (auto it = live_.lower_bound(to); it != live_.begin()) {
      const Block& b = std::prev(it)->second;
      keep = std::clamp(b.user, opened_, to);
      keep_end = std::clamp(b.user + b.user_size, keep, to);
    }
    if (keep > opened_) ZK_POISON(host_ + opened_, keep - opened_);
    if (to > keep_end) ZK_POISON(host_ + keep_end, to - keep_end);
  }
  opened_ = to;
}

std::optional<uint64_t> RangeAllocator::alloc(uint64_t size, uint64_t align, uint64_t* zero_from) {
  if (align < 16) align = 16;
  if (size == 0) size = 1;
  std::lock_guard lk(mu_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t start = it->first, len = it->second;
    uint64_t user = align_up(start + redzone_, align);
    uint64_t end = align_up(user + size + redzone_, 16);
    if (end > start + len) continue;
    free_.erase(it);
    if (end < start + len) free_[end] = start + len - end;
    live_[user] = Block{start, end - start, user, size};
    in_use_ += size;
    // Of the block, only what was open before may be poisoned.
    const uint64_t was_open = opened_;
    open_to(end);
    if (zero_from) *zero_from = std::min(std::max(user, untouched_), user + size);
    untouched_ = std::max(untouched_, end);
    if (host_ && user < was_open) ZK_UNPOISON(host_ + user, std::min(user + size, was_open) - user);
    return user;
  }
  return std::nullopt;
}

bool RangeAllocator::free(uint64_t phys) {
  std::lock_guard lk(mu_);
  auto it = live_.find(phys);
  if (it == live_.end()) return false;
  Block b = it->second;
  live_.erase(it);
  in_use_ -= b.user_size;
  if (host_) ZK_POISON(host_ + b.start, b.total);
  uint64_t start = b.start, len = b.total;
  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == start + len) {
    len += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      prev->second += len;
      return true;
    }
  }
  free_[start] = len;
  return true;
}

uint64_t RangeAllocator::size_of(uint64_t phys) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(phys);
  return it == live_.end() ? 0 : it->second.user_size;
}

bool RangeAllocator::covers(uint64_t phys, uint64_t len) const {
  std::lock_guard lk(mu_);
  auto it = live_.upper_bound(phys);
  if (it == live_.begin()) return false;
  --it;
  return phys >= it->second.user && phys + len <= it->second.user + it->second.user_size;
}

uint64_t RangeAllocator::in_use() const {
  std::lock_guard lk(mu_);
  return in_use_;
}

uint64_t RangeAllocator::live_count() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

// ---------------------------------------------------------------------------

static constexpr uint64_t kAliasSpace = 0x40000000;
// Where the RAM and the vmap space are mapped when those addresses are free:
// page-aligned only, as the system's own choice would be, so that code that
// looks at an address's low bits (a progress step every 16 MiB, say) sees
// no larger alignment than it would there.
static constexpr uintptr_t kRamHostAddress = 0x3e00005a3000, kAliasHostAddress = 0x3e02007c5000;

// Maps at `at` when it is free, else wherever the system puts it.
static void* map_at(uintptr_t at, size_t len, int prot, int flags, int fd) {
#ifdef MAP_FIXED_NOREPLACE
  void* p = mmap(reinterpret_cast<void*>(at), len, prot, flags | MAP_FIXED_NOREPLACE, fd, 0);
  if (p != MAP_FAILED) {
    if (reinterpret_cast<uintptr_t>(p) == at) return p;
    munmap(p, len);  // a kernel that took the flag for a hint
  }
#else
  (void)at;
#endif
  return mmap(nullptr, len, prot, flags, fd, 0);
}

// Sizes the RAM file. The machine's memory is no file of the user's: a
// file-size limit (meant for the drive images) is lifted for it as far as
// the hard limit allows, and put back.
static bool size_ram_file(int fd) {
  struct rlimit limit;
  bool lifted = false;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < memmap::kArenaSize) {
    // No limit at all where the process may lift the hard one too, else up
    // to the hard one; the limits are put back as they were either way.
    struct rlimit raised = {RLIM_INFINITY, RLIM_INFINITY};
    lifted = setrlimit(RLIMIT_FSIZE, &raised) == 0;
    if (!lifted) {
      raised = limit;
      raised.rlim_cur = limit.rlim_max;
      lifted = setrlimit(RLIMIT_FSIZE, &raised) == 0;
    }
  }
  bool ok = ftruncate(fd, static_cast<off_t>(memmap::kArenaSize)) == 0;
  if (lifted) setrlimit(RLIMIT_FSIZE, &limit);
  return ok;
}

Arena::Arena() {
  fd_ = memfd_create("zknrd-ram", MFD_CLOEXEC);
  if (fd_ < 0 || !size_ram_file(fd_)) die("cannot create the RAM file (a file-size limit below 4 GiB?)");
  // At one host address in every run where it is free (the first machine
  // of a process), so that the module's pointers into it, which its logs
  // print, are the same from run to run.
  void* p = map_at(kRamHostAddress, memmap::kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_);
  if (p == MAP_FAILED) die("cannot map the RAM arena");
  base_ = static_cast<uint8_t*>(p);
  void* a = map_at(kAliasHostAddress, kAliasSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
  if (a == MAP_FAILED) die("cannot reserve the vmap space");
  alias_base_ = static_cast<uint8_t*>(a);
  alias_space_ = std::make_unique<RangeAllocator>("vmap", 0, kAliasSpace, nullptr, 0);
  vmalloc_ = std::make_unique<RangeAllocator>("vmalloc", memmap::kVmallocBase, memmap::kVmallocSize, base_);
  dma_ = std::make_unique<RangeAllocator>("dma", memmap::kDmaBase, memmap::kDmaSize, base_);
  host_ = std::make_unique<RangeAllocator>("host", memmap::kHostBase, memmap::kHostSize, base_);
  user_ = std::make_unique<RangeAllocator>("user", memmap::kUserBase, memmap::kUserSize, base_);
}

Arena::~Arena() {
  heap_.reset();
  vmalloc_.reset();
  dma_.reset();
  host_.reset();
  user_.reset();
  if (alias_base_) munmap(alias_base_, kAliasSpace);
  if (base_) munmap(base_, memmap::kArenaSize);
  if (fd_ >= 0) close(fd_);
}

bool Arena::contains(const volatile void* p) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(base_);
  return a >= b && a < b + memmap::kArenaSize;
}

uint64_t Arena::phys(const volatile void* p) const {
  if (!contains(p)) {
    if (auto ph = alias_phys(const_cast<const void*>(p))) return *ph;
    die("address %#llx is not in the simulated RAM", reinterpret_cast<uintptr_t>(p));
  }
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base_);
}

void* Arena::ptr(uint64_t phys) const {
  if (phys >= memmap::kArenaSize) die("physical address %#llx is outside the simulated RAM", phys);
  return base_ + phys;
}

void Arena::reserve(uint64_t phys, uint64_t size, const std::string& name) {
  std::lock_guard lk(mu_);
  if (phys + size > memmap::kArenaSize) die("reservation at %#llx is outside the RAM", phys);
  auto it = reservations_.upper_bound(phys);
  if (it != reservations_.end() && it->first < phys + size) die("reservation at %#llx overlaps %#llx", phys, it->first);
  if (it != reservations_.begin()) {
    --it;
    if (it->first + it->second.first > phys) die("reservation at %#llx overlaps %#llx", phys, it->first);
  }
  reservations_[phys] = {size, name};
}

bool Arena::reserved(uint64_t phys, uint64_t len) const {
  std::lock_guard lk(mu_);
  auto it = reservations_.upper_bound(phys);
  if (it == reservations_.begin()) return false;
  --it;
  return phys >= it->first && phys + len <= it->first + it->second.first;
}

void Arena::map_registers(uint64_t phys, uint64_t size, MmioHandler* handler) {
  std::lock_guard lk(mu_);
  if (mprotect(base_ + phys, size, PROT_NONE) != 0) die("cannot protect the register window at %#llx", phys);
  windows_[phys] = Window{size, handler};
}

void Arena::map_memory(uint64_t phys, uint64_t size, int fd, uint64_t offset) {
  std::lock_guard lk(mu_);
  if (fd >= 0) {
    void* p = mmap(base_ + phys, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) die("cannot map the memory window at %#llx", phys);
  }
  windows_[phys] = Window{size, nullptr, fd, offset};
}

void Arena::unmap_window(uint64_t phys) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(phys);
  if (it == windows_.end()) return;
  // Put the RAM file back under the range.
  mmap(base_ + phys, it->second.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(phys));
  windows_.erase(it);
}

MmioHandler* Arena::registers_at(uint64_t phys, uint64_t* offset) const {
  std::lock_guard lk(mu_);
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return nullptr;
  --it;
  if (phys >= it->first + it->second.size || !it->second.handler) return nullptr;
  *offset = phys - it->first;
  return it->second.handler;
}

bool Arena::in_memory_window(uint64_t phys, uint64_t len) const {
  std::lock_guard lk(mu_);
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return false;
  --it;
  return !it->second.handler && phys + len <= it->first + it->second.size;
}

bool Arena::memory_file(uint64_t phys, int* fd, uint64_t* offset) const {
  std::lock_guard lk(mu_);
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return false;
  --it;
  const Window& w = it->second;
  if (w.handler || phys >= it->first + w.size) return false;
  *fd = w.fd >= 0 ? w.fd : fd_;
  *offset = w.fd >= 0 ? w.offset + (phys - it->first) : phys;
  return true;
}

void* Arena::map_alias(const std::vector<uint64_t>& pfns) {
  if (pfns.empty()) return nullptr;
  auto off = alias_space_->alloc(pfns.size() * 4096, 4096);
  if (!off) return nullptr;
  uint8_t* addr = alias_base_ + *off;
  for (size_t i = 0; i < pfns.size(); ++i) {
    void* p = mmap(addr + i * 4096, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                   static_cast<off_t>(pfns[i] * 4096));
    if (p == MAP_FAILED) die("cannot map an alias page");
  }
  std::lock_guard lk(mu_);
  aliases_[addr] = Alias{pfns, addr};
  return addr;
}

bool Arena::unmap_alias(const void* addr) {
  Alias a;
  {
    std::lock_guard lk(mu_);
    auto it = aliases_.find(const_cast<uint8_t*>(static_cast<const uint8_t*>(addr)));
    if (it == aliases_.end()) return false;
    a = it->second;
    aliases_.erase(it);
  }
  mmap(a.addr, a.pfns.size() * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  alias_space_->free(static_cast<uint64_t>(a.addr - alias_base_));
  return true;
}

std::optional<uint64_t> Arena::alias_phys(const void* addr) const {
  auto p = static_cast<const uint8_t*>(addr);
  if (p < alias_base_ || p >= alias_base_ + kAliasSpace) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = aliases_.upper_bound(const_cast<uint8_t*>(p));
  if (it == aliases_.begin()) return std::nullopt;
  --it;
  uint64_t off = static_cast<uint64_t>(p - it->first);
  if (off >= it->second.pfns.size() * 4096) return std::nullopt;
  return it->second.pfns[off / 4096] * 4096 + off % 4096;
}

bool Arena::dma_ok(uint64_t phys, uint64_t len) const {
  if (phys + len > memmap::kArenaSize || phys + len < phys) return false;
  if (reserved(phys, len) || in_memory_window(phys, len)) return true;
  for (auto* a : {vmalloc_.get(), dma_.get(), host_.get(), user_.get(), heap_.get()})
    if (a && a->covers(phys, len)) return true;
  return false;
}

void Arena::create_heap(uint64_t initial, uint64_t max) {
  (void)initial;  // the heap grows on demand; only its maximum bounds it
  if (max > memmap::kHeapMaxLimit) max = memmap::kHeapMaxLimit;
  if (heap_ && heap_->live_count() != 0) die("the module heap is re-created while %llu blocks are live", heap_->live_count());
  destroy_heap();
  heap_ = std::make_unique<RangeAllocator>("heap", memmap::kHeapBase, max, base_, 64, heap_used_);
}

void Arena::destroy_heap() {
  if (heap_) heap_used_ = std::max(heap_used_, heap_->used_until());
  heap_.reset();
}

}  // namespace zkplat

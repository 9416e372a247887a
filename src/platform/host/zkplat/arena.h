// Simulated physical RAM: one memfd-backed arena whose offsets are physical
// addresses. Regions of it are handed out by allocators (module heap,
// vmalloc, coherent DMA, host buffers) or reserved at fixed addresses by the
// machine (SMBIOS area, transfer buffer, ...). Register windows of PCI
// functions occupy address ranges that fault when touched directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zkplat {

// Physical memory map (all below 4 GiB).
namespace memmap {
constexpr uint64_t kSmbiosBase = 0x000F0000;
constexpr uint64_t kSmbiosSize = 0x00010000;
constexpr uint64_t kLowFixedBase = 0x00080000;  // option-ROM hand-over areas and the like
constexpr uint64_t kHeapBase = 0x01000000;
constexpr uint64_t kHeapMaxLimit = 0x0F000000;  // largest module heap
constexpr uint64_t kVmallocBase = 0x10000000;
constexpr uint64_t kVmallocSize = 0x20000000;
constexpr uint64_t kDmaBase = 0x30000000;
constexpr uint64_t kDmaSize = 0x10000000;
constexpr uint64_t kTransferBufferBase = 0x40000000;  // where the firmware expects it by default
constexpr uint64_t kFixedHighBase = 0x40000000;       // machine reservations 0x40000000-0x7FFFFFFF
constexpr uint64_t kUserBase = 0x80000000;            // the simulated host's user space
constexpr uint64_t kUserSize = 0x10000000;
constexpr uint64_t kHostBase = 0x90000000;            // the simulated host's kernel buffers
constexpr uint64_t kHostSize = 0x30000000;
constexpr uint64_t kPciWindowBase = 0xC0000000;        // BARs of PCI functions
constexpr uint64_t kPciWindowSize = 0x3F000000;
constexpr uint64_t kArenaSize = 0x100000000ull;
}  // namespace memmap

// Register access of a device model. Offsets are within the BAR.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual uint64_t mmio_read(uint64_t offset, unsigned size) = 0;
  virtual void mmio_write(uint64_t offset, uint64_t value, unsigned size) = 0;
};

// First-fit allocator over one range of the arena, with red zones. Free space
// and red zones are poisoned for AddressSanitizer. With a host mapping, the
// range is opened as the allocations reach into it: what lies beyond the
// highest allocation (rounded up to a step) is inaccessible (a touch faults)
// and costs nothing, so a large range is cheap to create and to drop, and
// what was never handed out is known to read as zeros.
class RangeAllocator {
 public:
  // `used_until`: [base, used_until) is already accessible and may hold
  // data (a range taken over from an earlier allocator); 0 for none.
  RangeAllocator(std::string name, uint64_t base, uint64_t size, uint8_t* host_base, uint64_t redzone = 64,
                 uint64_t used_until = 0);
  ~RangeAllocator();
  // Physical address of size usable bytes aligned to align, or nullopt.
  // `zero_from`, when given, receives the address from which the bytes
  // handed out have never been written (they read as zeros).
  std::optional<uint64_t> alloc(uint64_t size, uint64_t align = 16, uint64_t* zero_from = nullptr);
  // Frees by the address alloc returned; false for an unknown address.
  bool free(uint64_t phys);
  // Usable size of the allocation at phys, or 0.
  uint64_t size_of(uint64_t phys) const;
  // True when [phys, phys+len) lies inside one live allocation.
  bool covers(uint64_t phys, uint64_t len) const;
  uint64_t in_use() const;  // usable bytes allocated
  uint64_t live_count() const;
  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // The end of what has been opened: the range beyond it was never used.
  uint64_t used_until() const;

 private:
  // Makes the range up to `end` (rounded up to a step) accessible and
  // poisons what of it is new.
  void open_to(uint64_t end);
  struct Block {
    uint64_t start;  // including the leading red zone
    uint64_t total;
    uint64_t user;   // physical address handed out
    uint64_t user_size;
  };
  mutable std::mutex mu_;
  std::string name_;
  uint64_t base_, size_;
  uint8_t* host_;
  uint64_t redzone_;
  std::map<uint64_t, uint64_t> free_;  // start -> length
  std::map<uint64_t, Block> live_;     // user address -> block
  uint64_t in_use_ = 0;
  uint64_t opened_ = 0;     // [base_, opened_) is accessible
  uint64_t untouched_ = 0;  // nothing at or past it was ever handed out
};

class Arena {
 public:
  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  uint8_t* base() const { return base_; }
  bool contains(const volatile void* p) const;
  uint64_t phys(const volatile void* p) const;  // aborts outside the arena
  void* ptr(uint64_t phys) const;               // aborts outside the arena

  // Fixed reservations (machine data, the transfer buffer). Overlaps abort.
  void reserve(uint64_t phys, uint64_t size, const std::string& name);
  bool reserved(uint64_t phys, uint64_t len) const;

  // Register windows: direct touches fault; accesses dispatch to the handler.
  void map_registers(uint64_t phys, uint64_t size, MmioHandler* handler);
  // A memory BAR backed by the model's own file (or by RAM when fd < 0).
  void map_memory(uint64_t phys, uint64_t size, int fd, uint64_t offset);
  void unmap_window(uint64_t phys);
  // The handler and offset for an address in a register window, if any.
  MmioHandler* registers_at(uint64_t phys, uint64_t* offset) const;
  bool in_memory_window(uint64_t phys, uint64_t len) const;
  // The file behind the memory window at `phys` (the model's own, or the
  // RAM file) and the offset of `phys` in it, for a model that moves data
  // with read and write calls instead of touching every page of a large
  // window; false when `phys` is not in a memory window.
  bool memory_file(uint64_t phys, int* fd, uint64_t* offset) const;

  // vmap: maps pages (physical page numbers) contiguously. Returns the alias.
  void* map_alias(const std::vector<uint64_t>& pfns);
  bool unmap_alias(const void* addr);
  // Physical address behind an alias address, if it is one.
  std::optional<uint64_t> alias_phys(const void* addr) const;

  // True when a device may move len bytes at phys: inside a live allocation,
  // a reservation or a memory window.
  bool dma_ok(uint64_t phys, uint64_t len) const;

  RangeAllocator& vmalloc_pool() { return *vmalloc_; }
  RangeAllocator& dma_pool() { return *dma_; }
  RangeAllocator& host_pool() { return *host_; }
  RangeAllocator& user_pool() { return *user_; }
  RangeAllocator* heap_pool() { return heap_.get(); }
  // The module heap is created by the module loader from the parameters.
  void create_heap(uint64_t initial, uint64_t max);
  void destroy_heap();

 private:
  struct Window {
    uint64_t size;
    MmioHandler* handler;  // null for a memory window
    int fd = -1;           // a memory window's file (the RAM file when -1)
    uint64_t offset = 0;   // the window's start in its file
  };
  struct Alias {
    std::vector<uint64_t> pfns;
    uint8_t* addr;
  };
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  uint8_t* alias_base_ = nullptr;
  mutable std::mutex mu_;
  std::map<uint64_t, std::pair<uint64_t, std::string>> reservations_;
  std::map<uint64_t, Window> windows_;
  std::map<uint8_t*, Alias> aliases_;
  std::unique_ptr<RangeAllocator> alias_space_;
  std::unique_ptr<RangeAllocator> vmalloc_, dma_, host_, user_, heap_;
  uint64_t heap_used_ = 0;  // what earlier heaps opened of the heap's range
};

}  // namespace zkplat

// A whole simulated server: the board's PCI functions, the drives, the
// optional cache module, SMBIOS tables and the option ROM's hand-over data.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "machine/smbios.h"
#include "media/medium.h"
#include "zkboard/board_catalogue.h"
#include "zkplat/kernel.h"

namespace zksim {

struct MachineDesc {
  std::string board = "ahci";  // a key of the board catalogue
  int drives = 4;
  uint64_t drive_size = 1ull << 30;
  bool cache = false;
  uint64_t cache_memory = 512ull << 20;  // the cache module's DDR
  std::string data_dir;                  // empty: everything in memory

  // Host memory the system firmware reserves for the controller. A "$XFB"
  // area of 64 MiB or more is reserved and carries the hand-over header; one
  // that does not lie inside the RAM is only named in SMBIOS (so is such a
  // "$RAC" area).
  uint64_t xfer_phys = zkplat::memmap::kTransferBufferBase;
  uint64_t xfer_size = 64ull << 20;
  bool xfer_in_smbios = true;
  bool xfer_size_in_kib = false;
  bool rac = false;
  uint64_t rac_phys = 0x50000000;
  uint64_t rac_size = 16ull << 20;
  bool smbios = true;
  bool smbios_cache_supported = true;
  bool smbios_record_db = true;  // the platform-capabilities record (0xDB) is present
  HandoverDesc handover{true, 0, zkplat::memmap::kLowFixedBase, 0x1000, zkplat::memmap::kLowFixedBase + 0x10000, 0x80};

  // Interrupt capabilities. The drive adapter's MSI-X table size: -1 for the
  // board's own (16 entries on the SAS adapter; none on the chipset's AHCI
  // function, which has MSI only), 0 for none. The cache module has two
  // MSI-X vectors unless cache_msix is off (then its line interrupt only).
  int controller_msix = -1;
  bool controller_msi = true;
  bool cache_msix = true;
};

// Register window of a function whose registers are not modelled yet: reads
// give 0, writes are counted.
class PlainRegisters : public zkplat::MmioHandler {
 public:
  uint64_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override;
  uint64_t writes() const { return writes_; }

 private:
  uint64_t writes_ = 0;
  std::vector<uint8_t> regs_ = std::vector<uint8_t>(0x10000);
};

// The cache module's register window (BAR 2). The top-level interrupt
// status at 0x6400 (a 1 written clears that bit) and mask at 0x6408 (1 =
// masked, all masked at reset) are modelled; other registers read back what
// was written.
class CacheModuleRegisters : public zkplat::MmioHandler {
 public:
  static constexpr uint64_t kIntStatus = 0x6400;
  static constexpr uint64_t kIntMask = 0x6408;
  static constexpr uint32_t kDmaDone = 0x1;       // bit 0: DMA completion, MSI-X entry 0
  static constexpr uint32_t kI2cEvent = 0x80000;  // bit 19; errors are bits 1-11; these use entry 1

  // The function whose interrupts the registers raise.
  void attach(zkplat::PciFunction* function) { function_ = function; }
  uint64_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override;

  // Model side (a test stands in for the module's own thread): sets status
  // bits and raises the interrupt of every source that is not masked: MSI-X
  // entry 0 for DMA completion, entry 1 for the others; the line interrupt
  // when MSI-X is off.
  void raise(uint32_t bits);
  uint32_t status() const;
  uint32_t mask() const;

 private:
  zkplat::PciFunction* function_ = nullptr;
  mutable std::mutex mu_;
  uint32_t status_ = 0;
  uint32_t mask_ = 0xFFFFFFFF;
  std::vector<uint8_t> regs_ = std::vector<uint8_t>(0x10000);
};

class Machine {
 public:
  Machine(zkplat::Kernel& kernel, const MachineDesc& desc);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineDesc& desc() const { return desc_; }
  const zkboard::BoardInfo& board() const { return *board_; }
  zkplat::PciFunction& controller() { return *controller_; }
  zkplat::PciFunction* cache_module() { return cache_.get(); }
  // The cache module's registers, or null without the module.
  CacheModuleRegisters* cache_registers() { return cache_regs_.get(); }
  Medium& drive(int i) { return *drives_.at(static_cast<size_t>(i)); }
  int drive_count() const { return static_cast<int>(drives_.size()); }

  // The image of an I2C non-volatile memory by its firmware handle (1
  // bootstrap, 2 host, 3 cache module, 7 local), or null.
  uint8_t* nvram_image(uint32_t handle);

  // One line per fact, "key value", for the simulator's `machine` command.
  void describe(std::ostream& out) const;

 private:
  zkplat::Kernel& kernel_;
  MachineDesc desc_;
  const zkboard::BoardInfo* board_;
  std::unique_ptr<PlainRegisters> controller_regs_;
  std::unique_ptr<CacheModuleRegisters> cache_regs_;
  std::unique_ptr<zkplat::PciFunction> controller_, cache_;
  std::vector<std::unique_ptr<Medium>> drives_;
  int cache_fd_ = -1;
  int nvram_fd_ = -1;
  void map_nvram_images();
};

}  // namespace zksim

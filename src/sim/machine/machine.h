// A whole simulated server: the board's PCI functions, the drives, the
// optional cache module, SMBIOS tables and the option ROM's hand-over data.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cachemod/cache_module.h"
#include "i2c/i2c_memory.h"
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
  // A backplane on both sides of the cache module's I2C multiplexer (buses 1
  // and 2): two memories (0xA0, 0xA2) and eight drive-carrier controllers
  // (0xD0-0xDE) each, as on boards whose bays sit on an I2C backplane.
  bool i2c_backplane = false;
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

  // The bytes of an I2C non-volatile memory by its firmware handle (1
  // bootstrap, 8192 bytes; 3 cache module, 256; 7 local, 8192 holding two
  // copies), or null: the memories hang off the cache module's I2C bus.
  uint8_t* nvram_image(uint32_t handle);
  // The I2C device at this 8-bit address on a bus of the cache module
  // (0 its own, 1 and 2 the backplane sides), or null.
  I2cDevice* i2c_device(int bus, uint8_t address);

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
  std::vector<std::unique_ptr<I2cDevice>> i2c_devices_;
  I2cMemory* bootstrap_nvram_ = nullptr;
  I2cMemory* cache_nvram_ = nullptr;
  I2cMemory* local_nvram_ = nullptr;
  int cache_fd_ = -1;
  void add_i2c_devices();
};

}  // namespace zksim

#include "machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "i2c/nvram_images.h"
#include "zkboard/i2c_image_area.h"


namespace zksim {

uint64_t PlainRegisters::mmio_read(uint64_t offset, unsigned size) {
  uint64_t v = 0;
  if (offset + size <= regs_.size()) memcpy(&v, regs_.data() + offset, size);
  return v;
}

void PlainRegisters::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  ++writes_;
  if (offset + size <= regs_.size()) memcpy(regs_.data() + offset, &value, size);
}

uint64_t CacheModuleRegisters::mmio_read(uint64_t offset, unsigned size) {
  std::lock_guard lk(mu_);
  if (offset == kIntStatus && size == 4) return status_;
  if (offset == kIntMask && size == 4) return mask_;
  uint64_t v = 0;
  if (offset + size <= regs_.size()) memcpy(&v, regs_.data() + offset, size);
  return v;
}

void CacheModuleRegisters::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  std::lock_guard lk(mu_);
  if (offset == kIntStatus && size == 4) {
    status_ &= ~static_cast<uint32_t>(value);
  } else if (offset == kIntMask && size == 4) {
    mask_ = static_cast<uint32_t>(value);
  } else if (offset + size <= regs_.size()) {
    memcpy(regs_.data() + offset, &value, size);
  }
}

void CacheModuleRegisters::raise(uint32_t bits) {
  uint32_t live;
  {
    std::lock_guard lk(mu_);
    status_ |= bits;
    live = bits & ~mask_;
  }
  if (!function_ || !live) return;
  if (live & kDmaDone) function_->raise_irq(0);
  if (live & ~kDmaDone) function_->raise_irq(1);
}

uint32_t CacheModuleRegisters::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

uint32_t CacheModuleRegisters::mask() const {
  std::lock_guard lk(mu_);
  return mask_;
}

// The directory that keeps the machine's files: made when it is missing.
static void make_data_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make directory " + dir + ": " + strerror(errno));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error(dir + " is not a directory");
}

static zkplat::PciIds ids_of(const zkboard::BoardInfo& b) {
  zkplat::PciIds ids;
  ids.vendor = b.vendor;
  ids.device = b.device;
  ids.ss_vendor = b.ss_vendor;
  ids.ss_device = b.ss_device;
  ids.revision = b.revision;
  ids.class_code = b.kind == zkboard::BoardKind::Ahci ? 0x010400 : 0x010700;
  if (b.kind == zkboard::BoardKind::Cache) ids.class_code = 0x058000;
  return ids;
}

Machine::Machine(zkplat::Kernel& kernel, const MachineDesc& desc) : kernel_(kernel), desc_(desc) {
  board_ = zkboard::find_board_key(desc.board);
  if (!board_ || board_->kind == zkboard::BoardKind::Cache)
    throw std::invalid_argument("unknown board '" + desc.board + "'");
  if (!desc.data_dir.empty()) make_data_dir(desc.data_dir);

  auto& arena = kernel.arena();
  // The firmware uses 64 MiB at 1 GiB when SMBIOS offers no usable transfer
  // buffer, so that area is always there.
  arena.reserve(zkplat::memmap::kTransferBufferBase, 64ull << 20, "transfer buffer (default)");
  uint64_t xfer_base = zkplat::memmap::kTransferBufferBase;
  bool xfer_in_ram = desc.xfer_phys + desc.xfer_size <= zkplat::memmap::kArenaSize;
  if (desc.xfer_in_smbios && desc.xfer_size >= (64ull << 20) && xfer_in_ram) {
    if (desc.xfer_phys != zkplat::memmap::kTransferBufferBase)
      arena.reserve(desc.xfer_phys, desc.xfer_size, "transfer buffer");
    xfer_base = desc.xfer_phys;
  }
  if (desc.rac && desc.rac_phys + desc.rac_size <= zkplat::memmap::kArenaSize)
    arena.reserve(desc.rac_phys, desc.rac_size, "$RAC");
  if (desc.handover.area1_len) arena.reserve(desc.handover.area1_phys, desc.handover.area1_len, "hand-over area 1");
  if (desc.handover.area2_len) arena.reserve(desc.handover.area2_phys, desc.handover.area2_len, "hand-over area 2");
  arena.reserve(zkplat::memmap::kSmbiosBase, zkplat::memmap::kSmbiosSize, "SMBIOS");

  SmbiosDesc sm;
  sm.present = desc.smbios;
  sm.cache_module_supported = desc.smbios_cache_supported;
  sm.record_db = desc.smbios_record_db;
  if (desc.xfer_in_smbios) sm.areas.push_back({"$XFB", desc.xfer_phys, desc.xfer_size, desc.xfer_size_in_kib});
  if (desc.rac) sm.areas.push_back({"$RAC", desc.rac_phys, desc.rac_size, false});
  write_smbios(arena, sm);
  write_handover(arena, xfer_base, desc.handover);
  map_nvram_images();

  // The drive adapter.
  controller_regs_ = std::make_unique<PlainRegisters>();
  controller_ = std::make_unique<zkplat::PciFunction>(board_->key, ids_of(*board_));
  zkplat::BarSpec regs;
  regs.kind = zkplat::BarSpec::Kind::Register;
  regs.regs = controller_regs_.get();
  if (board_->kind == zkboard::BoardKind::Ahci) {
    regs.size = 0x2000;  // ABAR
    controller_->set_bar(5, regs);
  } else {
    regs.size = 0x10000;
    regs.is64 = true;
    controller_->set_bar(1, regs);
  }
  int msix = desc.controller_msix >= 0 ? desc.controller_msix : board_->kind == zkboard::BoardKind::Sas ? 16 : 0;
  if (desc.controller_msi) controller_->add_msi_capability();
  if (msix > 0) controller_->add_msix_capability(msix);
  kernel.pci().add(*controller_);

  // The cache module: BAR 0 its memory, BAR 2 its registers, two MSI-X vectors.
  if (desc.cache) {
    const auto& cb = zkboard::cache_module_board();
    cache_regs_ = std::make_unique<CacheModuleRegisters>();
    cache_ = std::make_unique<zkplat::PciFunction>("cache", ids_of(cb));
    cache_regs_->attach(cache_.get());
    zkplat::BarSpec mem;
    mem.kind = zkplat::BarSpec::Kind::Memory;
    mem.size = desc.cache_memory;
    mem.is64 = true;
    mem.prefetch = true;
    if (!desc.data_dir.empty()) {
      std::string path = desc.data_dir + "/cache-memory.img";
      cache_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (cache_fd_ < 0 || ::ftruncate(cache_fd_, static_cast<off_t>(desc.cache_memory)) != 0)
        throw std::runtime_error("cannot create " + path);
      mem.fd = cache_fd_;
    }
    cache_->set_bar(0, mem);
    zkplat::BarSpec creg;
    creg.kind = zkplat::BarSpec::Kind::Register;
    creg.size = 0x10000;
    creg.regs = cache_regs_.get();
    cache_->set_bar(2, creg);
    if (desc.cache_msix) cache_->add_msix_capability(2);
    kernel.pci().add(*cache_);
  }

  for (int i = 0; i < desc.drives; ++i) {
    uint64_t blocks = desc.drive_size / 512;
    if (desc.data_dir.empty())
      drives_.push_back(std::make_unique<MemoryMedium>(blocks));
    else
      drives_.push_back(std::make_unique<FileMedium>(desc.data_dir + "/drive" + std::to_string(i) + ".img", blocks));
  }
}

Machine::~Machine() {
  if (cache_fd_ >= 0) ::close(cache_fd_);
  if (nvram_fd_ >= 0) ::close(nvram_fd_);
}

void Machine::map_nvram_images() {
  using namespace zkboard;
  auto& arena = kernel_.arena();
  arena.reserve(kI2cImageAreaBase, kI2cImageAreaSize, "I2C device images");
  bool fresh = true;
  if (!desc_.data_dir.empty()) {
    std::string path = desc_.data_dir + "/nvram.img";
    struct stat st;
    fresh = ::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kI2cImageAreaSize;
    nvram_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (nvram_fd_ < 0 || ::ftruncate(nvram_fd_, static_cast<off_t>(kI2cImageAreaSize)) != 0)
      throw std::runtime_error("cannot create " + path);
    arena.map_memory(kI2cImageAreaBase, kI2cImageAreaSize, nvram_fd_, 0);
  }
  if (!fresh) return;
  auto* area = static_cast<uint8_t*>(arena.ptr(kI2cImageAreaBase));
  auto boot = make_bootstrap_nvram(board_->board_id());
  memcpy(area + kBootstrapNvram.offset, boot.data(), std::min<size_t>(boot.size(), kBootstrapNvram.size));
  auto local = make_local_nvram();
  memcpy(area + kLocalNvram.offset, local.data(), std::min<size_t>(local.size(), kLocalNvram.size));
}

uint8_t* Machine::nvram_image(uint32_t handle) {
  const zkboard::I2cImage* img = zkboard::find_i2c_image(handle);
  if (!img) return nullptr;
  return static_cast<uint8_t*>(kernel_.arena().ptr(zkboard::kI2cImageAreaBase + img->offset));
}

void Machine::describe(std::ostream& out) const {
  char buf[64];
  out << "board " << board_->key << "\n";
  snprintf(buf, sizeof buf, "0x%08x", board_->board_id());
  out << "board_id " << buf << "\n";
  out << "model " << board_->model << "\n";
  out << "drives " << drives_.size() << "\n";
  for (size_t i = 0; i < drives_.size(); ++i)
    out << "drive " << i << " blocks " << drives_[i]->blocks() << "\n";
  out << "cache " << (cache_ ? "yes" : "no") << "\n";
  out << "storage " << (desc_.data_dir.empty() ? std::string("memory") : desc_.data_dir) << "\n";
}

}  // namespace zksim

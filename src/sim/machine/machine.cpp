/*
 * Builds a simulated machine from its description and carries it through to the loss of power. The
 * constructor validates the drive places, reserves and fills the memory areas, sets up the drive
 * adapter and then the optional cache module, and attaches the drives last, because each step uses
 * what the earlier ones made. Afterwards tests can schedule faults, replace or pull drives, and
 * ask for state as text. drives_ owns the current drives with their media, replaced_ those a blank
 * drive took over from, and pulled_ the SAS targets taken out of each bay. power_loss settles what
 * the cache memory keeps, and the destructor runs it too.
 */
#include "machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ahci/ahci_controller.h"
#include "cachemod/flash_backup.h"
#include "i2c/nvram_images.h"
#include "media/drive_identity_file.h"
#include "sas/sas_ioc.h"
#include "sas/sas_target.h"
#include "sata/atapi_device.h"
#include "sata/sata_drive.h"

namespace zksim {

uint64_t PlainRegisters::mmio_read(uint64_t offset, unsigned size) {
  uint64_t v = 0;
  // An access that runs past the end reads 0 as a whole: with 16 register bytes, 4 bytes at offset
  // 14 would end at 18, so not even the two existing bytes are returned.
  if (offset + size <= regs_.size()) memcpy(&v, regs_.data() + offset, size);
  return v;
}

void PlainRegisters::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  // The count includes writes that the range check then drops.
  ++writes_;
  if (offset + size <= regs_.size()) memcpy(regs_.data() + offset, &value, size);
}

// The directory that keeps the machine's files: made when it is missing.
static void make_data_dir(const std::string& dir) {
  // mkdir makes one level only, so a missing parent directory is an error. EEXIST is let through
  // here because the name may also belong to a plain file, which the stat below tells apart.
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
  // This choice gives a cache board the SAS class code, so the line for the cache kind has to come
  // after it.
  ids.class_code = b.kind == zkboard::BoardKind::Ahci ? 0x010400 : 0x010700;
  if (b.kind == zkboard::BoardKind::Cache) ids.class_code = 0x058000;
  return ids;
}

Machine::Machine(zkplat::Kernel& kernel, const MachineDesc& desc) : kernel_(kernel), desc_(desc) {
  board_ = zkboard::find_board_key(desc.board);
  if (!board_ || board_->kind == zkboard::BoardKind::Cache)
    throw std::invalid_argument("unknown board '" + desc.board + "'");
  // place_drives needs board_ and throws on a bad description, so it runs before a directory, a
  // reservation or an image file is made. Its result replaces the list in desc_, and build_drives
  // can then rely on every entry having a port.
  desc_.drive_list = place_drives();
  if (!desc.data_dir.empty()) make_data_dir(desc.data_dir);

  auto& arena = kernel.arena();
  // The firmware uses 64 MiB at 1 GiB when SMBIOS offers no usable transfer
  // buffer, so that area is always there.
  arena.reserve(zkplat::memmap::kTransferBufferBase, 64ull << 20, "transfer buffer (default)");
  // The hand-over record gets this address. It stays at the default unless SMBIOS is to offer an
  // area of at least 64 MiB that ends inside the arena.
  uint64_t xfer_base = zkplat::memmap::kTransferBufferBase;
  bool xfer_in_ram = desc.xfer_phys + desc.xfer_size <= zkplat::memmap::kArenaSize;
  if (desc.xfer_in_smbios && desc.xfer_size >= (64ull << 20) && xfer_in_ram) {
    if (desc.xfer_phys != zkplat::memmap::kTransferBufferBase)
      arena.reserve(desc.xfer_phys, desc.xfer_size, "transfer buffer");
    xfer_base = desc.xfer_phys;
  }
  if (desc.rac && desc.rac_phys + desc.rac_size <= zkplat::memmap::kArenaSize)
    arena.reserve(desc.rac_phys, desc.rac_size, "$RAC");
  constexpr uint64_t kManagementArea = 0x4000;
  const bool management = desc.management && desc.handover.present && desc.handover.area1_phys;
  // The length is raised in the member copy, not in the caller's description. The reservation
  // below and the hand-over record both take it from desc_, so they agree on the larger size.
  if (management && desc_.handover.area1_len < kManagementArea) desc_.handover.area1_len = kManagementArea;
  if (desc_.handover.area1_len) arena.reserve(desc_.handover.area1_phys, desc_.handover.area1_len, "hand-over area 1");
  if (desc.handover.area2_len) arena.reserve(desc.handover.area2_phys, desc.handover.area2_len, "hand-over area 2");
  arena.reserve(zkplat::memmap::kSmbiosBase, zkplat::memmap::kSmbiosSize, "SMBIOS");

  SmbiosDesc sm;
  sm.present = desc.smbios;
  sm.cache_module_supported = desc.smbios_cache_supported;
  sm.record_db = desc.smbios_record_db;
  if (desc.xfer_in_smbios) sm.areas.push_back({"$XFB", desc.xfer_phys, desc.xfer_size, desc.xfer_size_in_kib});
  if (desc.rac) sm.areas.push_back({"$RAC", desc.rac_phys, desc.rac_size, false});
  write_smbios(arena, sm);
  HandoverDesc handover = desc_.handover;
  if (management && desc.mgmt_interval) handover.control = desc.mgmt_interval | ManagementProcessor::kDefaultMask;
  // The option ROM reports the module's memory size in the hand-over record,
  // and whether it restored the memory from flash.
  handover.cache_memory_size = desc.cache ? static_cast<uint32_t>(desc.cache_memory) : 0;
  // This has to run before write_handover, since it decides the flash status bits and the restore
  // time in that record. The module's registers and bus do not exist yet, so backup_owned_ holds
  // the controller until add_i2c_devices hands it to i2c_devices_; backup_ points at the same
  // object throughout.
  if (desc.cache) {
    power_mark_ = PowerMark(desc.data_dir);
    // A cut that the last process did not live to finish is made up for here, before the backup
    // controller is constructed and asked whether it restored the memory or saw a brown-out.
    missed_cut_ = power_mark_.make_missed_cut(desc.cache_memory);
    backup_owned_ = std::make_unique<BackupController>(
        desc.data_dir.empty() ? std::string() : desc.data_dir + "/cache-backup.state", desc.capacitor_seconds);
    backup_ = backup_owned_.get();
    if (backup_->restored()) {
      handover.flash_status |= 0x01;
      handover.restore_time = BackupController::kRestoreTime;
    }
    if (backup_->brownout()) handover.flash_status |= 0x02;
  }
  write_handover(arena, xfer_base, handover);
  if (management) mgmt_ = std::make_unique<ManagementProcessor>(kernel, handover.area1_phys, handover.control);

  // The drive adapter: on AHCI boards the chipset's controller behind its
  // ABAR; on SAS boards the adapter's message unit behind its register BAR.
  controller_ = std::make_unique<zkplat::PciFunction>(board_->key, ids_of(*board_));
  zkplat::BarSpec regs;
  regs.kind = zkplat::BarSpec::Kind::Register;
  if (board_->kind == zkboard::BoardKind::Ahci) {
    AhciConfig cfg = desc.ahci;
    // Without an explicit mask every phy of the board is a port: 6 phys give (1 << 6) - 1 = 0x3F.
    cfg.ports_implemented = desc.ahci_ports_implemented.value_or((1u << board_->phys) - 1);
    ahci_ = std::make_unique<AhciController>(kernel, *controller_, cfg);
    regs.regs = ahci_.get();
    regs.size = ahci::kAbarSize;
    controller_->set_bar(5, regs);
  } else {
    SasPciIdentity id;
    id.vendor = board_->vendor;
    id.device = board_->device;
    id.ss_vendor = board_->ss_vendor;
    id.ss_device = board_->ss_device;
    id.revision = board_->revision;
    id.class_code = 0x010700;
    sas_ = std::make_unique<SasIoc>(kernel, *controller_, desc.sas, id, board_->phys);
    // The backplane's devices attach to the adapter, so sas_ must already be constructed.
    add_sas_i2c_devices();
    regs.regs = sas_.get();
    regs.size = 0x10000;
    regs.is64 = true;
    controller_->set_bar(1, regs);
  }
  // A negative count means the board's default, 16 vectors on a SAS board and none on an AHCI
  // board. An explicit 0 turns MSI-X off on both.
  int msix = desc.controller_msix >= 0 ? desc.controller_msix : board_->kind == zkboard::BoardKind::Sas ? 16 : 0;
  if (desc.controller_msi) controller_->add_msi_capability();
  if (msix > 0) controller_->add_msix_capability(msix);
  if (desc.controller_link.width)
    controller_->add_express_capability(desc.controller_link.speed, desc.controller_link.width,
                                        desc.controller_link.de_emphasis_35);
  kernel.pci().add(*controller_);
  // The table names the controller by bus and device number, so it is written after the function
  // has been added to the PCI bus. devfn holds the function in its low three bits: 0x1A >> 3 gives
  // device 3.
  if (desc.handover.present && desc.handover.area2_len >= kSensorTableSize) {
    sensor_table_ = static_cast<uint8_t*>(arena.ptr(desc.handover.area2_phys));
    const pci_dev* dev = controller_->kdev();
    write_sensor_table(sensor_table_, desc.sensor_table, static_cast<uint16_t>(dev->bus ? dev->bus->number : 0),
                       static_cast<uint16_t>(dev->devfn >> 3));
  }

  // The cache module: BAR 0 its memory, BAR 2 its registers, two MSI-X vectors.
  if (desc.cache) {
    const auto& cb = zkboard::cache_module_board();
    cache_regs_ = std::make_unique<CacheModuleRegisters>();
    if (desc.cache_controller_by_firmware) cache_regs_->firmware_programs_controller();
    cache_ = std::make_unique<zkplat::PciFunction>("cache", ids_of(cb));
    cache_regs_->attach(cache_.get());
    zkplat::BarSpec mem;
    mem.kind = zkplat::BarSpec::Kind::Memory;
    mem.size = desc.cache_memory;
    mem.is64 = true;
    mem.prefetch = true;
    if (!desc.data_dir.empty()) {
      std::string path = desc.data_dir + "/cache-memory.img";
      // The open has no O_TRUNC, so the memory image of an earlier run survives and ftruncate only
      // brings it to the configured size. A new file reads as zeros.
      cache_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (cache_fd_ < 0 || ::ftruncate(cache_fd_, static_cast<off_t>(desc.cache_memory)) != 0)
        throw std::runtime_error("cannot create " + path);
      mem.fd = cache_fd_;
    }
    cache_->set_bar(0, mem);
    zkplat::BarSpec creg;
    creg.kind = zkplat::BarSpec::Kind::Register;
    creg.size = CacheModuleRegisters::kBarSize;
    creg.regs = cache_regs_.get();
    cache_->set_bar(2, creg);
    if (desc.cache_msix) cache_->add_msix_capability(2);
    kernel.pci().add(*cache_);
    cache_regs_->attach_memory(&arena, cache_->bar_phys(0), desc.cache_memory);
    if (!desc.data_dir.empty()) {
      std::string flash = desc.data_dir + "/cache-flash.img";
      if (!cache_regs_->with_flash([&](FlashController& f) { return f.flash().open(flash); }))
        throw std::runtime_error("cannot create " + flash);
      // The option ROM had the flash controller copy the backup back into
      // a memory that came up empty.
      if (backup_->restored()) {
        ::fallocate(cache_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(desc.cache_memory));
        // The hole punched above leaves the file at its size but reading as zeros, so nothing of
        // the old memory image remains under what the flash puts back. The copy gets both the file
        // and its mapping in the arena.
        auto* mapped = static_cast<uint8_t*>(arena.ptr(cache_->bar_phys(0)));
        cache_regs_->with_flash(
            [&](FlashController& f) { return restore_from_flash(f.flash(), cache_fd_, desc.cache_memory, mapped); });
      }
    }
    // Backup power stays enabled over a restore or a brown-out.
    if (backup_->restored() || backup_->brownout()) cache_regs_->set_backup_enable(true);
    // The state is reported once by hand because the callback below is not installed yet when
    // backup power is set above. Later changes reach the mark through the callback.
    power_mark_.running(backup_->restored() || backup_->brownout());
    cache_regs_->on_backup_enable([this](bool on) {
      // After the cut the mark must stay off, so a change of the enable bit that arrives later is
      // ignored.
      if (!power_lost_) power_mark_.running(on);
    });
    // The bus devices attach to the engine inside cache_regs_ and one of them is the backup
    // controller, so both must exist by now. This call also empties backup_owned_.
    add_i2c_devices();
  }

  // The drives come last because each one is attached to ahci_ or sas_ as it is built.
  build_drives();
}

Machine::~Machine() {
  // Pending faults are cancelled before anything is torn down, because their callbacks may reach
  // into the members destroyed below.
  for (auto& key : moments_) kernel_.clock().cancel_sync(key.get());
  // The controller's thread reaches the drives: it goes first.
  ahci_.reset();
  sas_.reset();
  if (cache_regs_) cache_regs_->stop();
  // The end of the machine counts as a power cut without a brown-out. If a test has already cut
  // the power, the call changes nothing. The cache memory file is closed after it because the copy
  // to flash reads from that file.
  power_loss(false);
  if (cache_fd_ >= 0) ::close(cache_fd_);
}

void Machine::at(int64_t at_ns, std::function<void()> fault) {
  // The clock knows a timer by its key's address. A heap object of its own keeps that address
  // fixed and unique when moments_ grows and moves its elements.
  moments_.push_back(std::make_unique<char>());
  kernel_.clock().arm_ns(moments_.back().get(), at_ns, std::move(fault));
}

int64_t Machine::at_random(int64_t from_ns, int64_t to_ns, std::function<void()> fault) {
  int64_t when = from_ns;
  // The + 1 makes to_ns itself a possible result: a range from 10 to 12 asks for a number below 3
  // and gives 10, 11 or 12. An empty or reversed range draws nothing and uses from_ns.
  if (to_ns > from_ns) when += static_cast<int64_t>(kernel_.random().below(static_cast<uint64_t>(to_ns - from_ns) + 1));
  at(when, std::move(fault));
  return when;
}

std::string Machine::power_loss(bool brownout) {
  // A second cut returns before touching the flash or the backup state, so the destructor can call
  // this after a test already has.
  if (power_lost_) return "the power was already off";
  if (!cache_regs_ || !backup_) {
    power_lost_ = true;
    return "no cache module: nothing was held in cache memory; the drives keep what reached them";
  }
  // Set before the work below, so that the backup-enable callback can no longer mark the machine
  // as running.
  power_lost_ = true;
  bool enabled = (cache_regs_->peek(CacheModuleRegisters::kBackupEnable) & CacheModuleRegisters::kBackupEnableBit) != 0;
  // With a data directory the flash controller copies the memory to flash
  // on the capacitor's charge; the memory itself then loses it with the
  // power. (Without one there is no next power-on to restore it.) A copy
  // the flash did not take whole is a failed backup, as the controller
  // reports it at the next power-on.
  bool charged = cache_regs_->with_i2c([&](I2cEngine&) { return backup_->capacitor_charged(); });
  // In a brown-out the memory stays on the capacitor, so nothing is copied. Without a data
  // directory cache_fd_ is -1 and there is no file to copy from.
  bool to_flash = enabled && charged && !brownout && cache_fd_ >= 0;
  bool flash_took_it = true;
  if (to_flash)
    flash_took_it = cache_regs_->with_flash([&](FlashController& f) {
      return backup_to_flash(f.flash(), cache_fd_, desc_.cache_memory).complete;
    });
  // The backup controller is told last, because whether the flash took the image whole is part of
  // what it records.
  auto loss =
      cache_regs_->with_i2c([&](I2cEngine&) { return backup_->power_loss(enabled, brownout, flash_took_it); });
  // The failed copy is tested first, since it would otherwise read as an uncharged capacitor. The
  // remaining texts depend on the backup controller's own verdict, before loss is changed below.
  std::string what;
  if (to_flash && !flash_took_it)
    what = "backup power on and the capacitor charged, but the flash did not take the memory's image: the cache "
           "module's memory is lost";
  else if (loss == BackupController::Loss::Lost)
    what = enabled ? "backup power was on but the capacitor was not charged: the cache module's memory is lost"
                   : "backup power was off: the cache module's memory is lost";
  else if (brownout)
    what = "backup power on and the capacitor charged: the cache module's memory stays on the capacitor (brown-out)";
  else if (cache_fd_ >= 0)
    what = "backup power on and the capacitor charged: the cache module's memory went to flash for the next power-on";
  else
    what = "backup power on and the capacitor charged: the cache module's memory is kept";
  // Once the image has gone to flash, the memory itself is treated as lost so that its file is
  // cleared below. This has to follow the choice of text, which would otherwise report a loss.
  if (to_flash) loss = BackupController::Loss::Lost;
  // The cut is done once the flash and the backup controller hold what it
  // kept: a process killed before this point has it made again at the next
  // start, from the memory file, which is cleared only after.
  power_mark_.off();
  if (loss == BackupController::Loss::Lost && cache_fd_ >= 0) {
    // The memory reads zeros again; its mapping stays valid.
    ::fallocate(cache_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(desc_.cache_memory));
  }
  return what;
}

void Machine::add_i2c_devices() {
  auto store = [&](size_t size, const char* file, std::vector<uint8_t> factory) {
    // Only what the firmware may change is kept on disk; an empty name stays in memory.
    std::string path = desc_.data_dir.empty() || !*file ? std::string() : desc_.data_dir + "/" + file;
    // The factory bytes are captured by value, so the function does not depend on the caller's
    // vector. A device larger than its contents ends in 0xFF: the bootstrap NVRAM has 2048 factory
    // bytes in a device of 8192, which leaves 6144 blank ones.
    return std::make_unique<ByteStore>(size, path, [factory](uint8_t* p, size_t n) {
      std::fill(p, p + n, 0xFF);
      std::copy_n(factory.begin(), std::min(n, factory.size()), p);
    });
  };
  auto memory = [&](int bus, uint8_t address, std::unique_ptr<ByteStore> bytes, uint32_t page, int offset_bytes) {
    auto m = std::make_unique<I2cMemory>(address, std::move(bytes), page, offset_bytes);
    I2cMemory* raw = m.get();
    // The engine gets a plain pointer while i2c_devices_ owns the device. Moving the unique_ptr
    // does not move the object, so the pointer stays good for as long as that entry exists.
    cache_regs_->with_i2c([&](I2cEngine& e) { e.attach(bus, raw); });
    i2c_devices_.push_back(std::move(m));
    return raw;
  };
  auto registers = [&](uint8_t address, uint32_t count, int bus = 0) {
    auto r = std::make_unique<I2cRegisters>(address, count);
    I2cRegisters* raw = r.get();
    cache_regs_->with_i2c([&](I2cEngine& e) { e.attach(bus, raw); });
    i2c_devices_.push_back(std::move(r));
    return raw;
  };

  // Bus 0: the controller's memories and the module's own devices, at the
  // addresses of the firmware's handle table.
  BootstrapImage bootstrap = bootstrap_nvram_parts(board_->board_id());
  if (desc_.mpi_misc_ctrl) {
    // A board whose factory chain lacks this table gets one at the end of the chain. Its 28 bytes
    // make room for index 25, which is set next; serialise fills in the length and the id.
    if (!bootstrap.table(kMiscCtrlTableId)) {
      BootstrapTable misc;
      misc.id = kMiscCtrlTableId;
      misc.bytes.assign(28, 0);
      bootstrap.tables.push_back(misc);
    }
    bootstrap.table(kMiscCtrlTableId)->bytes[kMiscCtrlByte] = *desc_.mpi_misc_ctrl;
  }
  bootstrap_nvram_ = memory(0, 0xAC, store(kBootstrapDeviceSize, "bootstrap-nvram.img", bootstrap.serialise()), 32, 2);
  // A blade's phy enable mask is asked for at every start that gives one,
  // in a kept memory too: the firmware takes the request once.
  auto local = store(kLocalNvramDeviceSize, "local-nvram.img", make_local_nvram());
  // The request is written while local still owns the store, as the next statement moves it into
  // the memory device.
  if (desc_.phy_enable) arm_local_nvram_phys(local->data(), *desc_.phy_enable);
  local_nvram_ = memory(0, 0xA4, std::move(local), 32, 2);
  cache_nvram_ = memory(0, 0xA8, store(kCacheNvramSize, "cache-nvram.img", make_cache_nvram()), 8, 1);
  std::vector<uint8_t> spd = make_spd(desc_.cache_memory);
  if (!desc_.cache_flash_backed) spd[96] = 0x55;
  // These overrides come last, so they also win over the signature byte set just above. Offsets
  // from 256 on are ignored.
  for (const auto& [offset, value] : desc_.cache_spd)
    if (static_cast<size_t>(offset) < spd.size()) spd[offset] = value;
  memory(0, 0xAA, store(kSpdSize, "", spd), 8, 1);
  cache_regs_->with_i2c([&](I2cEngine& e) { e.attach(0, backup_); });
  // backup_owned_ is null from here on. The engine and the rest of the class keep using backup_,
  // which still points at the object now owned by the list.
  i2c_devices_.push_back(std::move(backup_owned_));
  registers(0x5C, 256);
  registers(0x7C, 256);
  auto sensor = std::make_unique<TemperatureSensor>();
  cache_sensor_ = sensor.get();
  cache_regs_->with_i2c([&](I2cEngine& e) { e.attach(0, cache_sensor_); });
  i2c_devices_.push_back(std::move(sensor));

  if (desc_.i2c_backplane) {
    uint32_t inputs = CacheModuleRegisters::kBackplanePresent;
    for (int side = 0; side < 2; ++side) {
      const BackplaneSideDesc& d = desc_.backplane_sides[side];
      // A side without a cable sets no presence bit and gets no devices, so its bus stays empty.
      if (!d.cable) continue;
      inputs |= side ? CacheModuleRegisters::kBackplaneCable2 : CacheModuleRegisters::kBackplaneCable1;
      const int bus = side + 1;
      const uint8_t at = d.nvram.address == 0xA2 ? 0xA2 : 0xA0;
      if (!d.nvram.absent) backplane_nvram_[side] = memory(bus, at, store(256, "", make_backplane_nvram(d.nvram)), 8, 1);
      // Behind the second NVRAM address the backplane serves bays 5-8.
      const uint8_t first = at == 0xA2 ? 0xD8 : 0xD0;
      // Carrier addresses step by two because bit 0 is the read flag. From 0xD0 the four bays
      // answer at 0xD0, 0xD2, 0xD4 and 0xD6; the second side's bay index 2 belongs to port 4 * 1 +
      // 2 = 6.
      for (int bay = 0; bay < 4; ++bay) {
        const int port = 4 * side + bay;
        // Presence is asked of the controller at each call rather than stored, so a carrier
        // follows a drive being pulled or inserted. On a SAS board ahci_ is null and the answer is
        // false.
        auto c = std::make_unique<DriveCarrier>(static_cast<uint8_t>(first + 2 * bay), d.carriers[bay], [this, port] {
          return ahci_ && ahci_->status(port).present;
        });
        carriers_[side][bay] = c.get();
        if (!desc_.data_dir.empty())
          c->keep_eeprom(desc_.data_dir + "/carrier-" + std::to_string(side + 1) + "-" + std::to_string(bay + 1) + ".img");
        cache_regs_->with_i2c([&](I2cEngine& e) { e.attach(bus, c.get()); });
        i2c_devices_.push_back(std::move(c));
      }
    }
    cache_regs_->set_gpio_inputs(inputs);
  }
}

// The backplane on the SAS adapter's two I2C buses: on each, two memories
// (7-bit 0x50 and 0x51, 256 bytes: size code 2) and eight drive-carrier
// controllers (0x68-0x6F).
void Machine::add_sas_i2c_devices() {
  for (uint8_t bus : {SasIoc::kI2cBusLow, SasIoc::kI2cBusHigh}) {
    for (uint8_t address : {uint8_t{0xA0}, uint8_t{0xA2}}) {
      auto m = std::make_unique<I2cMemory>(
          address, std::make_unique<ByteStore>(256, std::string(), [](uint8_t* p, size_t n) { std::fill(p, p + n, 0); }),
          8, 1);
      m->data()[0] = 1;
      m->data()[1] = bus;
      sas_->attach_i2c(bus, m.get(), 6, 1, 0x00000802u);  // page 8, size code 2
      i2c_devices_.push_back(std::move(m));
    }
    // These are 8-bit addresses, so the step is two: 0xD0 to 0xDE covers the 7-bit range 0x68 to
    // 0x6F.
    for (uint8_t address = 0xD0; address <= 0xDE; address = static_cast<uint8_t>(address + 2)) {
      auto r = std::make_unique<I2cRegisters>(address, 256);
      r->regs()[2] = 1;
      r->regs()[12] = 7;
      sas_->attach_i2c(bus, r.get(), 2, 1, 0);
      i2c_devices_.push_back(std::move(r));
    }
  }
}

uint8_t* Machine::nvram_image(uint32_t handle) {
  // The pointer leads straight into the device's store, past the bus and its faults. The three
  // memories are made with the cache module, so a machine without one gives null for every handle.
  switch (handle) {
    case 1: return bootstrap_nvram_ ? bootstrap_nvram_->data() : nullptr;
    case 3: return cache_nvram_ ? cache_nvram_->data() : nullptr;
    case 7: return local_nvram_ ? local_nvram_->data() : nullptr;
    default: return nullptr;
  }
}

I2cDevice* Machine::i2c_device(int bus, uint8_t address) {
  // On a SAS board the adapter's two bus numbers are looked up there first; other numbers belong
  // to the cache module.
  if (sas_ && (bus == SasIoc::kI2cBusLow || bus == SasIoc::kI2cBusHigh))
    return sas_->i2c_device(static_cast<uint8_t>(bus), address);
  if (!cache_regs_) return nullptr;
  return cache_regs_->with_i2c([&](I2cEngine& e) { return e.find(bus, address); });
}

std::vector<DriveDesc> Machine::place_drives() const {
  const bool ahci = board_->kind == zkboard::BoardKind::Ahci;
  uint32_t all = (1u << board_->phys) - 1;
  // On SAS boards the drives sit in the expander's bays.
  if (!ahci && desc_.sas.topology.expander)
    all = desc_.sas.topology.bays >= 32 ? ~0u : (1u << std::max(desc_.sas.topology.bays, 0)) - 1;
  // ports has one bit for each place that may hold a drive. The ~0u case for 32 bays above is
  // needed because shifting a 32-bit value by 32 is undefined.
  uint32_t ports = ahci ? desc_.ahci_ports_implemented.value_or(all) : all;
  std::vector<DriveDesc> list = desc_.drive_list;
  const std::string board = "board '" + desc_.board + "'";
  int available = std::popcount(ports);
  // The plain drive count matters only when no list is given.
  if (list.empty()) {
    if (desc_.drives < 0) throw std::invalid_argument("a negative number of drives");
    if (desc_.drives > available)
      throw std::invalid_argument(board + " has " + std::to_string(available) + " drive ports: " +
                                  std::to_string(desc_.drives) + " drives do not fit");
    // The lowest ports, less those that are to stay empty.
    uint32_t left = ports, lowest = 0;
    // Each round takes the lowest remaining port. With ports 0, 2 and 3 and two drives, these are
    // ports 0 and 2. A port that is to stay empty still uses up its round, so leaving port 2 empty
    // gives one drive and not a second one on port 3.
    for (int i = 0; i < desc_.drives; ++i) {
      int port = std::countr_zero(left);
      left &= left - 1;
      lowest |= 1u << port;
      if (desc_.empty_ports >> port & 1) continue;
      DriveDesc d;
      d.port = port;
      list.push_back(d);
    }
    // A place to stay empty is one of those: any other would hold no drive
    // anyway, and naming it is a slip.
    if (uint32_t stray = desc_.empty_ports & ports & ~lowest) {
      const char* place = ahci ? "port " : "bay ";
      throw std::invalid_argument(place + std::to_string(std::countr_zero(stray)) + " is not one of the " +
                                  std::to_string(desc_.drives) + " drives' " + (ahci ? "ports" : "bays") +
                                  " (the lowest of the board): only those can be left empty");
    }
  }
  if (uint32_t stray = desc_.empty_ports & ~ports)
    throw std::invalid_argument("port " + std::to_string(std::countr_zero(stray)) + " is not a drive port of " + board);
  if (static_cast<int>(list.size()) > available)
    throw std::invalid_argument(board + " has " + std::to_string(available) + " drive ports: " +
                                std::to_string(list.size()) + " drives do not fit");
  // Places to stay empty start out as used, which keeps the search for free ports below away from
  // them. It is also why the test against empty_ports comes before the one for two drives: the
  // other way round, the message would be wrong.
  uint32_t used = desc_.empty_ports;
  for (const auto& d : list) {
    if (d.port < 0) continue;
    // A port number from 32 on gets no bit and is refused as unknown, instead of being used as a
    // shift count.
    uint32_t bit = d.port < 32 ? 1u << d.port : 0;
    if (!(ports & bit))
      throw std::invalid_argument("port " + std::to_string(d.port) + " is not a drive port of " + board);
    if (desc_.empty_ports & bit) throw std::invalid_argument("port " + std::to_string(d.port) + " is to stay empty");
    if (used & bit) throw std::invalid_argument("two drives on port " + std::to_string(d.port));
    used |= bit;
  }
  // Drives without a port are placed after the fixed ones have claimed theirs. With ports 0-3 and
  // one drive fixed on 0, two unplaced drives get 1 and 2 in list order.
  for (auto& d : list) {
    if (d.port >= 0) continue;
    d.port = std::countr_zero(ports & ~used);
    used |= 1u << d.port;
  }
  for (auto& d : list)
    if (d.port < 32 && (desc_.sata_ports >> d.port & 1)) d.sata = true;
  if (uint32_t empty = desc_.sata_ports & ~used)
    throw std::invalid_argument("bay " + std::to_string(std::countr_zero(empty)) + " holds no drive to make SATA");
  for (auto& d : list) {
    std::string where = "port " + std::to_string(d.port) + ": ";
    if (d.optical && !ahci) throw std::invalid_argument(where + "optical drives need an AHCI board");
    if (d.sata && ahci) throw std::invalid_argument(where + "SATA drives behind the adapter need a SAS board");
    // An optical drive's size of 0 is left alone: it stands for a drive without a disc, for which
    // build_drives makes no medium.
    if (!d.optical && !d.size) d.size = desc_.drive_size;
    if (!d.logical_sector || d.logical_sector % 512)
      throw std::invalid_argument(where + "the logical sector size must be a multiple of 512");
    // build_drives makes a medium only for one block or more, and then dereferences it for every
    // disk. This check, made after the default size is filled in, keeps that pointer from being
    // null.
    if (!d.optical && d.size < d.logical_sector) throw std::invalid_argument(where + "a drive needs a sector at least");
    if (d.ncq_depth < 0 || d.ncq_depth > 32) throw std::invalid_argument(where + "the NCQ depth must be 0-32");
    if (d.speed < 1 || d.speed > 3) throw std::invalid_argument(where + "the SATA generation must be 1-3");
    if (d.physical_exponent > 15) throw std::invalid_argument(where + "the physical sector exponent must be 0-15");
  }
  return list;
}

// A SAS disk's own address, from its serial number: it follows the disk
// from bay to bay and from boot to boot.
static uint64_t sas_address_of(const std::string& serial) {
  uint64_t h = 1469598103934665603ull;
  // The multiplication wraps modulo 2^64, as unsigned arithmetic does, so equal serials give equal
  // addresses.
  for (char ch : serial) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
  // The mask keeps bits 4 to 35 of the hash. They cannot disturb the fixed upper part, and the
  // address ends in the hex digit 0.
  return 0x5000C50000000000ull | (h & 0xFFFFFFFF0ull);
}

DriveSpeed Machine::speed_of(bool sas_disk, bool solid_state) const {
  // A speed given in the description overrides everything, solid state included. The bus type
  // matters only for disks that are neither.
  if (desc_.drive_speed) return *desc_.drive_speed;
  if (solid_state) return DriveSpeed::ssd();
  return sas_disk ? DriveSpeed::sas() : DriveSpeed::sata();
}

void Machine::build_drives() {
  for (const auto& d : desc_.drive_list) {
    Drive drive;
    drive.port = d.port;
    uint32_t block = d.optical ? AtapiDevice::kBlockSize : d.logical_sector;
    // The division drops a partial block: 1000000 bytes in sectors of 512 make 1953 blocks, and
    // the last 64 bytes are unused.
    uint64_t blocks = d.size / block;
    char serial[32];
    snprintf(serial, sizeof serial, d.optical ? "ZKSIMOPT%04d" : "ZKSIMDRV%04d", d.port);
    DriveDesc kept = d;  // with the identity the image carries
    if (blocks) {
      std::string file = desc_.data_dir + (d.optical ? "/optical" : "/drive") + std::to_string(d.port) + ".img";
      struct stat st;
      // The check comes before the FileMedium is constructed, since that may create the file and a
      // new image would then pass for an old one. An empty file counts as no image.
      bool had_image = !desc_.data_dir.empty() && ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
      if (desc_.data_dir.empty()) {
        drive.medium = std::make_unique<MemoryMedium>(blocks, block);
      } else {
        drive.medium = std::make_unique<FileMedium>(file, blocks, block);
        drive.image = file;
      }
      // A disk keeps its identity beside its image.
      if (!d.optical && !desc_.data_dir.empty())
        adopt_identity(kept, file, had_image, sas_ && !d.sata ? sas_port_serial(d.port) : serial);
      if (!d.optical)
        drive.medium->mechanism().set_speed(
            speed_of(sas_ && !d.sata, d.solid_state || (d.port < 32 && (desc_.solid_state_ports >> d.port & 1))));
    }
    if (ahci_ && d.optical) {
      AtapiIdentity id;
      // An optical drive takes its identity from the description alone, since adopt_identity is
      // called only for disks.
      id.serial = d.serial.empty() ? serial : d.serial;
      if (!d.model.empty()) id.model = d.model;
      if (!d.firmware.empty()) id.firmware = d.firmware;
      id.speed = d.speed;
      drive.device = std::make_shared<AtapiDevice>(drive.medium.get(), id);
    } else if (ahci_) {
      DriveIdentity id;
      id.serial = kept.serial.empty() ? serial : kept.serial;
      if (!kept.model.empty()) id.model = kept.model;
      if (!kept.firmware.empty()) id.firmware = kept.firmware;
      id.logical_sector = d.logical_sector;
      id.physical_exponent = d.physical_exponent;
      id.alignment = d.alignment;
      id.word209 = d.word209;
      id.ncq_depth = d.ncq_depth;
      id.speed = d.speed;
      // In ATA identify data a rotation rate of 1 means a medium that does not rotate.
      if (d.solid_state || (d.port < 32 && (desc_.solid_state_ports >> d.port & 1))) id.rotation_rate = 1;
      auto sd = std::make_shared<SataDrive>(*drive.medium, id, d.write_cache);
      keep_revisions(*sd, drive.image);
      drive.device = sd;
    }
    if (ahci_) ahci_->attach(d.port, drive.device);
    if (sas_) {
      if (d.sata) {
        DriveIdentity id;
        id.serial = kept.serial.empty() ? serial : kept.serial;
        if (!kept.model.empty()) id.model = kept.model;
        if (!kept.firmware.empty()) id.firmware = kept.firmware;
        id.logical_sector = d.logical_sector;
        id.ncq_depth = d.ncq_depth;
        id.speed = d.speed;
        // The adapter sees this drive through a SataTarget, while drive.device shares the same
        // object, so the lookups by SataDevice work on SAS boards too.
        auto sd = std::make_shared<SataDrive>(*drive.medium, id, d.write_cache);
        keep_revisions(*sd, drive.image);
        drive.device = sd;
        drive.sas = std::make_shared<SataTarget>(sd);
      } else {
        // The disk's address follows from its serial number, so a disk
        // that keeps its serial keeps its address too.
        std::string sn = kept.serial.empty() ? sas_port_serial(d.port) : kept.serial;
        uint64_t address = sas_address_of(sn);
        drive.sas = kept.model.empty() ? std::make_shared<SasDisk>(*drive.medium, sn, "ZKS-SAS10K", address)
                                       : std::make_shared<SasDisk>(*drive.medium, sn, kept.model, address);
      }
      sas_->attach(d.port, drive.sas);
    }
    // The devices hold a reference to the medium. Moving the Drive moves only the owning pointer,
    // so the medium stays where it is.
    drives_.push_back(std::move(drive));
  }
}

std::string Machine::sas_port_serial(int bay) {
  char serial[32];
  // The bay appears twice: bay 5 gives ZKSAS005D0005.
  snprintf(serial, sizeof serial, "ZKSAS%03dD%04d", bay, bay);
  return serial;
}

std::string Machine::made_drive_serial(int place) {
  uint64_t draw = kernel_.random().next();
  return new_drive_serial(draw, place, count_new_drive(desc_.data_dir));
}

// A revision a SATA drive applies stays with its identity.
void Machine::keep_revisions(SataDrive& drive, const std::string& image) {
  if (image.empty()) return;
  const std::string path = identity_path(image);
  // The path is captured by value and does not follow the image. After a rename this function has
  // to be called again, as rename_files does, or revisions would go to the old name.
  drive.on_firmware_applied([path](const std::string& revision) {
    std::optional<StoredIdentity> stored = read_identity(path);
    // Without a readable identity file the revision is not recorded; a file made here would lack
    // the serial number.
    if (!stored) return;
    stored->firmware = revision;
    try {
      write_identity(path, *stored);
    } catch (const std::exception&) {
      // The drive runs the new revision whatever the file says.
    }
  });
}

// The identity of a disk whose image is in the data directory: what the
// description gives, else what the identity file beside the image keeps;
// an image made now gets a serial number of its own, an image that came
// without an identity the one made from its port. The file is written when
// it did not hold that identity.
void Machine::adopt_identity(DriveDesc& d, const std::string& image, bool had_image, const std::string& port_serial) {
  const std::string path = identity_path(image);
  // An identity file whose image is missing or empty is ignored, so a newly made disk does not
  // inherit the serial of the one before it.
  std::optional<StoredIdentity> stored = had_image ? read_identity(path) : std::nullopt;
  // value_or evaluates its argument even when stored holds a value. Since stored is read only when
  // had_image is true, a new serial is drawn and counted only when it is used.
  StoredIdentity id = stored.value_or(StoredIdentity{had_image ? port_serial : made_drive_serial(d.port), "", ""});
  if (!d.serial.empty()) id.serial = d.serial;
  if (!d.model.empty()) id.model = d.model;
  if (!d.firmware.empty()) id.firmware = d.firmware;
  if (!stored || stored->serial != id.serial || stored->model != id.model || stored->firmware != id.firmware)
    write_identity(path, id);
  // The result goes back into the caller's copy, and the device is then built with the same
  // identity that the file holds.
  d.serial = id.serial;
  d.model = id.model;
  d.firmware = id.firmware;
}

std::string Machine::drive_image(int port) const {
  // Three answers are possible: the image path, the word memory for a medium without a file, or an
  // empty string when the port has no drive or no disc.
  for (const auto& d : drives_)
    if (d.port == port) return !d.medium ? std::string() : d.image.empty() ? std::string("memory") : d.image;
  return {};
}

std::string Machine::drive_serial(int port) const {
  for (const auto& d : drives_) {
    if (d.port != port) continue;
    // The SataDrive test comes first and also covers SATA drives behind the adapter. An optical
    // drive matches neither test and gives an empty string.
    if (auto* sd = dynamic_cast<SataDrive*>(d.device.get())) return sd->identity().serial;
    if (d.sas) return d.sas->serial();
  }
  return {};
}

Medium& Machine::drive(int i) {
  // i is an index into drives_, not a port number. A negative value becomes a very large size_t,
  // so at() throws for it as well.
  Medium* m = drives_.at(static_cast<size_t>(i)).medium.get();
  if (!m) throw std::out_of_range("drive " + std::to_string(i) + " has no disc");
  return *m;
}

Medium* Machine::medium_on_port(int port) {
  // Null has two meanings here: no drive on the port, or an optical drive without a disc.
  for (auto& d : drives_)
    if (d.port == port) return d.medium.get();
  return nullptr;
}

SataDevice* Machine::sata_device(int port) {
  for (auto& d : drives_)
    if (d.port == port) return d.device.get();
  return nullptr;
}

std::shared_ptr<SataDevice> Machine::sata_device_shared(int port) {
  for (auto& d : drives_)
    if (d.port == port) return d.device;
  return nullptr;
}

// The cast makes this null for an optical drive as well as for an empty port.
SataDrive* Machine::sata_drive(int port) { return dynamic_cast<SataDrive*>(sata_device(port)); }

std::shared_ptr<SasTarget> Machine::sas_target(int bay) { return sas_ ? sas_->target(bay) : nullptr; }

std::shared_ptr<SasTarget> Machine::pulled_drive(int bay) const {
  auto it = pulled_.find(bay);
  // pulled and take_pulled can leave an empty list behind in the map, so finding the bay is not
  // enough. The last drive pulled is the one returned, and it stays in the list.
  return it == pulled_.end() || it->second.empty() ? nullptr : it->second.back();
}

std::vector<std::shared_ptr<SasTarget>> Machine::pulled_drives(int bay) const {
  auto it = pulled_.find(bay);
  return it == pulled_.end() ? std::vector<std::shared_ptr<SasTarget>>{} : it->second;
}

std::shared_ptr<SasTarget> Machine::pulled(int bay) {
  auto it = pulled_.find(bay);
  if (it == pulled_.end() || it->second.empty()) return nullptr;
  // Drives come back in reverse order: of two pulled from one bay, the later one is returned
  // first. Unlike pulled_drive, this gives up the machine's hold on it.
  auto t = it->second.back();
  it->second.pop_back();
  return t;
}

bool Machine::take_pulled(const SasTarget* target) {
  // All bays are searched because the caller knows the target but not where it was pulled from.
  // The return right after erase matters, since the iterators are no longer valid then.
  for (auto& [bay, list] : pulled_)
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->get() == target) {
        list.erase(it);
        return true;
      }
  return false;
}

// The expander, the adapter's phys and every bay: what sits there, its
// address and handle, and the faults set on it.
void Machine::describe_sas(std::ostream& out) const {
  char buf[200];
  const SasTopologyConfig& t = desc_.sas.topology;
  if (t.expander) {
    snprintf(buf, sizeof buf, "expander address 0x%016llx handle 0x%04x phys 0-3 bays %d enclosure 0x%04x\n",
             static_cast<unsigned long long>(t.expander_address), sas_->expander_handle(), sas_->bays(),
             sas_->enclosure_handle());
    out << buf;
  }
  for (int p = 0; p < board_->phys; ++p) {
    // With an expander, phys 0-3 lead to it and the rest are empty. Without one each phy serves
    // the bay of the same number, so that bay's status decides.
    const char* what = t.expander ? (p < 4 ? "expander" : "empty") : (sas_->bay_status(p).present ? "bay" : "empty");
    snprintf(buf, sizeof buf, "phy %d %s\n", p, what);
    out << buf;
  }
  for (int b = 0; b < sas_->bays(); ++b) {
    SasIoc::BayStatus s = sas_->bay_status(b);
    std::string line = "bay " + std::to_string(b);
    if (!s.present) {
      out << line << " empty\n";
      continue;
    }
    std::shared_ptr<SasTarget> tgt = sas_->target(b);
    const char* kind = s.kind == SasTarget::Kind::Sata ? "sata" : s.kind == SasTarget::Kind::Enclosure ? "enclosure" : "sas";
    snprintf(buf, sizeof buf, " %s address 0x%016llx handle 0x%04x link %s", kind,
             static_cast<unsigned long long>(s.address), s.handle, s.link ? "up" : "down");
    line += buf;
    if (tgt && tgt->medium())
      line += " blocks " + std::to_string(tgt->medium()->blocks()) + " sector " +
              std::to_string(tgt->medium()->block_size()) + " faults " + std::to_string(tgt->medium()->fault_count());
    if (s.hung) line += " hung";
    if (s.hang_armed) line += " hangs-next";
    if (s.tm == SasIoc::TmMode::Silent) line += " tm-silent";
    if (s.tm == SasIoc::TmMode::Fail) line += " tm-fail";
    if (s.status_faults) line += " status-faults " + std::to_string(s.status_faults);
    if (tgt) line += " serial " + tgt->serial() + " model " + tgt->model();
    if (tgt && tgt->medium()) line += " speed " + tgt->medium()->mechanism().speed().text();
    out << line << "\n";
  }
}

uint64_t Machine::blank_size(int port) const {
  // A replacement takes the size of the medium now in that place. Failing that it takes the first
  // medium that is not optical, and last the configured drive size. SAS disks have no device,
  // hence the null test in the second loop.
  for (const auto& d : drives_)
    if (d.port == port && d.medium) return d.medium->bytes();
  for (const auto& d : drives_)
    if (d.medium && !(d.device && d.device->kind() == SataDevice::Kind::Atapi)) return d.medium->bytes();
  return desc_.drive_size;
}

Machine::Drive Machine::blank_medium(int place, uint64_t size) {
  Drive drive;
  drive.port = place;
  if (desc_.data_dir.empty()) {
    // Blank drives have 512-byte sectors whatever the replaced drive used, and a remainder of the
    // size is dropped.
    drive.medium = std::make_unique<MemoryMedium>(size / 512, 512);
  } else {
    std::string file = desc_.data_dir + "/drive" + std::to_string(place) + ".img";
    // Nothing the replaced disk kept beside its image (identity, applied
    // revision, a sanitize under way) passes to the new one.
    for (const std::string& kept : {file, identity_path(file), file + ".firmware", file + ".sanitize"})
      ::unlink(kept.c_str());
    // The old image was unlinked above, so this opens a new file instead of reusing the old
    // contents. On POSIX systems, whoever still has the old file open keeps its data.
    drive.medium = std::make_unique<FileMedium>(file, size / 512, 512);
    drive.image = file;
  }
  return drive;
}

void Machine::take_place(Drive&& drive) {
  for (auto& d : drives_)
    if (d.port == drive.port) {
      // The old entry is kept rather than destroyed, because its medium is referenced by a device
      // that a controller or a test may still hold. The new drive takes the same index, so the
      // numbering that drive(i) uses does not shift.
      replaced_.push_back(std::move(d));
      d = std::move(drive);
      return;
    }
  drives_.push_back(std::move(drive));
}

std::shared_ptr<SataDevice> Machine::new_blank_drive(int port, uint64_t size) {
  if (!ahci_ || !ahci_->implemented(port)) return nullptr;
  if (!size) size = blank_size(port);
  // Less than one sector would make a medium of no blocks, so the request is refused.
  if (size < 512) return nullptr;
  Drive drive = blank_medium(port, size);
  DriveIdentity id;
  char serial[32];
  // The first new drive on port 3 is ZKSIMNEW0301. The counter is cut to two digits, and this
  // serial remains only when there is no image file.
  snprintf(serial, sizeof serial, "ZKSIMNEW%02d%02d", port, ++blank_drives_ % 100);
  id.serial = serial;
  if (!drive.image.empty()) {
    // With a data directory the new disk has an identity of its own beside
    // its image, so that it is still there at the next start.
    id.serial = made_drive_serial(port);
    write_identity(identity_path(drive.image), StoredIdentity{id.serial, "", ""});
  }
  drive.medium->mechanism().set_speed(speed_of(false, false));
  drive.device = std::make_shared<SataDrive>(*drive.medium, id, true);
  // The pointer is copied out before drive is moved from. The new device is now the one drives_
  // lists for the port, but nothing here attaches it to ahci_; that is left to the caller.
  auto device = drive.device;
  take_place(std::move(drive));
  return device;
}

std::shared_ptr<SasTarget> Machine::new_blank_sas_drive(int bay, uint64_t size) {
  if (!sas_ || bay < 0 || bay >= sas_->bays()) return nullptr;
  if (!size) size = blank_size(bay);
  if (size < 512) return nullptr;
  // A bay set up for SATA gets a SATA drive again. A bay number past 31 has no bit in the mask and
  // gets a SAS disk.
  const bool sata = bay < 32 && (desc_.sata_ports >> bay & 1);
  Drive drive = blank_medium(bay, size);
  char blank[32];
  snprintf(blank, sizeof blank, "ZKSAS%03dN%04d", bay, ++blank_drives_ % 10000);
  std::string serial = blank;
  if (!drive.image.empty()) {
    // As on the AHCI board: an identity of its own, kept beside its image.
    serial = made_drive_serial(bay);
    write_identity(identity_path(drive.image), StoredIdentity{serial, "", ""});
  }
  drive.medium->mechanism().set_speed(speed_of(!sata, false));
  if (sata) {
    DriveIdentity id;
    id.serial = serial;
    auto sd = std::make_shared<SataDrive>(*drive.medium, id, true);
    drive.device = sd;
    drive.sas = std::make_shared<SataTarget>(sd);
  } else {
    // The address is derived from the new serial, so the replacement appears as a different disk
    // from the one it follows.
    drive.sas = std::make_shared<SasDisk>(*drive.medium, serial, "ZKS-SAS10K", sas_address_of(serial));
  }
  auto target = drive.sas;
  take_place(std::move(drive));
  return target;
}

void Machine::keep_pulled(int bay, std::shared_ptr<SasTarget> target) {
  // Appending makes this drive the first one that pulled and pulled_drive will return. A null
  // target is ignored, so an empty bay leaves no entry.
  if (target) pulled_[bay].push_back(std::move(target));
}

void Machine::describe(std::ostream& out) const {
  char buf[64];
  out << "board " << board_->key << "\n";
  snprintf(buf, sizeof buf, "0x%08x", board_->board_id());
  out << "board_id " << buf << "\n";
  out << "model " << board_->model << "\n";
  out << "ports " << static_cast<int>(board_->phys) << "\n";
  out << "drives " << drives_.size() << "\n";
  for (int p = 0; p < 32; ++p) {
    const Drive* drive = nullptr;
    for (const auto& d : drives_)
      if (d.port == p) drive = &d;
    std::string line = "port " + std::to_string(p);
    if (ahci_) {
      if (!ahci_->implemented(p)) continue;
      AhciPortStatus st = ahci_->status(p);
      // The table is indexed by the port's detection value: 1 reads nocomm, 3 up and 4 offline.
      // Values above 4 are printed as down and not looked up.
      static const char* const kLink[] = {"down", "nocomm", "down", "up", "offline"};
      line += std::string(" link ") + (st.det <= 4 ? kLink[st.det] : "down");
      if (st.det == ahci::kDetUp) line += " gen" + std::to_string(st.spd);
      if (!st.present) {
        out << line << " empty\n";
        continue;
      }
    } else if (!drive || sas_) {
      continue;  // SAS boards list their bays below
    }
    if (!drive) {  // a device inserted by a test
      out << line << " device\n";
      continue;
    }
    bool optical = drive->device && drive->device->kind() == SataDevice::Kind::Atapi;
    line += optical ? " optical" : " disk";
    if (drive->medium) {
      line += " blocks " + std::to_string(drive->medium->blocks()) + " sector " +
              std::to_string(drive->medium->block_size()) + " faults " + std::to_string(drive->medium->fault_count());
    } else {
      line += " nodisc";
    }
    if (drive->device && drive->device->hung()) line += " hung";
    if (drive->device && drive->device->hang_armed()) line += " hangs-next";
    if (auto* sd = dynamic_cast<const SataDrive*>(drive->device.get()))
      line += " serial " + sd->identity().serial + " model " + sd->identity().model;
    if (auto* ad = dynamic_cast<const AtapiDevice*>(drive->device.get()))
      line += " serial " + ad->identity().serial + " model " + ad->identity().model;
    if (drive->medium && !optical) line += " speed " + drive->medium->mechanism().speed().text();
    out << line << "\n";
  }
  if (sas_) {
    sas_->describe(out);
    describe_sas(out);
  }
  out << "cache " << (cache_ ? "yes" : "no") << "\n";
  if (cache_) {
    char bus[32];
    snprintf(bus, sizeof bus, "0x%llx", static_cast<unsigned long long>(cache_->bar_phys(0)));
    out << "cache-memory bus " << bus << " size " << desc_.cache_memory << "\n";
    bool enabled = (cache_regs_->peek(CacheModuleRegisters::kBackupEnable) & CacheModuleRegisters::kBackupEnableBit) != 0;
    // The backup controller's state is read inside with_i2c, as in power_loss, because the bus
    // engine also works on this device.
    cache_regs_->with_i2c([&](I2cEngine&) {
      char r0[8];
      snprintf(r0, sizeof r0, "0x%02x", backup_->reg(0));
      out << "backup-power " << (enabled ? "on" : "off") << "\ncapacitor " << backup_->capacitor_text()
          << "\nbackup-register0 " << r0 << "\nbackup-held " << (backup_->held() ? "yes" : "no") << "\n";
    });
    cache_regs_->with_dma([&](DmaEngine& e) {
      out << "dma cdbs sent " << e.cdbs_taken() << " completed " << e.cdbs_completed() << " failed "
          << e.cdbs_failed() << "\n";
    });
  }
  out << "storage " << (desc_.data_dir.empty() ? std::string("memory") : desc_.data_dir) << "\n";
}

}  // namespace zksim

// A whole simulated server: the board's PCI functions, the drives, the
// optional cache module, SMBIOS tables and the option ROM's hand-over data.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ahci/ahci_config.h"
#include "cachemod/cache_module.h"
#include "i2c/backup_controller.h"
#include "i2c/backplane.h"
#include "i2c/i2c_memory.h"
#include "i2c/temperature_sensor.h"
#include "machine/mgmt_processor.h"
#include "machine/power_mark.h"
#include "machine/sensor_table.h"
#include "machine/smbios.h"
#include "media/medium.h"
#include "sas/sas_config.h"
#include "zkboard/board_catalogue.h"
#include "zkplat/kernel.h"

namespace zksim {

class AhciController;
class SasIoc;
class SataDevice;
class SataDrive;
class SasTarget;

// One drive on one port of the drive adapter.
struct DriveDesc {
  int port = -1;          // -1: the lowest free port
  uint64_t size = 0;      // bytes; 0: MachineDesc::drive_size (an optical drive: 0 is no disc)
  bool optical = false;   // an ATAPI CD/DVD drive (AHCI boards)
  std::string model, serial, firmware;  // empty: the model's defaults, the serial made from the port
  uint32_t logical_sector = 512;        // bytes, a multiple of 512
  uint8_t physical_exponent = 0;        // 2^e logical sectors per physical sector
  uint16_t alignment = 0;               // logical sector offset of LBA 0 in its physical sector
  int word209 = -1;                     // a raw IDENTIFY word 209 instead of the one made from `alignment`
  int ncq_depth = 32;                   // 0: no NCQ
  int speed = 3;                        // SATA generation 1-3
  bool write_cache = true;
  bool solid_state = false;             // IDENTIFY word 217 = 1 (the drive keeps a wear log)
  // SAS boards: a SATA drive behind the adapter instead of a SAS disk (the
  // port is then its bay).
  bool sata = false;
};

struct MachineDesc {
  std::string board = "ahci";  // a key of the board catalogue
  // The drives, each on its port. When the list is empty, `drives` drives of
  // `drive_size` on the lowest ports.
  std::vector<DriveDesc> drive_list;
  int drives = 4;
  uint64_t drive_size = 1ull << 30;
  // How long the drives take to move their blocks, in firmware time: this
  // speed for every drive (by default instant, every command answered at
  // once), or, when empty, each drive at the speed of its kind (a SATA
  // disk DriveSpeed::sata, a SAS disk sas, a solid-state drive ssd).
  std::optional<DriveSpeed> drive_speed = DriveSpeed{};
  // Ports (bit per port) that hold no drive at boot: of the `drives` lowest
  // ports, these stay empty. A listed drive may not sit on one.
  uint32_t empty_ports = 0;
  // Ports whose drives are solid-state (bit per port), whatever the list says.
  uint32_t solid_state_ports = 0;
  // SAS boards: bays (bit per bay) whose drives are SATA drives, whatever
  // the list says.
  uint32_t sata_ports = 0;
  // Blade boards: the phys the firmware enables at its next start, kept in
  // the controller's local NVRAM (byte 450, with bit 0 of byte 451 asking
  // for it); without it a blade enables no phy.
  std::optional<uint8_t> phy_enable;
  // The AHCI controller: its ports (by default one per phy of the board),
  // enclosure management, aggressive link power management, and per port
  // hot-plug capability, external connector, ALPE left on and link delay.
  std::optional<uint32_t> ahci_ports_implemented;
  AhciConfig ahci;
  // The SAS adapter's message unit (SAS boards): its facts, identity,
  // manufacturing data and the faults it shows from power-on.
  SasIocConfig sas;
  bool cache = false;
  uint64_t cache_memory = 512ull << 20;  // the cache module's DDR
  // A module whose DDR controller the firmware programs (scratch revision
  // top byte 1) instead of the option ROM.
  bool cache_controller_by_firmware = false;
  // The board's drive backplanes on the cache module's I2C multiplexer
  // (buses 1 and 2): per side with a cable an NVRAM (0xA0) and the carriers
  // of bays 1-4 (0xD0-0xD6; 0xD8-0xDE behind an NVRAM at 0xA2), each
  // answering while a drive sits on its AHCI port (0-3 side 1, 4-7 side 2).
  bool i2c_backplane = false;
  std::array<BackplaneSideDesc, 2> backplane_sides;
  // The cache module's super-capacitor starts drained and is charged after
  // this many seconds of firmware time (0: charged at power-on).
  int64_t capacitor_seconds = 0;
  // false: the cache module's SPD lacks the flash-backed module's signature
  // (a module backed some other way, which the firmware does not support).
  bool cache_flash_backed = true;
  // Bytes of the cache module's serial-presence data set before power-on
  // (offset, value), e.g. {186, 'I'} for the higher temperature grade.
  std::vector<std::pair<uint8_t, uint8_t>> cache_spd;
  // The MPI control byte of the platform NVRAM (table 2, byte 25; the table
  // is added on boards without one): bit 2 lets the console reach the
  // cache module's registers and DDR.
  std::optional<uint8_t> mpi_misc_ctrl;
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
  // The second hand-over area holds the sensor table (160 bytes) the system
  // firmware leaves for the controller; a shorter area holds none.
  HandoverDesc handover{true, 0, zkplat::memmap::kLowFixedBase, 0x1000, zkplat::memmap::kLowFixedBase + 0x10000, 0xA0};
  SensorTable sensor_table = SensorTable::Free;
  // The management processor in the first hand-over area (then 16 KiB, so
  // that its reply buffer lies in it beside the mailbox), and the polling
  // interval (1/256 s) of the control word the option ROM hands over at
  // byte 44, with the black-box bit added; 0: no polling.
  bool management = false;
  uint16_t mgmt_interval = 0;

  // Interrupt capabilities. The drive adapter's MSI-X table size: -1 for the
  // board's own (16 entries on the SAS adapter; none on the chipset's AHCI
  // function, which has MSI only), 0 for none. The cache module has two
  // MSI-X vectors unless cache_msix is off (then its line interrupt only).
  int controller_msix = -1;
  bool controller_msi = true;
  bool cache_msix = true;
  // The controller's PCI Express link as its capability reports it; no
  // capability while the width is 0.
  struct Link {
    uint8_t speed = 0;  // 1 2.5, 2 5.0, 3 8.0 GT/s
    uint8_t width = 0;  // lanes
    bool de_emphasis_35 = false;
  } controller_link;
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
  // The AHCI controller, or null on a SAS board.
  AhciController* ahci() { return ahci_.get(); }
  // The SAS adapter's message unit, or null on an AHCI board.
  SasIoc* sas() { return sas_.get(); }

  // Drives in the order described: the medium (an optical drive's disc;
  // std::out_of_range when it has none) and the port of each.
  Medium& drive(int i);
  int drive_count() const { return static_cast<int>(drives_.size()); }
  int drive_port(int i) const { return drives_.at(static_cast<size_t>(i)).port; }
  // Drive ports of the board, and the drive on a port (by port number).
  int ports() const { return board_->phys; }
  Medium* medium_on_port(int port);
  // The SATA disk model on a port (AHCI boards), or null.
  SataDrive* sata_drive(int port);
  SataDevice* sata_device(int port);
  std::shared_ptr<SataDevice> sata_device_shared(int port);
  // SAS boards: the device model in a bay (null when empty), and the drive
  // models pulled from the bays, by the bay they left, for `insert`.
  std::shared_ptr<SasTarget> sas_target(int bay);
  std::shared_ptr<SasTarget> pulled(int bay);
  void keep_pulled(int bay, std::shared_ptr<SasTarget> target);
  // The drive model pulled from a bay, left where it is kept (null: none):
  // the last one pulled from there; every one, the last at the back.
  std::shared_ptr<SasTarget> pulled_drive(int bay) const;
  std::vector<std::shared_ptr<SasTarget>> pulled_drives(int bay) const;
  // Takes this pulled drive from where it is kept; false when it is not.
  bool take_pulled(const SasTarget* target);
  // Drives moved by hand (`insert P FROM`, or a drive put back in its own
  // place after another took it): the drive model moves to place `to` in
  // the drive list, and with a data directory its files (image, identity,
  // applied revision, a sanitize under way) become `to`'s, so that the next
  // start finds it there. The drive `to` held (pulled) is kept aside, its
  // files renamed aside-SERIAL.*, which no start loads, until it is put
  // back somewhere; the place the drive left holds nothing.
  void drive_moved(int to, const SataDevice* device);
  void drive_moved(int to, const SasTarget* target);
  // AHCI boards: the drive pulled from a port and kept for it: the port's
  // own, or else the last drive another took the place of.
  std::shared_ptr<SataDevice> pulled_sata(int port) const;
  // SAS boards: a new blank drive of `size` bytes (0: blank_size) for a bay,
  // a SAS disk (a SATA drive in a bay --sata names), kept in memory or with
  // a data directory as the bay's image, made anew; it takes the bay's
  // place in the drive list. Null on an AHCI board or for a bay the
  // adapter does not have; the caller puts it in the bay.
  std::shared_ptr<SasTarget> new_blank_sas_drive(int bay, uint64_t size);
  // AHCI boards: a new blank disk of `size` bytes (0: blank_size) for a port (kept in memory, or with a data directory as the
  // port's image and identity files, made anew), that takes the port's place in the
  // drive list; the disk that was there is kept aside (the port may still
  // hold it). Null on a SAS board or for a port the board does not have.
  std::shared_ptr<SataDevice> new_blank_drive(int port, uint64_t size);
  // The size a blank disk takes when none is asked for: that of the disk
  // the port held last, else of the machine's first disk (so a data
  // directory's own size), else the machine's drive size.
  uint64_t blank_size(int port) const;

  // The bytes of an I2C non-volatile memory by its firmware handle (1
  // bootstrap, 8192 bytes; 3 cache module, 256; 7 local, 8192 holding two
  // copies), or null: the memories hang off the cache module's I2C bus.
  uint8_t* nvram_image(uint32_t handle);
  // The I2C device at this 8-bit address on a bus of the cache module
  // (0 its own, 1 and 2 the backplane sides) or, on SAS boards, of the
  // adapter (its buses 2 and 3), or null.
  I2cDevice* i2c_device(int bus, uint8_t address);
  // The backplane of a side (0 or 1): its NVRAM (null when none answers)
  // and the carrier of a bay (0-3; null when the bay has none).
  I2cMemory* backplane_nvram(int side) const { return side >= 0 && side < 2 ? backplane_nvram_[side] : nullptr; }
  DriveCarrier* carrier(int side, int bay) const {
    return side >= 0 && side < 2 && bay >= 0 && bay < 4 ? carriers_[side][bay] : nullptr;
  }

  // The image file of the drive on a port ("memory" when it is kept in
  // memory; empty when the port holds no disk) and the serial number the
  // drive reports (empty when none).
  std::string drive_image(int port) const;
  std::string drive_serial(int port) const;

  // The cache module's backup controller and capacitor, or null.
  BackupController* backup_controller() { return backup_; }
  // The cache module's temperature chip, or null. Its channels change with
  // the I2C engine held (CacheModuleRegisters::with_i2c).
  TemperatureSensor* cache_sensor() { return cache_sensor_; }
  // Power is lost: with backup power enabled (window 0, 0x100 bit 5) and the
  // capacitor charged, the module's memory goes to flash and is restored at
  // the next power-on (or, for a brown-out, stays on the capacitor);
  // otherwise, or when the flash does not take the image whole (its file
  // refuses a write), it is lost and the backup controller reports the
  // failed backup. Once; the machine's end does it when nothing did.
  // Returns what became of the module's memory, in words.
  std::string power_loss(bool brownout);
  // What became of the cache module's memory when the last run in the data
  // directory ended without a power-off (killed outright), in words: that
  // power cut is made at this power-on (see PowerMark). Empty otherwise.
  const std::string& missed_power_cut() const { return missed_cut_; }
  // A fault armed for a moment: `fault` (a change of the models' fault
  // settings, a drive pulled) runs on the clock at firmware time `at_ns`
  // (now when that has passed), whatever the host's threads do meanwhile.
  // `at_random` draws the moment in [from_ns, to_ns] from the machine's
  // generator and returns it. Moments not yet reached go with the machine.
  void at(int64_t at_ns, std::function<void()> fault);
  int64_t at_random(int64_t from_ns, int64_t to_ns, std::function<void()> fault);
  // The sensor table in host memory (kSensorTableSize bytes), or null when
  // the second hand-over area cannot hold one.
  uint8_t* sensor_table() { return sensor_table_; }
  // The management processor, or null.
  ManagementProcessor* management() { return mgmt_.get(); }
  // One line per fact, "key value", for the simulator's `machine` command.
  void describe(std::ostream& out) const;

 private:
  zkplat::Kernel& kernel_;
  MachineDesc desc_;
  const zkboard::BoardInfo* board_;
  struct Drive {
    int port;
    std::unique_ptr<Medium> medium;  // null: an optical drive without a disc
    std::shared_ptr<SataDevice> device;
    std::shared_ptr<SasTarget> sas;  // SAS boards
    std::string image;               // the image file; empty in memory
  };
  std::map<int, std::vector<std::shared_ptr<SasTarget>>> pulled_;
  std::map<int, std::vector<Drive>> aside_;  // by the place each was moved out of
  template <class Match>
  void move_entry(int to, Match matches);
  void rename_files(Drive& d, const std::string& image);
  std::vector<Drive> replaced_;  // disks a blank one took the place of
  int blank_drives_ = 0;
  std::vector<DriveDesc> place_drives() const;
  void build_drives();
  // The speed the description gives a drive of this kind.
  DriveSpeed speed_of(bool sas_disk, bool solid_state) const;
  // A blank drive's medium for a port or bay: in memory, or with a data
  // directory the place's image from now on (the drive it replaces keeps
  // what it held only while this run lasts: its image is unlinked, not
  // overwritten).
  Drive blank_medium(int place, uint64_t size);
  // Puts a new drive in the list in the place's entry, keeping the drive
  // that was there aside.
  void take_place(Drive&& drive);
  void adopt_identity(DriveDesc& d, const std::string& image, bool had_image, const std::string& port_serial);
  // The serial number of a SAS disk whose image came without an identity.
  static std::string sas_port_serial(int bay);
  // A serial number for a drive the data directory makes now: none of the
  // directory's earlier drives had it.
  std::string made_drive_serial(int place);
  void keep_revisions(SataDrive& drive, const std::string& image);

  std::unique_ptr<PlainRegisters> controller_regs_;
  std::unique_ptr<CacheModuleRegisters> cache_regs_;
  std::unique_ptr<zkplat::PciFunction> controller_, cache_;
  std::unique_ptr<AhciController> ahci_;
  std::unique_ptr<SasIoc> sas_;
  std::vector<Drive> drives_;
  std::vector<std::unique_ptr<I2cDevice>> i2c_devices_;
  I2cMemory* bootstrap_nvram_ = nullptr;
  I2cMemory* cache_nvram_ = nullptr;
  I2cMemory* local_nvram_ = nullptr;
  I2cMemory* backplane_nvram_[2] = {};
  DriveCarrier* carriers_[2][4] = {};
  int cache_fd_ = -1;
  BackupController* backup_ = nullptr;
  TemperatureSensor* cache_sensor_ = nullptr;
  std::unique_ptr<BackupController> backup_owned_;  // until the I2C bus takes it
  bool power_lost_ = false;
  PowerMark power_mark_{std::string()};
  std::string missed_cut_;
  std::vector<std::unique_ptr<char>> moments_;  // the clock keys of at()
  uint8_t* sensor_table_ = nullptr;
  void add_i2c_devices();
  void add_sas_i2c_devices();
  void describe_sas(std::ostream& out) const;
  std::unique_ptr<ManagementProcessor> mgmt_;
};

}  // namespace zksim

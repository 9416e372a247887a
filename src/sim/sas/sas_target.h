// The end devices behind the SAS adapter model, as its message unit reaches
// them: a SAS disk over a medium, a SATA disk whose commands the adapter
// translates from SCSI, and the enclosure processor of the expander.
//
// A target runs one SCSI command at a time under its own lock; the adapter
// model calls it from its thread. Fault settings may come from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "media/drive_firmware_image.h"
#include "media/medium.h"

namespace zkplat {
class Clock;
}

namespace zksim {

class SataDrive;

// The outcome of one command: the SCSI status, the sense data of a CHECK
// CONDITION and the bytes moved to the host (in `in`).
struct ScsiOutcome {
  uint8_t status = 0;  // 0 GOOD, 2 CHECK CONDITION
  std::vector<uint8_t> sense;
  // The data came whole but the target reported it shorter than asked:
  // the adapter answers such a command with its underrun error (0x22).
  bool underrun = false;
};

class SasTarget {
 public:
  enum class Kind { SasDisk, Sata, Enclosure };
  virtual ~SasTarget() = default;
  virtual Kind kind() const = 0;
  // Runs a command: `out` holds what the host sent; data for the host goes
  // into `in` (at most `length` bytes are taken from it).
  virtual ScsiOutcome execute(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                              uint32_t length) = 0;
  // Reads and writes of blocks may move straight between the medium and
  // the host's memory: the bytes such a command moves and their way
  // (*write: to the medium), or 0 when it takes `execute`.
  virtual uint64_t in_place_bytes(std::span<const uint8_t>, bool* write) const {
    *write = false;
    return 0;
  }
  // Runs such a command with `data`, the host's memory, holding at least
  // in_place_bytes (`offered`: how much): a write takes its blocks from the
  // start, a read fills it from the start (*in_bytes: how much, what was
  // read before an error too).
  virtual ScsiOutcome execute_in_place(std::span<const uint8_t> cdb, Pieces data, uint64_t offered,
                                       uint64_t* in_bytes);
  // A logical unit or target reset, or a hard reset of the link: the next
  // command gets a unit attention.
  virtual void reset() {}
  virtual Medium* medium() { return nullptr; }
  virtual std::string model() const = 0;
  virtual std::string serial() const = 0;
  // The device's own SAS address; 0 for a SATA drive (the expander's bridge
  // gives it one).
  virtual uint64_t sas_address() const { return 0; }
  // The machine's clock, for what the device does over time (a SAS disk's
  // sanitize); the adapter gives it when the device is attached.
  virtual void set_clock(const zkplat::Clock*) {}
  // The firmware time at which a command handed over at `now` is answered:
  // once the blocks it reads or writes have moved at the drive's speed
  // (after those of the commands before it); `now` for any other command.
  int64_t due_ns(int64_t now, std::span<const uint8_t> cdb);
  // Firmware time every command takes on top of that (a fault; 0: none).
  void set_latency(int64_t firmware_ns);
  int64_t latency() const;

  // Writes that covered a block that had failed a read before: a firmware
  // rewriting a block it regenerated.
  std::vector<uint64_t> rewrites() const;
  uint64_t commands() const;

 protected:
  // When the blocks a read, write or verify moves have moved (now for
  // other commands).
  int64_t moved_ns(int64_t now, std::span<const uint8_t> cdb);
  void note_read_failure(uint64_t lba);
  void note_write(uint64_t lba, uint64_t count);
  mutable std::mutex mu_;
  uint64_t commands_ = 0;

 private:
  std::set<uint64_t> failed_reads_;
  std::vector<uint64_t> rewrites_;
  int64_t latency_ns_ = 0;
};

// Sense data in either format.
std::vector<uint8_t> make_sense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid = false,
                                uint64_t info = 0);

// The SAS disk: the SCSI block command set the firmware sends, over a
// medium. Its vendor is "ZKSIM".
class SasDisk : public SasTarget {
 public:
  SasDisk(Medium& medium, std::string serial, std::string model = "ZKS-SAS10K", uint64_t sas_address = 0);
  Kind kind() const override { return Kind::SasDisk; }
  ScsiOutcome execute(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                      uint32_t length) override;
  uint64_t in_place_bytes(std::span<const uint8_t> cdb, bool* write) const override;
  ScsiOutcome execute_in_place(std::span<const uint8_t> cdb, Pieces data, uint64_t offered,
                               uint64_t* in_bytes) override;
  void reset() override;
  Medium* medium() override { return &medium_; }
  std::string model() const override { return model_; }
  std::string serial() const override { return serial_; }
  uint64_t sas_address() const override { return sas_address_; }
  bool descriptor_sense() const;
  bool write_cache() const;
  uint64_t syncs() const;
  uint64_t formats() const;

  // SANITIZE (block erase, and cryptographic erase when `crypto`): an
  // immediate one is answered GOOD, or CHECK CONDITION 2/04/1B when
  // `check_at_start`, and runs for `duration_ns` of firmware time; meanwhile
  // every command but INQUIRY, REPORT LUNS and REQUEST SENSE ends 2/04/1B
  // and REQUEST SENSE reports the progress. At the end the medium reads
  // zeros. A sanitize under way on a file-backed disk is kept beside the
  // image (".sanitize") and goes on after a restart of the process.
  struct SanitizeSetting {
    bool check_at_start = false;
    int64_t duration_ns = 20'000'000'000;
    bool crypto = true;
  };
  void set_sanitize(const SanitizeSetting& setting);
  SanitizeSetting sanitize_setting() const;
  bool sanitizing();
  uint64_t sanitizes() const;
  void set_clock(const zkplat::Clock* clock) override;
  ~SasDisk() override;
  // The firmware revision INQUIRY reports: "ZK01" until the disk applies a
  // downloaded image (WRITE BUFFER modes 5 and 7, media/drive_firmware_image.h);
  // a file-backed disk keeps the applied revision beside its image
  // (".firmware").
  std::string firmware() const;

  static constexpr const char* kVendor = "ZKSIM   ";
  // The vendor its INQUIRY data names (kVendor unless set).
  void set_vendor(std::string vendor);
  // Without it the disk refuses the protocol-specific logical unit mode
  // page (0x18) as an invalid field.
  void set_protocol_page(bool present);
  // Bit 4 of page 0x18 byte 2, as MODE SELECT last set it.
  bool transport_layer_retries() const;

  // The grown defects READ DEFECT DATA (10) lists (8 bytes each).
  void set_defects(uint32_t count);
  // How long a START STOP UNIT with the start bit takes, in firmware time
  // (a drive spinning up; 0: at once).
  void set_spin_up(int64_t ns);
  // The application client log page 0x0F: LOG SENSE page 0 lists it, and
  // the disk keeps the parameter list of the last LOG SELECT.
  std::vector<uint8_t> last_log_select() const;
  uint64_t log_selects() const;

 private:
  ScsiOutcome check(uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid = false, uint64_t info = 0) const;
  ScsiOutcome read(uint64_t lba, uint32_t count, std::vector<uint8_t>& in);
  ScsiOutcome write(uint64_t lba, uint32_t count, std::span<const uint8_t> out);
  ScsiOutcome read(uint64_t lba, uint32_t count, Pieces to, uint64_t* bytes);
  ScsiOutcome write(uint64_t lba, uint32_t count, Pieces from, uint64_t offered);
  // What keeps a command from running now (a unit attention, a sanitize
  // under way), with the lock held: its outcome, and what data it returns.
  std::optional<ScsiOutcome> held_off_locked(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  ScsiOutcome verify(uint64_t lba, uint32_t count);
  ScsiOutcome inquiry(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  ScsiOutcome mode_sense(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  ScsiOutcome mode_select(std::span<const uint8_t> cdb, std::span<const uint8_t> out);
  ScsiOutcome log_sense(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  std::vector<uint8_t> mode_page(uint8_t page, int control) const;
  // A subpage (SPF format): page 0x19 subpage 1, the phy control and
  // discover page of the disk's two phys; empty for any other.
  std::vector<uint8_t> mode_subpage(uint8_t page, uint8_t subpage, int control) const;
  ScsiOutcome sanitize(std::span<const uint8_t> cdb);
  ScsiOutcome report_opcodes(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  ScsiOutcome download(std::span<const uint8_t> cdb, std::span<const uint8_t> out);
  std::vector<uint8_t> sanitize_sense(bool descriptor) const;
  int64_t now_ns() const;
  // Ends a sanitize whose time has come (lock held); true while one runs.
  bool sanitize_running_locked();
  void keep_sanitize_locked();

  Medium& medium_;
  std::string serial_, model_;
  uint64_t sas_address_;
  bool unit_attention_ = false;
  bool write_cache_ = true;
  bool d_sense_ = false;
  uint8_t iec_mrie_ = 6;
  std::string vendor_ = kVendor;
  bool protocol_page_ = true;
  bool tlr_ = false;
  uint64_t syncs_ = 0, formats_ = 0;
  std::vector<uint8_t> write_buffer_;
  const zkplat::Clock* clock_ = nullptr;
  SanitizeSetting sanitize_setting_;
  bool sanitize_running_ = false;
  int64_t sanitize_start_ns_ = 0, sanitize_end_ns_ = 0;
  int64_t sanitize_left_ns_ = -1;  // a kept sanitize waiting for the clock
  uint64_t sanitizes_ = 0;
  std::string sanitize_file_;
  DriveFirmwareDownload download_;
  std::string firmware_ = "ZK01";
  std::string firmware_file_;
  uint32_t defects_ = 0;
  int64_t spin_up_ns_ = 0;
  std::vector<uint8_t> log_select_;
  uint64_t log_selects_ = 0;
};

// A SATA disk behind the adapter: the adapter translates what the firmware
// sends to ATA (inquiry with VPD 0x89, capacity, reads, writes, verify,
// cache flush, ATA PASS-THROUGH, the mode pages of a translated disk:
// read-write error recovery, caching (WCE, carried to the drive as SET
// FEATURES), control and informational exceptions, and the list of log
// pages); anything else is ILLEGAL REQUEST.
class SataTarget : public SasTarget {
 public:
  explicit SataTarget(std::shared_ptr<SataDrive> drive);
  Kind kind() const override { return Kind::Sata; }
  ScsiOutcome execute(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                      uint32_t length) override;
  void reset() override;
  Medium* medium() override;
  std::string model() const override;
  std::string serial() const override;
  SataDrive& drive() { return *drive_; }
  // IDENTIFY DEVICE data (512 bytes).
  std::vector<uint8_t> identify() const;
  // The register FIS the drive sent after its reset (20 bytes, 0x34 first).
  std::vector<uint8_t> initial_fis() const;

 private:
  ScsiOutcome ata(uint8_t command, uint64_t lba, uint32_t count, std::span<const uint8_t> out,
                  std::vector<uint8_t>& in, uint16_t features = 0);
  // One translated mode page (control 0 current, 1 changeable, 2 default);
  // empty for a page not translated.
  std::vector<uint8_t> mode_page(uint8_t page, int control) const;
  ScsiOutcome mode_sense(std::span<const uint8_t> c, std::vector<uint8_t>& in);
  ScsiOutcome mode_select(std::span<const uint8_t> c, std::span<const uint8_t> out);
  std::shared_ptr<SataDrive> drive_;
};

// The expander's enclosure processor: INQUIRY type 0x0D with its serial
// number page, and the SES diagnostic pages RECEIVE DIAGNOSTIC RESULTS
// reads: 0x00 (the pages it has), 0x01 configuration, 0x02 status, 0x07
// element descriptors, 0x0A additional element status (the drive slots'
// SAS phys, each with its element index counted over every element of the
// page, overall ones included, and its slot number from 1); SEND
// DIAGNOSTIC of a control page, which it keeps. Its elements, in page
// order: the drive slots, two power supplies, two fans, two temperature
// sensors, two IO modules (whose descriptor texts carry their firmware
// revision at bytes 26-29), the SAS expander, its four connectors and the
// enclosure; each type's overall element comes first.
class EnclosureTarget : public SasTarget {
 public:
  static constexpr uint8_t kSlot = 0x17, kPower = 0x02, kCooling = 0x03, kTemperature = 0x04, kIoModule = 0x07,
                           kEnclosure = 0x0E, kExpander = 0x18, kConnector = 0x19, kDisplay = 0x0C,
                           kVendorDisplay = 0x80;
  static constexpr uint8_t kStatusOk = 0x01, kStatusCritical = 0x02, kStatusNotInstalled = 0x05,
                           kPredictedFailure = 0x40;
  explicit EnclosureTarget(std::string serial, uint64_t logical_id = 0, int slots = 16);
  Kind kind() const override { return Kind::Enclosure; }
  ScsiOutcome execute(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                      uint32_t length) override;
  std::string model() const override;
  std::string serial() const override { return serial_; }
  // Byte 0 of an element's status descriptor (index from 0 among the
  // type's elements): the status code in bits 0-3, PRDFAIL in bit 6.
  bool set_element_status(uint8_t type, int index, uint8_t byte0);
  // The SAS address in a drive slot (0: empty), shown by page 0x0A.
  bool set_slot_address(int slot, uint64_t address);
  // The pages as a reader would receive them whole.
  std::vector<uint8_t> page(uint8_t code) const;
  // RECEIVE DIAGNOSTIC RESULTS served, by page.
  uint64_t page_reads(uint8_t code) const;

  // The product identification (inquiry bytes 16-31), and inquiry bytes 54
  // and 55 (the inquiry data is 60 bytes long).
  void set_product(std::string product);
  void set_inquiry_bytes(uint8_t byte54, uint8_t byte55);
  // This processor as IO module `id` (1 or 2) of `count` processes; the
  // primary one sets bit 0 of byte 2 of its first IO-module element.
  void set_process(uint8_t id, uint8_t count, bool primary);
  // A display group of the type given (0x80 vendor, 0x0C standard) of two
  // elements, after the drive slots' type.
  void add_display(uint8_t type);
  // The next `count` reads of the page fail (CHECK CONDITION); with
  // `underrun`, its reads of more than the page header come whole but are
  // reported shorter than asked.
  void fail_page(uint8_t code, uint32_t count);
  void set_page_underrun(uint8_t code, bool on);
  // A page the processor does not have; and a byte of a page overwritten
  // after it is built (its length already counted).
  void drop_page(uint8_t code);
  void patch_page(uint8_t code, size_t offset, uint8_t value);
  // Page 0x07 as an enclosure that keeps its components' firmware texts
  // there lays it out: power supplies and IO modules name each element
  // (the group's own descriptor empty), cooling and displays name only the
  // group, every other descriptor is empty.
  void set_component_descriptors(bool on);
  // SEND DIAGNOSTIC parameter lists received, in order, and their CDB byte 1.
  std::vector<std::vector<uint8_t>> sent_pages() const;
  std::vector<uint8_t> sent_cdb1() const;
  // A drive carrier in a bay (from 1), reached through the pass-through
  // (CDB byte 0 0x26 read or 0x27 write, byte 2 the bay, byte 6 0x23 the
  // register block read, 0x22 a register written); its registers; the
  // pass-through CDBs received, in order.
  void add_carrier(int bay, uint8_t firmware, uint8_t bootloader);
  std::vector<uint8_t> carrier_registers(int bay) const;
  std::vector<std::vector<uint8_t>> pass_through_cdbs() const;
  // A carrier's 256-byte tray-data EEPROM (erased, all ones, at first),
  // read with byte 6 0x21 and written with 0x20 (byte 3 the offset, bytes
  // 7-8 the length; refused past its end or, for a write, while the
  // carrier's register 11 protects it).
  std::vector<uint8_t> carrier_tray(int bay) const;
  // READ BUFFER (0x3C) of buffer 0xD0 at offset 0: the modules' firmware
  // versions, a four-byte header whose bytes 2-3 give the reply's length
  // (big-endian, header included), then one descriptor per module added
  // {0x10, 7, module, status, four version characters}; status bit 0 means
  // the firmware is not current, bit 1 that it could not be read. A reply
  // set whole is answered as it stands (cut at the allocation length).
  void add_module_version(uint8_t module, uint8_t status, std::string version);
  void set_version_buffer(std::vector<uint8_t> reply);
  uint64_t version_reads() const;
  // READ BUFFER (0x3C, other than the version buffer 0xD0) and WRITE
  // BUFFER (0x3B) in mode 1 or 2: bytes kept per buffer id (a read past
  // what was written reads zeros); the commands received, in order.
  struct BufferCommand {
    uint8_t opcode, id;
    uint32_t offset, length;
  };
  std::vector<uint8_t> buffer(uint8_t id) const;
  void set_buffer(uint8_t id, std::vector<uint8_t> bytes);
  std::vector<BufferCommand> buffer_commands() const;
  // An element's whole status descriptor as page 0x02 shows it from now on
  // (index -1: the type's overall element), in place of the one the model
  // makes; false for an element it does not have.
  bool set_element_bytes(uint8_t type, int index, std::array<uint8_t, 4> bytes);
  // The number of elements of a type other than the drive slots (each new
  // one named by its number, OK); false for a type it does not have.
  bool set_element_count(uint8_t type, int count);

 private:
  ScsiOutcome read_version_buffer_locked(std::span<const uint8_t> cdb, std::vector<uint8_t>& in);
  ScsiOutcome data_buffer_locked(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::vector<uint8_t>& in);
  std::map<uint8_t, std::vector<uint8_t>> buffers_;
  std::vector<BufferCommand> buffer_commands_;
  void apply_element_bytes_locked(std::vector<uint8_t>& page) const;
  std::map<std::pair<uint8_t, int>, std::array<uint8_t, 4>> element_bytes_;
  struct ElementType {
    uint8_t type;
    std::string text;
    std::vector<std::string> descriptors;  // one per element
    std::vector<uint8_t> status;            // byte 0 per element
  };
  std::vector<uint8_t> page_locked(uint8_t code) const;
  ElementType* type_locked(uint8_t type);

  std::string serial_;
  uint64_t logical_id_;
  std::vector<ElementType> types_;
  std::vector<uint64_t> slot_address_;
  std::map<uint8_t, uint64_t> page_reads_;
  std::string product_ = "ZKS-EXPANDER-EP";
  uint8_t inquiry54_ = 0, inquiry55_ = 0;
  uint8_t process_id_ = 1, process_count_ = 1;
  bool primary_ = false;
  std::map<uint8_t, uint32_t> failing_reads_;
  std::map<uint8_t, bool> underrun_;
  std::map<uint8_t, bool> dropped_;
  std::map<uint8_t, std::map<size_t, uint8_t>> patches_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<uint8_t> sent_cdb1_;
  std::map<int, std::array<uint8_t, 256>> carriers_;
  std::map<int, std::array<uint8_t, 256>> trays_;
  std::vector<std::vector<uint8_t>> pass_;
  bool component_descriptors_ = false;
  std::vector<uint8_t> version_buffer_{0, 0, 0, 4};
  uint64_t version_reads_ = 0;
};

}  // namespace zksim

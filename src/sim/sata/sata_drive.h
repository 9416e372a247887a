// A SATA disk over a medium: the ATA commands the controller's SATA adapter
// sends (IDENTIFY, CHECK POWER MODE, SET FEATURES, READ/WRITE DMA EXT and
// their 28-bit forms, READ/WRITE FPDMA QUEUED, PIO reads and writes, READ
// VERIFY SECTORS (EXT), FLUSH CACHE (EXT), DOWNLOAD MICROCODE (DMA), WRITE
// UNCORRECTABLE EXT, SMART, READ LOG (DMA) EXT with the NCQ error log) with
// the state they keep: write cache and SMART flags, power mode, blocks made
// uncorrectable, the NCQ error state and the microcode received.
//
// Firmware download: DOWNLOAD MICROCODE mode 07h carries a whole image,
// which the drive applies when it is valid (media/drive_firmware_image.h)
// and refuses with ABRT otherwise; mode 03h (either command) carries
// segments at block offsets, a segment at offset 0 starting a download
// afresh, and the image applies once every byte of the length its header
// names has arrived (an invalid one is refused on the segment that
// completes it). An applied image's revision shows at once in IDENTIFY
// words 23-26 and is told to the listener, which keeps it with the drive.
//
// Faults beyond those of SataDevice: the medium's injected errors (a read
// error is reported UNC, a write error IDNF), ID-not-found ranges, blocks
// unreadable until written, a SMART threshold exceeded.
//
// Health a test sets: the temperatures of the SCT status log (SMART READ
// LOG 0xE0), and for a solid-state drive (word 217 = 1) its wear log (READ
// LOG EXT 0xB6: hours and usage) and its wear attribute 0xAD (healthy unless
// set worn out).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "media/drive_firmware_image.h"
#include "media/medium.h"
#include "sata/identify.h"
#include "sata/sata_device.h"

namespace zksim {

class SataDrive : public SataDevice {
 public:
  // The medium's block size is the logical sector size. Throws
  // std::invalid_argument when the two differ.
  SataDrive(Medium& medium, DriveIdentity identity, bool write_cache = true);

  Kind kind() const override { return Kind::Disk; }
  ata::Registers signature() const override;
  Plan plan(const SataCommand& c) const override;
  int queue_depth() const override { return identity_.ncq_depth; }
  int speed() const override { return identity_.speed; }
  // The reads and writes of blocks (DMA, queued and PIO).
  uint64_t in_place_bytes(const SataCommand& c) const override;
  DriveMechanism* mechanism() override { return &medium_.mechanism(); }
  bool blocks_moved(const SataCommand& c, uint64_t* lba, uint64_t* count, uint32_t* block_size) const override;
  bool medium_block(const SataCommand& c, uint64_t* lba) const override;

  Medium& medium() { return medium_; }
  const DriveIdentity& identity() const { return identity_; }
  uint64_t sectors() const { return medium_.blocks(); }
  // IDENTIFY DEVICE data as the drive would answer it now.
  IdentifyData identify() const;

  bool write_cache() const;
  bool smart_enabled() const;
  bool standby() const;
  bool uncorrectable(uint64_t lba) const;
  // Blocks made unreadable (WRITE UNCORRECTABLE or injected) and not written since.
  uint64_t uncorrectable_count() const;
  bool queue_error_pending() const;
  std::vector<uint8_t> ncq_error_log() const;  // log page 10h
  uint64_t flushes() const;
  // Read and write commands carried out, and their blocks.
  struct IoCounts {
    uint64_t reads = 0, read_blocks = 0, writes = 0, write_blocks = 0;
  };
  IoCounts io_counts() const;
  std::vector<uint8_t> microcode() const;  // the image as received
  int microcode_downloads() const;
  // The firmware revision the drive reports (IDENTIFY words 23-26).
  std::string firmware() const;
  // Called, with the drive's lock held, with the revision of each image the
  // drive applies.
  void on_firmware_applied(std::function<void(const std::string&)> listener);

  // Faults.
  void inject_idnf(uint64_t lba, uint64_t count);
  // Blocks whose ECC no longer matches, as WRITE UNCORRECTABLE leaves them:
  // reads fail UNC naming the block until it is written again.
  void inject_uncorrectable(uint64_t lba, uint64_t count);
  void set_smart_tripped(bool tripped);
  // Current temperature and limit, degrees Celsius; the highest ever seen
  // follows the current.
  void set_temperature(int celsius, int limit);
  // Usage in hundredths of a percent of the rated life, and power-on hours.
  void set_wear(uint16_t usage, uint16_t hours);
  // Attribute 0xAD at or below its threshold.
  void set_worn_out(bool worn);
  bool solid_state() const { return identity_.rotation_rate == 1; }

 protected:
  Result run(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in) override;
  Result run_in_place(const SataCommand& c, Pieces data, uint64_t* in_bytes) override;
  ata::Registers accept_queued_locked(const SataCommand& c) override;
  void queue_failed_locked(int tag, const ata::Registers& regs, bool non_queued) override;
  void reset_locked() override;
  void clear_faults_locked() override;

 private:
  struct Bad {
    uint64_t lba;
    uint8_t error;
  };
  Bad first_bad(uint64_t lba, uint64_t count, bool write) const;
  Result read(uint64_t lba, uint64_t count, std::vector<uint8_t>& in);
  Result write(uint64_t lba, uint64_t count, std::span<const uint8_t> out);
  // `to` holds at least the blocks that read good; `offered`: the bytes
  // `from` holds.
  Result read(uint64_t lba, uint64_t count, Pieces to, uint64_t* bytes);
  Result write(uint64_t lba, uint64_t count, Pieces from, uint64_t offered);
  // Where a read or write command's blocks lie; false for other commands.
  bool block_range(const ata::Taskfile& tf, uint64_t* lba, uint64_t* count, bool* write) const;
  Result verify(uint64_t lba, uint64_t count);
  Result set_features(const ata::Taskfile& tf);
  Result smart(const ata::Taskfile& tf, std::vector<uint8_t>& in);
  std::vector<uint8_t> sct_status() const;
  std::vector<uint8_t> wear_log() const;
  Result read_log(const ata::Taskfile& tf, std::vector<uint8_t>& in);
  Result write_uncorrectable(const ata::Taskfile& tf);
  Result download_microcode(const ata::Taskfile& tf, std::span<const uint8_t> out);

  Medium& medium_;
  DriveIdentity identity_;
  bool write_cache_;
  bool smart_enabled_ = true;
  bool smart_tripped_ = false;
  int temperature_ = 30, max_temperature_ = 30, temperature_limit_ = 55;
  uint16_t wear_usage_ = 0, power_on_hours_ = 0;
  bool worn_out_ = false;
  bool standby_ = false;
  bool queue_error_ = false;
  std::vector<uint8_t> ncq_log_ = std::vector<uint8_t>(512);
  std::set<uint64_t> uncorrectable_;
  std::map<uint64_t, uint64_t> idnf_;  // first block -> count
  uint64_t flushes_ = 0;
  IoCounts io_counts_;
  DriveFirmwareDownload download_;
  int microcode_downloads_ = 0;
  std::function<void(const std::string&)> firmware_listener_;
};

}  // namespace zksim

// A volume of a booted machine as the host uses it: made through the
// simulator's `create`, reached through the SCSI midlayer at the address
// the host's scan gives it, written and read there with what the host wrote
// kept beside it, and its members' media read or spoiled directly through
// the machine's drives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "media/medium.h"
#include "ris/ris.h"
#include "simulator.h"
#include "support/sim_fixture.h"

namespace zktest {

constexpr uint32_t kVolumeBlock = 512;

// What the host has written to a volume, byte by byte, in memory that comes
// zeroed from the system (calloc) and is not written again to make it zero:
// a volume's image is tens of megabytes and most tests write a small part of
// it, while filling it with zeros touched every page of it in every test.
class VolumeImage {
 public:
  VolumeImage() = default;
  explicit VolumeImage(size_t n) : bytes_(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1))), size_(n) {
    if (!bytes_) throw std::bad_alloc();
  }
  VolumeImage(const uint8_t* from, size_t n) : VolumeImage(n) { std::copy(from, from + n, data()); }
  VolumeImage(const VolumeImage& o) : VolumeImage(o.data(), o.size_) {}
  VolumeImage(VolumeImage&& o) noexcept : bytes_(std::move(o.bytes_)), size_(std::exchange(o.size_, 0)) {}
  VolumeImage& operator=(const VolumeImage& o) { return *this = VolumeImage(o); }
  VolumeImage& operator=(VolumeImage&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  VolumeImage& operator=(const std::vector<uint8_t>& v) { return *this = VolumeImage(v.data(), v.size()); }
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> bytes_;
  size_t size_ = 0;
};

// The default board with `drives` drives of `size` bytes, in memory.
inline zkhost::SimOptions volume_machine(int drives = 6, uint64_t size = 48ull << 20,
                                         double scale = zkplat::Clock::kJump) {
  zkhost::SimOptions o = memory_machine("ahci", false, scale);
  o.machine.drives = drives;
  o.machine.drive_size = size;
  return o;
}

class HostVolume {
 public:
  // Makes a volume with `create` and finds it as the host sees it.
  void make(zkhost::Simulator& sim, const std::string& level, const std::string& drives, int strip,
            const std::string& size = "16M") {
    std::ostringstream out;
    sim.execute("create " + level + " " + drives + " " + size + " " + std::to_string(strip), out);
    const std::string said = out.str();
    ASSERT_EQ(said.find("error"), std::string::npos) << said;
    const size_t at = said.find("created U");
    ASSERT_NE(at, std::string::npos) << said;
    ASSERT_TRUE(attach(sim, static_cast<unsigned>(std::stoul(said.substr(at + 9, 2)))));
    ASSERT_TRUE(scanned_) << "the host sees no volume: " << said;
  }

  // Finds unit `unit`: at the address the host's scan gave it, or, for a
  // unit the scan did not take (one not connected), at the controller's
  // own address for it (LUN = unit). The image starts blank at the unit's
  // size; false when the configuration has no such unit.
  bool attach(zkhost::Simulator& sim, unsigned unit) {
    sim_ = &sim;
    ld_ = get_logical_data(unit);
    if (!ld_) return false;
    zkplat::ScsiMidlayer& scsi = sim.kernel().scsi();
    if (scsi.hosts().empty()) return false;
    host_ = scsi.hosts().front();
    id_ = 0;
    lun_ = unit;
    scanned_ = false;
    for (Scsi_Host* h : scsi.hosts())
      for (const auto& d : scsi.device_list(h))
        if (d.channel == 0 && d.type == 0 && d.lun == unit) {
          host_ = h;
          id_ = d.id;
          scanned_ = true;
        }
    image_ = VolumeImage(ld_->blocks_on_volume * kVolumeBlock);
    return true;
  }

  logical_data* ld() const { return ld_; }
  bool scanned() const { return scanned_; }
  // "H:C:T:L" as the simulator's commands take it.
  std::string address() const {
    return std::to_string(host_->host_no) + ":0:" + std::to_string(id_) + ":" + std::to_string(lun_);
  }
  VolumeImage& image() { return image_; }

  static std::vector<uint8_t> cdb(bool write, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> c(16, 0);
    c[0] = write ? 0x8A : 0x88;
    for (int b = 0; b < 8; ++b) c[2 + b] = static_cast<uint8_t>(lba >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b) c[10 + b] = static_cast<uint8_t>(blocks >> (24 - 8 * b));
    return c;
  }
  // A host's scatter-gather list of up to `most` pieces, each whole blocks.
  static int pieces(uint32_t blocks, int most) {
    while (most > 1 && blocks % most) --most;
    return most;
  }

  // The data the host writes next at [lba, lba + blocks), drawn from
  // `random` and kept in the image.
  // Four bytes a draw, written into the image in place: the suite writes
  // whole volumes this way, and a byte a draw was a large share of its time.
  std::vector<uint8_t> fill(uint64_t lba, uint32_t blocks, std::mt19937& random) {
    uint8_t* at = image_.data() + lba * kVolumeBlock;
    const size_t len = blocks * size_t{kVolumeBlock};
    for (size_t i = 0; i < len; i += 4) {
      const uint32_t word = static_cast<uint32_t>(random());
      std::memcpy(at + i, &word, 4);
    }
    return std::vector<uint8_t>(at, at + len);
  }
  zkplat::ScsiResult send(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& out, uint32_t in_blocks,
                          int sg = 1) {
    return sim_->kernel().scsi().execute(host_, 0, id_, lun_, cdb, out.empty() ? DMA_FROM_DEVICE : DMA_TO_DEVICE,
                                         out, in_blocks * kVolumeBlock, sg);
  }
  // Commands from this thread with up to `depth` outstanding (the midlayer's
  // asynchronous queue).
  void queue(unsigned depth, size_t count,
             const std::function<zkplat::ScsiMidlayer::QueuedCommand(size_t)>& next,
             const std::function<void(size_t, zkplat::ScsiResult&&)>& done) {
    sim_->kernel().scsi().run_queue(host_, 0, id_, lun_, depth, count, next, done);
  }
  // Writes fresh data in up to `most` scatter-gather pieces; true when the
  // command completed good.
  bool write(uint64_t lba, uint32_t blocks, std::mt19937& random, int most = 1) {
    auto r = send(cdb(true, lba, blocks), fill(lba, blocks, random), 0, pieces(blocks, most));
    return r.completed && r.result == 0;
  }
  bool write(uint64_t lba, uint32_t blocks, uint32_t seed) {
    std::mt19937 random(seed);
    return write(lba, blocks, random);
  }
  // Every block of [lba, lba + blocks) reads back as the image holds it, in
  // reads of at most `most` blocks.
  bool reads_back(uint64_t lba, uint64_t blocks, uint32_t most = 256) {
    for (uint64_t at = lba; at < lba + blocks; at += most) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(most, lba + blocks - at));
      auto r = send(cdb(false, at, n), {}, n, pieces(n, 3));
      if (!r.completed || r.result != 0 || r.data.size() != n * size_t{kVolumeBlock} ||
          std::memcmp(r.data.data(), image_.data() + at * kVolumeBlock, r.data.size()) != 0) {
        ADD_FAILURE() << "blocks " << at << "+" << n << " result 0x" << std::hex << r.result;
        return false;
      }
    }
    return true;
  }

  // The medium of a drive number, through its port.
  zksim::Medium* medium(uint8_t drive) { return sim_->machine().medium_on_port(drive); }
  std::vector<uint8_t> media(uint8_t drive, uint64_t block, uint32_t blocks) {
    std::vector<uint8_t> v(blocks * size_t{kVolumeBlock});
    medium(drive)->read(block, blocks, v.data());
    return v;
  }
  void scribble(uint8_t drive, uint64_t block, uint32_t blocks) {
    std::vector<uint8_t> v(blocks * size_t{kVolumeBlock}, 0xA5);
    medium(drive)->write(block, blocks, v.data());
  }

 private:
  zkhost::Simulator* sim_ = nullptr;
  Scsi_Host* host_ = nullptr;
  unsigned id_ = 0, lun_ = 0;
  bool scanned_ = false;
  logical_data* ld_ = nullptr;
  VolumeImage image_;
};

// A booted machine of volume_machine's kind and one volume on it.
class VolumeSystemTest : public SimTest {
 protected:
  void start(const zkhost::SimOptions& o = volume_machine()) {
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  void make(const std::string& level, const std::string& drives, int strip, const std::string& size = "16M") {
    volume_.make(sim(), level, drives, strip, size);
    unit_ = volume_.ld();
  }

  HostVolume volume_;
  logical_data* unit_ = nullptr;
};

}  // namespace zktest

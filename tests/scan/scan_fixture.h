// Fixture of the scan tests: a booted machine whose firmware entry
// (raidstack slot 0) is a double that answers what the host driver's scan,
// the midlayer and the error handlers send: the report commands, INQUIRY
// with its pages, the controller's subsystem information, TEST UNIT READY
// and reset messages, from a description of the devices the test gives.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostdrv/host_fixture.h"
#include "support/configuration.h"
#include "zk_nrd/zknrd_scan.h"

namespace scantest {

using Lun = std::array<u8, 8>;

inline Lun controller_lun() { return {}; }
inline Lun volume_lun(u8 unit) { return {unit, 0, 0, 0x40, 0, 0, 0, 0}; }
// A device passed through: the drive number in bytes 6-7, the masking code
// in byte 3 (0 = shown to the host), the LUN within the device in byte 4.
inline Lun drive_lun(u32 drive, u8 masking = 0, u8 lun = 0, u8 path = 0) {
  return {0, 0, 0, masking, lun, path, static_cast<u8>(drive & 0xFF), static_cast<u8>(((drive >> 8) + 1) & 0x3F)};
}

inline u64 tag_of(const CommandList_struct* c) { return (static_cast<u64>(c->TagUpper) << 32) | c->TagLower; }

// One command as the double saw it.
struct Seen {
  Lun lun;
  u8 type;  // CISS request type: 0 command, 1 message
  std::array<u8, 16> cdb;
  u32 length;  // bytes of the data buffer
  bool internal;  // a block of the driver's own (not from the command pool)
  uint64_t at;    // jiffies when it was submitted
};

struct FakeDevice {
  u8 type = 0;  // peripheral device type of its INQUIRY data
  std::string vendor = "ZK", product = "DEVICE", rev = "1.00";
  u8 raid_level = 0;  // VPD page 0xC1 byte 8
  bool refuse_inquiry = false;
  bool refuse_c1 = false;
  bool refuse_midlayer_inquiry = false;  // only the midlayer's own INQUIRY fails
};

class FakeFirmware {
 public:
  static FakeFirmware*& current() {
    static FakeFirmware* f = nullptr;
    return f;
  }
  void install() {
    current() = this;
    real_submit_ = raidstack.submit;
    raidstack.submit = [](CommandList_struct* c) { current()->submitted(c); };
  }

  // What the firmware holds.
  std::map<Lun, FakeDevice> devices;
  std::vector<Lun> logical;   // REPORT LOGICAL LUNS, in order
  std::vector<Lun> physical;  // REPORT PHYSICAL LUNS, in order
  struct ExtEntry {
    Lun lun;
    u64 sas;
    u8 type;
  };
  std::vector<ExtEntry> extended;  // the extended physical report
  u8 extended_format = 2;
  u64 controller_sas = 0x5001438012345670ull;
  // Report headers may claim other lengths than the entries give.
  std::optional<u32> logical_length, extended_length;
  // Command status of whole kinds of command (0 answers normally).
  u16 report_physical_status = 0, report_logical_status = 0, extended_status = 0, subsystem_status = 0;
  u16 message_status = 0;
  // TEST UNIT READY answers: this many fail before one succeeds (-1: all fail).
  int tur_failures = 0;
  // The controller's subsystem information goes to the firmware itself.
  bool forward_subsystem_info = false;
  // Volumes come from the stand-in unit table (units not UNUSED and not
  // hidden), as the firmware's report does.
  bool volumes_from_unit_table = false;
  // A command for which this returns true is held until the test lets it go.
  std::function<bool(const Seen&)> hold;
  // Called with each message after it is answered.
  std::function<void(const Seen&)> on_message;

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  size_t held_count() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  // Completes the held commands with a command status (8 = aborted).
  void release_held(u16 status = 0) {
    std::deque<CommandList_struct*> all;
    {
      std::lock_guard lk(mu_);
      all.swap(held_);
    }
    for (auto* c : all) finish(c, status, 0);
  }
  size_t count(const std::function<bool(const Seen&)>& pred) {
    size_t n = 0;
    for (const auto& s : seen())
      if (pred(s)) ++n;
    return n;
  }

  static void finish(CommandList_struct* c, u16 status, u32 residual, u8 scsi_status = 0) {
    ErrorInfo_struct e{};
    e.CommandStatus = status;
    e.ResidualCnt = residual;
    e.ScsiStatus = scsi_status;
    if (status == CMD_TARGET_STATUS) {
      e.SenseLen = 18;
      e.SenseInfo[0] = 0x70;
      e.SenseInfo[2] = 0x05;
      e.SenseInfo[7] = 10;
      e.SenseInfo[12] = 0x20;
    }
    hosttest::FirmwareDouble::complete(c, &e);
  }

 private:
  u32 data_length(CommandList_struct* c) {
    u32 n = 0;
    for (u32 i = 0; i < c->SGTotal && i < CISS_SG_IN_HOST_BLOCK; ++i) n += c->SG[i].length;
    return n;
  }
  // Copies a reply into the command's buffers; the bytes written.
  u32 put(CommandList_struct* c, const std::vector<u8>& reply) {
    u32 done = 0;
    for (u32 i = 0; i < c->SGTotal && i < CISS_SG_IN_HOST_BLOCK && done < reply.size(); ++i) {
      auto* p = static_cast<u8*>(zkplat::Kernel::get().arena().ptr(c->SG[i].address));
      u32 n = std::min<u32>(c->SG[i].length, static_cast<u32>(reply.size()) - done);
      memcpy(p, reply.data() + done, n);
      done += n;
    }
    return done;
  }
  void answer(CommandList_struct* c, const std::vector<u8>& reply) {
    u32 len = data_length(c);
    u32 sent = put(c, reply);
    finish(c, sent < len ? CMD_DATA_UNDERRUN : CMD_SUCCESS, len - sent);
  }

  static void be32(std::vector<u8>& v, size_t at, u32 x) {
    v[at] = static_cast<u8>(x >> 24);
    v[at + 1] = static_cast<u8>(x >> 16);
    v[at + 2] = static_cast<u8>(x >> 8);
    v[at + 3] = static_cast<u8>(x);
  }

  std::vector<u8> report(const std::vector<Lun>& luns, std::optional<u32> claimed) {
    std::vector<u8> r(8 + luns.size() * 8, 0);
    be32(r, 0, claimed ? *claimed : static_cast<u32>(luns.size() * 8));
    for (size_t i = 0; i < luns.size(); ++i) memcpy(&r[8 + i * 8], luns[i].data(), 8);
    return r;
  }

  std::vector<Lun> logical_now() {
    if (!volumes_from_unit_table) return logical;
    std::vector<Lun> v;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      logical_data* ld = get_logical_data(u);
      if (ld && ld->volume_state != VOL_STATE_UNUSED && !(ld->more_unit_flags & UNIT_FLAG_HIDDEN))
        v.push_back(volume_lun(static_cast<u8>(u)));
    }
    return v;
  }

  const FakeDevice* device(const Lun& lun) {
    auto it = devices.find(lun);
    if (it != devices.end()) return &it->second;
    if (volumes_from_unit_table && (lun[3] & 0xC0) == 0x40) {
      static FakeDevice volume;
      volume = FakeDevice{0, "ZK", "LOGICAL VOLUME", "5.00", 0};
      logical_data* ld = get_logical_data(lun[0]);
      if (ld && ld->volume_state != VOL_STATE_UNUSED) return &volume;
    }
    return nullptr;
  }

  void command(CommandList_struct* c, const Seen& s) {
    const u8* cdb = c->CDB;
    switch (cdb[0]) {
      case 0xC3:
        if (cdb[1] == 2) {
          if (extended_status) return finish(c, extended_status, 0);
          std::vector<u8> r(8 + extended.size() * 24, 0);
          be32(r, 0, extended_length ? *extended_length : static_cast<u32>(extended.size() * 24));
          r[4] = extended_format;
          for (size_t i = 0; i < extended.size(); ++i) {
            u8* e = &r[8 + i * 24];
            memcpy(e, extended[i].lun.data(), 8);
            for (int b = 0; b < 8; ++b) e[8 + b] = static_cast<u8>(extended[i].sas >> (56 - 8 * b));
            e[16] = extended[i].type;
          }
          return answer(c, r);
        }
        if (report_physical_status) return finish(c, report_physical_status, 0);
        return answer(c, report(physical, std::nullopt));
      case 0xC2:
        if (report_logical_status) return finish(c, report_logical_status, 0);
        return answer(c, report(logical_now(), logical_length));
      case 0x26:
        if (cdb[6] == 0x66) {
          if (forward_subsystem_info) return real_submit_(c);
          if (subsystem_status) return finish(c, subsystem_status, 0);
          std::vector<u8> r(1260, 0);
          for (int b = 0; b < 8; ++b) r[36 + b] = static_cast<u8>(controller_sas >> (56 - 8 * b));
          return answer(c, r);
        }
        break;
      case 0x12: {
        const FakeDevice* d = device(s.lun);
        if (!d || d->refuse_inquiry || ((cdb[1] & 1) && cdb[2] == 0xC1 && d->refuse_c1) ||
            (!s.internal && d->refuse_midlayer_inquiry))
          return finish(c, CMD_TARGET_STATUS, 0, 2);
        std::vector<u8> r(120, 0);
        if (cdb[1] & 1) {
          r[1] = cdb[2];
          if (cdb[2] == 0x83)
            for (int i = 0; i < 16; ++i) r[16 + i] = static_cast<u8>('A' + s.lun[0] + i);
          if (cdb[2] == 0xC1) r[8] = d->raid_level;
        } else {
          std::string padded_v = d->vendor + std::string(8, ' '), padded_p = d->product + std::string(16, ' '),
                      padded_r = d->rev + std::string(4, ' ');
          r[0] = d->type;
          r[2] = 5;
          r[3] = 2;
          r[4] = 31;
          memcpy(&r[8], padded_v.data(), 8);
          memcpy(&r[16], padded_p.data(), 16);
          memcpy(&r[32], padded_r.data(), 4);
        }
        std::vector<u8> reply(r.begin(), r.begin() + std::min<size_t>(r.size(), cdb[4] ? cdb[4] : 120));
        return answer(c, reply);
      }
      case 0x00: {
        bool fail;
        {
          std::lock_guard lk(mu_);
          fail = tur_failures != 0;
          if (tur_failures > 0) --tur_failures;
        }
        return fail ? finish(c, CMD_TARGET_STATUS, 0, 2) : finish(c, CMD_SUCCESS, 0);
      }
      default:
        break;
    }
    finish(c, CMD_INVALID, 0);
  }

  void submitted(CommandList_struct* c) {
    Seen s{};
    memcpy(s.lun.data(), c->LUN, 8);
    s.type = ciss_request_type(c->Type);
    memcpy(s.cdb.data(), c->CDB, 16);
    s.length = data_length(c);
    s.internal = !(c->TagLower & ZKNRD_POOL_TAG);
    s.at = zkplat::Kernel::get().clock().jiffies();
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      if (hold && hold(s)) {
        held_.push_back(c);
        return;
      }
    }
    if (s.type == CISS_TYPE_MESSAGE) {
      finish(c, message_status, 0);
      if (on_message) on_message(s);
      return;
    }
    command(c, s);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<CommandList_struct*> held_;
  void (*real_submit_)(CommandList_struct*) = nullptr;
};

class ScanTest : public hosttest::HostTest {
 protected:
  // Boots the board at a clock scale and puts the double in place. The scan
  // at probe met the firmware's own answers; whatever it exposed is taken
  // away again, so that every test starts from a host that sees nothing,
  // with no SAS address known, and reads the kernel log from there on.
  void start(const std::string& board = "sas", double scale = zkplat::Clock::kJump) {
    ASSERT_EQ(boot_with(zktest::memory_machine(board, false, scale)), 0);
    fw_.install();
    fw_.devices[controller_lun()] = FakeDevice{TYPE_RAID, "ZK", "RAID CONTROLLER", "5.00"};
    if (table().ndevices) adjust_zknrd_scsi_table(hba(), static_cast<int>(shost()->host_no), nullptr, 0);
    ASSERT_EQ(table().ndevices, 0);
    ASSERT_TRUE(kernel().scsi().device_list(shost()).empty());
    memset(sas_ctlr_ids, 0, sizeof sas_ctlr_ids);
    memset(sas_target_ids, 0, sizeof sas_target_ids);
    log_from_ = kernel().klog().next_seq();
  }
  // The kernel log since start().
  bool klog_has(const std::string& text) { return klog_count(text) > 0; }
  size_t klog_count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : kernel().klog().lines_since(log_from_))
      if (l.text.find(text) != std::string::npos) ++n;
    return n;
  }
  ::testing::AssertionResult in_order(const std::vector<std::string>& wants) {
    auto lines = kernel().klog().lines_since(log_from_);
    size_t at = 0;
    for (const auto& want : wants) {
      while (at < lines.size() && lines[at].text.find(want) == std::string::npos) ++at;
      if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  void add_volume(u8 unit, u8 raid_level = 0) {
    fw_.logical.push_back(volume_lun(unit));
    fw_.devices[volume_lun(unit)] = FakeDevice{TYPE_DISK, "ZK", "LOGICAL VOLUME", "5.00", raid_level};
  }
  // The midlayer's scan of the host (the scan hooks).
  void rescan() { scsi_scan_host(shost()); }
  int update() { return zknrd_update_disk_devices(hba(), static_cast<int>(shost()->host_no)); }

  zknrd_scsi_ctlr& table() { return zknrd_scsi[hba()->ctlr]; }
  const zknrd_scsi_dev* entry(const Lun& lun) {
    for (int i = 0; i < table().ndevices; ++i)
      if (memcmp(table().dev[i].scsi3addr, lun.data(), 8) == 0) return &table().dev[i];
    return nullptr;
  }
  // The midlayer's devices as "channel:target:lun type".
  std::vector<std::string> midlayer() {
    std::vector<std::string> out;
    for (const auto& d : kernel().scsi().device_list(shost()))
      out.push_back(std::to_string(d.channel) + ":" + std::to_string(d.id) + ":" + std::to_string(d.lun) + " " +
                    std::to_string(d.type));
    return out;
  }
  bool is_inquiry(const Seen& s, int page = -1) {
    if (s.type != 0 || s.cdb[0] != 0x12) return false;
    if (page < 0) return !(s.cdb[1] & 1);
    return (s.cdb[1] & 1) && s.cdb[2] == page;
  }

  FakeFirmware fw_;
  uint64_t log_from_ = 0;
};

}  // namespace scantest

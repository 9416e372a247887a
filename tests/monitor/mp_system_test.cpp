// The drives' monitor-and-performance data on a booted machine, driven as
// a management tool drives it (the zknrd-sim "mp" commands over the
// controller commands), with the block each drive stores checked on its
// medium with a CRC of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "core/drive_params.h"
#include "hw/board/board.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "monitor/engine_services.h"
#include "monitor/mp_store.h"
#include "raid/drive_error_recovery.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kReserved = 65536, kMpBlock = 25088, kAcl = 25168;
constexpr size_t kBlockBytes = 24064;

uint32_t crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
uint64_t be(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
void put_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = n; i-- > 0; v >>= 8) b[at + i] = uint8_t(v);
}

// "NAME VALUE" lines of a command's output.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

class MpSystem : public zktest::SimTest {
 protected:
  zksim::Medium& medium(int port) {
    zksim::Machine& m = sim().machine();
    if (m.sas()) return *m.sas_target(port)->medium();
    return m.sata_drive(port)->medium();
  }
  Bytes reserved(int port, uint64_t offset, size_t bytes) {
    zksim::Medium& md = medium(port);
    Bytes b(bytes);
    EXPECT_TRUE(md.read(md.blocks() - kReserved + offset, bytes / 512, b.data()).ok);
    return b;
  }
  void put_reserved(int port, uint64_t offset, const Bytes& b) {
    zksim::Medium& md = medium(port);
    ASSERT_TRUE(md.write(md.blocks() - kReserved + offset, b.size() / 512, b.data()).ok);
  }
  std::string serial(int port) { return sim().machine().drive_serial(port); }
  // No pass of the background task saves the data while a test compares
  // stored copies: the periodic pass is switched off and the one every
  // start begins with has ended.
  void no_background_saves() {
    ASSERT_EQ(run("mp delay 0"), "ok\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] {
      return !mon_perf_needed && !mon_perf_running && !mon_perf_after_hotplug && !mon_perf_after_hotplug_delayed;
    }));
  }
  void unit_with_host_data() {
    ASSERT_NE(run("create 5 0,1,2,3 64M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 2048 7"), "wrote 2048 blocks\n");
  }
};

TEST_F(MpSystem, SavedGroupBlockAndTheHostRecord) {
  ASSERT_EQ(boot(zktest::memory_machine()), 0);
  ASSERT_TRUE(boot_commands_done());
  unit_with_host_data();
  no_background_saves();
  ASSERT_EQ(run("mp save"), "ok\n");

  Bytes b = reserved(2, kMpBlock, kBlockBytes);
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 12), "SMS RAE ");
  EXPECT_EQ(be(b, 12, 2), 115u);
  EXPECT_EQ(be(b, 14, 2), 47u);
  EXPECT_EQ(be(b, 0, 4), crc(&b[4], 23312));
  EXPECT_EQ(be(b, 23316, 4), crc(&b[23320], 704));
  const uint64_t n = be(b, 16, 4);
  EXPECT_GE(n, 1u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::string(b.begin() + 20 + 1456 * i, b.begin() + 20 + 1456 * i + serial(i).size()), serial(i)) << i;
  auto raw = fields(run("mp raw 2"));
  EXPECT_EQ(raw["signature"], "\"SMS RAE \"");
  EXPECT_EQ(raw["crc1"].substr(11), "matches");
  EXPECT_EQ(raw["crc2"].substr(11), "matches");
  ASSERT_EQ(run("mp save"), "ok\n");
  EXPECT_EQ(be(reserved(2, kMpBlock, kBlockBytes), 16, 4), n + 1);

  // The stored copy, as the host sees it; the working copy names the drive.
  auto stored = fields(run("mp 0 b"));
  EXPECT_GT(std::stoull(stored["sectors_written"]), 0u);
  for (const char* ones : {"reallocated_sects", "reserved_112", "reserved_120", "reserved_136", "reserved_150",
                           "reserved_164", "reserved_170", "parameter_30", "parameter_23", "parameter_12"})
    EXPECT_EQ(stored[ones], "-") << ones;
  auto working = fields(run("mp 0 a"));
  EXPECT_EQ(working["serial_number"], serial(0));
  EXPECT_NE(working["model"].find("ZKSIM"), std::string::npos) << working["model"];

  // A clear needs the whole 80-byte phrase: one byte off changes nothing.
  zktest::TempDir dir("zk-mp");
  std::string bad = dir.path() + "/phrase";
  {
    std::string p = "Monitor and performance data will be cleared; this cannot be undone.";
    p.resize(79, ' ');
    std::ofstream(bad) << p << '!';
  }
  EXPECT_NE(run("mp clear 0 " + bad).find("status 4"), std::string::npos);
  EXPECT_EQ(fields(run("mp 0 b"))["sectors_written"], stored["sectors_written"]);
  EXPECT_EQ(run("mp clear 0"), "ok\n");
  auto cleared = fields(run("mp 0 b"));
  EXPECT_EQ(cleared["sectors_read"], "0");
  EXPECT_EQ(cleared["sectors_written"], "0");
  EXPECT_EQ(cleared["serial_number"], serial(0));

  // The host sets only its own control bits; the controller's stay.
  EXPECT_EQ(run("mp params 0 set 31 0xFFFF"), "ok\n");
  auto params = run("mp params 0");
  EXPECT_NE(params.find("parameter 31 0xF984\n"), std::string::npos) << params;
  EXPECT_NE(params.find("parameter 35 0x0802\n"), std::string::npos) << params;

  // Refusals: no such drive, an area selector of 2.
  EXPECT_NE(run("mp 40 b").find("error: DRIVE is 0-31"), std::string::npos);
  zkhost::BmicCommand c;
  c.command = 0xA0;
  c.block = 0u << 24 | 2u << 16 | 0x02u << 8;
  c.in = 256;
  EXPECT_EQ(zkhost::bmic_command(sim(), c).command_status, 4u);
  c.block = 33u << 24 | 0x02u << 8;
  EXPECT_EQ(zkhost::bmic_command(sim(), c).command_status, 4u);

  // Absent drives: a member of this maker's, or of another maker's
  // (foreign), is reported not present; an absent drive of another maker
  // that is in no volume cannot be named.
  ASSERT_EQ(run("pull 3"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !drive_present(3); }));
  EXPECT_NE(run("mp 3 b").find("status 1 sense 05/3A/00"), std::string::npos);
  EXPECT_NE(run("mp 5 b").find("status 4"), std::string::npos);
}

// A block of the given version whose entry `index` carries the serial
// number, service minutes, a smart_errors count, an error log of five
// entries and a marked_bad_blocks tail word; both CRCs good unless spoiled.
Bytes crafted(unsigned version, unsigned index, const std::string& serial_text, uint32_t minutes,
              uint32_t smart_errors = 0, bool good_crc1 = true) {
  Bytes b(kBlockBytes, 0);
  memcpy(&b[4], "SMS RAE ", 8);
  put_be(b, 12, version, 2);
  put_be(b, 14, 47, 2);
  put_be(b, 16, 5, 4);
  size_t e = 20 + 1456 * index;
  std::string sn = serial_text;
  sn.resize(20, ' ');
  memcpy(&b[e], sn.data(), 20);
  put_be(b, e + 68, minutes, 4);
  put_be(b, e + 80, 1000 + minutes, 8);
  put_be(b, e + 164, smart_errors, 4);
  b[e + 168] = 20;
  b[e + 169] = 5;
  put_be(b, e + 170, 64, 2);
  put_be(b, e + 172, 5, 4);
  for (int j = 0; j < 5; ++j) b[e + 176 + 20 * j] = 1;
  put_be(b, 23320 + 44 * index, 7, 4);
  put_be(b, 0, crc(&b[4], 23312) ^ (good_crc1 ? 0 : 1), 4);
  put_be(b, 23316, crc(&b[23320], 704), 4);
  return b;
}

// Discovery reads every drive's block for all drives: a block is taken by
// version (100 without CRCs or error log, 110 with the first CRC and no
// tail, 115 whole, 200 never) and only with good CRCs; a stored failure
// prediction marks the drive; two drives with one serial number end with
// one owner of the data.
TEST_F(MpSystem, BlockVersionsAndDuplicateSerialNumbers) {
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.drives = 6;
  for (int p = 0; p < 6; ++p) {
    zksim::DriveDesc d;
    d.port = p;
    d.serial = p < 4 ? "ZKV" + std::to_string(p) : "ZKDUP";
    o.machine.drive_list.push_back(d);
  }
  sim_ = std::make_unique<zkhost::Simulator>(o);
  Bytes v100 = crafted(100, 0, "ZKV0", 11);
  put_be(v100, 0, 0x12345678, 4);  // not checked below version 101
  put_reserved(0, kMpBlock, v100);
  Bytes v110 = crafted(110, 1, "ZKV1", 12);
  put_be(v110, 23316, 0x12345678, 4);  // nor the second below 115
  put_reserved(1, kMpBlock, v110);
  put_reserved(2, kMpBlock, crafted(115, 2, "ZKV2", 13, 2));
  put_reserved(3, kMpBlock, crafted(200, 3, "ZKV3", 14));
  put_reserved(4, kMpBlock, crafted(115, 4, "ZKDUP", 20));
  put_reserved(5, kMpBlock, crafted(115, 5, "ZKDUP", 30, 0, false));
  ASSERT_EQ(sim_->boot(), 0);
  ASSERT_TRUE(boot_commands_done());

  struct Expect {
    int drive;
    const char* minutes;
    const char* marked;
    uint32_t logged;
  } expect[] = {{0, "11", "0", 0}, {1, "12", "0", 5}, {2, "13", "7", 5}, {3, "0", "0", 0}};
  for (const Expect& e : expect) {
    auto f = fields(run("mp " + std::to_string(e.drive) + " b"));
    EXPECT_EQ(f["service_minutes"], e.minutes) << "drive " << e.drive;
    EXPECT_EQ(f["marked_bad_blocks"], e.marked) << "drive " << e.drive;
    EXPECT_EQ(fields(run("mp errlog " + std::to_string(e.drive)))["errors_logged"], std::to_string(e.logged))
        << "drive " << e.drive;
  }
  EXPECT_EQ(fields(run("mp 2 b"))["smart_errors"], "2");
  EXPECT_TRUE(zktest::eventually(kernel(), [] { return drive_params[2].predictive_failure_logged != 0; }));
  EXPECT_FALSE(drive_params[1].predictive_failure_logged);

  auto d4 = fields(run("mp 4 b")), d5 = fields(run("mp 5 b"));
  EXPECT_NE(d4["serial_number"] == "ZKDUP", d5["serial_number"] == "ZKDUP");
  auto& owner = d4["serial_number"] == "ZKDUP" ? d4 : d5;
  // Drive 5's own block (30 minutes) has a bad CRC.
  const unsigned long minutes = std::stoul(owner["service_minutes"]);
  EXPECT_TRUE(minutes >= 20 && minutes < 30) << minutes;
}

// The data follow the drives' serial numbers across restarts and a swap
// of two drives, and survive a spoiled copy while another copy holds them.
TEST_F(MpSystem, DataFollowTheDrivesAcrossRestarts) {
  zktest::TempDir dir("zk-mp");
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.data_dir = dir.path();
  std::map<std::string, std::string> before0, before3;
  earlier_run([&] {
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    unit_with_host_data();
    ASSERT_EQ(run("write 0:0:0:0 4096 64 9"), "wrote 64 blocks\n");
    run("skip 61");
    ASSERT_EQ(run("mp save"), "ok\n");
    before0 = fields(run("mp 0 b"));
    before3 = fields(run("mp 3 b"));
    EXPECT_EQ(before0["service_minutes"], "1");
  });
  earlier_run([&] {
    ASSERT_EQ(boot(o), 0);
    auto now = fields(run("mp 0 b"));
    EXPECT_EQ(now["sectors_written"], before0["sectors_written"]);
    EXPECT_EQ(now["service_minutes"], before0["service_minutes"]);
  });
  namespace fs = std::filesystem;
  for (const char* ext : {".img", ".id"}) {
    fs::path a = dir.path() + "/drive0" + ext, b = dir.path() + "/drive3" + ext, t = dir.path() + "/swap";
    fs::rename(a, t);
    fs::rename(b, a);
    fs::rename(t, b);
  }
  earlier_run([&] {
    ASSERT_EQ(boot(o), 0);
    auto now0 = fields(run("mp 0 b")), now3 = fields(run("mp 3 b"));
    EXPECT_EQ(now0["serial_number"], before3["serial_number"]);
    EXPECT_EQ(now0["sectors_written"], before3["sectors_written"]);
    EXPECT_EQ(now3["sectors_written"], before0["sectors_written"]);
    EXPECT_EQ(run("mp corrupt 1 100"), "ok\n");
    EXPECT_NE(fields(run("mp raw 1"))["crc1"].find("differs"), std::string::npos);
  });
  std::string kept;
  earlier_run([&] {
    ASSERT_EQ(boot(o), 0);
    kept = fields(run("mp 1 b"))["sectors_written"];
    EXPECT_NE(kept, "0");
    for (int d = 0; d < 4; ++d) EXPECT_EQ(run("mp corrupt " + std::to_string(d) + " 100"), "ok\n");
  });
  ASSERT_EQ(boot(o), 0);
  EXPECT_EQ(fields(run("mp 1 b"))["sectors_written"], "0");
}

// A SAS disk: its spin-up at an insertion counts once and is timed in
// tenths of a second, a short one not at all; a clear rereads its grown
// defects; its failure record goes to the application client log page. A
// member disk of another maker cannot be named while present, and is
// reported foreign once pulled.
TEST_F(MpSystem, SasDiskSpinUpDefectsAndFailureRecord) {
  zkhost::SimOptions o = zktest::memory_machine("sas");
  o.machine.sas.topology.expander = false;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  auto* other = dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(3).get());
  ASSERT_NE(other, nullptr);
  other->set_vendor("OTHER");
  ASSERT_EQ(sim_->boot(), 0);
  ASSERT_TRUE(boot_commands_done());
  unit_with_host_data();
  EXPECT_NE(run("mp 3 b").find("status 4"), std::string::npos);
  ASSERT_EQ(run("mp save"), "ok\n");
  auto cycles = [&] { return std::stoul(fields(run("mp 1 a"))["spin_up_cycles"]); };
  const unsigned before = cycles();
  auto reinsert = [&](int seconds) {
    ASSERT_EQ(run("spinup 1 " + std::to_string(seconds)), "ok\n");
    // Set again at the end of the insertion's reading of the data.
    mon_perf_after_hotplug_delayed = 0;
    ASSERT_EQ(run("pull 1"), "ok\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return !drive_present(1); }));
    ASSERT_EQ(run("insert 1"), "ok\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return drive_present(1) && mon_perf_after_hotplug_delayed; }));
  };
  reinsert(7);
  EXPECT_EQ(cycles(), before + 1);
  EXPECT_EQ(fields(run("mp 1 a"))["spin_up_time"], "70");
  reinsert(4);
  EXPECT_EQ(cycles(), before + 1);
  EXPECT_EQ(fields(run("mp 1 a"))["spin_up_time"], "70");

  ASSERT_EQ(run("defects 1 80"), "ok\n");
  ASSERT_EQ(run("mp clear 1"), "ok\n");
  EXPECT_EQ(mp_get(1, MP_REALLOCATED_SECTS, 0), 80u);
  EXPECT_EQ(mp_get(1, MP_REALLOCATED_SECTS, 1), 0u);
  EXPECT_EQ(fields(run("mp 1 b"))["reallocated_sects"], "-");

  auto* disk = dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(1).get());
  ASSERT_NE(disk, nullptr);
  run("fail 1");
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return disk->log_selects() == 1; }));
  EXPECT_TRUE(klog_has("Saving ACL log to ACL_LOG_PAGE on drive D001"));
  Bytes page = disk->last_log_select();
  ASSERT_EQ(page.size(), 2308u);
  EXPECT_EQ(be(page, 0, 4), 0x0F000900u);
  EXPECT_EQ(std::string(page.begin() + 8, page.begin() + 23), "Torvex ACL; QRV");

  ASSERT_EQ(run("pull 3"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !drive_present(3); }));
  EXPECT_NE(run("mp 3 b").find("status 1 sense 05/3A/80"), std::string::npos);
}

// A drive error at a block past 16 bits: the log entry keeps the whole
// block, big-endian at bytes 8-13, and every reader takes it so: the host's
// error log, the block stored on the drive (the entry's reference time at
// 16-19 turned big-endian with the other numbers) and the black box's text.
TEST_F(MpSystem, ErrorLogEntryKeepsItsWholeBlock) {
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.drive_size = 128ull << 20;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_NE(run("create 0 0 64M").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  no_background_saves();
  const std::string marked = run("mark-bad 0 70000");
  ASSERT_EQ(marked.substr(marked.size() - 3), "ok\n") << marked;
  EXPECT_NE(run("read 0:0:0:0 70000 1").find("error:"), std::string::npos);
  const std::string log = run("mp errlog 0");
  ASSERT_EQ(fields(log)["errors_logged"], "1") << log;
  EXPECT_NE(log.find(" 0 type 1 op 0x28 key 3 asc 0x11 ascq 0x00 block 70000\n"), std::string::npos) << log;

  ASSERT_EQ(run("mp save"), "ok\n");
  const Bytes b = reserved(0, kMpBlock, kBlockBytes);
  const size_t entry = 20 + 176;  // drive 0's entry, its first error
  EXPECT_EQ(be(b, entry + 8, 6), 70000u);
  EXPECT_EQ(be(b, entry + 14, 2), 0u);
  u32 reference;
  std::memcpy(&reference, drive_error_log(0)->entry[0] + 16, 4);
  EXPECT_EQ(be(b, entry + 16, 4), reference);

  std::string text;
  for (int i = 0; i < 30 && text.empty(); ++i) {
    std::istringstream out(run("sampling 0x400000"));
    for (std::string line; std::getline(out, line);)
      if (line.rfind("rec 60 05 66", 0) == 0) text = line;
  }
  EXPECT_NE(text.find("| 01 28 01 04 03 11 00 01 00011170 0000\\n|"), std::string::npos) << text;
}

// A SATA drive's failure record goes to its reserved area; an absent
// drive's commands report it not present.
TEST_F(MpSystem, SataFailureRecordInTheReservedArea) {
  ASSERT_EQ(boot(zktest::memory_machine()), 0);
  ASSERT_TRUE(boot_commands_done());
  unit_with_host_data();
  std::memcpy(board_serial_number, "BOARDSERIAL0001 ", 16);  // as the host's manufacturing data gives it
  run("fail 1");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("Finished saving ACL log to drive D001"); }));
  EXPECT_TRUE(klog_has("Saving ACL log to RIS on drive D001"));
  Bytes b = reserved(1, kAcl, 2560);
  EXPECT_EQ(be(b, 0, 4), 0x0F000900u);
  EXPECT_EQ(be(b, 4, 4), 0x000083FCu);
  Bytes record;
  for (int i = 0; i < 9; ++i) record.insert(record.end(), b.begin() + 8 + 256 * i, b.begin() + 8 + 256 * i + 252);
  record.resize(2140);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 15), "Torvex ACL; QRV");
  unsigned sum = 0;
  for (uint8_t c : record) sum += c;
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_EQ(record[82], 4);  // the reason given to the failure
  EXPECT_EQ(std::string(record.begin() + 28, record.begin() + 44), "BOARDSERIAL0001 ");
  EXPECT_EQ(Bytes(record.begin() + 44, record.begin() + 80), Bytes(36, 0)) << "the drive's box has no processor";

  // A drive whose transfer buffer could not be had at start-up: the save
  // is reported failed, nothing is written.
  u8* kept = mp_drive[2].buffer;
  mp_drive[2].buffer = nullptr;
  run("fail 2");
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("  D002 Unable to write ACL log"); }));
  EXPECT_FALSE(klog_has("Saving ACL log to RIS on drive D002"));
  mp_drive[2].buffer = kept;
}

}  // namespace

// Deferred drive-firmware update, driven as a management tool drives it:
// an image staged on drives with zknrd-sim's `drive-fw`, applied by the
// background task at the next start, its status read back, the drive's own
// IDENTIFY data read by ATA PASS-THROUGH and decoded by hdparm; the piece
// commands' placement in the reserved area and their refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bkgnd/ddff.h"
#include "cli/uart.h"
#include "emulation/sg_tools.h"
#include "halapi/hal_services.h"
#include "management_client.h"
#include "media/drive_firmware_image.h"
#include "media/medium.h"
#include "os/os.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDriveBytes = 64ull << 20;
constexpr uint64_t kRecordBlock = 16384;  // the record's place in the reserved area
constexpr uint8_t kRead = 0x26, kSense = 0x27, kWrite = 0x36, kSet = 0x37;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

class DeferredUpdate : public zktest::SimTest {
 protected:
  zkhost::SimOptions options(int drives, bool kept, const std::string& board = "ahci") {
    zkhost::SimOptions o = zktest::memory_machine(board);
    o.machine.drives = drives;
    o.machine.drive_size = kDriveBytes;
    if (kept) o.machine.data_dir = dir_.path() + "/data";
    return o;
  }
  void start(const zkhost::SimOptions& o) {
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

  zkhost::BmicResult bmic(uint8_t command, uint32_t block, const Bytes& out, size_t in = 0) {
    return zkhost::bmic_command(sim(), {command, 0, block, 0, out, in});
  }
  static uint32_t piece(unsigned drive, unsigned number, unsigned last) {
    return uint32_t(drive) << 24 | uint32_t(last) << 16 | uint32_t(number) << 8;
  }
  static std::string sense_of(const zkhost::BmicResult& r) {
    if (r.sense.size() < 14) return "none";
    char t[16];
    snprintf(t, sizeof t, "%X/%02X", r.sense[2] & 0x0F, r.sense[12]);
    return t;
  }

  // The drive's IDENTIFY data by ATA PASS-THROUGH (16) to its physical
  // address, as hdparm --Istdin decodes it; the drive model's own words
  // when hdparm is not installed.
  std::string firmware_revision_by_hdparm(unsigned drive) {
    zkhost::PassthruCommand p;
    p.lun = {0, 0, 0, 0, 0, 0, uint8_t(drive), 1};
    p.cdb = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    p.in = 512;
    zkhost::BmicResult r = zkhost::passthru_command(sim(), p);
    EXPECT_TRUE(r.ok()) << r.command_status;
    if (!r.ok()) return {};
    std::string hdparm;
    for (const char* path : {"/usr/sbin/hdparm", "/sbin/hdparm", "/usr/bin/hdparm"})
      if (std::filesystem::exists(path)) hdparm = path;
    if (hdparm.empty() || !work_.ok()) {
      std::string words;
      for (int i = 0; i < 8; i += 2) words += {char(r.data[46 + i + 1]), char(r.data[46 + i])};
      return words.substr(0, words.find_last_not_of(' ') + 1);
    }
    std::filesystem::path f = work_ / "identify.txt";
    {
      std::ofstream out(f);
      char word[8];
      for (int i = 0; i < 256; ++i) {
        snprintf(word, sizeof word, "%04x", r.data[2 * i] | r.data[2 * i + 1] << 8);
        out << word << ((i % 8 == 7) ? "\n" : " ");
      }
    }
    std::string text = sgtool::spawn(work_, {"/bin/sh", "-c", hdparm + " --Istdin < " + f.string()}).all();
    size_t at = text.find("Firmware Revision:");
    if (at == std::string::npos) return "no revision in: " + text;
    std::string v = text.substr(at + 18, text.find('\n', at) - at - 18);
    v.erase(0, v.find_first_not_of(" \t"));
    return v.substr(0, v.find_last_not_of(" \t") + 1);
  }

  // What `drives` says of the drive's firmware, and `machine` of its port.
  std::string drives_firmware(unsigned drive) {
    std::string all = run("drives");
    char head[8];
    snprintf(head, sizeof head, "D%03u ", drive);
    size_t at = all.find(head);
    if (at == std::string::npos) return "no line";
    size_t f = all.find("firmware \"", at);
    return all.substr(f + 10, all.find('"', f + 10) - f - 10);
  }
  bool machine_says(unsigned port, const std::string& revision) {
    return has(run("machine"), "port " + std::to_string(port) + " firmware " + revision + "\n");
  }
  uint64_t reserved_start() {
    return sim().machine().medium_on_port(1)->blocks() - 65536;
  }

  // Changes the first 1024 bytes of the drive's (valid) record as a tool
  // that builds records of its own would, with every CRC of the header
  // made right again (over 32-bit sums, as a careless tool computes them).
  void patch_record(unsigned drive, const std::function<void(Bytes&)>& change) {
    zkhost::BmicResult r = bmic(kRead, piece(drive, 1, 1), {}, 1024);
    ASSERT_TRUE(r.ok()) << sense_of(r);
    Bytes b = r.data;
    change(b);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    auto crc = [&](size_t at, size_t n) {
      return zksim::drive_firmware_crc32(std::span<const uint8_t>(b.data() + at, std::min(n, b.size() - at)));
    };
    put(32, crc(92, le32(b, 28)));
    put(20, crc(48, 44));
    put(8, crc(12, 36));
    ASSERT_TRUE(bmic(kWrite, piece(drive, 1, 1), b).ok());
  }
  static void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  }

  zktest::TempDir dir_{"zk-ddff"};
  sgtool::Workdir work_;
};

// Drive 1 gets a good image, drive 2 the same image with the CRC in its own
// header broken (the record's CRC over the bytes as they are). One start
// flashes them all in one pass: drive 1 reports the new revision from then
// on, through every boot; drive 2 refuses the image and keeps its revision.
// Drive 3's script takes the refusal (ABORTED COMMAND) as the expected
// result of its last command, so its update completes while the drive
// keeps its revision; drives 0 and 4 carry a command whose data lies past
// the image or whose CDB is longer than 16 bytes, which is not sent.
TEST_F(DeferredUpdate, StagedImagesAreAppliedAtTheNextStartOrRefusedByTheDrive) {
  earlier_run([&] {
    start(options(5, true));
    ASSERT_EQ(run("drive-fw image ZK02 " + file("good.img")), "ok 49184 bytes\n");
    Bytes bad;
    {
      std::ifstream in(file("good.img"), std::ios::binary);
      bad.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bad[20] ^= 0xFF;
    std::ofstream(file("bad.img"), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    for (unsigned d : {0u, 1u, 4u})
      EXPECT_EQ(run("drive-fw stage " + std::to_string(d) + " " + file("good.img")),
                "staged 50688 bytes in 2 pieces\n");
    for (unsigned d : {2u, 3u})
      EXPECT_EQ(run("drive-fw stage " + std::to_string(d) + " " + file("bad.img")), "staged 50688 bytes in 2 pieces\n");
    // The commands lie at 204, 40 bytes each.
    patch_record(0, [](Bytes& b) { put32(b, 204 + 40 + 8, le32(b, 40)); });  // data offset: the image's end
    patch_record(3, [](Bytes& b) {
      b[204 + 40 + 2] = 16;  // the sense key is what counts
      b[204 + 40 + 20] = 0x0B;
    });
    patch_record(4, [](Bytes& b) { b[204 + 23] = 17; });
    EXPECT_TRUE(has(run("drive-fw status 1"), "drive 1 status 2 requested\n"));
  });

  earlier_run([&] {
    start(options(5, true));
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("Invalid flash instruction; 1 of 2"); }, 60000));
    EXPECT_TRUE(klog_has("DDFF: 5 drive(s) found with firmware upgrade request(s) pending"));
    EXPECT_TRUE(klog_has("DDFF: D001: Firmware upgrade request and is not configured"));
    EXPECT_TRUE(klog_has("5 drive(s) being done in this pass"));
    EXPECT_TRUE(klog_has("DDFF: Invalid flash instruction; 2 of 2"));
    EXPECT_TRUE(klog_has("D001: Completed"));
    EXPECT_TRUE(klog_has("DDFF: D002: DDFF failed; instruction 2"));
    EXPECT_FALSE(klog_has("D002: Completed"));
    EXPECT_TRUE(klog_has("D003: Completed"));

    std::string one = run("drive-fw status 1");
    EXPECT_TRUE(has(one, "drive 1 status 16 completed\n")) << one;
    EXPECT_TRUE(has(one, "all statuses 0x0030 failed percent 100\n")) << one;
    std::string two = run("drive-fw status 2");
    EXPECT_TRUE(has(two, "drive 2 status 32 failed\n")) << two;
    EXPECT_TRUE(has(two, "detail instruction 2 status 4 sense B/00/00\n")) << two;
    EXPECT_TRUE(has(run("drive-fw status 3"), "drive 3 status 16 completed\n"));
    EXPECT_TRUE(has(run("drive-fw status 0"), "drive 0 status 32 failed\n"));
    EXPECT_TRUE(has(run("drive-fw status 4"), "drive 4 status 32 failed\n"));

    EXPECT_EQ(firmware_revision_by_hdparm(1), "ZK02");
    for (unsigned d : {0u, 2u, 3u, 4u}) EXPECT_EQ(firmware_revision_by_hdparm(d), "ZK01") << d;
    EXPECT_EQ(drives_firmware(1), "ZK02");
    EXPECT_EQ(drives_firmware(2), "ZK01");
    EXPECT_TRUE(machine_says(1, "ZK02"));
    EXPECT_TRUE(machine_says(2, "ZK01"));

    // The host's clock, set later, reaches the time stamps of the records
    // the run changed.
    run("wellness time 2025-01-02 03:04:05");
    Bytes status = bmic(kSense, 1u << 24, {}, 512).data;
    EXPECT_EQ(le32(status, 20), 2025u << 16 | 1u << 8 | 2u) << "the clock's date";
    EXPECT_EQ(le32(status, 24), 3u << 16 | 4u << 8 | 5u);
  });

  // The drive reports the revision itself after a further start.
  start(options(5, true));
  EXPECT_EQ(firmware_revision_by_hdparm(1), "ZK02");
  EXPECT_EQ(drives_firmware(1), "ZK02");
  EXPECT_TRUE(machine_says(1, "ZK02"));
  EXPECT_EQ(drives_firmware(2), "ZK01");
  EXPECT_EQ(drives_firmware(3), "ZK01") << "the drive refused the image its update completed with";
  EXPECT_FALSE(klog_has("firmware upgrade request(s) pending"));
}

// Records whose sizes and places a careless tool could write, with every
// CRC right (sums taken in 32 bits): each is no record, so the drive's
// update cannot be armed (5/13).
TEST_F(DeferredUpdate, RecordsWithImpossibleSizesOrPlacesAreNoRecords) {
  start(options(2, false));
  run("drive-fw image ZK02 " + file("f.img") + " 1000");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"a command count whose list overflows 32 bits",
       [](Bytes& b) {
         put32(b, 196, 0x06666667);  // x 40 = 0x1'0000'0018
         put32(b, 28, 112 + 0x18);
       }},
      {"a command size other than 40",
       [](Bytes& b) {
         put32(b, 196, 4);
         put32(b, 200, 20);
       }},
      {"an image past block 25087", [](Bytes& b) { put32(b, 40, 8704 * 512 - 1024 + 512); }},
      {"an image whose place wraps 32 bits",
       [](Bytes& b) {
         put32(b, 36, 0xFFFFFE00);
         put32(b, 40, 0x400);
       }},
      {"an image over the request", [](Bytes& b) { put32(b, 36, 92); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(has(run("drive-fw stage 1 " + file("f.img")), "staged"));
    patch_record(1, c.change);
    EXPECT_EQ(sense_of(bmic(kSet, 1u << 24, {2, 0, 0, 0})), "5/13");
  }
  EXPECT_TRUE(klog_has("D001: Request is larger than default sectors"));
}

// A drive that never answers a download command: its WRITE BUFFER times out,
// the drive is reset and fails the update; the controller goes on. Drive
// 2 aborts its first download once, and its script sends a command again
// (once, after 50 ms) when the result is not the expected one.
TEST_F(DeferredUpdate, ADownloadThatHangsTimesOutAndARepeatedCommandRecovers) {
  earlier_run([&] {
    start(options(3, true));
    run("drive-fw image ZK03 " + file("f.img") + " 4096");
    ASSERT_TRUE(has(run("drive-fw stage 1 " + file("f.img")), "staged"));
    ASSERT_TRUE(has(run("drive-fw stage 2 " + file("f.img")), "staged"));
    patch_record(2, [](Bytes& b) {
      b[204 + 16] = 1;   // one repeat
      b[204 + 18] = 50;  // 50 ms apart
    });
  });
  raidstack_sob_logging = 1;
  sim_ = std::make_unique<zkhost::Simulator>(options(3, true));
  EXPECT_EQ(run("drive-fw fault 1 hang"), "ok\n");
  EXPECT_EQ(run("drive-fw fault 2 abort 1"), "ok\n");
  ASSERT_EQ(sim().boot(), 0);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("D002: Completed"); }, 600000));
  EXPECT_TRUE(klog_has("DDFF: D001: Write buffer timeout; resetting"));
  EXPECT_TRUE(klog_has("DDFF: D001: DDFF failed; instruction 1"));
  EXPECT_TRUE(has(run("drive-fw status 1"), "drive 1 status 32 failed\n"));
  EXPECT_EQ(sim().machine().sata_drive(1)->firmware(), "ZK01");
  EXPECT_EQ(sim().machine().sata_drive(2)->firmware(), "ZK03");
  EXPECT_FALSE(kernel().fatal().happened());
}

// A blade whose adapter enables no phy never starts the background task,
// so no scan ever runs: the status is answered as after a scan that found
// nothing, instead of waiting for one.
TEST_F(DeferredUpdate, TheStatusIsAnsweredWhenNoScanWillRun) {
  start(options(2, false, "sas-blade"));
  const uint64_t before = kernel().clock().jiffies();
  std::string status = run("drive-fw status 0");
  // Firmware time, which jumps while the machine is idle: far less than the
  // five minutes a wait for a scan may last.
  EXPECT_LT(kernel().clock().jiffies() - before, 10000u);
  EXPECT_TRUE(has(status, "drive 0 status 0 none\n")) << status;
  EXPECT_TRUE(has(status, "all statuses 0x0000 percent 100\n")) << status;
}

// A SAS disk takes the same images through WRITE BUFFER mode 7 and reports
// the new revision in its INQUIRY data from then on.
TEST_F(DeferredUpdate, ASasDiskTakesTheImageThroughWriteBuffer) {
  earlier_run([&] {
    start(options(2, true, "sas"));
    run("drive-fw image ZK05 " + file("f.img") + " 40000");
    ASSERT_TRUE(has(run("drive-fw stage 8 " + file("f.img")), "staged")) << run("drives");
  });
  start(options(2, true, "sas"));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("D008: Completed"); }, 60000));
  auto* disk = dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(0).get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->firmware(), "ZK05");
  EXPECT_EQ(drives_firmware(8), "ZK05");
  EXPECT_TRUE(machine_says(0, "ZK05"));
  EXPECT_TRUE(has(run("drive-fw status 8"), "drive 8 status 16 completed\n"));
}

// While a scan is under way the status sense waits for its end, but no
// longer than 30,000 ticks. No drive keeps a scan's own reads going that
// long (each is bounded by its command's timeout), so the test holds the
// scan-done mark clear as a scan under way does; firmware time moves by
// the test's skips alone meanwhile.
TEST_F(DeferredUpdate, TheStatusWaitsForAScanUnderWayAtMostThirtyThousandTicks) {
  start(options(2, false));
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return (ddff_state & DDFF_SCAN_DONE) != 0; }));
  kernel().clock().set_scale(zkplat::Clock::kMinScale);
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state & ~DDFF_SCAN_DONE);
  }
  std::atomic<bool> answered{false};
  zkhost::BmicResult status;
  const uint32_t taken = __atomic_load_n(&IoPathVars.cmds_completed, __ATOMIC_SEQ_CST);
  std::thread host([&] {
    status = bmic(kSense, 0, {}, 512);
    answered = true;
  });
  // Once the firmware has the command, time stands still until its wait
  // sleeps.
  for (int i = 0; i < 100000 && !__atomic_load_n(&IoPathVars.cmds, __ATOMIC_SEQ_CST) && !answered; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  kernel().clock().skip(29000 * zkplat::Clock::kNsPerJiffy);
  // The firmware answers in its own time: what it has answered once the
  // skip is over is all it will have answered by then.
  EXPECT_EQ(__atomic_load_n(&IoPathVars.cmds_completed, __ATOMIC_SEQ_CST), taken) << "answered before the bound";
  kernel().clock().skip(1100 * zkplat::Clock::kNsPerJiffy);
  EXPECT_EQ(__atomic_load_n(&IoPathVars.cmds_completed, __ATOMIC_SEQ_CST), taken + 1) << "not answered at the bound";
  kernel().clock().set_scale(zkplat::Clock::kJump);
  host.join();
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state | DDFF_SCAN_DONE);
  }
  ASSERT_TRUE(answered);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(le32(status.data, 4), 100u << 24) << "nothing found, as after a scan";
}

// A drive blinks while it is flashed (here its download hangs until the
// command's timeout), and no longer once its update has ended. Firmware
// time moves by the test's skips alone until the flash has begun.
TEST_F(DeferredUpdate, ADriveBlinksWhileItIsFlashed) {
  earlier_run([&] {
    start(options(2, true));
    run("drive-fw image ZK02 " + file("f.img") + " 1000");
    ASSERT_TRUE(has(run("drive-fw stage 1 " + file("f.img")), "staged"));
  });
  zkhost::SimOptions still = options(2, true);
  still.scale = zkplat::Clock::kMinScale;
  raidstack_sob_logging = 1;
  sim_ = std::make_unique<zkhost::Simulator>(still);
  EXPECT_EQ(run("drive-fw fault 1 hang"), "ok\n");
  std::atomic<bool> booted{false};
  int booted_rc = -1;
  std::thread booting([&] {
    booted_rc = sim().boot();
    booted = true;
  });
  bool flashing = false;
  for (int i = 0; i < 40000 && !flashing; ++i) {
    kernel().clock().skip(5 * zkplat::Clock::kNsPerJiffy);
    flashing = booted && klog_has("DDFF: D001: Doing command 1 of 1");
  }
  if (!booted) kernel().clock().set_scale(zkplat::Clock::kJump);
  booting.join();
  ASSERT_EQ(booted_rc, 0);
  ASSERT_TRUE(flashing);
  auto blinking = [&] {
    zkhost::BmicResult r = bmic(0x17, 0, {}, 308);  // SENSE_BLINKING_DRIVE_LEDS
    EXPECT_TRUE(r.ok());
    return r.data.size() == 308 && (r.data[276 + 1] & 1) && (r.data[8 + 1] & 1);
  };
  EXPECT_TRUE(blinking());
  kernel().clock().set_scale(zkplat::Clock::kJump);
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return (ddff_state & DDFF_SCAN_DONE) && !(ddff_state & DDFF_RUNNING); },
                                 600000));
  EXPECT_TRUE(klog_has("DDFF: D001: Write buffer timeout; resetting"));
  EXPECT_FALSE(blinking());
}

// With the cache running (a read cache in host memory here), cache activity
// stops before the drives of a pass are flashed.
TEST_F(DeferredUpdate, CacheActivityStopsBeforeAPassIsFlashed) {
  zkhost::SimOptions o = options(3, true);
  earlier_run([&] {
    start(o);
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    run("drive-fw image ZK02 " + file("f.img") + " 1000");
    ASSERT_TRUE(has(run("drive-fw stage 2 " + file("f.img")), "staged"));
  });
  raidstack_sob_logging = 1;
  o.machine.rac = true;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  ASSERT_EQ(sim().boot(), 0);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("D002: Completed"); }, 60000));
  const std::string stop = "cease_cache_activity, send_retries=1 task_id=" + std::to_string(TASK_BKGND);
  int found = -1, stopped = -1, pass = -1, i = 0;
  for (const auto& l : kernel().klog().tail(100000)) {
    if (found < 0 && has(l, "firmware upgrade request(s) pending")) found = i;
    if (found >= 0 && stopped < 0 && has(l, stop)) stopped = i;
    if (pass < 0 && has(l, "drive(s) being done in this pass")) pass = i;
    ++i;
  }
  ASSERT_GE(found, 0);
  EXPECT_GT(stopped, found) << "cache activity stopped after the scan found the request";
  EXPECT_LT(stopped, pass) << "and before the pass";
}

// The piece commands: a record written in pieces of 32768, 32768 and 1000
// bytes lands at blocks 16384, 16448 and 16512 of the reserved area, the
// last as 1024 bytes with zeros after the host's; pieces that would land
// elsewhere, and drives that are not there, are refused. Status changes the
// record does not allow are refused too.
TEST_F(DeferredUpdate, PiecesLandInTheRecordsPlaceAndBadOnesAreRefused) {
  start(options(2, false));
  zksim::Medium* m = sim().machine().medium_on_port(1);
  const uint64_t at = reserved_start() + kRecordBlock;
  Bytes stale(3 * 64 * 512, 0xA5);
  m->write(at, 3 * 64, stale.data());

  Bytes a(32768), b(32768), c(1000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 11 + 1);
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i * 13 + 2);
  EXPECT_TRUE(bmic(kWrite, piece(1, 1, 3), a).ok());
  EXPECT_TRUE(bmic(kWrite, piece(1, 2, 3), b).ok());
  EXPECT_TRUE(bmic(kWrite, piece(1, 3, 3), c).ok());
  Bytes got(3 * 64 * 512);
  m->read(at, 3 * 64, got.data());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 64 * 512));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), got.begin() + 128 * 512));
  EXPECT_EQ(Bytes(got.begin() + 128 * 512 + 1000, got.begin() + 128 * 512 + 1024), Bytes(24, 0)) << "zero-padded";
  EXPECT_EQ(got[128 * 512 + 1024], 0xA5) << "nothing past the last piece's 1024 bytes";

  struct Refusal {
    const char* what;
    uint32_t block;
    const char* sense;
  };
  const Refusal refusals[] = {
      {"drive 32", piece(32, 1, 1), "5/3A"},
      {"an empty position", piece(5, 1, 1), "5/3A"},
      {"piece 0", piece(1, 0, 3), "5/24"},
      {"a piece above the last", piece(1, 4, 3), "5/24"},
      {"a last piece with no first", piece(1, 3, 3), "5/24"},
      {"a piece past block 25087", piece(1, 137, 200), "5/24"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    zkhost::BmicResult res = bmic(kWrite, r.block, Bytes(32768, 1));
    EXPECT_EQ(res.command_status, 1u);
    EXPECT_EQ(sense_of(res), r.sense);
  }
  EXPECT_TRUE(bmic(kWrite, piece(1, 136, 200), Bytes(32768, 0)).ok()) << "the room's last 64 blocks";
  // The cache memory lies in host memory here: while it is taken, a piece is
  // not ready.
  ASSERT_EQ(memory_module, 2u);
  IoPathVars.host_cache_memory_busy = 1;
  zkhost::BmicResult busy = bmic(kWrite, piece(1, 1, 1), Bytes(512, 1));
  IoPathVars.host_cache_memory_busy = 0;
  EXPECT_EQ(busy.command_status, 1u);
  EXPECT_EQ(sense_of(busy), "2/04");
  Bytes after(3 * 64 * 512);
  m->read(at, 3 * 64, after.data());
  EXPECT_EQ(after, got) << "a refused piece writes nothing";

  // No record: read back refused, sense of a drive that is not there.
  EXPECT_EQ(sense_of(bmic(kRead, piece(1, 1, 1), {}, 512)), "5/13");
  EXPECT_EQ(sense_of(bmic(kSense, 40u << 24, {}, 512)), "5/3A");

  // A staged record: its status moves as the record allows, and is read
  // back at most as long as the host asked.
  run("drive-fw image ZK02 " + file("f.img") + " 1000");
  ASSERT_TRUE(has(run("drive-fw stage 1 " + file("f.img")), "staged"));
  Bytes first = bmic(kRead, piece(1, 1, 1), {}, 1024).data;
  ASSERT_EQ(first.size(), 1024u);
  EXPECT_EQ(le32(first, 0), 0x436C4272u);
  EXPECT_EQ(le32(first, 56), 2u);
  zkhost::BmicResult refused = bmic(kSet, 1u << 24, {16, 0, 0, 0});
  EXPECT_EQ(sense_of(refused), "B/04") << "16 only from 4";
  EXPECT_TRUE(bmic(kSet, 1u << 24, {0, 0, 1, 0}).ok()) << "every requested update stopped";
  EXPECT_TRUE(has(run("drive-fw status 1"), "drive 1 status 64 stopped\n"));
  EXPECT_TRUE(bmic(kSet, 1u << 24, {2, 0, 0, 0}).ok());
  zkhost::BmicResult shortest = bmic(kSense, 1u << 24, {}, 100);
  ASSERT_TRUE(shortest.ok());
  EXPECT_EQ(shortest.data.size(), 100u);
  EXPECT_EQ(le32(shortest.data, 8), 2u);
  EXPECT_EQ(shortest.data[7], 100) << "no update pending: 100 percent";
}

}  // namespace

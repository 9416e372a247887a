// Drives and arrays carried between ports and between controllers with the
// machine off: each drive's image travels with its identity file, and the
// next boot finds the drives at their new places, keeps their volumes (or
// takes a foreign array in) and reads back what the host wrote.
#include <filesystem>
#include <fstream>
#include <set>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "management_client.h"
#include "ris/roaming.h"
#include "sas/sas_ioc.h"
#include "sas/sas_target.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDriveSize = 48ull << 20;
constexpr uint32_t kChunk = 2048;
constexpr uint8_t kIdCtlr = 0x11;
constexpr size_t kSwappedCables = 30;

class RoamingMachine : public zktest::SimTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  zkhost::SimOptions machine(const std::string& dir, int drives, uint32_t empty = 0, bool cache = false) {
    zkhost::SimOptions o = zktest::volume_machine(drives, kDriveSize, zkplat::Clock::kJump);
    o.machine.data_dir = dir;
    o.machine.empty_ports = empty;
    o.machine.cache = cache;
    return o;
  }
  void start(const zkhost::SimOptions& o) {
    sim_ = std::make_unique<zkhost::Simulator>(o);
    raidstack_sob_logging = 1;  // the load's console lines reach the kernel log
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // Makes a volume, keeps the surface scan away and writes it whole.
  void make_written(zktest::HostVolume& v, const std::string& level, const std::string& drives, uint32_t seed) {
    v.make(sim(), level, drives, 128, "16M");
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    std::mt19937 random(seed);
    const uint64_t blocks = v.ld()->blocks_on_volume;
    for (uint64_t at = 0; at < blocks; at += kChunk)
      ASSERT_TRUE(v.write(at, uint32_t(std::min<uint64_t>(kChunk, blocks - at)), random, 4));
  }
  // A RAID 5 on 0, 1, 2 written whole in an earlier run of the controller;
  // what the host wrote is kept in `image`.
  void earlier_raid5(const std::string& dir, int drives, std::vector<uint8_t>* image) {
    earlier_run([&] {
      start(machine(dir, drives));
      zktest::HostVolume v;
      make_written(v, "5", "0,1,2", 7);
      *image = v.image();
    });
  }
  // Moves a drive's image and identity to another port, or another directory.
  static void carry(const std::string& from_dir, int from, const std::string& to_dir, int to) {
    for (const char* ext : {".img", ".id"})
      fs::copy_file(from_dir + "/drive" + std::to_string(from) + ext, to_dir + "/drive" + std::to_string(to) + ext,
                    fs::copy_options::overwrite_existing);
  }
  static void move(const std::string& dir, int from, int to) {
    carry(dir, from, dir, to);
    for (const char* ext : {".img", ".id"}) fs::remove(dir + "/drive" + std::to_string(from) + ext);
  }
  uint8_t swapped_cables_reported() {
    zkhost::BmicResult r = zkhost::bmic_command(sim(), {kIdCtlr, 0, 0, 0, {}, 306});
    EXPECT_TRUE(r.ok());
    return r.data.size() > kSwappedCables ? r.data[kSwappedCables] : 0;
  }
  // The volume of unit u reads back what the host wrote.
  bool reads_back(unsigned u, const std::vector<uint8_t>& image) {
    zktest::HostVolume v;
    if (!v.attach(sim(), u) || v.image().size() != image.size()) return false;
    v.image() = image;
    return v.reads_back(0, image.size() / zktest::kVolumeBlock);
  }
  std::vector<uint8_t> members(unsigned u) {
    const logical_data* ld = get_logical_data(u);
    return ld ? std::vector<uint8_t>(ld->drive_list, ld->drive_list + ld->drive_count) : std::vector<uint8_t>();
  }

  zktest::TempDir dir_{"zk-roaming"};
};

// Drive 1 carried to port 3 with the machine off, port 1 left empty: the
// drive keeps its place in the volume, which stays OK without a rebuild and
// reads back; the controller reports the move, and the next boot finds
// nothing more to move.
TEST_F(RoamingMachine, ADriveCarriedToAnotherPortKeepsItsPlace) {
  std::vector<uint8_t> image;
  earlier_raid5(dir_.path(), 4, &image);
  move(dir_.path(), 1, 3);
  earlier_run([&] {
    start(machine(dir_.path(), 4, 1u << 1));
    EXPECT_TRUE(klog_has("MoveDrive: D003 was previously in position D001"));
    EXPECT_EQ(members(0), (std::vector<uint8_t>{0, 3, 2}));
    EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
    const std::string volumes = run("volumes");
    EXPECT_NE(volumes.find("OK"), std::string::npos) << volumes;
    EXPECT_TRUE(reads_back(0, image));
    EXPECT_EQ(swapped_cables_reported() & SC_MOVED, SC_MOVED);
    EXPECT_FALSE(klog_has("Starting rebuild"));
  });
  start(machine(dir_.path(), 4, 1u << 1));
  EXPECT_FALSE(klog_has("MoveDrive"));
  EXPECT_EQ(members(0), (std::vector<uint8_t>{0, 3, 2}));
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
  EXPECT_TRUE(reads_back(0, image));
}

// Drives 1 and 2 exchanged with the machine off: two moves, the
// configuration is kept, and the volume is OK without a rebuild.
TEST_F(RoamingMachine, TwoDrivesExchangedKeepTheirVolume) {
  std::vector<uint8_t> image;
  earlier_raid5(dir_.path(), 3, &image);
  move(dir_.path(), 1, 9);
  move(dir_.path(), 2, 1);
  move(dir_.path(), 9, 2);
  start(machine(dir_.path(), 3));
  EXPECT_TRUE(klog_has("MoveDrive: D002 was previously in position D001"));
  EXPECT_TRUE(klog_has("MoveDrive: D001 was previously in position D002"));
  EXPECT_EQ(members(0), (std::vector<uint8_t>{0, 2, 1}));
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
  EXPECT_TRUE(reads_back(0, image));
  EXPECT_FALSE(klog_has("Starting rebuild"));
}

// The three drives of a RAID 5 copied into ports 3, 4 and 5 of another
// controller that holds its own RAID 1 on 0 and 1: the RAID 1 stays U00,
// the RAID 5 comes in as U01 on 3, 4, 5, and both read back.
TEST_F(RoamingMachine, AnArrayFromAnotherControllerIsTakenIn) {
  std::vector<uint8_t> raid5, raid1;
  earlier_raid5(dir_.path(), 3, &raid5);
  zktest::TempDir other("zk-roaming-other");
  ASSERT_FALSE(other.path().empty());
  earlier_run([&] {
    start(machine(other.path(), 2, 0, true));
    zktest::HostVolume v;
    make_written(v, "1", "0,1", 11);
    raid1 = v.image();
  });
  for (int d = 0; d < 3; ++d) carry(dir_.path(), d, other.path(), d + 3);
  start(machine(other.path(), 6, 0, true));
  EXPECT_EQ(members(0), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(members(1), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
  EXPECT_EQ(get_logical_volume_state(1), VOL_STATE_OK);
  EXPECT_EQ(swapped_cables_reported() & SC_VOLUME_ADDED, SC_VOLUME_ADDED);
  EXPECT_TRUE(reads_back(0, raid1));
  EXPECT_TRUE(reads_back(1, raid5));
}

// A RAID 5 on 0, 1, 2 with spare 4 and drive 3 free, in an earlier run.
class RoamingSpare : public RoamingMachine {
 protected:
  void earlier_with_spare(std::vector<uint8_t>* image) {
    earlier_run([&] {
      start(machine(dir_.path(), 5));
      zktest::HostVolume v;
      make_written(v, "5", "0,1,2", 5);
      ASSERT_EQ(run("spare 0 4"), "spares of U00 set\n");
      *image = v.image();
    });
  }
  std::vector<unsigned> spares(unsigned u) {
    std::vector<unsigned> out;
    const logical_data* ld = get_logical_data(u);
    for (unsigned d = 0; ld && d < 32; ++d)
      if (bitmap_test(ld->spare_bitmap, d)) out.push_back(d);
    return out;
  }
};

// The spare gone at the next boot: the free drive 3 becomes the spare, the
// volume stays OK (a waiting spare has nothing to rebuild), and a member
// failed later is rebuilt onto it.
TEST_F(RoamingSpare, AFreeDriveReplacesASpareThatIsGone) {
  std::vector<uint8_t> image;
  earlier_with_spare(&image);
  start(machine(dir_.path(), 4));
  EXPECT_TRUE(klog_has("MoveSpares: spare drive reassignment triggered"));
  EXPECT_TRUE(klog_has("load_config() RIS Update needed, Moved Spare D032"));
  EXPECT_EQ(spares(0), (std::vector<unsigned>{3}));
  EXPECT_EQ(swapped_cables_reported() & SC_MOVED, SC_MOVED);
  // The background task has looked for rebuilds to resume.
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !mon_perf_needed && !mon_perf_running; }));
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] {
    const logical_data* ld = get_logical_data(0);
    return ld && ld->spare_map[1] == 3 && ld->volume_state == VOL_STATE_OK;
  }, 600 * 1000));
  EXPECT_TRUE(reads_back(0, image));
}

// The spare's image and identity carried to port 5 while port 4 is left
// empty: drive 5, found by its serial number, is the spare again, and
// drive 3 stays free.
TEST_F(RoamingSpare, TheSpareCarriedToAnotherPortIsTakenBack) {
  std::vector<uint8_t> image;
  earlier_with_spare(&image);
  move(dir_.path(), 4, 5);
  start(machine(dir_.path(), 6, 1u << 4));
  EXPECT_TRUE(klog_has("MoveSpares: spare drive reassignment triggered"));
  EXPECT_FALSE(klog_has("MoveDrive"));
  EXPECT_EQ(spares(0), (std::vector<unsigned>{5}));
  EXPECT_EQ(members(0), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_TRUE(reads_back(0, image));
}

// One seed makes the same serial numbers in any data directory and another
// seed others, an image keeps its serial from boot to boot, and an image
// without an identity file takes the one made from its port, written out
// at once.
TEST_F(RoamingMachine, EveryImageKeepsASerialNumberOfItsOwn) {
  zktest::TempDir other("zk-roaming-other"), reseeded("zk-roaming-seed");
  std::string a, b;
  {
    zksim::MachineDesc d = machine(dir_.path(), 1).machine;
    zkplat::Kernel k;
    zksim::Machine m1(k, d);
    a = m1.drive_serial(0);
  }
  {
    zksim::MachineDesc d = machine(other.path(), 1).machine;
    zkplat::Kernel k;
    zksim::Machine m2(k, d);
    b = m2.drive_serial(0);
    EXPECT_EQ(m2.drive_image(0), other.path() + "/drive0.img");
  }
  EXPECT_EQ(a, b);
  {
    zksim::MachineDesc d = machine(reseeded.path(), 1).machine;
    zkplat::KernelConfig c;
    c.seed += 1;
    zkplat::Kernel k(c);
    zksim::Machine m3(k, d);
    EXPECT_NE(m3.drive_serial(0), a);
  }
  fs::remove(other.path() + "/drive0.id");
  {
    zksim::MachineDesc d = machine(dir_.path(), 1).machine;
    zkplat::Kernel k;
    zksim::Machine m(k, d);
    EXPECT_EQ(m.drive_serial(0), a);
  }
  {
    zksim::MachineDesc d = machine(other.path(), 1).machine;
    zkplat::Kernel k;
    zksim::Machine m(k, d);
    EXPECT_EQ(m.drive_serial(0), "ZKSIMDRV0000");
  }
  EXPECT_TRUE(fs::exists(other.path() + "/drive0.id"));
}

}  // namespace

namespace {

// The serial number of the blank put at place 1 in each of three lives of
// one data directory, and what each next life finds there. Every life
// starts with its images present, so it draws nothing before the blank.
TEST(RoamingBlank, EveryBlankADirectoryMakesHasASerialOfItsOwnAndKeepsIt) {
  for (const char* board : {"ahci", "sas"}) {
    SCOPED_TRACE(board);
    zktest::TempDir dir("zk-roaming-blank");
    zksim::MachineDesc d;
    d.board = board;
    d.data_dir = dir.path();
    d.drives = 2;
    d.drive_size = 1 << 20;
    std::vector<std::string> made, found;
    for (int life = 0; life < 3; ++life) {
      zkplat::Kernel k;
      zksim::Machine m(k, d);
      found.push_back(m.drive_serial(1));
      if (life == 0) made.push_back(m.drive_serial(0));
      if (m.ahci()) {
        ASSERT_NE(m.new_blank_drive(1, 0), nullptr);
      } else {
        ASSERT_NE(m.new_blank_sas_drive(1, 0), nullptr);
      }
      made.push_back(m.drive_serial(1));
    }
    zkplat::Kernel k;
    zksim::Machine m(k, d);
    found.push_back(m.drive_serial(1));
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size()) << "a serial was made twice";
    // Each start finds the last life's blank with the serial it was made
    // with (the first finds the drive made for the directory).
    for (int life = 1; life < 4; ++life) EXPECT_EQ(found[size_t(life)], made[size_t(life)]) << life;
  }
}

// A SAS disk put in blank takes nothing its bay's earlier disk kept beside
// the image: not its applied firmware revision, nor a sanitize under way;
// its address follows its own serial from start to start.
TEST(RoamingBlank, ABlankSasDiskStartsWithNothingOfTheDiskItReplaces) {
  zktest::TempDir dir("zk-roaming-blank");
  zksim::MachineDesc d;
  d.board = "sas";
  d.data_dir = dir.path();
  d.drives = 2;
  d.drive_size = 1 << 20;
  uint64_t address;
  {
    zkplat::Kernel k;
    zksim::Machine m(k, d);
  }
  std::ofstream(dir.path() + "/drive1.img.firmware") << "ZK77\n";
  std::ofstream(dir.path() + "/drive1.img.sanitize") << "0 20000000000\n";
  {
    zkplat::Kernel k;
    zksim::Machine m(k, d);
    auto* old = dynamic_cast<zksim::SasDisk*>(m.sas_target(1).get());
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->firmware(), "ZK77");
    ASSERT_TRUE(old->sanitizing());
    m.keep_pulled(1, m.sas()->pull(1));
    auto blank = m.new_blank_sas_drive(1, 0);
    auto* disk = dynamic_cast<zksim::SasDisk*>(blank.get());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->firmware(), "ZK01");
    EXPECT_FALSE(disk->sanitizing());
    address = disk->sas_address();
  }
  zkplat::Kernel k;
  zksim::Machine m(k, d);
  auto* disk = dynamic_cast<zksim::SasDisk*>(m.sas_target(1).get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->firmware(), "ZK01");
  EXPECT_FALSE(disk->sanitizing());
  EXPECT_EQ(disk->sas_address(), address);
}

}  // namespace

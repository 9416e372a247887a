// The configuration on the drives of booted machines: copies written by the
// test-side writer onto the drives' media before boot are read, voted on and
// installed by the controller; the host sees their volumes; saves reach every
// member's medium; members that fail while running, or are missing at boot,
// leave their units in the states the load gives them after a restart on
// the same media; spares take the place of failed members. Machines keep
// their drives (and memories) in files, so a machine that quits can boot
// again on the same media; as the server, each run of the controller has a
// process of its own (earlier runs in a child process).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "i2c/nvram_images.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "raid/raid.h"
#include "ris/reserved_area.h"
#include "cli/uart.h"
#include "parse/event_log.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "sata/sata_device.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::Volume;

constexpr uint64_t kCapacity = 131072;  // blocks: 64 MiB drives
constexpr uint64_t kRisBlock = kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE;
constexpr uint8_t kLabelUnit = 0x57;
constexpr uint32_t kHostFailReason = 4;  // the host's fail command

// An event as the saved copy on a drive holds it.
struct SavedEvent {
  uint16_t event_class, subclass, detail;
  uint32_t p[5];
};
std::vector<SavedEvent> saved_events(const Bytes& b) {
  constexpr size_t kLog = 0x2020;
  std::vector<SavedEvent> out;
  unsigned count = ristest::rd16(&b[kLog]);
  for (unsigned i = 0; i < count && i < 128; ++i) {
    const uint8_t* e = &b[kLog + 4 + 44 * i];
    SavedEvent s{ristest::rd16(e), ristest::rd16(e + 2), ristest::rd16(e + 4), {}};
    for (int k = 0; k < 5; ++k) s.p[k] = ristest::rd32(e + 8 + 4 * k);
    out.push_back(s);
  }
  return out;
}

Volume unit_of(uint8_t ft, std::vector<uint8_t> drives, uint8_t primary, uint64_t blocks, uint64_t offset = 0,
               uint64_t per_drive = 0x4000) {
  Volume v;
  v.state = VOL_STATE_OK;
  v.ft = ft;
  v.drives = std::move(drives);
  v.primary = primary;
  v.blocks = blocks;
  v.offset = offset;
  v.per_drive = per_drive;
  v.identifier = 0x1000 + static_cast<uint32_t>(blocks);
  return v;
}

class DriveMedia : public zktest::SimTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A machine (not yet booted) with drives on the given ports, its drives
  // and memories in the test's directory.
  void machine(const std::vector<int>& ports, bool cache = false) {
    sim_.reset();
    zkhost::SimOptions o = zktest::memory_machine("ahci", cache);
    o.machine.data_dir = dir_.path();
    o.machine.drive_size = kCapacity * 512;
    for (int p : ports) {
      zksim::DriveDesc d;
      d.port = p;
      o.machine.drive_list.push_back(d);
    }
    sim_ = std::make_unique<zkhost::Simulator>(o);
    for (int p : slow_ports_) sim().machine().sata_device(p)->set_latency(2000 * 1000000ll);
  }
  // Drives that answer every command after 2 s: a member the load marks
  // for a rebuild is still being rebuilt when the test looks.
  std::vector<int> slow_ports_;
  static bool awaits_rebuild(uint8_t s) { return s == VOL_STATE_NEEDS_REBUILD || s == VOL_STATE_REBUILDING; }
  void start() {
    ASSERT_EQ(sim().boot(), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_EQ(ris_load_complete, 1);
  }
  void boot_on(const std::vector<int>& ports, bool cache = false) {
    machine(ports, cache);
    start();
  }

  zksim::Medium& medium(int port) { return *sim().machine().medium_on_port(port); }
  // Writes a copy onto the drive of a port before the machine exists.
  void put(int port, const Bytes& bytes) {
    zksim::FileMedium m(dir_.path() + "/drive" + std::to_string(port) + ".img", kCapacity);
    ASSERT_TRUE(m.write(kRisBlock, bytes.size() / 512, bytes.data()).ok);
  }
  Bytes get(int port) {
    Bytes out(RIS_IMAGE_SIZE, 0);
    EXPECT_TRUE(medium(port).read(kRisBlock, out.size() / 512, out.data()).ok);
    return out;
  }
  // Writes the writer's copy onto each drive, stamped with its own slot.
  void put_all(const ImageWriter& w, const std::vector<int>& ports) {
    for (int p : ports) put(p, w.bytes(uint16_t(p)));
  }
  // The local memory's configuration signature (a machine with the cache
  // module, not yet booted).
  void set_nvram_signature(uint32_t sig) {
    std::vector<uint8_t> image(zksim::kLocalNvramImageSize, 0);
    for (int i = 0; i < 4; ++i) image[6 + i] = uint8_t(sig >> (8 * i));
    std::vector<uint8_t> device = zksim::make_local_nvram(image);
    std::memcpy(sim().machine().nvram_image(7), device.data(), device.size());
  }

  std::string host() { return std::to_string(kernel().scsi().hosts().front()->host_no); }
  // The last block of unit u as READ CAPACITY (10) gives it, or "" when the
  // host does not reach the unit.
  std::string last_block(unsigned u) {
    std::string said = run("scsi " + host() + ":0:0:" + std::to_string(u) + " 25000000000000000000 in 8");
    if (said.rfind("status 0x00\ndata ", 0) != 0) return "";
    return said.substr(17, 8);
  }
  // Sends a label to unit u: a change that saves the configuration.
  bool label(unsigned u, const std::string& text) {
    std::vector<uint8_t> b(68, 0);
    std::memcpy(b.data() + 4, text.data(), std::min<size_t>(text.size(), 64));
    return zkhost::bmic_command(sim(), {kLabelUnit, uint8_t(u), 0, 0, b, 0}).ok();
  }
  uint8_t state(unsigned u) { return static_cast<uint8_t>(get_logical_volume_state(u)); }
  bool state_becomes(unsigned u, uint8_t s) { return zktest::eventually(kernel(), [&] { return state(u) == s; }); }

  zktest::TempDir dir_{"zknrd-ris-media"};
};

// Units of every level over the drives, written before boot, are installed
// with their capacity; a label (a change that saves) gives every member the
// new copy, which the test-side reader reads back, and the next boot takes.
TEST_F(DriveMedia, EveryLevelIsLoadedAndASaveReachesEveryMember) {
  ImageWriter w;
  w.version = 130;  // the n-way mirror's stamp
  w.counter = 7;
  w.surface_delay = 0;  // no scan pass ends and saves while the counters are read
  w.unit(0) = unit_of(FT_RAID0, {0, 1}, 2, 0x7000);
  w.unit(1) = unit_of(FT_RAID1, {2, 3}, 1, 0x3001);
  w.unit(2) = unit_of(FT_RAID5, {3, 4, 5}, 2, 0x6000, 0x4000);
  w.unit(3) = unit_of(FT_NWAY, {0, 2, 4}, 1, 0x2000, 0x8000);
  const std::vector<int> ports = {0, 1, 2, 3, 4, 5};
  put_all(w, ports);

  earlier_run([&] {
    boot_on(ports);
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(run("scan"), "host " + host() + ": 5 devices\n");
    EXPECT_EQ(last_block(0), "00006fff");
    EXPECT_EQ(last_block(1), "00003000");
    EXPECT_EQ(last_block(2), "00005fff");
    EXPECT_EQ(last_block(3), "00001fff");
    for (unsigned u = 0; u < 4; ++u) EXPECT_EQ(state(u), VOL_STATE_OK) << u;
    EXPECT_EQ(ImageReader(get(0)).counter(), 7u) << "nothing changed at load: nothing was written";

    ASSERT_TRUE(label(1, "mirror of two"));
    Bytes first = get(0);
    ImageReader r0(first);
    ASSERT_TRUE(r0.crc_ok());
    EXPECT_EQ(r0.counter(), 8u);
    EXPECT_EQ(r0.version(), 130u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r0.record(1) - 128)), "mirror of two");
    for (unsigned u = 0; u < 4; ++u) {
      EXPECT_EQ(r0.state(u), VOL_STATE_OK);
      EXPECT_EQ(r0.drives(u), w.unit(u).drives);
      EXPECT_EQ(r0.blocks(u), w.unit(u).blocks);
      EXPECT_EQ(r0.ft(u), w.unit(u).ft);
    }
    for (int p : ports) {
      Bytes b = get(p);
      ImageReader r(b);
      EXPECT_EQ(r.slot(), p);
      EXPECT_TRUE(r.same_copy(r0)) << p;
    }
  });

  // The saved copy is the one the next boot takes.
  boot_on(ports);
  EXPECT_EQ(run("scan"), "host " + host() + ": 5 devices\n");
  EXPECT_EQ(last_block(2), "00005fff");
  EXPECT_EQ(std::string(global_ris->array_config.unit[1].label), "mirror of two");
}

// Copies whose checksum is good and that every drive agrees on, holding a
// sound RAID 0 unit beside units that cannot be served: one inside the
// first one's range, a RAID 5+1 that lists a drive twice, one whose block
// size is shifted by 200. Units that clash on a drive drop the whole
// configuration: the machine boots (no crash, no sanitizer report) without
// one, and a host read of any unit's address returns no data of the sound
// unit.
TEST_F(DriveMedia, UnitsThatCannotBeServedAreNotInstalled) {
  ImageWriter w;
  w.counter = 3;
  w.unit(0) = unit_of(FT_RAID0, {0, 1}, 2, 0x8000);
  w.unit(1) = unit_of(FT_RAID1, {0, 1}, 1, 0x2000, 0x2000);
  w.unit(2) = unit_of(FT_RAID51, {2, 3, 4, 2, 5, 4}, 2, 0x8000);
  w.unit(3) = unit_of(FT_RAID0, {5}, 1, 0x1000, 0x8000);
  w.unit(3).block_shift = 200;
  const std::vector<int> ports = {0, 1, 2, 3, 4, 5};
  put_all(w, ports);
  // What unit 0 holds where unit 1 says its data starts.
  Bytes mark(512, 0xA5);
  {
    zksim::FileMedium m(dir_.path() + "/drive0.img", kCapacity);
    ASSERT_TRUE(m.write(0x2000, 1, mark.data()).ok);
  }
  machine(ports);
  raidstack_sob_logging = 1;
  start();
  EXPECT_EQ(global_ris, nullptr);
  EXPECT_TRUE(klog_has("load_config debug info (NULL RIS, sc=0x4"));
  EXPECT_EQ(run("volumes"), "no volumes\n");
  for (unsigned u = 0; u < 4; ++u) {
    SCOPED_TRACE(u);
    zkhost::PassthruCommand p;
    p.lun[0] = uint8_t(u);
    p.lun[3] = 0x40;  // the unit's own address
    p.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    p.in = 512;
    zkhost::BmicResult r = zkhost::passthru_command(sim(), p);
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.command_status, 0u);
    EXPECT_NE(r.data, mark);
  }
}

// Which copy wins when the drives disagree, and what becomes of the drives
// whose copies lost. One RAID 5 unit on drives 0-2; drive 3 is no member.
struct Disagreement {
  const char* name;
  // What drive 2 (a member) and drive 3 (not one) hold, from the others'
  // writer; no drive 3 copy when null.
  Bytes (*drive2)(ImageWriter);
  Bytes (*drive3)();
  bool installed;
  uint8_t unit_state, drive2_state;
};
const Disagreement kDisagreements[] = {
    {"OneSaveBehindStaysAMember", [](ImageWriter w) { w.counter = 9; return w.bytes(2); }, nullptr, true,
     VOL_STATE_OK, DRIVE_OK},
    {"AnOlderCopyIsOutvotedAndItsDriveRebuilt", [](ImageWriter w) { w.counter = 4; return w.bytes(2); }, nullptr,
     true, VOL_STATE_NEEDS_REBUILD, DRIVE_REBUILDING},
    {"ACorruptCopyIsOutvotedAndItsDriveRebuilt",
     [](ImageWriter w) {
       w.corrupt_crc = true;
       return w.bytes(2);
     },
     nullptr, true, VOL_STATE_NEEDS_REBUILD, DRIVE_REBUILDING},
    // Drive 3 alone of another array's two drives: it brings no whole array in.
    {"AnotherArraysCopyIsNoMember", [](ImageWriter w) { return w.bytes(2); },
     [] {
       ImageWriter other;
       other.signature = 0x0BAD0BAD;
       other.counter = 50;
       other.unit(0) = unit_of(FT_RAID0, {3, 6}, 2, 0x1000);
       return other.bytes(3);
     },
     true, VOL_STATE_OK, DRIVE_OK},
    // Drive 2's copy names slot 1, which drive 1's own copy holds: drive 1
    // wins the slot, and drive 2 is weighed as a drive that did not vote.
    {"ACopyNamingAnotherVotersSlotIsOutweighed", [](ImageWriter w) { return w.bytes(1); }, nullptr, true,
     VOL_STATE_NEEDS_REBUILD, DRIVE_REBUILDING},
};

void PrintTo(const Disagreement& d, std::ostream* os) { *os << d.name; }

class CopiesDisagree : public DriveMedia, public ::testing::WithParamInterface<Disagreement> {};

TEST_P(CopiesDisagree, OnTheDrives) {
  const Disagreement& k = GetParam();
  ImageWriter w;
  w.counter = 10;
  w.unit(0) = unit_of(FT_RAID5, {0, 1, 2}, 2, 0x8000);
  put(0, w.bytes(0));
  put(1, w.bytes(1));
  put(2, k.drive2(w));
  Bytes foreign = k.drive3 ? k.drive3() : Bytes();
  if (!foreign.empty()) put(3, foreign);
  slow_ports_ = {2};
  machine({0, 1, 2, 3});
  raidstack_sob_logging = 1;
  start();
  if (!k.installed) {
    EXPECT_EQ(global_ris, nullptr);
    EXPECT_TRUE(klog_has("load_config debug info (NULL RIS"));
    EXPECT_EQ(run("volumes"), "no volumes\n");
    return;
  }
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.configuration_signature, w.signature);
  if (k.unit_state == VOL_STATE_NEEDS_REBUILD) {
    EXPECT_TRUE(awaits_rebuild(state(0))) << int(state(0)) << ": the rebuild may have started";
  } else {
    EXPECT_EQ(state(0), k.unit_state);
  }
  EXPECT_EQ(global_ris->array_config.unit[0].current.unit_drive_state[2], k.drive2_state);
  EXPECT_EQ(last_block(0), "00007fff");
  EXPECT_FALSE(drive_in_unit(3, RIS_ANY_UNIT));
  if (k.drive2_state == DRIVE_REBUILDING) {
    // The load changed the configuration and saved it: drive 2 now holds
    // the current copy, which says it is to be rebuilt.
    Bytes b = get(2);
    ImageReader r(b);
    EXPECT_TRUE(r.crc_ok());
    EXPECT_GE(r.counter(), 11u) << "the rebuild's start saves again";
    EXPECT_EQ(r.drive_state(0, 2), DRIVE_REBUILDING);
  }
  if (!foreign.empty()) {
    EXPECT_EQ(get(3), foreign) << "another array's copy is left alone";
    EXPECT_TRUE(label(0, "x"));
    EXPECT_EQ(get(3), foreign) << "and stays so through a save";
  }
}

INSTANTIATE_TEST_SUITE_P(DriveMedia, CopiesDisagree, ::testing::ValuesIn(kDisagreements),
                         [](const auto& info) { return std::string(info.param.name); });

// With no valid copy on any drive the controller starts empty.
TEST_F(DriveMedia, WithoutAValidCopyTheControllerStartsEmpty) {
  ImageWriter w;
  w.unit(0) = unit_of(FT_RAID1, {0, 1}, 1, 0x1000);
  w.corrupt_crc = true;
  put(0, w.bytes(0));
  put(1, w.bytes(1));
  Bytes bad = w.bytes(2);
  std::memcpy(&bad[8], "NOT_RIS!", 8);
  put(2, bad);
  boot_on({0, 1, 2});
  EXPECT_EQ(global_ris, nullptr);
  EXPECT_EQ(run("scan"), "host " + host() + ": 1 devices\n");
  EXPECT_EQ(run("volumes"), "no volumes\n");
  EXPECT_EQ(get(2), bad) << "nothing is written";
}

// The winning copy: by the signature in the local memory when there is one
// (the cache module carries it), by the drives' majority without. Drives 0
// and 1 carry array A (the memory's), drives 2-4 array B.
class Winner : public DriveMedia, public ::testing::WithParamInterface<bool> {};

TEST_P(Winner, IsTheMemorysSignatureElseTheMajority) {
  const bool cache = GetParam();
  ImageWriter a, b;
  a.signature = 0xA0A0A0A0;
  a.counter = 3;
  a.unit(0) = unit_of(FT_RAID1, {0, 1}, 1, 0x2000);
  b.signature = 0xB0B0B0B0;
  b.counter = 9;
  b.unit(0) = unit_of(FT_RAID5, {2, 3, 4}, 2, 0x6000);
  put(0, a.bytes(0));
  put(1, a.bytes(1));
  for (int p : {2, 3, 4}) put(p, b.bytes(uint16_t(p)));
  machine({0, 1, 2, 3, 4}, cache);
  if (cache) set_nvram_signature(a.signature);
  raidstack_sob_logging = 1;
  start();
  ASSERT_NE(global_ris, nullptr);
  const ImageWriter& won = cache ? a : b;
  EXPECT_EQ(global_ris->array_config.configuration_signature, won.signature);
  const logical_data& ld = global_ris->array_config.unit[0].current;
  EXPECT_EQ(std::vector<uint8_t>(ld.drive_list, ld.drive_list + ld.drive_count), won.units[0].drives);
  EXPECT_EQ(last_block(0), cache ? "00001fff" : "00005fff");
  EXPECT_EQ(klog_has("does not match any drives"), !cache);
  EXPECT_EQ(state(0), VOL_STATE_OK);
}

INSTANTIATE_TEST_SUITE_P(DriveMedia, Winner, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithTheCacheModule" : "WithoutOne"); });

// A member fails while the controller runs: through a save whose write to
// it fails (the drive's medium refuses the write), and through the host's
// fail command. Its unit goes degraded, or failed at RAID 0, with the
// events and console lines of a failed drive; after a restart with the
// drive attached the redundant units need a rebuild.
TEST_F(DriveMedia, AMemberFailedWhileRunningIsRebuiltAfterARestart) {
  ImageWriter w;
  w.counter = 20;
  w.unit(0) = unit_of(FT_RAID1, {0, 1}, 1, 0x2000);
  w.unit(1) = unit_of(FT_RAID0, {2, 3}, 2, 0x4000);
  w.unit(2) = unit_of(FT_RAID5, {3, 4, 5}, 2, 0x6000, 0x4000);
  const std::vector<int> ports = {0, 1, 2, 3, 4, 5};
  put_all(w, ports);

  earlier_run([&] {
    boot_on(ports);
    ASSERT_NE(global_ris, nullptr);
    raidstack_sob_logging = 1;
    Bytes stale1 = get(1);

    // The save cannot write drive 1's copy: the drive is failed (reason 3).
    medium(1).inject(kRisBlock, 1, zksim::Medium::Fault::WriteError);
    ASSERT_TRUE(label(2, "five"));
    EXPECT_TRUE(state_becomes(0, VOL_STATE_DEGRADED));
    EXPECT_TRUE(klog_has("Fail device: D001 PR="));
    EXPECT_TRUE(klog_has("reason code 0x3"));
    EXPECT_EQ(state(1), VOL_STATE_OK);
    EXPECT_EQ(state(2), VOL_STATE_OK);

    // The host fails drive 5 (RAID 5) and drive 2 (RAID 0).
    EXPECT_EQ(run("fail 5"), "failed D005\n");
    EXPECT_EQ(run("fail 2"), "failed D002\n");
    EXPECT_TRUE(state_becomes(2, VOL_STATE_DEGRADED));
    EXPECT_TRUE(state_becomes(1, VOL_STATE_FAILED));
    EXPECT_TRUE(klog_has("Fail device: D005 PR="));
    EXPECT_TRUE(klog_has("reason code 0x4"));

    // The survivors' copies say so, events included; the failed ones got none.
    Bytes b = get(0);
    ImageReader r(b);
    ASSERT_TRUE(r.crc_ok());
    EXPECT_EQ(r.state(0), VOL_STATE_DEGRADED);
    EXPECT_EQ(r.state(1), VOL_STATE_FAILED);
    EXPECT_EQ(r.state(2), VOL_STATE_DEGRADED);
    for (unsigned d : {1u, 2u, 5u}) EXPECT_EQ(r.global_state(d), DRIVE_FAILED) << d;
    EXPECT_EQ(r.drive_state(0, 1), DRIVE_FAILED);
    EXPECT_EQ(get(1), stale1) << "the drive that refused the write holds its old copy";
    std::map<std::pair<uint32_t, uint32_t>, int> drive_failures;  // (drive, reason)
    std::map<std::array<uint32_t, 3>, int> unit_changes;          // (unit, old, new)
    for (const SavedEvent& e : saved_events(b)) {
      if (e.event_class == EVENT_CLASS_PHYSICAL_DRIVE && e.detail == DRIVE_EVENT_FAILED) {
        ++drive_failures[std::make_pair(e.p[0], e.p[1])];
        EXPECT_EQ(e.p[2], 1u) << "a configured drive";
      }
      if (e.event_class == EVENT_CLASS_LOGICAL_DRIVE) ++unit_changes[{e.p[0], e.p[1], e.p[2]}];
    }
    EXPECT_EQ(drive_failures[std::make_pair(1u, uint32_t{FAIL_SAVE_WRITE})], 1);
    EXPECT_EQ(drive_failures[std::make_pair(5u, kHostFailReason)], 1);
    EXPECT_EQ(drive_failures[std::make_pair(2u, kHostFailReason)], 1);
    EXPECT_EQ((unit_changes[{0, VOL_STATE_OK, VOL_STATE_DEGRADED}]), 1);
    EXPECT_EQ((unit_changes[{2, VOL_STATE_OK, VOL_STATE_DEGRADED}]), 1);
    EXPECT_EQ((unit_changes[{1, VOL_STATE_OK, VOL_STATE_FAILED}]), 1);
  });

  // Quit and boot again with every drive attached: the failed members are
  // back, to be rebuilt; the RAID 0 unit cannot be.
  slow_ports_ = {1, 5};
  boot_on(ports);
  ASSERT_NE(global_ris, nullptr);
  EXPECT_TRUE(awaits_rebuild(state(0))) << int(state(0));
  EXPECT_TRUE(awaits_rebuild(state(2))) << int(state(2));
  EXPECT_EQ(state(1), VOL_STATE_FAILED);
  for (unsigned d : {1u, 5u}) EXPECT_EQ(global_ris->array_config.global_drive_state[d], DRIVE_REBUILDING) << d;
  Bytes after = get(1);
  EXPECT_EQ(ImageReader(after).drive_state(0, 1), DRIVE_REBUILDING) << "the returned member got the new copy";
}

// A member missing at boot (the machine boots without it, as when it was
// pulled while the server was down) leaves its units LOOSE_CABLE, and the
// controller writes nothing; with the drive back all is as it was.
TEST_F(DriveMedia, AMemberMissingAtBootLeavesItsUnitsLooseCable) {
  ImageWriter w;
  w.counter = 5;
  w.unit(0) = unit_of(FT_RAID1, {0, 1}, 1, 0x2000);
  w.unit(1) = unit_of(FT_RAID5, {1, 2, 3}, 2, 0x6000, 0x4000);
  w.unit(2) = unit_of(FT_RAID0, {2, 3}, 2, 0x4000);
  put_all(w, {0, 1, 2, 3});

  earlier_run([&] {
    boot_on({0, 2, 3});
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(state(0), VOL_STATE_LOOSE_CABLE);
    EXPECT_EQ(state(1), VOL_STATE_LOOSE_CABLE);
    EXPECT_EQ(state(2), VOL_STATE_OK);
    EXPECT_EQ(global_ris->array_config.global_drive_state[1], DRIVE_FAILED);
    EXPECT_EQ(abnormal_volume_state, 1);
    for (int p : {0, 2, 3}) EXPECT_EQ(ImageReader(get(p)).counter(), 5u) << "nothing was written to drive " << p;
  });

  boot_on({0, 1, 2, 3});
  for (unsigned u = 0; u < 3; ++u) EXPECT_EQ(state(u), VOL_STATE_OK) << u;
  EXPECT_EQ(abnormal_volume_state, 0);
}

// A spare in the image takes the place of a member that fails: the PARSE
// task activates it, it serves the member, is to be rebuilt, and receives
// the configuration from then on.
TEST_F(DriveMedia, ASpareTakesTheFailedMembersPlace) {
  ImageWriter w;
  w.counter = 2;
  w.unit(0) = unit_of(FT_RAID1, {0, 1}, 1, 0x2000);
  w.unit(0).spares = {2};
  put(0, w.bytes(0));
  put(1, w.bytes(1));
  boot_on({0, 1, 2});
  ASSERT_NE(global_ris, nullptr);
  EXPECT_TRUE(spare_for_unit(2, 0));

  EXPECT_EQ(run("fail 1"), "failed D001\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return global_ris->array_config.unit[0].current.spare_map[1] == 2; }));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    uint8_t s = state(0);
    return s == VOL_STATE_NEEDS_REBUILD || s == VOL_STATE_REBUILDING || s == VOL_STATE_OK;
  }));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    Bytes b = get(2);
    ImageReader r(b);
    return r.crc_ok() && r.served_by(0, 1) == 2;
  })) << "the serving spare holds the configuration";
  Bytes b = get(0);
  ImageReader r(b);
  EXPECT_EQ(r.served_by(0, 1), 2);
  EXPECT_EQ(r.global_state(1), DRIVE_FAILED);
  EXPECT_TRUE(r.spare(0, 2));
}

}  // namespace

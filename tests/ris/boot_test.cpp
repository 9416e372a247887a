// A machine that boots with configuration copies on its drives' media: the
// load at discovery reads them through the drives and installs the
// configuration, the host sees each volume
// with its size, and the save that follows leaves every member a copy the
// test-side reader reads back.
#include <array>
#include <map>
#include <sstream>

#include "cli/uart.h"
#include "machine/machine.h"
#include "media/medium.h"
#include "raid/raid.h"
#include "ris/reserved_area.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "tasks/neighbour_services.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::Volume;

constexpr uint64_t kCapacity = 1u << 22;

class Boot : public zktest::SimTest {
 protected:
  // The configuration's place on drive d's medium.
  zksim::Medium& medium(unsigned d) { return sim().machine().drive(int(d)); }
  void put(unsigned d, const Bytes& bytes) {
    ASSERT_TRUE(medium(d).write(kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE, bytes.size() / 512, bytes.data()).ok);
  }
  Bytes get(unsigned d) {
    Bytes out(RIS_IMAGE_SIZE, 0);
    EXPECT_TRUE(medium(d).read(kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE, out.size() / 512, out.data()).ok);
    return out;
  }
  std::string host() { return std::to_string(zkplat::Kernel::get().scsi().hosts().front()->host_no); }
};

TEST_F(Boot, TheConfigurationOnTheDrivesIsLoadedAndItsVolumesReachTheHost) {
  ImageWriter w;
  w.counter = 3;
  w.surface_delay = 0;  // no scan pass ends and saves while the counters are read
  struct {
    uint8_t ft;
    std::vector<uint8_t> drives;
    uint8_t primary;
    uint64_t blocks;
  } units[] = {{FT_RAID0, {0, 1}, 2, 4000}, {FT_RAID1, {2, 3}, 1, 0x12345}, {FT_RAID5, {4, 5, 6}, 2, 8000}};
  for (unsigned u = 0; u < 3; ++u) {
    Volume& v = w.unit(u);
    v.state = VOL_STATE_OK;
    v.ft = units[u].ft;
    v.drives = units[u].drives;
    v.primary = units[u].primary;
    v.blocks = units[u].blocks;
    v.per_drive = 0x20000;
    v.identified = false;  // the load gives each its identifier and saves
  }
  // Discovery finds the seven drives, each with its copy.
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.drives = 7;
  o.machine.drive_size = kCapacity * 512;
  o.machine.ahci_ports_implemented = 0x7F;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  for (unsigned d = 0; d < 7; ++d) put(d, w.bytes(uint16_t(d)));
  raidstack_sob_logging = 1;
  ASSERT_EQ(sim().boot(), 0);
  EXPECT_EQ(ris_load_complete, 1) << "discovery loads before the host is let in";
  ASSERT_TRUE(boot_commands_done());
  ASSERT_NE(global_ris, nullptr);

  EXPECT_EQ(run("scan"), "host " + host() + ": 4 devices\n");
  std::string devices = run("devices");
  for (unsigned u = 0; u < 3; ++u)
    EXPECT_NE(devices.find(host() + ":0:0:" + std::to_string(u) + " type 0 "), std::string::npos) << devices;
  EXPECT_EQ(run("scsi " + host() + ":0:0:0 25000000000000000000 in 8"), "status 0x00\ndata 00000f9f00000200\n");
  EXPECT_EQ(run("scsi " + host() + ":0:0:1 25000000000000000000 in 8"), "status 0x00\ndata 0001234400000200\n");
  EXPECT_EQ(run("scsi " + host() + ":0:0:2 25000000000000000000 in 8"), "status 0x00\ndata 00001f3f00000200\n");

  Bytes first = get(0);
  ImageReader r0(first);
  ASSERT_TRUE(r0.crc_ok());
  EXPECT_EQ(r0.counter(), 4u);
  for (unsigned d = 0; d < 7; ++d) {
    SCOPED_TRACE(d);
    Bytes b = get(d);
    ImageReader r(b);
    EXPECT_EQ(r.slot(), d);
    EXPECT_TRUE(r.same_copy(r0));
  }
  EXPECT_EQ(r0.drives(2), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(r0.record(1)[588] & 0xF0, 0x60) << "the identifier the load made is kept";
}

}  // namespace

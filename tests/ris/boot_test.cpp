// A machine that boots with configuration copies on its drives (their
// reserved areas reached through the reserved-area stand-in's seam): the
// load at discovery installs the configuration, the host sees each volume
// with its size, and the save that follows leaves every member a copy the
// test-side reader reads back.
#include <array>
#include <map>
#include <sstream>

#include "cli/uart.h"
#include "core/internal_command.h"
#include "raid/raid.h"
#include "ris/reserved_area.h"
#include "ris/reserved_area_media.h"
#include "ris/ris_load.h"
#include "ris/ris_services_standin.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "tasks/neighbour_services.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::Volume;

constexpr uint64_t kCapacity = 1u << 22;
std::map<uint64_t, std::array<uint8_t, 512>> g_media[8];  // blocks by drive

u8 media(internal_command_desc* d) {
  if (d->drive >= 8) return 4;
  auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d->buffer));
  bool read = d->opcode == OP_READ_10 || d->opcode == OP_READ_16;
  bool write = d->opcode == OP_WRITE_10 || d->opcode == OP_WRITE_16;
  for (uint32_t at = 0; at < d->length && (read || write); ++at) {
    auto& block = g_media[d->drive][d->lba + at / 512];
    if (read)
      buffer[at] = block[at % 512];
    else
      block[at % 512] = (d->flags & ICMD_FIRST_PIECE) && at < d->second_length
                            ? static_cast<const uint8_t*>(d->piece)[at]
                            : buffer[at];
  }
  return 0;
}

void put(unsigned drive, const Bytes& bytes) {
  uint64_t first = kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE;
  for (size_t i = 0; i < bytes.size(); i += 512) std::memcpy(g_media[drive][first + i / 512].data(), &bytes[i], 512);
}

Bytes get(unsigned drive) {
  Bytes out(RIS_IMAGE_SIZE, 0);
  uint64_t first = kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE;
  for (size_t i = 0; i < out.size(); i += 512) {
    auto it = g_media[drive].find(first + i / 512);
    if (it != g_media[drive].end()) std::memcpy(&out[i], it->second.data(), 512);
  }
  return out;
}

class Boot : public zktest::SimTest {
 protected:
  void TearDown() override {
    reserved_area_test_media = nullptr;
    standin_drive_bring_up = nullptr;
    SimTest::TearDown();
  }
  std::string host() { return std::to_string(zkplat::Kernel::get().scsi().hosts().front()->host_no); }
};

TEST_F(Boot, TheConfigurationOnTheDrivesIsLoadedAndItsVolumesReachTheHost) {
  ImageWriter w;
  w.counter = 3;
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
  for (unsigned d = 0; d < 7; ++d) put(d, w.bytes(uint16_t(d)));
  // Discovery finds the seven drives.
  standin_drive_bring_up = [] {
    for (unsigned d = 0; d < 7; ++d) {
      drive_params[d].drive_present = 1;
      drive_params[d].capacity = kCapacity;
      drive_params[d].usable_blocks = kCapacity - RESERVED_AREA_BLOCKS;
    }
  };
  reserved_area_test_media = media;
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(zktest::memory_machine()), 0);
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

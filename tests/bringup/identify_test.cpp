// Drive identification and parameters: what the firmware learns of a drive
// before and after spin-up, the drives it refuses, and the mode pages it
// changes on the drive (each MODE SELECT checked by a drive that refuses a
// parameter list it does not accept).
#include "bringup_fixture.h"
#include "core/drive_identify.h"
#include "hal_marlow/i2c.h"
#include "pal/palmgr.h"
#include "tasks/disk_discovery.h"

#include <algorithm>

#include <cstring>
#include <set>

namespace bringup {
namespace {

class Identify : public BringUp {
 protected:
  // Identifies the drive as bring-up does after its probe; the ticks it took.
  long identify(u32 d) {
    drive_params[d].drive_present = 1;
    return in_parse([d] {
      physical_request* r = alloc_physical_request();
      xrram_descriptor* sectors = nullptr;
      u8* buffer = static_cast<u8*>(XRRAM_Alloc(8, &sectors, 1));
      get_drive_params_pre_spinup(d, r, buffer);
      if (drive_params[d].drive_present) get_drive_params_post_spinup(d, r, buffer);
      XRRAM_Free(sectors);
      free_physical_request(r);
    });
  }
  std::string serial(u32 d) {
    const char* s = reinterpret_cast<const char*>(drive_params[d].serial_number);
    std::string text(s, strnlen(s, sizeof drive_params[d].serial_number));
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
};

// The capacity answers decide whether a drive is taken.
TEST_F(Identify, CapacityAndBlockLayout) {
  struct Case {
    const char* what;
    uint64_t blocks;
    uint32_t block_size;
    uint8_t lbppbe;
    uint16_t lowest_aligned;
    bool rc16;
    bool present;
    uint8_t reason;
    const char* text;  // in place of the serial number, or null
    uint8_t shift;
  };
  const Case cases[] = {
      {"plain", 1u << 22, 512, 0, 0, true, true, 0, nullptr, 0},
      {"512-byte emulation", 1u << 22, 512, 3, 0, true, true, 0, nullptr, 3},
      {"4 KiB native", 1u << 22, 4096, 0, 0, true, false, INIT_FAILURE_BLOCKS, "INVALID BLOCK SIZE", 0},
      {"misaligned", 1u << 22, 512, 3, 1, true, false, INIT_FAILURE_BLOCKS, "INVALID PBLOCK ALIGNMENT", 3},
      {"no READ CAPACITY(16)", 1u << 22, 512, 3, 0, false, true, 0, nullptr, 0},
      // Without room for the reserved area at its end a drive holds
      // nothing: it is refused rather than given a usable size that wraps.
      {"smaller than the reserved area", 60000, 512, 0, 0, true, false, INIT_FAILURE_BLOCKS, nullptr, 0},
      {"exactly the reserved area", 65536, 512, 0, 0, true, true, 0, nullptr, 0},
  };
  u32 d = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScsiTestDrive& s = add(d);
    s.blocks = c.blocks;
    s.block_size = c.block_size;
    s.lbppbe = c.lbppbe;
    s.lowest_aligned = c.lowest_aligned;
    s.read_capacity_16 = c.rc16;
    ASSERT_GE(identify(d), 0);
    const drive_parms& p = drive_params[d];
    EXPECT_EQ(p.drive_present, c.present ? 1 : 0);
    EXPECT_EQ(p.init_failure_reason, c.reason);
    EXPECT_EQ(serial(d), c.text ? c.text : "TSERIAL" + std::to_string(d));
    EXPECT_EQ(p.physical_block_size_shift_factor, c.shift);
    if (c.present) {
      EXPECT_EQ(p.capacity, c.blocks);
      EXPECT_EQ(p.usable_blocks, c.blocks - DRIVE_RESERVED_BLOCKS);
      EXPECT_NE(p.drive_key_name[0], 0);
    } else {
      EXPECT_EQ(p.non_disk_device_present, 1);
      EXPECT_EQ(p.usable_blocks, 0u);
    }
    ++d;
  }
  EXPECT_EQ(said("READ_CAPACITY_16: D003 physical block alignment 0x00000001 != 0"), 1u);
}

// Enclosure processors in drive slots, one attached to the controller and
// one behind an expander: discovery takes both as devices, not drives, and
// their identification keeps them so; the one behind the expander is asked
// for 100 bytes of standard INQUIRY data, and what lies past the first 60
// is kept with its count.
TEST_F(Identify, EnclosureProcessorsStayDevicesAndBehindAnExpanderGiveTheirLongInquiry) {
  for (u32 d : {0u, 1u}) {
    ScsiTestDrive& sep = add(d, PAL_DEVICE_SEP);
    sep.peripheral_type = 0x0D;
    sep.product = "TEST ENCLOSURE";
    sep.inquiry_additional = 123;  // more than either reads
  }
  PALMGR.PALDeviceInfo[1].Path[0].Depth = 2;
  PALMGR.PALDeviceInfo[0].Path[0].Depth = 1;
  ASSERT_GE(in_parse([] { get_discovered_device_info(); }), 0);
  struct {
    u32 drive;
    u32 asked;
    u8 extra;
  } expect[] = {{0, 60, 0}, {1, 100, 40}};
  for (const auto& e : expect) {
    SCOPED_TRACE(e.drive);
    const drive_parms& p = drive_params[e.drive];
    EXPECT_EQ(p.non_disk_device_present, 1);
    EXPECT_EQ(p.drive_present, 0);
    EXPECT_EQ(p.inquiry_valid, 1);
    EXPECT_EQ(p.inquiry_data[0], 0x0D);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.inquiry_data[16]), 14), "TEST ENCLOSURE");
    u32 largest = 0;
    for (const auto& c : drive(e.drive).commands())
      if (c.cdb[0] == 0x12 && !(c.cdb[1] & 1)) largest = std::max<u32>(largest, c.cdb[3] << 8 | c.cdb[4]);
    EXPECT_EQ(largest, e.asked);
    EXPECT_EQ(p.addnl_inq_len, e.extra);
    for (u32 i = 0; i < e.extra; ++i) EXPECT_EQ(p.addnl_inq_data[i], ' ') << i;
  }
}

// A drive that never answers INQUIRY is tried eight times, 500 ticks apart
// when the adapter could not reach it, and then refused.
TEST_F(Identify, InquiryThatKeepsFailing) {
  add(0).fail(0x12, -1, 10);
  long ticks = identify(0);
  expect_ticks(ticks, 8 * 500);
  EXPECT_EQ(drive_params[0].drive_present, 0);
  EXPECT_EQ(drive_params[0].init_failure_reason, INIT_FAILURE_INQUIRY);
  EXPECT_EQ(serial(0), "INQUIRY FAILED");
}

// A SATA drive's ATA information: queueing, queue depths, addressing.
TEST_F(Identify, SataQueueDepthsFromTheAtaInformation) {
  struct Case {
    bool ncq;
    uint16_t depth;
    bool lba48;
    uint16_t wcd, wce;
  };
  const Case cases[] = {{true, 32, true, 32, 16}, {true, 8, true, 8, 4}, {true, 2, true, 32, 16},
                        {false, 32, false, 32, 16}};
  for (u32 i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ScsiTestDrive& s = add(i, PAL_DEVICE_SATA);
    s.ata_ncq = c.ncq;
    s.ata_queue_depth = c.depth;
    s.ata_lba48 = c.lba48;
    ASSERT_GE(identify(i), 0);
    EXPECT_EQ(drive_params[i].wcd_queue_depth_limit, c.wcd);
    EXPECT_EQ(drive_params[i].wce_queue_depth_limit, c.wce);
    EXPECT_EQ((PALMGR.PALDeviceInfo[i].DevFlags & PAL_DEVFLAG_NCQ) != 0, c.ncq);
    EXPECT_EQ(drive_params[i].qdepth_limit, c.wcd) << "its cache is off";
  }
  EXPECT_EQ(said("SATA drive D003 in 28-bit addressing mode"), 1u);
  EXPECT_EQ(said("in 28-bit addressing mode"), 1u);
}

// The mode pages a SAS disk gets: the write cache found on is noted and
// turned off until a configuration decides, informational exceptions
// report, recovered errors are posted, and a drive above 2^32 blocks gives
// descriptor sense. Every page goes back with MODE SELECT in page format,
// with the mode data length and the saveable bit cleared, or this drive
// would refuse it.
TEST_F(Identify, ModePagesOfASasDisk) {
  ScsiTestDrive& s = add(0);
  s.vendor = "TORVEX  ";
  s.blocks = 0x100000100ull;
  ASSERT_GE(identify(0), 0);
  const drive_parms& p = drive_params[0];
  EXPECT_EQ(p.drive_present, 1);
  EXPECT_EQ(p.write_cache_was_enabled, 1);
  EXPECT_EQ(s.current(0x08, 2) & 0x04, 0) << "WCE cleared on the drive";
  EXPECT_EQ(p.write_cache_changeable, 1);
  EXPECT_EQ(p.torvex_drive, 1);
  EXPECT_EQ(s.current(0x1C, 3) & 0x0F, 4) << "MRIE";
  EXPECT_EQ(p.smart_supported, 1 | 4);
  EXPECT_EQ(s.current(0x01, 2) & 0x04, 0x04) << "PER";
  EXPECT_EQ(s.current(0x0A, 2) & 0x04, 0x04) << "D_SENSE";
  std::set<u8> written;
  for (const auto& list : s.selects()) written.insert(list[12] & 0x3F);
  EXPECT_EQ(written, (std::set<u8>{0x01, 0x08, 0x0A, 0x1C}));
  EXPECT_EQ(p.rpm, 10000u);
  EXPECT_EQ(p.supported_log_page_flags, 0x0F);
  EXPECT_EQ(p.wcd_queue_depth_limit, 64);
  EXPECT_EQ(p.wce_queue_depth_limit, 32);
}

// With the non-volatile flag that leaves drives' settings alone, no page is
// written: the write cache stays as the drive had it.
TEST_F(Identify, DriveSettingsLeftAloneWhenTheControllerSaysSo) {
  local_nvram_fields()->nvram_flags = 0x08;
  ScsiTestDrive& s = add(0);
  ASSERT_GE(identify(0), 0);
  EXPECT_EQ(drive_params[0].write_cache_was_enabled, 1);
  EXPECT_EQ(s.current(0x08, 2) & 0x04, 0x04);
  EXPECT_TRUE(s.selects().empty());
}

// A non-rotating SATA disk's wear is read from its device statistics log.
TEST_F(Identify, SolidStateSataDiskReadsItsWearLog) {
  ScsiTestDrive& s = add(0, PAL_DEVICE_SATA);
  s.rpm = 1;
  ASSERT_GE(identify(0), 0);
  EXPECT_EQ(drive_params[0].rpm, 1u);
  EXPECT_EQ(drive_params[0].ssd_gas_gauge_flags, 1);
  ASSERT_EQ(s.count(0x85), 1u);
  const auto cmds = s.commands();
  for (const auto& c : cmds) {
    if (c.cdb[0] != 0x85) continue;
    EXPECT_EQ(c.cdb[14], 0x2F) << "READ LOG EXT";
    EXPECT_EQ(c.cdb[8], 0xB6) << "the log address";
    EXPECT_EQ(c.cdb[6], 1) << "one sector";
  }
}

}  // namespace
}  // namespace bringup

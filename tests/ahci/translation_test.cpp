// The SCSI-to-ATA translation on a booted machine: the answers the adapter
// makes from a drive's IDENTIFY data (read by sg_inq, sg_vpd, sg_readcap,
// sg_modes and hdparm), their allocation lengths, the commands it turns
// into ATA commands (mode select, log sense, write long, write buffer, ATA
// pass-through, verify), the sense formats, and everything it refuses.
#include "ahci_tools.h"
#include "media/drive_firmware_image.h"
#include "tasks/complete_task.h"

namespace ahcitest {
namespace {

Bytes inquiry(u8 evpd, u8 page, uint16_t allocation) {
  return {0x12, evpd, page, static_cast<u8>(allocation >> 8), static_cast<u8>(allocation), 0};
}

Bytes read_capacity16(uint32_t allocation) {
  Bytes c(16, 0);
  c[0] = 0x9E;
  c[1] = 0x10;
  for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<u8>(allocation >> (24 - 8 * i));
  return c;
}

uint64_t be(const u8* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

zkhost::SimOptions drives(std::vector<zksim::DriveDesc> list) {
  zkhost::SimOptions o = ahci_machine();
  o.machine.drive_list = std::move(list);
  return o;
}

zksim::DriveDesc disk(int port, uint64_t size = 64ull << 20) {
  zksim::DriveDesc d;
  d.port = port;
  d.size = size;
  return d;
}

class Translation : public AhciToolTest {};

TEST_F(Translation, InquiryAndTheAtaInformationPageDecodeWithIndependentTools) {
  zksim::DriveDesc a = disk(0);
  a.model = "ZKSIM TRANSLATE DISK";
  a.serial = "SN-TR-0001";
  a.firmware = "FW01RV02";
  a.physical_exponent = 3;
  zksim::DriveDesc b = disk(1);
  b.firmware = "ZK07";  // the revision's last four characters are blank
  boot_and_scan(drives({a, b}));

  struct Case {
    u32 device;
    Bytes cdb;
    const char* tool;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {0, inquiry(0, 0, 36), "sg_inq",
       {"PDT=0", "Vendor identification: ATA", "Product identification: ZKSIM TRANSLATE ", "Product revision level: RV02"}},
      {1, inquiry(0, 0, 36), "sg_inq", {"Product revision level: ZK07"}},
      {0, inquiry(1, 0x80, 24), "sg_vpd", {"Unit serial number", "SN-TR-0001"}},
      {0, inquiry(1, 0x89, 572), "sg_vpd", {"ATA information", "ZK", "AHCI CV"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tool);
    uint32_t size = be(&k.cdb[3], 2);
    Command c = run_command(k.device, k.cdb, size);
    ASSERT_EQ(c.status(), 0);
    ASSERT_EQ(c.error(), 0);
    Bytes reply(c.buffer.ptr, c.buffer.ptr + size);
    release(c);
    sgtool::Run run = decode(k.tool, reply);
    SKIP_WITHOUT(run, "sg3-utils");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    for (const std::string& s : k.expect) EXPECT_TRUE(shows(run.out, s)) << s << "\n" << run.out;
  }

  // The page carries the IDENTIFY data as the drive gave it.
  Command c = run_command(0, inquiry(1, 0x89, 572), 572);
  EXPECT_EQ(c.buffer.ptr[56], 0xEC);
  std::string text = hdparm_identify(c.buffer.ptr + 60);
  release(c);
  if (text.empty()) GTEST_SKIP() << "hdparm is not installed";
  for (const char* s : {"Model Number:       ZKSIM TRANSLATE DISK", "Serial Number:      SN-TR-0001",
                        "Firmware Revision:  FW01RV02", "LBA48  user addressable sectors:      131072",
                        "Logical  Sector size:                   512 bytes",
                        "Physical Sector size:                  4096 bytes"})
    EXPECT_TRUE(shows(text, s)) << s << "\n" << text;
}

// Answers fill at most what was asked for: shorter gives "too short" (18),
// longer "underrun" (34) with the residual; the bytes past the answer stay
// as they were.
TEST_F(Translation, AnswersKeepToTheAllocationLength) {
  boot_and_scan();
  struct Case {
    const char* name;
    Bytes cdb;
    uint32_t buffer;
    uint32_t written;
    u8 error;
    uint32_t residual;
  };
  const Case cases[] = {
      {"INQUIRY, 96 asked", inquiry(0, 0, 96), 128, 36, 34, 60},
      {"INQUIRY, 36 asked", inquiry(0, 0, 36), 128, 36, 0, 0},
      {"INQUIRY, 20 asked", inquiry(0, 0, 20), 128, 20, 18, 0},
      {"serial page, 3 asked", inquiry(1, 0x80, 3), 64, 3, 18, 0},
      {"serial page, 40 asked", inquiry(1, 0x80, 40), 64, 24, 34, 16},
      {"ATA page, header only", inquiry(1, 0x89, 4), 600, 4, 0, 0},
      {"ATA page, 570 asked", inquiry(1, 0x89, 570), 600, 570, 18, 0},
      {"ATA page, 300 asked", inquiry(1, 0x89, 300), 600, 300, 18, 0},
      {"ATA page, 590 asked", inquiry(1, 0x89, 590), 600, 572, 34, 18},
      {"READ CAPACITY(16), 40 asked", read_capacity16(40), 64, 32, 34, 8},
      {"READ CAPACITY(16), 16 asked", read_capacity16(16), 64, 16, 18, 0},
      {"READ CAPACITY(10) into 4 bytes", Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4, 18, 0},
      {"MODE SENSE caching, 20 asked", Bytes{0x1A, 0, 0x08, 0, 20, 0}, 64, 20, 18, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Command c = run_command(0, k.cdb, k.buffer);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.error(), k.error);
    if (k.error == 34) {
      EXPECT_EQ(c.p->iop_residual, k.residual);
    }
    for (uint32_t i = k.written; i < k.buffer; ++i) ASSERT_EQ(c.buffer.ptr[i], 0xEE) << "byte " << i;
    if (k.written) {
      EXPECT_NE(Bytes(c.buffer.ptr, c.buffer.ptr + k.written), Bytes(k.written, 0xEE));
    }
    release(c);
  }
  // The caching page's WCE is there however short the answer (with the
  // write cache on again: bring-up turned it off).
  Bytes select(24, 0);
  select[3] = 8;
  select[12] = 0x08;
  select[13] = 0x12;
  select[14] = 0x04;
  Command on = run_command(0, Bytes{0x15, 0x10, 0, 0, 24, 0}, 24, true, select);
  ASSERT_EQ(on.status(), 0);
  release(on);
  Command m = run_command(0, Bytes{0x1A, 0, 0x08, 0, 20, 0}, 20);
  EXPECT_EQ(m.buffer.ptr[14] & 0x04, 0x04);
  release(m);
}

// Whatever the translation cannot carry out goes back at once as ILLEGAL
// REQUEST, INVALID FIELD IN CDB, in fixed sense with its additional length;
// none of it reaches the drive (a hang armed on the drive stays armed) or
// changes the medium.
TEST_F(Translation, WhatCannotBeTranslatedIsRefusedWithoutReachingTheDrive) {
  boot_and_scan();
  Bytes read16_upper = cdb_rw(0x88, 0, 8);
  read16_upper[2] = 1;
  Bytes rc10_pmi{0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  Bytes rc10_lba{0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  Bytes rc16_action = read_capacity16(32);
  rc16_action[1] = 0x11;
  Bytes write_buffer_mode2{0x3B, 0x02, 0, 0, 0, 0, 0, 2, 0, 0};
  Bytes write_buffer_odd{0x3B, 0x05, 0, 0, 0, 0, 0, 1, 0, 0};
  Bytes write_buffer_id{0x3B, 0x05, 1, 0, 0, 0, 0, 2, 0, 0};
  Bytes write_long_plain{0x3F, 0, 0, 0, 0, 10, 0, 0, 0, 0};
  Bytes write_long_length{0x3F, 0x40, 0, 0, 0, 10, 0, 0, 1, 0};
  Bytes pass_through_dma(16, 0);
  pass_through_dma[0] = 0x85;
  pass_through_dma[1] = 0x0C;
  pass_through_dma[2] = 0x06;
  pass_through_dma[14] = 0x25;
  Bytes pass_through_out_from_device = pass_through_dma;
  pass_through_out_from_device[1] = 0x0A;
  pass_through_out_from_device[2] = 0x0E;
  struct Case {
    const char* name;
    Bytes cdb;
  };
  const Case cases[] = {
      {"WRITE with FUA", cdb_rw(0x2A, 10, 1, 0x08)},
      {"READ(16) with FUA", cdb_rw(0x88, 10, 1, 0x08)},
      {"READ(10) of no blocks", cdb_rw(0x28, 10, 0)},
      {"READ(16) above 48 bits", read16_upper},
      {"READ(16) of 65,536 blocks", cdb_rw(0x88, 0, 65536)},
      {"VERIFY of no blocks", cdb_rw(0x2F, 10, 0)},
      {"VERIFY with a byte check", cdb_rw(0x2F, 10, 1, 0x02)},
      {"VERIFY(16) of one block against each", cdb_rw(0x8F, 10, 4, 0x06)},
      {"INQUIRY of a page without EVPD", inquiry(0, 0x80, 64)},
      {"the supported VPD pages", inquiry(1, 0x00, 64)},
      {"VPD page 0xB0", inquiry(1, 0xB0, 64)},
      {"READ CAPACITY(10) with PMI", rc10_pmi},
      {"READ CAPACITY(10) of an LBA", rc10_lba},
      {"READ CAPACITY(16) of another action", rc16_action},
      {"MODE SENSE with DBD", Bytes{0x1A, 0x08, 0x08, 0, 64, 0}},
      {"MODE SENSE of all pages", Bytes{0x1A, 0, 0x3F, 0, 64, 0}},
      {"MODE SENSE of changeable values", Bytes{0x1A, 0, 0x48, 0, 64, 0}},
      {"MODE SELECT without PF", Bytes{0x15, 0, 0, 0, 24, 0}},
      {"LOG SENSE of another page", Bytes{0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 64, 0}},
      {"WRITE BUFFER in mode 2", write_buffer_mode2},
      {"WRITE BUFFER of 256 bytes", write_buffer_odd},
      {"WRITE BUFFER to buffer 1", write_buffer_id},
      {"WRITE LONG without WR_UNCOR", write_long_plain},
      {"WRITE LONG of a length", write_long_length},
      {"ATA PASS-THROUGH of a DMA protocol", pass_through_dma},
      {"ATA PASS-THROUGH data-out from the device", pass_through_out_from_device},
      {"an opcode with no translation", Bytes{0xC5, 0, 0, 0, 0, 0}},
  };
  drive(0).hang();
  Bytes before = medium_bytes(0, 10, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t m = mark();
    bool out = k.cdb[0] == 0x2A || k.cdb[0] == 0x15 || k.cdb[0] == 0x3B || k.cdb[0] == 0x2F || k.cdb[0] == 0x8F;
    Command c = run_command(0, k.cdb, 512, out, Bytes(512, 0x5A));
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 4);
    EXPECT_EQ(c.scsi(), 1);
    EXPECT_EQ(c.sense()[0], 0x70);
    EXPECT_EQ(c.sense()[7], 0x0A) << "additional sense length";
    EXPECT_EQ(c.key(), 5);
    EXPECT_EQ(c.asc(), 0x24);
    EXPECT_EQ(c.ascq(), 0);
    if (k.cdb[0] == 0xC5) {
      EXPECT_TRUE(logged_since(m, "Unrecognized SCSI cmd received in SAT layer. Opcode: c5."));
    }
    release(c);
  }
  EXPECT_TRUE(drive(0).hang_armed());
  EXPECT_EQ(medium_bytes(0, 10, 1), before);
  drive(0).clear_faults();
}

TEST_F(Translation, ReadCapacityAndTheLowestAlignedBlock) {
  // Per port: size, physical sector exponent, word 209 (or the alignment).
  struct Case {
    int port;
    uint64_t size;
    uint8_t exponent;
    uint16_t alignment;
    int word209;
    uint32_t aligned;
  };
  const Case cases[] = {
      {0, 64ull << 20, 0, 0, -1, 0},
      {1, 64ull << 20, 3, 1, -1, 7},
      {2, 64ull << 20, 3, 0, 0x4008, 0},  // a multiple of the physical sector is aligned
      {3, 64ull << 20, 3, 0, 0x0003, 0},  // not marked valid
      {4, 64ull << 20, 3, 0, 0xC003, 0},  // not marked valid
      {5, 3ull << 40, 0, 0, -1, 0},
  };
  std::vector<zksim::DriveDesc> list;
  for (const Case& k : cases) {
    zksim::DriveDesc d = disk(k.port, k.size);
    d.physical_exponent = k.exponent;
    d.alignment = k.alignment;
    d.word209 = k.word209;
    list.push_back(d);
  }
  boot_and_scan(drives(list));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.port);
    uint64_t blocks = k.size / 512;
    Command r10 = run_command(k.port, Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(r10.error(), 0);
    EXPECT_EQ(be(r10.buffer.ptr, 4), blocks > 0xFFFFFFFFull ? 0xFFFFFFFFull : blocks - 1);
    EXPECT_EQ(be(r10.buffer.ptr + 4, 4), 512u);
    release(r10);
    Command r16 = run_command(k.port, read_capacity16(32), 32);
    EXPECT_EQ(r16.error(), 0);
    EXPECT_EQ(be(r16.buffer.ptr, 8), blocks - 1);
    EXPECT_EQ(be(r16.buffer.ptr + 8, 4), 512u);
    EXPECT_EQ(r16.buffer.ptr[13], k.exponent);
    EXPECT_EQ(be(r16.buffer.ptr + 14, 2) & 0x3FFF, k.aligned);
    release(r16);
  }
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"sg_readcap", "--16"},
                                                std::vector<std::string>{"sg_readcap"}}) {
    sgtool::Run run = run_tool(1, argv);
    SKIP_WITHOUT(run, "sg_readcap");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    EXPECT_TRUE(shows(run.out, "Last LBA=131071")) << run.out;
    if (argv.size() == 2) {
      EXPECT_TRUE(shows(run.out, "Logical blocks per physical block exponent=3")) << run.out;
      EXPECT_TRUE(shows(run.out, "Lowest aligned LBA=7")) << run.out;
    }
  }
}

TEST_F(Translation, ModePagesAndModeSelect) {
  boot_and_scan();
  for (const char* page : {"8", "0xa"}) {
    sgtool::Run run = run_tool(0, {"sg_modes", "-6", "-p", page});
    SKIP_WITHOUT(run, "sg_modes");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    // The caching answer's mode data length counts 37 bytes, as the
    // firmware's 37-byte mode buffers expect, past the page's own 20: the
    // tool notes the five bytes after it and ignores them.
    EXPECT_TRUE(run.err.empty() || (page[0] == '8' && shows(run.err, "extra mode page responses, ignore")))
        << run.all();
    EXPECT_TRUE(shows(run.out, "Block descriptor length=8")) << run.out;
    EXPECT_TRUE(shows(run.out, page[0] == '8' ? "Caching" : "Control")) << run.out;
  }

  // The caching page's WCE goes to the drive as SET FEATURES.
  Bytes select(24, 0);
  select[3] = 8;
  select[12] = 0x08;
  select[13] = 0x12;
  Command off = run_command(1, Bytes{0x15, 0x10, 0, 0, 24, 0}, 24, true, select);
  EXPECT_EQ(off.status(), 0);
  EXPECT_FALSE(drive(1).write_cache());
  release(off);
  Command sense = run_command(1, Bytes{0x1A, 0, 0x08, 0, 37, 0}, 37);
  EXPECT_EQ(sense.buffer.ptr[14] & 0x04, 0);
  release(sense);
  select[14] = 0x04;
  Command on = run_command(1, Bytes{0x15, 0x10, 0, 0, 24, 0}, 24, true, select);
  EXPECT_EQ(on.status(), 0);
  EXPECT_TRUE(drive(1).write_cache());
  release(on);
}

// After MODE SELECT of the control page with D_SENSE, a failed command's
// sense is in descriptor format with the whole 48-bit LBA in an
// information descriptor that the firmware's sense reader finds; without
// it, fixed format carries an LBA that fits in its four bytes, and none
// that does not.
TEST_F(Translation, SenseFormatsFollowTheControlPage) {
  boot_and_scan(drives({disk(0, 3ull << 40)}));
  const uint64_t high = (1ull << 32) + 5, low = 77;
  medium(0).inject(high, 1, zksim::Medium::Fault::ReadError);
  medium(0).inject(low, 1, zksim::Medium::Fault::ReadError);
  auto control = [&](bool d_sense) {
    Bytes page(24, 0);
    page[3] = 8;
    page[12] = 0x0A;
    page[13] = 0x0A;
    page[14] = d_sense ? 0x04 : 0;
    Command c = run_command(0, Bytes{0x15, 0x10, 0, 0, 24, 0}, 24, true, page);
    EXPECT_EQ(c.status(), 0);
    release(c);
    Command s = run_command(0, Bytes{0x1A, 0, 0x0A, 0, 24, 0}, 24);
    EXPECT_EQ(s.buffer.ptr[14] & 0x04, d_sense ? 0x04 : 0);
    release(s);
  };
  struct Case {
    bool d_sense, ncq;
    uint64_t lba;
    u8 code;
    bool valid;
  };
  const Case cases[] = {
      {true, false, high, 0x72, true}, {true, true, high, 0x72, true},   {false, false, low, 0x70, true},
      {false, true, low, 0x70, true},  {false, false, high, 0x70, false}, {false, true, high, 0x70, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.d_sense << k.ncq << " " << k.lba);
    control(k.d_sense);
    set_ncq(0, k.ncq);
    Command c = run_command(0, cdb_rw(0x88, k.lba, 1), 512);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 4);
    EXPECT_EQ(c.scsi(), 1);
    EXPECT_EQ(c.sense()[0] & 0x7F, k.code);
    EXPECT_EQ(c.key(), 3);
    EXPECT_EQ(c.asc(), 0x11);
    if (k.code == 0x72) {
      EXPECT_EQ(Bytes(c.sense() + 7, c.sense() + 12), (Bytes{0x0C, 0x00, 0x0A, 0x80, 0x00}));
    } else {
      EXPECT_EQ(c.sense()[7], 0x0A);
    }
    u8 key, asc, ascq, valid;
    u64 information;
    get_sense_info(c.p, &key, &asc, &ascq, &valid, &information);
    EXPECT_EQ(key, 3);
    EXPECT_EQ(valid, k.valid ? 1 : 0);
    if (k.valid) {
      EXPECT_EQ(information, k.lba);
    }
    release(c);
  }
}

TEST_F(Translation, LogSenseReportsTheDrivesSmartStatus) {
  boot_and_scan();
  Bytes smart{0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 16, 0};
  for (bool tripped : {false, true}) {
    SCOPED_TRACE(tripped);
    drive(2).set_smart_tripped(tripped);
    Command c = run_command(2, smart, 16);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.error(), 0);
    Bytes page(c.buffer.ptr, c.buffer.ptr + 16);
    EXPECT_EQ(page, (Bytes{0x2F, 0, 0, 12, 0, 0, 0, 8, static_cast<u8>(tripped ? 0x5D : 0), static_cast<u8>(tripped ? 0x10 : 0),
                           0, 0, 0, 0, 0, 0}));
    release(c);
  }
  // The port takes commands again once the answer is read, or once the
  // drive has refused the command.
  EXPECT_EQ(port(2).State.ulAhciPortFlags, 0u);
  drive(2).fail({0xB0, 0x41, 0x04, 1});
  Command refused = run_command(2, smart, 16);
  EXPECT_EQ(refused.status(), 4);
  EXPECT_EQ(refused.key(), 0x0B);
  release(refused);
  EXPECT_EQ(port(2).State.ulAhciPortFlags, 0u);
  Command pages = run_command(2, Bytes{0x4D, 0, 0x40, 0, 0, 0, 0, 0, 16, 0}, 16);
  EXPECT_EQ(pages.status(), 0);
  EXPECT_EQ(Bytes(pages.buffer.ptr, pages.buffer.ptr + 6), (Bytes{0, 0, 0, 1, 0x2F, 0}));
  release(pages);
}

// WRITE LONG with WR_UNCOR marks the block bad on the drive: a later read
// of it fails with an unrecovered read error naming it.
TEST_F(Translation, WriteLongMakesLaterReadsOfTheBlockFail) {
  boot_and_scan();
  Bytes long16(16, 0);
  long16[0] = 0x9F;
  long16[1] = 0x40 | 0x11;
  long16[9] = 200;
  const std::pair<Bytes, uint64_t> cases[] = {
      {Bytes{0x3F, 0x40, 0, 0, 0, 100, 0, 0, 0, 0}, 100},  // WR_UNCOR
      {Bytes{0x3F, 0xC0, 0, 0, 0, 150, 0, 0, 0, 0}, 150},  // and COR_DIS
      {long16, 200},
  };
  for (const auto& [cdb, lba] : cases) {
    SCOPED_TRACE(lba);
    Command w = run_command(3, cdb);
    EXPECT_EQ(w.status(), 0);
    release(w);
    EXPECT_TRUE(drive(3).uncorrectable(lba));
    Command r = run_command(3, cdb_rw(0x28, lba, 1), 512);
    EXPECT_EQ(r.status(), 4);
    EXPECT_EQ(r.key(), 3);
    EXPECT_EQ(r.asc(), 0x11);
    EXPECT_EQ(be(r.sense() + 3, 4), lba);
    release(r);
  }
}

TEST_F(Translation, WriteBufferDownloadsMicrocode) {
  boot_and_scan();
  // Mode 5 sends the whole image (one the drive takes); mode 7 a segment at
  // an offset.
  Bytes image = zksim::make_drive_firmware_image("ZK09", pattern(2048 - zksim::kDriveFirmwareHeader, 3));
  Command whole = run_command(1, Bytes{0x3B, 0x05, 0, 0, 0, 0, 0, 0x08, 0x00, 0}, 2048, true, image);
  EXPECT_EQ(whole.status(), 0);
  release(whole);
  EXPECT_EQ(drive(1).microcode(), image);
  EXPECT_EQ(drive(1).firmware(), "ZK09");
  Bytes second = pattern(1024, 8);
  Command seg = run_command(1, Bytes{0x3B, 0x07, 0, 0, 0x04, 0, 0, 0x04, 0x00, 0}, 1024, true, second);
  EXPECT_EQ(seg.status(), 0);
  release(seg);
  Bytes got = drive(1).microcode();
  ASSERT_GE(got.size(), 2048u);
  EXPECT_EQ(Bytes(got.begin() + 1024, got.begin() + 2048), second);
}

TEST_F(Translation, AtaPassThroughCarriesTheHostsCommand) {
  boot_and_scan();
  // IDENTIFY DEVICE by PIO data-in, in both CDB forms.
  Bytes id16(16, 0);
  id16[0] = 0x85;
  id16[1] = 0x08;
  id16[2] = 0x0E;
  id16[6] = 1;
  id16[14] = 0xEC;
  Bytes id12(12, 0);
  id12[0] = 0xA1;
  id12[1] = 0x08;
  id12[2] = 0x0E;
  id12[4] = 1;
  id12[9] = 0xEC;
  Bytes expected(512);
  zksim::IdentifyData words = drive(0).identify();
  std::memcpy(expected.data(), words.data(), 512);
  for (const Bytes& cdb : {id16, id12}) {
    Command c = run_command(0, cdb, 512);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(Bytes(c.buffer.ptr, c.buffer.ptr + 512), expected);
    release(c);
  }
  // WRITE SECTORS by PIO data-out: the write bit is what data-out needs.
  uint64_t m = mark();
  Bytes out(16, 0);
  out[0] = 0x85;
  out[1] = 0x0A;
  out[2] = 0x06;
  out[6] = 2;
  out[8] = 40;
  out[13] = 0x40;
  out[14] = 0x30;
  Bytes data = pattern(1024, 5);
  Command w = run_command(0, out, 1024, true, data);
  EXPECT_EQ(w.status(), 0);
  release(w);
  EXPECT_EQ(medium_bytes(0, 40, 2), data);
  EXPECT_FALSE(logged_since(m, "DEBUG ASSERT"));
}

TEST_F(Translation, TestUnitReadyStartStopAndVerify) {
  boot_and_scan();
  medium(0).inject(300, 1, zksim::Medium::Fault::ReadError);
  struct Case {
    const char* name;
    Bytes cdb;
    u8 status, key, asc;
  };
  const Case cases[] = {
      {"TEST UNIT READY", Bytes{0, 0, 0, 0, 0, 0}, 0, 0, 0},
      {"START STOP UNIT", Bytes{0x1B, 0, 0, 0, 1, 0}, 0, 0, 0},
      // The firmware's own REQUEST SENSE after a good command: nothing to tell.
      {"REQUEST SENSE", Bytes{0x03, 0, 0, 0, 18, 0}, 0, 0, 0},
      {"VERIFY(10) of good blocks", cdb_rw(0x2F, 0, 64), 0, 0, 0},
      {"VERIFY(16) over a bad block", cdb_rw(0x8F, 290, 20), 4, 3, 0x11},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Command c = run_command(0, k.cdb);
    EXPECT_EQ(c.status(), k.status);
    if (k.status) {
      EXPECT_EQ(c.key(), k.key);
      EXPECT_EQ(c.asc(), k.asc);
      EXPECT_EQ(be(c.sense() + 3, 4), 300u);
    }
    release(c);
  }
}

}  // namespace
}  // namespace ahcitest

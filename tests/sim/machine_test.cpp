// The machine: PCI functions by board, SMBIOS records, the hand-over header.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "ahci/ahci_controller.h"
#include "machine/machine.h"
#include "sata/sata_drive.h"

namespace {

// Builds simulated machines from a MachineDesc and checks what a host would find: PCI functions,
// SMBIOS structures, drives by port or bay, and the text describe() prints. Each test makes a
// Kernel first and hands it to the Machine, then reads tables and memory through the kernel's
// arena by physical address. find_entry locates the SMBIOS table there and find_record walks it;
// the Smbios passed between them points into arena memory and owns nothing. A description the
// board cannot satisfy surfaces as std::invalid_argument from the constructor.
struct Smbios {
  const uint8_t* table = nullptr;
  uint16_t len = 0;
};

Smbios find_entry(zkplat::Arena& a) {
  auto* rom = static_cast<const uint8_t*>(a.ptr(0xF0000));
  // The anchor sits on a 16-byte boundary in the 64 KiB from 0xF0000. The bound keeps 0x20 bytes
  // readable, so the last offset tried is 0xFFE0.
  for (uint32_t off = 0; off + 0x20 <= 0x10000; off += 16) {
    if (memcmp(rom + off, "_SM_", 4) != 0) continue;
    // Byte 5 is the entry point's own length. Its bytes, checksum included, must add up to 0
    // modulo 256.
    uint8_t sum = 0;
    for (int i = 0; i < rom[off + 5]; ++i) sum = static_cast<uint8_t>(sum + rom[off + i]);
    EXPECT_EQ(sum, 0);
    Smbios s;
    uint32_t addr;
    memcpy(&s.len, rom + off + 0x16, 2);
    memcpy(&addr, rom + off + 0x18, 4);
    s.table = static_cast<const uint8_t*>(a.ptr(addr));
    return s;
  }
  // Without an anchor the table stays null, so a caller asserts on it before walking.
  return {};
}

// The formatted part of the first structure of a type, or null.
const uint8_t* find_record(const Smbios& s, uint8_t type) {
  const uint8_t* p = s.table;
  const uint8_t* end = s.table + s.len;
  while (p + 4 <= end) {
    if (p[0] == type) return p;
    // p[1] covers only the formatted part; the strings behind it end in two zero bytes. A 16-byte
    // structure without strings has that pair at 16 and 17, so the next one starts at 18.
    const uint8_t* q = p + p[1];
    while (q + 1 < end && !(q[0] == 0 && q[1] == 0)) ++q;
    p = q + 2;
  }
  return nullptr;
}

TEST(Machine, AhciBoardPutsItsFunctionOnTheBus) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.data_dir.clear();
  d.drive_size = 16 << 20;
  zksim::Machine m(k, d);
  ASSERT_EQ(k.pci().functions().size(), 1u);
  pci_dev* dev = m.controller().kdev();
  EXPECT_EQ(dev->vendor, 0x8086);
  EXPECT_EQ(dev->device, 0x1c04);
  // The board id carries the subsystem device in its high half and the subsystem vendor in its low
  // half.
  EXPECT_EQ((static_cast<uint32_t>(dev->subsystem_device) << 16) | dev->subsystem_vendor, m.board().board_id());
  EXPECT_NE(dev->resource[5].start, 0u);  // the ABAR
  EXPECT_EQ(m.drive_count(), 4);
  EXPECT_EQ(m.drive(0).blocks(), (16u << 20) / 512);
}

TEST(Machine, SasBoardWithCacheModule) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.board = "sas";
  d.cache = true;
  d.data_dir.clear();
  d.drives = 2;
  zksim::Machine m(k, d);
  ASSERT_EQ(k.pci().functions().size(), 2u);
  pci_dev* cache = m.cache_module()->kdev();
  EXPECT_EQ(cache->resource[0].flags & PCI_BASE_ADDRESS_MEM_TYPE_MASK, PCI_BASE_ADDRESS_MEM_TYPE_64);
  // A resource's end is inclusive, hence the + 1. Being 64-bit, this BAR also takes slot 1, so the
  // next one is resource 2.
  EXPECT_EQ(cache->resource[0].end - cache->resource[0].start + 1, 512ull << 20);
  EXPECT_NE(cache->resource[2].start, 0u);
  // The cache module's memory is plain RAM to the host.
  auto* ddr = static_cast<uint32_t*>(k.arena().ptr(cache->resource[0].start));
  ddr[10] = 0xDEADBEEF;
  EXPECT_TRUE(k.arena().dma_ok(cache->resource[0].start, 4096));
}

TEST(Machine, SmbiosCarriesTheReservedAreas) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.data_dir.clear();
  d.drives = 0;
  d.rac = true;
  d.xfer_size_in_kib = true;
  zksim::Machine m(k, d);
  Smbios s = find_entry(k.arena());
  ASSERT_NE(s.table, nullptr);
  const uint8_t* db = find_record(s, 0xDB);
  ASSERT_NE(db, nullptr);
  uint32_t caps;
  memcpy(&caps, db + 16, 4);
  EXPECT_TRUE(caps & 8);
  const uint8_t* e5 = find_record(s, 0xE5);
  ASSERT_NE(e5, nullptr);
  // Entries are 16 bytes (tag, 64-bit address, 32-bit size) behind a 20-byte head. Two of them
  // make 52 bytes, and 52 / 16 - 1 = 2.
  int entries = e5[1] / 16 - 1;
  ASSERT_EQ(entries, 2);
  EXPECT_EQ(memcmp(e5 + 20, "$XFB", 4), 0);
  uint64_t addr;
  uint32_t size;
  memcpy(&addr, e5 + 24, 8);
  memcpy(&size, e5 + 32, 4);
  EXPECT_EQ(addr, 0x40000000u);
  // Bit 31 says the rest counts KiB: 64 << 10 is 65536 KiB, or 64 MiB.
  EXPECT_EQ(size, 0x80000000u | (64u << 10));  // KiB form
  EXPECT_EQ(memcmp(e5 + 36, "$RAC", 4), 0);

  auto* hdr = static_cast<const uint8_t*>(k.arena().ptr(0x40000000));
  uint32_t magic;
  memcpy(&magic, hdr, 4);
  EXPECT_EQ(magic, 0xBAD0CAFEu);
  uint64_t a1;
  memcpy(&a1, hdr + 0x20, 8);
  EXPECT_TRUE(k.arena().dma_ok(a1, 16));
}

TEST(Machine, UnknownBoardIsRefused) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.board = "nonesuch";
  EXPECT_THROW(zksim::Machine(k, d), std::invalid_argument);
}

}  // namespace

namespace {

std::string describe(const zksim::Machine& m) {
  std::ostringstream out;
  m.describe(out);
  return out.str();
}

TEST(MachineDrives, EachDriveOnItsPortWithItsIdentity) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.drive_size = 16 << 20;
  zksim::DriveDesc a;  // lowest free port: 0
  zksim::DriveDesc b;
  b.port = 5;
  b.size = 64 << 20;
  b.logical_sector = 4096;
  b.model = "BIG DISK";
  b.serial = "SER5";
  zksim::DriveDesc c;
  c.port = 2;
  c.optical = true;
  c.size = 8 << 20;
  // drive(i) follows this list's order, while the sata_ and medium lookups take a port: b is
  // drive(1) but sits on port 5.
  d.drive_list = {a, b, c};
  zksim::Machine m(k, d);
  ASSERT_EQ(m.drive_count(), 3);
  EXPECT_EQ(m.drive_port(0), 0);
  EXPECT_EQ(m.drive(0).blocks(), (16u << 20) / 512);
  EXPECT_EQ(m.drive(1).blocks(), (64u << 20) / 4096);
  ASSERT_NE(m.sata_drive(5), nullptr);
  EXPECT_EQ(m.sata_drive(5)->identity().serial, "SER5");
  EXPECT_EQ(m.sata_drive(0)->identity().serial, "ZKSIMDRV0000");
  ASSERT_NE(m.sata_device(2), nullptr);
  EXPECT_EQ(m.sata_device(2)->kind(), zksim::SataDevice::Kind::Atapi);
  // An optical device is found by sata_device alone; sata_drive gives null for it.
  EXPECT_EQ(m.sata_drive(2), nullptr);
  EXPECT_EQ(m.medium_on_port(2)->block_size(), 2048u);
  EXPECT_EQ(m.sata_device(1), nullptr);
  // What the simulator's `machine` command shows of each port.
  std::string text = describe(m);
  EXPECT_NE(text.find("port 0 link up gen3 disk blocks 32768 sector 512 faults 0 serial ZKSIMDRV0000"), std::string::npos)
      << text;
  EXPECT_NE(text.find("port 1 link down empty"), std::string::npos) << text;
  EXPECT_NE(text.find("port 2 link up gen3 optical blocks 4096 sector 2048"), std::string::npos) << text;
  EXPECT_NE(text.find("port 5 link up gen3 disk blocks 16384 sector 4096 faults 0 serial SER5 model BIG DISK"),
            std::string::npos)
      << text;
  // A pulled drive leaves its port empty.
  m.ahci()->pull(0);
  m.ahci()->settle();
  text = describe(m);
  EXPECT_NE(text.find("port 0 link down empty"), std::string::npos) << text;
}

TEST(MachineDrives, RefusesWhatTheBoardCannotHold) {
  zkplat::Kernel k;
  struct Case {
    const char* board;
    std::vector<zksim::DriveDesc> drives;
    int count;
    const char* message;
  };
  zksim::DriveDesc on6, on3, optical, odd;
  on6.port = 6;
  on3.port = 3;
  optical.optical = true;
  odd.logical_sector = 1000;
  const Case cases[] = {
      {"ahci", {}, 7, "board 'ahci' has 6 drive ports: 7 drives do not fit"},
      {"sas-blade", {}, 17, "board 'sas-blade' has 16 drive ports: 17 drives do not fit"},
      {"ahci", {on6}, 0, "port 6 is not a drive port of board 'ahci'"},
      {"ahci", {on3, on3}, 0, "two drives on port 3"},
      {"sas", {optical}, 0, "port 0: optical drives need an AHCI board"},
      {"ahci", {odd}, 0, "port 0: the logical sector size must be a multiple of 512"},
  };
  // One Kernel serves all the cases, so a refused machine must leave it fit for the next. The
  // whole message is compared, so a change of wording fails here too.
  for (const auto& c : cases) {
    zksim::MachineDesc d;
    d.board = c.board;
    d.drives = c.count;
    d.drive_list = c.drives;
    try {
      zksim::Machine m(k, d);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MachineDrives, SasBoardKeepsPlainMedia) {
  zkplat::Kernel k;
  zksim::MachineDesc d;
  d.board = "sas";
  d.drives = 8;
  d.drive_size = 1 << 20;
  zksim::Machine m(k, d);
  EXPECT_EQ(m.ahci(), nullptr);
  EXPECT_EQ(m.sata_device(0), nullptr);
  // medium_on_port works on either kind of board; 1 MiB in 512-byte blocks is 2048.
  EXPECT_EQ(m.medium_on_port(7)->blocks(), 2048u);
  std::string text = describe(m);
  // The drives sit in the expander's bays.
  EXPECT_NE(text.find("bay 7 sas address"), std::string::npos) << text;
  EXPECT_NE(text.find("blocks 2048 sector 512 faults 0 serial"), std::string::npos) << text;
}

}  // namespace

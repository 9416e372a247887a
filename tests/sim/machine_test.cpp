// The machine: PCI functions by board, SMBIOS records, the hand-over header.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/machine.h"

namespace {

struct Smbios {
  const uint8_t* table = nullptr;
  uint16_t len = 0;
};

Smbios find_entry(zkplat::Arena& a) {
  auto* rom = static_cast<const uint8_t*>(a.ptr(0xF0000));
  for (uint32_t off = 0; off + 0x20 <= 0x10000; off += 16) {
    if (memcmp(rom + off, "_SM_", 4) != 0) continue;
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
  return {};
}

// The formatted part of the first structure of a type, or null.
const uint8_t* find_record(const Smbios& s, uint8_t type) {
  const uint8_t* p = s.table;
  const uint8_t* end = s.table + s.len;
  while (p + 4 <= end) {
    if (p[0] == type) return p;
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
  int entries = e5[1] / 16 - 1;
  ASSERT_EQ(entries, 2);
  EXPECT_EQ(memcmp(e5 + 20, "$XFB", 4), 0);
  uint64_t addr;
  uint32_t size;
  memcpy(&addr, e5 + 24, 8);
  memcpy(&size, e5 + 32, 4);
  EXPECT_EQ(addr, 0x40000000u);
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

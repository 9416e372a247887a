// The module's wire facts: every field width reads and writes the bytes in
// the order its wire gives them, and the reads and writes of data are the
// 10- and 16-byte forms alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "core/wire.h"

namespace {

// All bytes differ, so any swap shows. The first has its top bit set, so a big-endian read that
// sign-extends would show too.
constexpr std::array<uint8_t, 8> kWireBytes = {0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27, 0x18};

TEST(WireFields, EachWidthReadsItsBytesInItsOrder) {
  const u8* p = kWireBytes.data();
  EXPECT_EQ(get_be16(p), 0x8172u);
  EXPECT_EQ(get_be24(p), 0x817263u);
  EXPECT_EQ(get_be32(p), 0x81726354u);
  EXPECT_EQ(get_be48(p), 0x817263544536ull);
  EXPECT_EQ(get_be64(p), 0x8172635445362718ull);
  EXPECT_EQ(get_le16(p), 0x7281u);
  EXPECT_EQ(get_le32(p), 0x54637281u);
  EXPECT_EQ(get_le64(p), 0x1827364554637281ull);
  // The index counts 16-bit words, also for the dword: index 1 starts at byte 2 in both. Bytes 63
  // 54 give 0x5463, and 63 54 45 36 give 0x36455463.
  EXPECT_EQ(ata_word(p, 1), 0x5463u);
  EXPECT_EQ(ata_dword(p, 1), 0x36455463u);
  // An n-byte read equals the top n bytes of the 64-bit one: for n = 3 the shift is 40, leaving
  // 0x817263. The loop starts at 1 because n = 0 would shift by 64, which is undefined.
  for (u32 n = 1; n <= 8; ++n) EXPECT_EQ(get_be(p, n), get_be64(p) >> (64 - 8 * n)) << n;
}

TEST(WireFields, WritesGiveBackWhatReadsTake) {
  // Lambdas without captures convert to these plain function pointers, which gives every width the
  // same 64-bit signature.
  struct Case {
    const char* what;
    u32 bytes;
    void (*put)(u8*, u64);
    u64 (*get)(const u8*);
  };
  const Case cases[] = {
      {"be16", 2, [](u8* p, u64 v) { put_be16(p, static_cast<u32>(v)); }, [](const u8* p) { return u64{get_be16(p)}; }},
      {"be24", 3, [](u8* p, u64 v) { put_be24(p, static_cast<u32>(v)); }, [](const u8* p) { return u64{get_be24(p)}; }},
      {"be32", 4, [](u8* p, u64 v) { put_be32(p, static_cast<u32>(v)); }, [](const u8* p) { return u64{get_be32(p)}; }},
      {"be64", 8, [](u8* p, u64 v) { put_be64(p, v); }, [](const u8* p) { return get_be64(p); }},
      {"be 5", 5, [](u8* p, u64 v) { put_be(p, v, 5); }, [](const u8* p) { return get_be(p, 5); }},
      {"le16", 2, [](u8* p, u64 v) { put_le16(p, static_cast<u32>(v)); }, [](const u8* p) { return u64{get_le16(p)}; }},
      {"le32", 4, [](u8* p, u64 v) { put_le32(p, static_cast<u32>(v)); }, [](const u8* p) { return u64{get_le32(p)}; }},
      {"le64", 8, [](u8* p, u64 v) { put_le64(p, v); }, [](const u8* p) { return get_le64(p); }},
      {"le 3", 3, [](u8* p, u64 v) { put_le(p, v, 3); }, [](const u8* p) { return get_le16(p) | u64{p[2]} << 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cuts the value to the field's width, so that nothing is lost in writing: 2 bytes shift by 48
    // and give 0x8172.
    const u64 v = get_be64(kWireBytes.data()) >> (64 - 8 * c.bytes);
    // Ten bytes hold the widest field, 8, with one guard byte on either side.
    std::array<uint8_t, 10> b{};
    b.fill(0xEE);
    c.put(b.data() + 1, v);
    // A round trip alone would miss a byte order that is wrong in both directions; the test above
    // pins the order of the reads.
    EXPECT_EQ(c.get(b.data() + 1), v);
    EXPECT_EQ(b[0], 0xEE);  // nothing outside the field
    EXPECT_EQ(b[1 + c.bytes], 0xEE);
  }
}

TEST(WireOpcodes, TheReadsAndWritesAreTheTenAndSixteenByteForms) {
  const std::set<int> reads = {0x28, 0x88}, writes = {0x2A, 0x8A};
  // The counter is an int because a u8 would wrap at 255 and the loop would never end.
  for (int op = 0; op < 256; ++op) {
    SCOPED_TRACE(op);
    EXPECT_EQ(scsi_is_read(static_cast<u8>(op)), reads.count(op) == 1);
    EXPECT_EQ(scsi_is_write(static_cast<u8>(op)), writes.count(op) == 1);
    // The two sets share no opcode, so the sum is 0 or 1. The 6- and 12-byte forms, such as 0x08
    // and 0xA8, must be false here, though scsi_rw_blocks below accepts them.
    EXPECT_EQ(scsi_is_read_write(static_cast<u8>(op)), reads.count(op) + writes.count(op) == 1);
  }
}

// The transfer length of each READ and WRITE form, at its own bytes, and
// no length for any other CDB.
TEST(WireOpcodes, EachReadAndWriteFormGivesItsBlocks) {
  struct Case {
    std::vector<u8> cdb;
    bool rw;
    u32 blocks;
  };
  // The length sits in bytes 7-8, 6-9 or 10-13 of the 10-, 12- and 16-byte forms. The 0xFF bytes
  // beside it would spoil a read that is off by one. A zero length means 256 only in the 6-byte
  // form; WRITE(10) gives 0.
  const Case cases[] = {
      {{0x08, 0, 0, 0, 0, 0}, true, 256},  // READ(6): 0 is 256
      {{0x0A, 0, 0, 0, 7, 0}, true, 7},
      {{0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0}, true, 0x1234},
      {{0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 0},
      {{0xA8, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0}, true, 0x01020304},
      {{0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0}, true, 9},
      {{0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x01, 0, 0, 0xFF, 0}, true, 0x010000},
      {{0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, true, 2},
      {{0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0}, false, 0},  // VERIFY(10)
      {{0x12, 0, 0, 0, 36, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cdb[0]);
    // No case expects 0xDEAD, so a call that returns true without storing a length fails. After a
    // false return the value is not checked.
    u32 blocks = 0xDEAD;
    EXPECT_EQ(scsi_rw_blocks(c.cdb.data(), &blocks), c.rw);
    if (c.rw) {
      EXPECT_EQ(blocks, c.blocks);
    }
  }
}

}  // namespace

// The CDB and scatter-gather list of drive transfers: 10- and 16-byte CDBs,
// the slice of a host list that one drive transfers (contiguous or strided,
// with the bit bucket), extra lists beyond 64 descriptors, and the
// misalignment test.
#include <deque>
#include <vector>

#include "engine_fixture.h"

namespace {

using enginetest::EngineTest;

std::vector<u8> cdb_of(const physical_request* p) { return std::vector<u8>(p->cdb, p->cdb + p->cdb_length); }

TEST_F(EngineTest, CdbsTakeTheShortFormWhenTheyFit) {
  struct Case {
    u8 command;
    u64 lba;
    u32 count;
    std::vector<u8> cdb;
  } cases[] = {
      {0x28, 0xFFFFFFFE, 1, {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0x00, 0x01, 0}},
      {0x28, 0xFFFFFFFF, 1, {0x88, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0}},
      {0x2A, 0, 0x10000, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {0x2A, 0x12345678, 0xFFFF, {0x2A, 0, 0x12, 0x34, 0x56, 0x78, 0, 0xFF, 0xFF, 0}},
      {0x20, 0x1122334455ull, 8, {0x88, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 8, 0, 0}},
      {0x30, 7, 1, {0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0}},
      {0x31, 7, 1, {0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    physical_request* p = alloc_physical_request();
    std::memset(p, 0xAA, offsetof(physical_request, logical));
    std::memset(p->cdb, 0xAA, sizeof p->cdb);
    build_cdb(c.command, p, c.lba, c.count, 0x100);
    EXPECT_EQ(cdb_of(p), c.cdb) << std::hex << int(c.command) << " " << c.lba;
    bool read = c.command == 0x20 || c.command == 0x28;
    EXPECT_EQ(p->physical_transfer.flags, 0x100u | (read ? TRANSFER_FROM_DRIVE : TRANSFER_TO_DRIVE));
    free_physical_request(p);
  }
}

// An unsupported command is refused and the request marked failed, so that
// the CDB it held before is never sent.
TEST_F(EngineTest, AnUnsupportedCommandFailsTheRequest) {
  physical_request* p = request(1, 0, 8);
  std::vector<u8> before = cdb_of(p);
  build_cdb(0x35, p, 0, 1, 0);
  EXPECT_EQ(cdb_of(p), before);
  EXPECT_EQ(p->driver_status, 4);
  EXPECT_TRUE(klog_has("ALERT: build_cdb: Command not supported. command 0x35"));
}

class SgSlices : public EngineTest {
 protected:
  // A logical request whose host list has descriptors of these lengths at
  // addresses 0x10000000 apart (or the bit bucket, for length marked).
  physical_request* slice(const std::vector<u32>& lengths, u32 offset, u32 bytes, std::vector<u32> buckets = {}) {
    logical_request* l = request(1, 0, 1)->logical;
    auto& list = host_lists_.emplace_back(lengths.size());
    for (u32 i = 0; i < lengths.size(); ++i) {
      u64 a = 0x10000000ull * (i + 1);
      list[i] = {static_cast<u32>(a), static_cast<u32>(a >> 32), lengths[i], 0};
    }
    for (u32 b : buckets) list[b].address_low = list[b].address_high = SG_BIT_BUCKET_WORD;
    l->sg = list.data();
    l->sg_count = static_cast<u32>(lengths.size());
    physical_request* p = alloc_physical_request();
    std::memset(p, 0, sizeof *p);
    p->logical = l;
    p->physical_transfer.sg_offset = offset;
    p->physical_transfer.bytes_to_transfer = bytes;
    return p;
  }
  struct Piece {
    u64 address;
    u32 length;
    bool operator==(const Piece&) const = default;
  };
  static std::vector<Piece> pieces(const physical_request* p) {
    std::vector<Piece> v;
    const physical_transfer_block& t = p->physical_transfer;
    for (u32 i = 0; i < t.sg_count; ++i) {
      sg_descriptor d;
      if (i < SG_INLINE_COUNT)
        d = t.sg[i];
      else
        std::memcpy(&d, reinterpret_cast<const u8*>(t.sg_ptr) + 4 + (i - SG_INLINE_COUNT) * sizeof d, sizeof d);
      v.push_back({static_cast<u64>(d.address_high) << 32 | d.address_low, d.count});
    }
    return v;
  }
  static u64 at(u32 descriptor, u32 offset = 0) { return 0x10000000ull * (descriptor + 1) + offset; }

  std::deque<std::vector<sg_descriptor>> host_lists_;  // the host lists the slices read
};

TEST_F(SgSlices, ContiguousSlicesFollowTheHostList) {
  physical_request* p = slice({1024, 512, 2048}, 1024, 1536);  // begins at a descriptor boundary
  EXPECT_EQ(build_sg(p, 3, 3, 0), 1u);
  EXPECT_EQ(pieces(p), (std::vector<Piece>{{at(1), 512}, {at(2), 1024}}));

  p = slice({1024, 512, 2048}, 100, 1000);
  build_sg(p, 2, 2, 0);
  EXPECT_EQ(pieces(p), (std::vector<Piece>{{at(0, 100), 924}, {at(1), 76}}));

  p = slice({1024}, 0, 0);
  build_sg(p, 1, 1, 0);
  EXPECT_EQ(p->physical_transfer.sg_count, 0u);
}

// One drive of a 4-drive RAID 0 with 64 KiB strips reads strips 1 and 5 of
// a two-row host transfer: strip, skip three strips, strip.
TEST_F(SgSlices, StridedSlicesTakeOneDrivesStrips) {
  const u32 strip = 128 * 512;
  physical_request* p = slice({8 * strip}, strip, 2 * strip);
  build_sg(p, 128, 128, 3 * strip);
  EXPECT_EQ(pieces(p), (std::vector<Piece>{{at(0, strip), strip}, {at(0, 5 * strip), strip}}));

  // The same over descriptors of a quarter strip each: each strip is four pieces.
  std::vector<u32> quarters(32, strip / 4);
  p = slice(quarters, strip, 2 * strip);
  build_sg(p, 128, 128, 3 * strip);
  std::vector<Piece> want;
  for (u32 d : {4u, 5u, 6u, 7u, 20u, 21u, 22u, 23u}) want.push_back({at(d), strip / 4});
  EXPECT_EQ(pieces(p), want);

  // A first strip shorter than the others (the transfer begins inside a strip).
  p = slice({8 * strip}, strip + 4096, strip - 4096 + strip);
  build_sg(p, 120, 128, 3 * strip);
  EXPECT_EQ(pieces(p), (std::vector<Piece>{{at(0, strip + 4096), strip - 4096}, {at(0, 5 * strip), strip}}));
}

// Data the host discards is read into the shared bit bucket, at most 64 KiB
// a descriptor.
TEST_F(SgSlices, BitBucketPiecesPointAtTheSharedBuffer) {
  physical_request* p = slice({512, 200000, 512}, 0, 201024, {1});
  EXPECT_EQ(build_sg(p, 1, 1, 0), 1u);
  u64 bucket = reinterpret_cast<uintptr_t>(bit_bucket);
  EXPECT_EQ(pieces(p), (std::vector<Piece>{{at(0), 512},
                                           {bucket, 65536},
                                           {bucket, 65536},
                                           {bucket, 65536},
                                           {bucket, 3392},
                                           {at(2), 512}}));

  // With physical host addresses, the bucket's physical address; its
  // descriptors' bits are cleared from the flags.
  p = slice({512, 200000}, 0, 200512, {1});
  p->physical_transfer.host_sg_flags = ~0ull;
  EXPECT_EQ(build_sg(p, 1, 1, 0), 0u);  // the last piece was the bit bucket
  EXPECT_EQ(pieces(p)[1].address, bit_bucket_physical);
  EXPECT_EQ(p->physical_transfer.host_sg_flags, ~0ull & ~0x1Eull);
}

// 64 descriptors fit in the request; the 65th brings the two extra lists,
// once; a request that holds them already cannot take more.
TEST_F(SgSlices, LongListsContinueInExtraLists) {
  physical_request* p = slice(std::vector<u32>(64, 512), 0, 64 * 512);
  build_sg(p, 1, 1, 0);
  EXPECT_EQ(p->physical_transfer.sg_count, 64u);
  EXPECT_EQ(p->physical_transfer.sg_ptr, p->physical_transfer.sg);
  EXPECT_EQ(p->physical_transfer.PAL_sg_ptr, nullptr);

  std::vector<u32> lengths(65, 512);
  p = slice(lengths, 0, 65 * 512);
  build_sg(p, 1, 1, 0);
  const physical_transfer_block& t = p->physical_transfer;
  EXPECT_EQ(t.sg_count, 65u);
  ASSERT_NE(t.sg_ptr, t.sg);
  EXPECT_NE(t.PAL_sg_ptr, nullptr);
  u32 share;
  std::memcpy(&share, t.sg_ptr, 4);
  EXPECT_EQ(share, 0u);
  EXPECT_EQ(pieces(p).back(), (Piece{at(64), 512}));
  free_physical_request(p);  // gives both lists back

  p = slice(std::vector<u32>(70, 512), 0, 70 * 512);
  build_sg(p, 1, 1, 0);
  std::thread([p] { build_sg(p, 1, 1, 0); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_SG_BAD_ELEMENT);
  EXPECT_TRUE(klog_has("LOCKUP: function=build_sg_chain, file=core/sg, line=374"));
}

TEST_F(SgSlices, MisalignedListsAreThoseWithAnOddDescriptorBeforeTheLast) {
  struct {
    std::vector<u32> lengths;
    u32 misaligned;
  } cases[] = {{{100}, 0}, {{512, 100}, 0}, {{100, 512}, 1}, {{1024, 2048, 4096}, 0}, {{1024, 513, 4096}, 1}};
  for (const auto& c : cases) {
    physical_request* p = slice(c.lengths, 0, 0);
    EXPECT_EQ(any_sg_element_misaligned(p->logical), c.misaligned) << c.lengths.size();
  }
}

}  // namespace

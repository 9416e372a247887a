// The two pass-throughs: what the firmware receives (LUN address, request,
// descriptors, data) and what comes back to the caller (error information
// and data), on every route; the limit of ten in progress; bad buffers.
#include <atomic>
#include <future>

#include "ioctl_fixture.h"
#include "kernel/errno.h"

namespace {

using hosttest::FirmwareDouble;
using ioctltest::compat_address;
using ioctltest::data_of;
using ioctltest::IoctlTest;
using ioctltest::target_status;
using ioctltest::uaddr;
using ioctltest::UserMem;

// Every record built by send() carries this address; the tests below that use a zeroed record
// leave it out.
constexpr u8 kLun[8] = {1, 0, 0, 0x40, 0, 0, 0, 0};  // volume 1
// Single bits, so they can be OR-ed together for a transfer both ways, as the test of missing
// buffers does.
constexpr u8 kRead = 0x80, kWrite = 0x40;

// The length comes from the list, and CDB bytes past it stay zero. Ten bytes with kWrite give
// CDBLen 10 and Type 0x20 | 0x40 = 0x60. Nothing checks that the list fits, so keep it within the
// CDB field.
zknrd_request_block request(u8 direction, std::initializer_list<u8> cdb) {
  zknrd_request_block r{};
  r.CDBLen = static_cast<u8>(cdb.size());
  r.Type = static_cast<u8>(0x20 | direction);  // command, simple
  r.Timeout = 30;
  std::copy(cdb.begin(), cdb.end(), r.CDB);
  return r;
}

// A pass-through as one of the ways a process sends one: the small or the
// big record, through the native or the 32-bit entry (which takes the native
// codes unchanged, and the 32-bit records with 32-bit buffer addresses).
struct Way {
  const char* name;
  bool big;
  bool compat;
  // When set, send() goes through the 32-bit entry and does not look at compat.
  bool records32 = false;
  // GoogleTest finds this by argument lookup and names the way in a failure instead of dumping its
  // bytes.
  friend void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }
};

// Each TEST_P below runs once for every Way, so its expectations must hold for both record sizes
// and both entries.
class PassThrough : public IoctlTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    start();
    fw_.install();
  }
  // Builds the record in user memory and sends it.
  long send(UserMem& rec, const zknrd_request_block& rq, u8* buf, u32 size, u32 chunk = 4096) {
    const Way& w = GetParam();
    // Both flags are tested first, since the next branch looks at records32 alone and would send a
    // big record as a small one.
    if (w.records32 && w.big) {
      BIG_IOCTL32_Command_struct c{};
      memcpy(c.LUN_info, kLun, 8);
      c.Request = rq;
      // Only the big records have a chunk size; for the small ones the chunk argument has no
      // effect.
      c.malloc_size = chunk;
      c.buf_size = size;
      // For memory outside the user space this still yields a nonzero address, so the bad-buffer
      // test reaches the driver's copy in the 32-bit ways too.
      c.buf = compat_address(buf);
      rec.put(c);
      return control(ZKNRD_IOCTL_BIG_PASSTHRU32, rec.get(), true);
    }
    if (w.records32) {
      IOCTL32_Command_struct c{};
      memcpy(c.LUN_info, kLun, 8);
      c.Request = rq;
      // The small record counts in 16 bits: a size above 65535 would wrap here, so tests shared by
      // all ways must stay below that.
      c.buf_size = static_cast<u16>(size);
      c.buf = compat_address(buf);
      rec.put(c);
      return control(ZKNRD_IOCTL_PASSTHRU32, rec.get(), true);
    }
    if (w.big) {
      BIG_IOCTL_Command_struct c{};
      memcpy(c.LUN_info, kLun, 8);
      c.Request = rq;
      c.malloc_size = chunk;
      c.buf_size = size;
      c.buf = uaddr(buf);
      rec.put(c);
      // The same native code and record go to either entry; only the flag differs.
      return control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get(), w.compat);
    }
    IOCTL_Command_struct c{};
    memcpy(c.LUN_info, kLun, 8);
    c.Request = rq;
    c.buf_size = static_cast<u16>(size);
    c.buf = uaddr(buf);
    rec.put(c);
    return control(ZKNRD_IOCTL_PASSTHRU, rec.get(), w.compat);
  }
  FirmwareDouble fw_;
};

TEST_P(PassThrough, WriteDataReachesTheFirmwareAndItsAnswerComesBack) {
  // One 96-byte block serves every record layout. put() does no bounds check, so a larger record
  // needs a larger block.
  UserMem rec(96), data(1000);
  for (size_t i = 0; i < data.size(); ++i) data.get()[i] = static_cast<u8>(i * 7);
  CommandList_struct seen{};
  std::vector<uint8_t> received;
  // The block's real address is kept apart from the copy in seen, because the tag is compared with
  // where the command itself lay.
  void* block = nullptr;
  fw_.on_submit = [&](CommandList_struct* c) {
    // Everything of interest is copied before complete(), as the block and its buffers go back to
    // the driver once the command ends.
    seen = *c;
    block = c;
    received.assign(data_of(c), data_of(c) + c->SG[0].length);
    const ErrorInfo_struct e = target_status(0x3, 0x11, 0x00);
    FirmwareDouble::complete(c, &e);
  };
  // The chunk size of 4096 exceeds the 1000 bytes, so the big ways also produce a single
  // descriptor and the same expectations fit all ways.
  ASSERT_EQ(send(rec, request(kWrite, {0x2A, 0, 0, 0, 0, 9, 0, 0, 2, 0}), data.get(), 1000, 4096), 0);
  // The command list: the caller's LUN address and request block, one
  // descriptor of the whole buffer, the block's own address as the tag and
  // its error record in the descriptor.
  EXPECT_EQ(std::vector<uint8_t>(seen.LUN, seen.LUN + 8), std::vector<uint8_t>(kLun, kLun + 8));
  EXPECT_EQ(seen.CDBLen, 10);
  EXPECT_EQ(seen.Type, 0x60);
  EXPECT_EQ(seen.Timeout, 30);
  EXPECT_EQ(seen.CDB[0], 0x2A);
  EXPECT_EQ(seen.SGList, 1);
  EXPECT_EQ(seen.SGTotal, 1);
  EXPECT_EQ(seen.SG[0].length, 1000u);
  EXPECT_EQ((static_cast<u64>(seen.TagUpper) << 32) | seen.TagLower, reinterpret_cast<u64>(block));
  EXPECT_EQ(seen.ErrDescLen, CISS_ERROR_INFO_SIZE);
  EXPECT_EQ(received, data.bytes(0, 1000));
  // The firmware's verdict is in the record, not in the ioctl's result.
  const auto* e = reinterpret_cast<const zknrd_error_info*>(rec.get() + 28);
  // Offset 28 is the 8-byte LUN address plus the 20-byte request block; the error information
  // starts there in all four layouts.
  EXPECT_EQ(e->CommandStatus, CMD_TARGET_STATUS);
  EXPECT_EQ(e->ScsiStatus, 2);
  EXPECT_EQ(e->SenseLen, 18);
  EXPECT_EQ(e->ResidualCnt, 7u);
  // target_status() fills these bytes with 0xA0 + index, so the last one shows that the whole
  // field was copied.
  EXPECT_EQ(e->MoreErrInfo[7], 0xA7);
  EXPECT_EQ(e->SenseInfo[2], 0x3);
  EXPECT_EQ(e->SenseInfo[12], 0x11);
  EXPECT_TRUE(passthru_idle());
}

TEST_P(PassThrough, ReadDataComesBackAndNothingIsCopiedWithoutTheReadBit) {
  UserMem rec(96), data(600);
  // The counter runs on across descriptors, so the pattern is that of the whole buffer however it
  // was split. With chunks of 256, the big ways split 600 bytes into 256, 256 and 88.
  fw_.on_submit = [&](CommandList_struct* c) {
    u32 at = 0;
    for (u32 i = 0; i < c->SGTotal; ++i)
      for (u32 j = 0; j < c->SG[i].length; ++j) data_of(c, i)[j] = static_cast<u8>(at++ ^ 0x5A);
    FirmwareDouble::complete(c);
  };
  ASSERT_EQ(send(rec, request(kRead, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), data.get(), 600, 256), 0);
  for (u32 i = 0; i < 600; ++i) ASSERT_EQ(data.get()[i], static_cast<u8>(i ^ 0x5A)) << i;
  const auto* e = reinterpret_cast<const zknrd_error_info*>(rec.get() + 28);
  EXPECT_EQ(e->CommandStatus, CMD_SUCCESS);

  // Direction none with a buffer: the firmware gets a zeroed buffer, the
  // caller's stays as it was.
  memset(data.get(), 0x11, 600);
  // With a chunk size of 1000 the 600 bytes lie in one descriptor, so its first and last byte
  // sample the whole buffer. The 0x77 written afterwards would replace the caller's 0x11 if
  // anything were copied back.
  bool zeroed = false;
  fw_.on_submit = [&](CommandList_struct* c) {
    zeroed = data_of(c)[0] == 0 && data_of(c)[c->SG[0].length - 1] == 0;
    memset(data_of(c), 0x77, c->SG[0].length);
    FirmwareDouble::complete(c);
  };
  ASSERT_EQ(send(rec, request(0, {0x00}), data.get(), 600, 1000), 0);
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(data.get()[0], 0x11);
  EXPECT_TRUE(passthru_idle());
}

TEST_P(PassThrough, NoDataMeansNoDescriptorAndDataNeedsABuffer) {
  UserMem rec(96), data(16);
  CommandList_struct seen{};
  fw_.on_submit = [&](CommandList_struct* c) {
    seen = *c;
    FirmwareDouble::complete(c);
  };
  // A null buffer is accepted here because the size is zero and no direction bit is set.
  ASSERT_EQ(send(rec, request(0, {0x00, 0, 0, 0, 0, 0}), nullptr, 0), 0);
  EXPECT_EQ(seen.SGList, 0);
  EXPECT_EQ(seen.SGTotal, 0);
  // The buffer pointer is valid; the zero size alone makes each direction fail.
  for (u8 dir : {kRead, kWrite, u8(kRead | kWrite)})
    EXPECT_EQ(send(rec, request(dir, {0x28}), data.get(), 0), -EINVAL) << int(dir);
  EXPECT_EQ(fw_.count(), 0u);
  EXPECT_TRUE(passthru_idle());
}

TEST_P(PassThrough, BadDataBuffersFailTheCopyAndGiveTheBlockBack) {
  // An array on the test's own stack, not allocated from UserSpace, so the driver's user copies
  // must fail on it.
  u8 kernel_memory[64] = {};
  UserMem rec(96);
  int sent = 0;
  fw_.on_submit = [&](CommandList_struct* c) {
    ++sent;
    FirmwareDouble::complete(c);
  };
  // Data to send that cannot be read: nothing reaches the firmware.
  EXPECT_EQ(send(rec, request(kWrite, {0x2A}), kernel_memory, 64), -EFAULT);
  EXPECT_EQ(sent, 0);
  // Data read that cannot be written back: the command ran.
  EXPECT_EQ(send(rec, request(kRead, {0x28}), kernel_memory, 64), -EFAULT);
  // The count rises only for the read: its copy comes after the firmware has finished, while the
  // write's copy comes before submission.
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(passthru_idle());
}

// The fields are name, big, compat and records32, the last being false when left out. The names
// become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ways, PassThrough,
                         ::testing::Values(Way{"small", false, false}, Way{"big", true, false},
                                           Way{"small_native_code_from_compat", false, true},
                                           Way{"big_native_code_from_compat", true, true},
                                           Way{"small_32bit", false, true, true}, Way{"big_32bit", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class BigPassThrough : public IoctlTest {
 protected:
  void SetUp() override {
    start();
    fw_.install();
  }
  // Unlike send(), this takes the native big route only, leaves the LUN address zero and lets the
  // caller pick a chunk size that may be invalid.
  long big(UserMem& rec, u8 direction, u8* buf, u32 size, u32 chunk) {
    BIG_IOCTL_Command_struct c{};
    c.Request = request(direction, {0x28});
    c.malloc_size = chunk;
    c.buf_size = size;
    c.buf = uaddr(buf);
    rec.put(c);
    return control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get());
  }
  FirmwareDouble fw_;
};

TEST_F(BigPassThrough, SplitsTheBufferIntoAtMostThirtyTwoChunks) {
  // One byte more than 32 * 4096 = 131072, for the request below that would need a 33rd chunk.
  UserMem rec(96), data(131073);
  // The chunk number is added because i alone repeats every 256 bytes and would look the same in
  // each chunk. Byte 0 of chunk 0 is 0, byte 0 of chunk 1 is 1, so swapped chunks are noticed.
  for (u32 i = 0; i < 131072; ++i) data.get()[i] = static_cast<u8>(i / 4096 + i);
  CommandList_struct seen{};
  bool chunks_hold_the_data = true;
  fw_.on_submit = [&](CommandList_struct* c) {
    seen = *c;
    for (u32 i = 0; i < c->SGTotal; ++i)
      for (u32 j = 0; j < c->SG[i].length; ++j)
        if (data_of(c, i)[j] != static_cast<u8>(i + i * 4096 + j)) chunks_hold_the_data = false;
    FirmwareDouble::complete(c);
  };
  ASSERT_EQ(big(rec, kWrite, data.get(), 131072, 4096), 0);
  EXPECT_EQ(seen.SGList, 32);
  EXPECT_EQ(seen.SGTotal, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(seen.SG[i].length, 4096u) << i;
  EXPECT_TRUE(chunks_hold_the_data);

  // The last chunk holds what is left.
  ASSERT_EQ(big(rec, kWrite, data.get(), 10000, 4096), 0);
  // 10000 bytes become 4096 + 4096 + 1808.
  EXPECT_EQ(seen.SGTotal, 3);
  EXPECT_EQ(seen.SG[2].length, 10000u - 8192u);

  // Limits: 32 chunks, 128000 bytes a chunk.
  EXPECT_EQ(big(rec, kWrite, data.get(), 131073, 4096), -EINVAL);
  // The 1000 bytes would fit in one chunk; the declared chunk size is refused by itself, whatever
  // the data needs.
  EXPECT_EQ(big(rec, kWrite, data.get(), 1000, 128001), -EINVAL);
  // A chunk size of zero is refused once there is data to split; without data it is accepted, as
  // start_held() relies on.
  EXPECT_EQ(big(rec, kWrite, data.get(), 1, 0), -EINVAL);
  EXPECT_TRUE(passthru_idle());
}

// ---------------------------------------------------------------------------
// Ten in progress

class Concurrent : public IoctlTest {
 protected:
  void SetUp() override {
    start();
    fw_.install();
  }
  // The order matters. The threads sit inside control() until their commands complete, so waiting
  // first would never end, and the records may be freed only when no call can still write to them.
  void TearDown() override {
    fw_.complete_all();
    for (auto& f : running_) f.wait();
    recs_.clear();
    IoctlTest::TearDown();
  }
  // Starts n pass-throughs without data that the double will hold.
  void start_held(int n, bool compat) {
    for (int i = 0; i < n; ++i) {
      // Records are held by pointer so that their addresses stay put when the vector grows; the
      // threads keep using them.
      recs_.push_back(std::make_unique<UserMem>(96));
      UserMem* rec = recs_.back().get();
      BIG_IOCTL_Command_struct c{};
      c.Request = request(0, {0x00});
      rec->put(c);
      // launch::async forces a thread of its own. A deferred call would not start until waited
      // for, and the double would never hold it. The captures are by value because the loop
      // variables are gone before the thread ends.
      running_.push_back(std::async(std::launch::async, [this, rec, compat] {
        return control(ZKNRD_IOCTL_BIG_PASSTHRU, rec->get(), compat);
      }));
    }
  }
  FirmwareDouble fw_;
  std::vector<std::unique_ptr<UserMem>> recs_;
  std::vector<std::future<long>> running_;
};

TEST_F(Concurrent, TheEleventhNativePassThroughIsRefusedWhileTenRun) {
  start_held(10, false);
  // The threads reach the firmware at their own pace; without this wait the next call could be one
  // of the first ten.
  ASSERT_TRUE(wait_held(fw_, 10));
  UserMem rec(96);
  BIG_IOCTL_Command_struct c{};
  rec.put(c);
  EXPECT_EQ(control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get()), -EAGAIN);
  IOCTL_Command_struct s{};
  rec.put(s);
  // The small record through the SCSI host is refused as well, so the limit is shared between
  // routes and record sizes.
  EXPECT_EQ(host(ZKNRD_IOCTL_PASSTHRU, rec.get()), -EAGAIN);
  // This message belongs to an empty block pool. Its absence shows that the refusal came from the
  // count, before a block was looked for.
  EXPECT_FALSE(klog_has("zknrd: Could not get cmd for ioctl"));
  EXPECT_EQ(fw_.count(), 10u);

  fw_.complete_all();
  for (auto& f : running_) EXPECT_EQ(f.get(), 0);
  // get() leaves the futures invalid, and TearDown() must not call wait() on those.
  running_.clear();
  EXPECT_TRUE(passthru_idle());
  // From here the double answers at once; otherwise the next call would be held and block the
  // test's own thread.
  fw_.on_submit = [](CommandList_struct* c) { FirmwareDouble::complete(c); };
  EXPECT_EQ(control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get()), 0);
}

TEST_F(Concurrent, NativeCodesFromCompatCallersAreBoundedByThePoolAlone) {
  start_held(10, true);
  ASSERT_TRUE(wait_held(fw_, 10));
  EXPECT_EQ(hba()->ioctl_count, 0u);  // not counted
  UserMem rec(96);
  BIG_IOCTL_Command_struct c{};
  rec.put(c);
  // Counted, but every block is taken.
  EXPECT_EQ(control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get()), -ENOMEM);
  // A native call passes the count, which is still zero, and fails only when it asks for a block:
  // hence -ENOMEM here and -EAGAIN in the test above.
  EXPECT_TRUE(klog_has("zknrd: Could not get cmd for ioctl"));
  EXPECT_EQ(control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get(), true), -ENOMEM);
  // The refused native call has given its count back. The ten held ones never had any, so zero is
  // right while they still run.
  EXPECT_EQ(hba()->ioctl_count, 0u);
}

// ---------------------------------------------------------------------------
// 32-bit records

TEST_F(IoctlTest, ThirtyTwoBitRecordsGetTheFirmwaresAnswerInPlace) {
  start();
  FirmwareDouble fw;
  fw.install();
  CommandList_struct seen{};
  fw.on_submit = [&](CommandList_struct* c) {
    seen = *c;
    const ErrorInfo_struct e = target_status(0x5, 0x24, 0x00);
    FirmwareDouble::complete(c, &e);
  };
  for (bool big : {false, true}) {
    // Exact record sizes: 76 bytes of address, request and error information, then 8 bytes in the
    // small record or 12 in the big one.
    UserMem rec(big ? 88 : 84);
    memset(rec.get(), 0, rec.size());
    memcpy(rec.get(), kLun, 8);
    // The record is laid out by offset rather than through the 32-bit structs, so the test also
    // pins where the driver expects each part.
    rec.put(request(0, {0x00, 1, 2, 3, 4, 5}), 8);
    memset(rec.get() + 76, 0, rec.size() - 76);
    const std::vector<uint8_t> tail = rec.bytes(76, rec.size() - 76);
    ASSERT_EQ(control(big ? ZKNRD_IOCTL_BIG_PASSTHRU32 : ZKNRD_IOCTL_PASSTHRU32, rec.get(), true), 0) << big;
    EXPECT_EQ(seen.CDB[5], 5);
    EXPECT_EQ(seen.LUN[3], 0x40);
    const auto* e = reinterpret_cast<const zknrd_error_info*>(rec.get() + 28);
    EXPECT_EQ(e->CommandStatus, CMD_TARGET_STATUS) << big;
    EXPECT_EQ(e->SenseInfo[12], 0x24) << big;
    EXPECT_EQ(rec.bytes(76, rec.size() - 76), tail) << "only the error information is written back";
  }
  // An error of the native call is the result; the caller's record keeps
  // its error information.
  UserMem rec(84);
  rec.put(request(kRead, {0x28}), 8);
  EXPECT_EQ(control(ZKNRD_IOCTL_PASSTHRU32, rec.get(), true), -EINVAL);
  EXPECT_TRUE(passthru_idle());
}

// ---------------------------------------------------------------------------
// The real firmware

TEST_F(IoctlTest, TheFirmwaresVerdictComesBackInTheRecord) {
  start();
  UserMem rec(96), data(36);
  struct Case {
    const char* name;
    std::vector<u8> lun;
    zknrd_request_block rq;
    u16 status;
    // Compared only when the status is CMD_INVALID. In that case the last four bytes repeat the
    // first four of the LUN address sent.
    u8 more[8];
  };
  const Case cases[] = {
      // A volume-form address with byte 1 set: refused while parsing, the
      // offending field in the more-error-information bytes.
      {"invalid_lun", {0, 1, 0, 0x40, 0, 0, 0, 0}, request(0, {0x00}), CMD_INVALID, {0, 0, 8, 12, 0, 1, 0, 0x40}},
      // A physical-device address: answered as an invalid command.
      {"physical_device", {0, 0, 1, 0, 0, 0, 0, 0}, request(0, {0x00}), CMD_TARGET_STATUS, {}},
  };
  for (const Case& c : cases) {
    // A fresh zeroed record for each case overwrites the previous answer, so old error information
    // cannot satisfy the checks.
    BIG_IOCTL_Command_struct b{};
    memcpy(b.LUN_info, c.lun.data(), 8);
    b.Request = c.rq;
    rec.put(b);
    // The ioctl succeeds in both cases; a refusal by the firmware shows only in the record.
    ASSERT_EQ(control(ZKNRD_IOCTL_BIG_PASSTHRU, rec.get()), 0) << c.name;
    const auto* e = reinterpret_cast<const zknrd_error_info*>(rec.get() + 28);
    EXPECT_EQ(e->CommandStatus, c.status) << c.name;
    if (c.status == CMD_INVALID) {
      EXPECT_EQ(std::vector<u8>(e->MoreErrInfo, e->MoreErrInfo + 8), std::vector<u8>(c.more, c.more + 8)) << c.name;
    }
    if (c.status == CMD_TARGET_STATUS) {
      EXPECT_EQ(e->ScsiStatus, 2) << c.name;
      // The low four bits hold the sense key. Key 5 is an illegal request, and the additional code
      // 0x20 an invalid operation code.
      EXPECT_EQ(e->SenseInfo[2] & 0xF, 0x5) << c.name;
      EXPECT_EQ(e->SenseInfo[12], 0x20) << c.name;
    }
  }
  EXPECT_TRUE(passthru_idle());
}

TEST_F(IoctlTest, UnloadAfterPassThroughsWithDataFreesEachBufferOnce) {
  start();
  UserMem rec(96), data(512);
  IOCTL_Command_struct c{};
  c.Request = request(kRead, {0x12, 0, 0, 0, 0xFF, 0});
  c.buf_size = 512;
  c.buf = uaddr(data.get());
  rec.put(c);
  // Several rounds with data let blocks and buffers be taken and given back repeatedly before the
  // unload.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(control(ZKNRD_IOCTL_PASSTHRU, rec.get()), 0);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  // Read after the unload, so that a fault raised while the module is being taken down counts too.
  EXPECT_FALSE(kernel().fatal().happened());
}

}  // namespace

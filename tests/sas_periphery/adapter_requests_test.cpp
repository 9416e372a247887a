// The SAS adapter's own requests on a booted SAS machine, driven as a host
// tool does: MPI requests and the firmware diagnostic buffers through the
// management device zknrdctl, and the link errors of the adapter's phys
// through the storage-management pass-through (0x68).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "management_client.h"
#include "pal_sas/lsi_shim.h"
#include "sas/sas_ioc.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SasAdapterRequests : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("sas", false);
    o.machine.drives = 2;
    o.machine.drive_size = 32ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  zksim::SasIoc& ioc() { return *sim().machine().sas(); }
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  // The value after "KEY " on the line that holds it.
  static std::string field(const std::string& out, const std::string& key) {
    size_t at = out.find(key + " ");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  }

  // The link-error counters of an adapter phy through the storage-management
  // pass-through; `clear` asks for the counters to be cleared once read.
  Bytes link_errors(uint8_t phy, bool clear, std::vector<std::string>* lines = nullptr) {
    constexpr uint32_t kCode = 0xCC770016;
    Bytes b(48, 0);
    b[16] = uint8_t(kCode);
    b[17] = uint8_t(kCode >> 8);
    b[18] = uint8_t(kCode >> 16);
    b[19] = uint8_t(kCode >> 24);
    b[28] = phy;
    b[29] = clear ? 1 : 0;
    zkhost::PassthruCommand p;
    p.cdb = {0x27, 0, uint8_t(kCode >> 24), uint8_t(kCode >> 16), uint8_t(kCode >> 8), uint8_t(kCode), 0x68, 0, 48, 0};
    p.out = b;
    p.in = 48;
    p.both = true;
    zkhost::BmicResult r;
    auto said = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::passthru_command(sim(), p); });
    if (lines) *lines = said;
    EXPECT_TRUE(r.ok());
    return r.data;
  }
  static uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  }
};

// IOC_FACTS passed through comes back as the model's own facts reply at the
// head of the payload; a request the adapter does not pass is refused with
// its reason, nothing reaches the IOC and the caller gets an error. A
// request that reads data (a configuration page) gets its page.
TEST_F(SasAdapterRequests, MpiRequestsReachTheIocOrAreRefused) {
  uint64_t before = ioc().status().requests;
  std::string out = run("mpi facts");
  EXPECT_TRUE(has(out, "function 0x03 status 0x0000")) << out;
  // The reply's credit (bytes 24-25) and firmware version (bytes 32-35).
  std::string reply = field(out, "reply");
  ASSERT_GE(reply.size(), 72u) << out;
  EXPECT_EQ(reply.substr(48, 4), "0702") << reply;      // 519
  EXPECT_EQ(reply.substr(64, 8), "64012e0b") << reply;  // 11.46.01.100
  EXPECT_EQ(ioc().status().requests, before + 1);

  struct Case {
    std::string frame;
    const char* says;
  } cases[] = {
      // A SCSI I/O request is not for the IOC itself.
      {"00000000000000000000000000000000", "PAL Shim: SendAdapRequest bad DIR bits or MPI Function"},
      // IOC_FACTS of 120 bytes: with its list it would not fit the adapter's
      // 128-byte frame.
      {std::string("00000003").append(232, '0'), "PAL Shim: SendAdapRequest invalid input parameter"},
  };
  for (const Case& c : cases) {
    before = ioc().status().requests;
    out = run("mpi frame " + c.frame);
    EXPECT_TRUE(has(out, c.says)) << c.frame << "\n" << out;
    EXPECT_EQ(field(out, "rc"), "-5") << c.frame << "\n" << out;
    EXPECT_EQ(ioc().status().requests, before) << c.frame;
  }
  // CONFIG READ_CURRENT of IOC page 0 (page type 1 in byte 23): the data
  // comes after the request and a reply-frame-sized area of the payload.
  before = ioc().status().requests;
  out = run("mpi frame 01000004" + std::string(32, '0') + "00000001" + std::string(8, '0') + " in 64");
  EXPECT_FALSE(has(out, "SendAdapRequest")) << out;
  EXPECT_EQ(field(out, "rc"), "0") << out;
  EXPECT_TRUE(has(out, "function 0x04 status 0x0000")) << out;
  // The page's header: version 1, seven dwords, page 0 of type 1.
  EXPECT_EQ(field(out, "data").substr(0, 8), "01070001") << out;
  EXPECT_EQ(ioc().status().requests, before + 1);
}

// A firmware image sent with FW_DOWNLOAD is what the IOC's model holds.
TEST_F(SasAdapterRequests, FirmwareDownloadHandsTheImageToTheIoc) {
  std::string image;
  for (int i = 0; i < 300; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", (i * 7 + 3) & 0xFF);
    image += two;
  }
  std::string out = run("mpi download " + image);
  EXPECT_TRUE(has(out, "function 0x09 status 0x0000")) << out;
  Bytes held = ioc().firmware_image();
  ASSERT_EQ(held.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(held[size_t(i)], uint8_t((i * 7 + 3) & 0xFF)) << i;
}

// An image too large for the request frame's list goes on in chain frames:
// each chain element gives the length of the segment it leads to and where
// that segment's own chain element lies (the IOC refuses a list whose
// elements disagree with their segments), and the IOC gets the image whole.
TEST_F(SasAdapterRequests, ALargeDownloadChainsItsListAsTheIocReadsIt) {
  zktest::TempDir dir("zk-fwdl-");
  const std::string path = dir.path() + "/image.bin";
  Bytes image(2200000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + i / 4096);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  std::string out = run("mpi download @" + path);
  EXPECT_EQ(field(out, "rc"), "0") << out;
  EXPECT_TRUE(has(out, "function 0x09 status 0x0000")) << out;
  EXPECT_TRUE(ioc().firmware_image() == image);

  // The request's list as the adapter built it: the frame, then its chain
  // frames, each segment ending in a chain element but the last.
  LsiAdapterExtension* x = DevExtArray[0];
  u32 smid = 0;
  for (u32 s = 1; s <= x->credit && !smid; ++s)
    if (x->trackers[s].frame[3] == 0x09) smid = s;
  ASSERT_NE(smid, 0u);
  const u8* frame = x->trackers[smid].frame;
  const u8* seg = frame;
  u32 at = frame[2] * 4u;  // the frame's chain element
  ASSERT_GT(at, 32u);
  const u8* chains = x->sense_chain + (smid - 1) * x->sense_chain_bytes + LSI_SENSE_BYTES;
  int segments = 1;
  for (;;) {
    uint32_t word = uint32_t(seg[at]) | seg[at + 1] << 8 | seg[at + 2] << 16 | uint32_t(seg[at + 3]) << 24;
    ASSERT_EQ((word >> 24) & 0x30, 0x30u) << "a chain element at segment " << segments;
    uint32_t length = word & 0xFFFF, next = (word >> 16) & 0xFF;
    const u8* to = chains + (segments - 1) * x->frame_size;
    ++segments;
    if (next) {
      EXPECT_EQ(length, next * 4 + 12) << segments;  // its elements and its own chain element
      seg = to;
      at = next * 4;
      continue;
    }
    // The last segment: its elements, the last of them ending the list.
    ASSERT_EQ(length % 12, 0u);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(to[length - 12 + 3] & 0xC1, 0xC1) << "the list ends with the segment";
    for (u32 e = 0; (e + 1) * 12 < length; ++e) EXPECT_EQ(to[e * 12 + 3] & 0x01, 0) << e;
    break;
  }
  EXPECT_GE(segments, 3);
}

// A trace buffer: registered, it is posted (query: flags 7 and its size)
// and the IOC writes its records into it; released, a read returns them;
// a read past its end copies nothing; the UniqueId cannot be used twice.
TEST_F(SasAdapterRequests, TraceBufferGathersRecordsAndIsReadAfterRelease) {
  std::string out = run("fwdiag register 0 4096 7");
  EXPECT_EQ(field(out, "rc"), "0") << out;
  out = run("fwdiag query 7");
  EXPECT_TRUE(has(out, "type 0 extended_type 0 flags 7 size 4096 driver_added 0 unique_id 7")) << out;
  zksim::SasIoc::DiagBuffer posted = ioc().diag_buffer(0);
  EXPECT_TRUE(posted.posted);
  EXPECT_EQ(posted.length, 4096u);
  EXPECT_EQ(posted.product_specific[0], 0xA0);  // the caller's product-specific words reach the IOC

  run("mpi facts");
  EXPECT_GE(ioc().trace_records(), 1u);

  // The refusal (result 17) reaches the caller as its error.
  out = run("fwdiag register 0 4096 7");
  EXPECT_TRUE(has(out, "PAL Shim: FwDiag Register UniqueId already used")) << out;
  EXPECT_EQ(field(out, "rc"), "-22") << out;

  out = run("fwdiag release 7");
  EXPECT_FALSE(ioc().diag_buffer(0).posted);
  out = run("fwdiag query 7");
  EXPECT_TRUE(has(out, "flags 1 size 4096")) << out;

  out = run("fwdiag read 7 0 32");
  std::string data = field(out, "data");
  // The first record: "ZKTR", then the facts request's function (0x03).
  EXPECT_EQ(data.substr(0, 10), "5a4b545203") << out;

  out = run("fwdiag read 7 4090 64");
  EXPECT_TRUE(has(out, "PAL Shim: FwDiag Read past end of buffer")) << out;
  EXPECT_EQ(field(out, "rc"), "-22") << out;
  EXPECT_EQ(field(out, "data"), "") << "nothing read";
}

// An IOC reset releases the posted buffer: a read then says so (flags bit
// 1), and with the re-register flag the buffer is posted again.
TEST_F(SasAdapterRequests, ResetReleasesTheBufferAndReadPostsItAgain) {
  run("fwdiag register 0 2048 9");
  ASSERT_TRUE(ioc().diag_buffer(0).posted);
  uint64_t resets = ioc().status().hard_resets;
  run("ioc fault 0x1234");
  for (int i = 0; i < 200 && (ioc().status().hard_resets == resets || DevExtArray[0]->recovery_state); ++i)
    run("skip 1");
  ASSERT_GT(ioc().status().hard_resets, resets);
  EXPECT_FALSE(ioc().diag_buffer(0).posted);

  std::string out = run("fwdiag read 9 0 16");
  EXPECT_EQ(field(out, "flags"), "2") << out;
  EXPECT_FALSE(ioc().diag_buffer(0).posted);
  out = run("fwdiag read 9 0 16 reregister");
  EXPECT_EQ(field(out, "flags"), "3") << out;
  EXPECT_TRUE(ioc().diag_buffer(0).posted);
  out = run("fwdiag query 9");
  EXPECT_TRUE(has(out, "flags 7")) << out;
}

// The IOC resetting itself (no hard reset by the adapter) lets its buffers
// go as well: after the recovery the buffer counts as released by the reset
// and is posted again by a read that asks for it; releasing it then works.
TEST_F(SasAdapterRequests, AnIocRestartReleasesTheBufferAsAHardResetDoes) {
  run("fwdiag register 0 2048 11");
  ASSERT_TRUE(ioc().diag_buffer(0).posted);
  uint64_t resets = ioc().status().hard_resets;
  ASSERT_EQ(run("ioc restart"), "ok\n");
  LsiAdapterExtension* x = DevExtArray[0];
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return x->diag[0].released_by_reset && !x->recovery_state; }));
  EXPECT_EQ(ioc().status().hard_resets, resets) << "the IOC came back by itself";
  std::string out = run("fwdiag query 11");
  EXPECT_TRUE(has(out, "flags 1 ")) << out;
  out = run("fwdiag read 11 0 16 reregister");
  EXPECT_EQ(field(out, "flags"), "3") << out;
  EXPECT_TRUE(ioc().diag_buffer(0).posted);
  out = run("fwdiag release 11");
  EXPECT_EQ(field(out, "rc"), "0") << out;
  EXPECT_FALSE(ioc().diag_buffer(0).posted);
}

// Registering refuses a bad type, a size the shared pool cannot give (the
// firmware goes on) and UniqueId 0, each with its line; nothing is posted.
TEST_F(SasAdapterRequests, RegisterRefusals) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"3 4096 5", "PAL Shim: FwDiag Register invalid buffer type"},
      {"0 0xF0000000 5", "PAL Shim: FwDiag Register buffer allocation failed"},
      {"0 4096 0", "PAL Shim: FwDiag Register buffer already registered"},
  };
  for (const Case& c : cases) {
    std::string out = run(std::string("fwdiag register ") + c.args);
    EXPECT_TRUE(has(out, c.says)) << c.args << "\n" << out;
    EXPECT_FALSE(ioc().diag_buffer(0).posted) << c.args;
  }
  std::string out = run("fwdiag query 5");
  EXPECT_TRUE(has(out, "PAL Shim: FwDiag Query UniqueId not found")) << out;
}

// Link errors: the model's counters are read into the record; with the
// clear flag they are 0 on the IOC afterwards; a phy the adapter does not
// have gives the read failure and zeros.
TEST_F(SasAdapterRequests, LinkErrorsAreReadAndCleared) {
  run("phy 2 errors 5 6 7 8");
  Bytes b = link_errors(2, false);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(le32(b, 32), 5u);
  EXPECT_EQ(le32(b, 36), 6u);
  EXPECT_EQ(le32(b, 40), 7u);
  EXPECT_EQ(le32(b, 44), 8u);
  EXPECT_EQ(le32(b, 20), 0u);  // the return code: success
  EXPECT_EQ(ioc().phy_errors(2)->invalid_dword, 5u);

  b = link_errors(2, true);
  EXPECT_EQ(le32(b, 32), 5u);
  // The clear goes out without a wait: the next read sees it.
  b = link_errors(2, false);
  EXPECT_EQ(le32(b, 32), 0u);
  EXPECT_EQ(ioc().phy_errors(2)->disparity, 0u);
  EXPECT_EQ(ioc().phy_error_clears(), 1u);
}

TEST_F(SasAdapterRequests, LinkErrorsOfAPhyWhosePageIsRefused) {
  run("phy 3 errors 1 2 3 4");
  run("phy 3 refuse on");
  std::vector<std::string> lines;
  Bytes b = link_errors(3, true, &lines);
  bool said = false;
  for (const auto& l : lines) said = said || l.find("PAL Shim GetLinkErrors thread PHY Error read failed) - status 0x22") != std::string::npos;
  EXPECT_TRUE(said);
  for (size_t at = 32; at < 48; at += 4) EXPECT_EQ(le32(b, at), 0u) << at;
  // The zeros are no reading: the return code says the read failed.
  EXPECT_EQ(le32(b, 20), 1u);
  // Nothing was cleared.
  EXPECT_EQ(ioc().phy_errors(3)->invalid_dword, 1u);
}

TEST_F(SasAdapterRequests, LinkErrorsNeedAFirmwareTask) {
  LsiAdapterExtension* x = DevExtArray[0];
  ASSERT_NE(x, nullptr);
  // Straight through the adapter's slot, as the phy watch calls it, from a
  // thread that is no firmware task: it cannot wait and says so.
  LsiLinkErrors rec{};
  rec.invalid_dword = 99;
  EXPECT_EQ(LSI_shim_CSMIGetLinkErrors(0, 2, &rec), 4u);
  EXPECT_EQ(rec.invalid_dword, 0u);
  EXPECT_TRUE(klog_has("PAL Shim GetLinkErrors thread suspend failed (read) - task 0xffffffff"));
}

}  // namespace

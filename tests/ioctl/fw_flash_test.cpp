// The firmware-flash device: how each request is wrapped for the firmware
// (controller command 0x6B in a big pass-through to the controller LUN),
// what comes back to the caller, and the sizes a caller may not get past.
#include <future>

#include "ioctl_fixture.h"
#include "zk_nrd/zknrd_scan.h"
#include "kernel/errno.h"

namespace {

using hosttest::FirmwareDouble;
using ioctltest::data_of;
using ioctltest::IoctlTest;
using ioctltest::uaddr;
using ioctltest::UserMem;

// What the firmware received: the command list and the payload (its chunks
// put together).
struct Sent {
  CommandList_struct cl{};
  std::vector<uint8_t> payload;
  std::vector<uint8_t> cdb() const { return {cl.CDB, cl.CDB + 16}; }
};

std::vector<uint8_t> cdb_for(u8 opcode, u32 size, u8 kind) {
  return {opcode, 0, 0, 0, 0, 0, 0x6B, u8(size >> 24), u8(size >> 16), u8(size >> 8), u8(size), 0, kind, 0, 0, 0};
}

u32 le32_at(const std::vector<uint8_t>& v, size_t at) {
  u32 x;
  memcpy(&x, v.data() + at, 4);
  return x;
}

class Flash : public IoctlTest {
 protected:
  void SetUp() override { start("sas"); }
  void TearDown() override {
    fw_.complete_all();
    for (auto& f : running_) f.wait();
    recs_.clear();
    IoctlTest::TearDown();
  }
  // The controller's entry in the host's device table and its midlayer
  // device, as the scan leaves them.
  void add_controller() {
    add_device(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 12);
    auto* starget = new scsi_target{};
    starget->dev.parent = &shost()->shost_gendev;
    auto* sdev = new scsi_device{};
    sdev->host = shost();
    sdev->starget = starget;
    sdev->sdev_gendev.parent = &starget->dev;
    kernel().scsi().add_device(sdev);  // removed and freed with the host
  }
  // The firmware double records each 0x6B it gets, lets `reply` write into
  // the payload as the firmware would, and completes it.
  void capture(std::function<void(std::vector<uint8_t>&)> reply = {}) {
    fw_.install();
    fw_.on_submit = [this, reply](CommandList_struct* c) {
      Sent s;
      s.cl = *c;
      for (u32 i = 0; i < c->SGTotal; ++i) s.payload.insert(s.payload.end(), data_of(c, i), data_of(c, i) + c->SG[i].length);
      if (reply) {
        std::vector<uint8_t> answer = s.payload;
        reply(answer);
        size_t at = 0;
        for (u32 i = 0; i < c->SGTotal; ++i) {
          memcpy(data_of(c, i), answer.data() + at, c->SG[i].length);
          at += c->SG[i].length;
        }
      }
      sent_.push_back(s);
      FirmwareDouble::complete(c);
    };
  }
  // Ten pass-throughs the double holds, so that none more may start.
  void hold_ten() {
    fw_.install();
    for (int i = 0; i < 10; ++i) {
      recs_.push_back(std::make_unique<UserMem>(96));
      UserMem* rec = recs_.back().get();
      running_.push_back(std::async(std::launch::async, [this, rec] {
        return control(ZKNRD_IOCTL_BIG_PASSTHRU, rec->get());
      }));
    }
    ASSERT_TRUE(wait_held(fw_, 10));
  }
  FirmwareDouble fw_;
  std::vector<Sent> sent_;
  std::vector<std::unique_ptr<UserMem>> recs_;
  std::vector<std::future<long>> running_;
};

// ---------------------------------------------------------------------------
// Diagnostic-buffer operations

struct DiagCase {
  const char* name;
  unsigned cmd;
  u32 op;
  u32 message;  // bytes after the header
  u32 reply;    // bytes copied back
  friend void PrintTo(const DiagCase& d, std::ostream* os) { *os << d.name; }
};

class Diag : public Flash, public ::testing::WithParamInterface<DiagCase> {};

TEST_P(Diag, WrapsTheMessageBehindItsOperationAndCopiesTheReplyBack) {
  const DiagCase& d = GetParam();
  add_controller();
  capture([](std::vector<uint8_t>& p) {
    std::fill(p.begin(), p.begin() + 4, 0);  // the firmware's result over the operation: done
    for (size_t i = 8; i < p.size(); ++i) p[i] = static_cast<u8>(0xC0 + i);
  });
  // A 32-bit process's call takes the same road unchanged.
  for (bool compat : {false, true}) {
    SCOPED_TRACE(compat ? "32-bit" : "native");
    sent_.clear();
    UserMem rec(12 + d.message + 16);
    memset(rec.get(), 0xEE, rec.size());
    rec.put(zknrd_fw_header{0, 0, 12 + d.message});
    for (u32 i = 0; i < d.message; ++i) rec.get()[12 + i] = static_cast<u8>(i);
    const std::vector<uint8_t> message = rec.bytes(12, d.message);

    ASSERT_EQ(flash(d.cmd, rec.get(), compat), 0);
    ASSERT_EQ(sent_.size(), 1u);
    const Sent& s = sent_[0];
    EXPECT_EQ(s.cdb(), cdb_for(0x26, d.message + 8, 2));
    EXPECT_EQ(s.cl.CDBLen, 16);
    EXPECT_EQ(s.cl.Type, 0xE0);
    EXPECT_EQ(std::vector<uint8_t>(s.cl.LUN, s.cl.LUN + 8), std::vector<uint8_t>(8, 0));
    ASSERT_EQ(s.payload.size(), d.message + 8);
    EXPECT_EQ(le32_at(s.payload, 0), d.op);
    EXPECT_EQ(le32_at(s.payload, 4), 0u);
    EXPECT_EQ(std::vector<uint8_t>(s.payload.begin() + 8, s.payload.end()), message);

    for (u32 i = 0; i < d.message; ++i) {
      u8 want = i < d.reply ? static_cast<u8>(0xC0 + 8 + i) : static_cast<u8>(i);
      ASSERT_EQ(rec.get()[12 + i], want) << i;
    }
    EXPECT_EQ(rec.bytes(12 + d.message, 16), std::vector<uint8_t>(16, 0xEE));
  }
  EXPECT_FALSE(klog_has("invalid message size"));
  EXPECT_TRUE(passthru_idle());
}

INSTANTIATE_TEST_SUITE_P(Codes, Diag,
                         ::testing::Values(DiagCase{"register", ZKNRD_FW_DIAG_REGISTER, 1, 108, 0},
                                           DiagCase{"unregister", ZKNRD_FW_DIAG_UNREGISTER, 2, 4, 0},
                                           DiagCase{"query", ZKNRD_FW_DIAG_QUERY, 3, 112, 112},
                                           DiagCase{"read", ZKNRD_FW_DIAG_READ, 4, 20, 20},
                                           DiagCase{"release", ZKNRD_FW_DIAG_RELEASE, 5, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flash, DiagnosticSizesAreCheckedBeforeUse) {
  add_controller();
  capture([](std::vector<uint8_t>& p) {
    std::fill(p.begin(), p.begin() + 4, 0);
    std::fill(p.begin() + 8, p.end(), 0xAB);
  });
  // A record smaller than its header: refused, nothing sent.
  UserMem rec(256);
  for (u32 size : {0u, 4u, 11u}) {
    rec.put(zknrd_fw_header{0, 0, size});
    EXPECT_EQ(flash(ZKNRD_FW_DIAG_RELEASE, rec.get()), -EINVAL) << size;
  }
  EXPECT_TRUE(sent_.empty());
  // A query shorter than its reply: the mismatch is reported and only the
  // bytes the caller sent come back.
  memset(rec.get(), 0xEE, rec.size());
  rec.put(zknrd_fw_header{0, 0, 12 + 40});
  ASSERT_EQ(flash(ZKNRD_FW_DIAG_QUERY, rec.get()), 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].payload.size(), 48u);
  EXPECT_EQ(rec.bytes(12, 40), std::vector<uint8_t>(40, 0xAB));
  EXPECT_EQ(rec.bytes(52, 60), std::vector<uint8_t>(60, 0xEE));
  EXPECT_TRUE(in_order({"zknrd_diag_ioctl: cmd = 0xc07c4c1d, message_size = 112,request_header_size = 12",
                        "zknrd_diag_ioctl: MPT2DIAGREAD = 0xc0204c1e header.max_data_size = 52 "
                        "MPT2_IOCTL_HEADER_SIZE = 12",
                        "<3>failure at zknrd_fw_flash.cpp:", "<7>zknrd_diag_ioctl: invalid message size (0x28 bytes)"}));
  // A payload larger than a big pass-through carries is refused.
  rec.put(zknrd_fw_header{0, 0, 0xFFFFFFFF});
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_READ, rec.get()), -EINVAL);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(Flash, ARequestMarkedNotToBeSentIsCopiedBackAsItWas) {
  add_controller();
  capture();
  UserMem rec(12 + 20);
  rec.put(zknrd_fw_header{ZKNRD_FW_NOT_SENT, 0, 32});
  for (int i = 0; i < 20; ++i) rec.get()[12 + i] = static_cast<u8>(i + 1);
  const std::vector<uint8_t> before = rec.bytes(0, 32);
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_READ, rec.get()), 0);
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_REGISTER, rec.get()), 0);  // size mismatch only reported
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(rec.bytes(0, 32), before);
  EXPECT_TRUE(klog_has("zknrd_diag_ioctl reply: (20 [0x14] bytes)"));
}

// ---------------------------------------------------------------------------
// MPI commands

// A native MPI command record with its request frame of `frame` bytes.
std::unique_ptr<UserMem> mpi_record(u32 ioc, u32 sge_words, u32 data_in, void* in_buf, u32 data_out, void* out_buf,
                                    u32 max_reply, void* reply_buf) {
  auto rec = std::make_unique<UserMem>(68 + sge_words * 4 + 4);
  zknrd_fw_command k{};
  k.hdr = {ioc, 0, static_cast<u32>(68 + sge_words * 4)};
  k.reply_frame_buf_ptr = uaddr(reply_buf);
  k.data_in_buf_ptr = uaddr(in_buf);
  k.data_out_buf_ptr = uaddr(out_buf);
  k.max_reply_bytes = max_reply;
  k.data_in_size = data_in;
  k.data_out_size = data_out;
  k.data_sge_offset = sge_words;
  rec->put(k);
  for (u32 i = 0; i < sge_words * 4; ++i) rec->get()[68 + i] = static_cast<u8>(0x30 + i);
  return rec;
}

TEST_F(Flash, AnMpiCommandCarriesItsFrameAndDataBothWays) {
  add_controller();
  capture([](std::vector<uint8_t>& p) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<u8>(i * 3);
  });
  // Data to read: the frame follows the header, then room for the IOC's
  // 128-byte reply frame, then the data (as the firmware lays the payload
  // out); the reply frame and the data come back from the payload.
  UserMem in(512), reply(64);
  auto rec = mpi_record(0, 10, 512, in.get(), 0, nullptr, 64, reply.get());
  ASSERT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].cdb(), cdb_for(0x26, 688, 1));
  ASSERT_EQ(sent_[0].payload.size(), 688u);
  const zknrd_fw_mpi_payload_header want_head{0, 10, 512};
  EXPECT_EQ(memcmp(sent_[0].payload.data(), &want_head, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(sent_[0].payload.begin() + 8, sent_[0].payload.begin() + 48), rec->bytes(68, 40))
      << "the whole frame is the caller's";
  for (u32 i = 0; i < 512; ++i) ASSERT_EQ(in.get()[i], static_cast<u8>((176 + i) * 3)) << i;
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(reply.get()[i], static_cast<u8>(i * 3)) << i;

  // Data to send: a controller write; the data follows the frame.
  UserMem out(100);
  for (int i = 0; i < 100; ++i) out.get()[i] = static_cast<u8>(0x80 + i);
  rec = mpi_record(0, 10, 0, nullptr, 100, out.get(), 0, nullptr);
  ASSERT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].cdb(), cdb_for(0x27, 148, 1));
  const zknrd_fw_mpi_payload_header head_out{1, 10, 100};
  EXPECT_EQ(memcmp(sent_[1].payload.data(), &head_out, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(sent_[1].payload.begin() + 48, sent_[1].payload.end()), out.bytes(0, 100));
  // A small one still fills the frame area.
  rec = mpi_record(0, 0, 0, nullptr, 4, out.get(), 0, nullptr);
  ASSERT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), 0);
  EXPECT_EQ(sent_[2].payload.size(), 136u);
  EXPECT_TRUE(passthru_idle());
}

TEST_F(Flash, AnMpiCommandStaysInsideItsPayload) {
  add_controller();
  capture();
  // A frame that would reach past the frame area, or whose size overflows.
  for (u32 words : {31u, 0x40000000u, 0xFFFFFFFFu}) {
    auto rec = mpi_record(0, 0, 16, nullptr, 0, nullptr, 0, nullptr);
    rec->as<zknrd_fw_command>()->data_sge_offset = words;
    EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -EINVAL) << words;
  }
  // Sizes beyond what a big pass-through carries.
  auto rec = mpi_record(0, 4, 0xFFFFFFFF, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -EINVAL);
  rec = mpi_record(0, 4, 0, nullptr, 0xFFFFFFF0, nullptr, 0, nullptr);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -EINVAL);
  EXPECT_TRUE(sent_.empty());

  // A request not sent copies back no more than its payload holds: its
  // data-in part and its reply frame are bounded by the payload (136 bytes
  // here, data from byte 8).
  UserMem out(8), in(4096), reply(1000);
  memset(in.get(), 0xEE, in.size());
  memset(reply.get(), 0xEE, reply.size());
  memset(out.get(), 0x5A, out.size());
  rec = mpi_record(ZKNRD_FW_NOT_SENT, 0, 4096, in.get(), 8, out.get(), 1000, reply.get());
  ASSERT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(in.bytes(0, 8), std::vector<uint8_t>(8, 0x5A));
  EXPECT_EQ(in.bytes(8, 120), std::vector<uint8_t>(120, 0));
  EXPECT_EQ(in.bytes(128, 4096 - 128), std::vector<uint8_t>(4096 - 128, 0xEE));
  EXPECT_EQ(reply.bytes(136, 1000 - 136), std::vector<uint8_t>(1000 - 136, 0xEE));
}

TEST_F(Flash, AThirtyTwoBitMpiCommandIsWidenedAndLeftAsItWas) {
  add_controller();
  capture();
  UserMem rec(52 + 40);
  zknrd_fw_command32 k{};
  k.hdr = {0, 3, 92};
  k.data_sge_offset = 10;
  rec.put(k);
  for (int i = 0; i < 40; ++i) rec.get()[52 + i] = static_cast<u8>(0x60 + i);
  const std::vector<uint8_t> before = rec.bytes(0, rec.size());
  ASSERT_EQ(flash(ZKNRD_FW_COMMAND32, rec.get(), true), 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].cdb(), cdb_for(0x26, 136, 1));
  const zknrd_fw_mpi_payload_header head{0, 10, 0};
  EXPECT_EQ(memcmp(sent_[0].payload.data(), &head, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(sent_[0].payload.begin() + 8, sent_[0].payload.begin() + 48), rec.bytes(52, 40));
  EXPECT_EQ(rec.bytes(0, rec.size()), before);
  // Too large a frame is refused before anything is built.
  rec.as<zknrd_fw_command32>()->data_sge_offset = 0x40000001;
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND32, rec.get(), true), -EINVAL);
  // Other codes go to the native entry unchanged.
  UserMem info(92);
  info.put(zknrd_fw_header{0, 0, 92});
  EXPECT_EQ(flash(ZKNRD_FW_IOCINFO, info.get(), true), 0);
  EXPECT_EQ(info.as<zknrd_fw_iocinfo>()->adapter_type, ZKNRD_FW_ADAPTER_TYPE);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Flash, NoControllerDeviceIsAnErrorNotSuccess) {
  // A host that sees no device at all.
  adjust_zknrd_scsi_table(hba(), static_cast<int>(shost()->host_no), nullptr, 0);
  capture();
  UserMem rec(12 + 112);
  rec.put(zknrd_fw_header{0, 0, 16});
  auto mpi = mpi_record(0, 0, 8, nullptr, 0, nullptr, 0, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(flash(ZKNRD_FW_DIAG_RELEASE, rec.get()), -ENODEV);
    EXPECT_EQ(flash(ZKNRD_FW_COMMAND, mpi->get()), -ENODEV);
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(klog_count("<7>zknrd_diag_ioctl: Could not find controller"), 1u);
  EXPECT_EQ(klog_count("<7>zknrd_mpt_command: Could not find controller"), 1u);
}

TEST_F(Flash, AFailureBeforeTheFirmwareKeepsItsError) {
  add_controller();
  hold_ten();
  UserMem rec(16);
  rec.put(zknrd_fw_header{0, 0, 16});
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_RELEASE, rec.get()), -EAGAIN);
  rec.put(zknrd_fw_header{0, 0, 12});
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_READ, rec.get()), -EAGAIN);  // operation word 4, data part empty
  auto mpi = mpi_record(0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, mpi->get()), -EAGAIN);
  EXPECT_EQ(fw_.count(), 10u);
}

TEST_F(Flash, BadUserPointersFaultAndDataThatCannotGoBackIsNoData) {
  add_controller();
  capture([](std::vector<uint8_t>& p) { std::fill(p.begin(), p.end(), 0x42); });
  u8 kernel_memory[256] = {};  // not the process's memory
  // Records that cannot be read: nothing is sent.
  for (unsigned cmd : {ZKNRD_FW_IOCINFO, ZKNRD_FW_COMMAND, ZKNRD_FW_DIAG_QUERY, ZKNRD_FW_DIAG_READ})
    EXPECT_EQ(flash(cmd, kernel_memory), -EFAULT) << std::hex << cmd;
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND32, kernel_memory, true), -EFAULT);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND32, nullptr, true), -EFAULT);
  // A diagnostic header that claims more than the record holds.
  UserMem short_rec(16);
  short_rec.put(zknrd_fw_header{0, 0, 12 + 112});
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_QUERY, short_rec.get()), -EFAULT);
  // A frame that runs past the caller's record, and data to send that
  // cannot be read.
  auto rec = mpi_record(0, 10, 0, nullptr, 0, nullptr, 0, nullptr);
  rec->as<zknrd_fw_command>()->data_sge_offset = 20;
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -EFAULT);
  rec = mpi_record(0, 4, 0, nullptr, 64, kernel_memory, 0, nullptr);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -EFAULT);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(klog_has("<3>failure at zknrd_fw_flash.cpp:"));

  // The command ran, but its data or reply frame cannot be written back.
  UserMem reply(64), in(64);
  rec = mpi_record(0, 4, 64, kernel_memory, 0, nullptr, 0, nullptr);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -ENODATA);
  rec = mpi_record(0, 4, 64, in.get(), 0, nullptr, 64, kernel_memory);
  EXPECT_EQ(flash(ZKNRD_FW_COMMAND, rec->get()), -ENODATA);
  EXPECT_EQ(in.bytes(0, 64), std::vector<uint8_t>(64, 0x42));
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(passthru_idle());
}

TEST_F(Flash, AdapterInformationComesFromTheProbe) {
  UserMem rec(92 + 8);
  memset(rec.get(), 0xEE, rec.size());
  rec.put(zknrd_fw_header{0, 7, 92});
  ASSERT_EQ(flash(ZKNRD_FW_IOCINFO, rec.get()), 0);
  const auto* i = rec.as<zknrd_fw_iocinfo>();
  u8 revision = 0;
  pci_read_config_byte(hba()->pdev, 8, &revision);
  EXPECT_EQ(i->hdr.port_number, 7u);
  EXPECT_EQ(i->adapter_type, 0xF0u);
  EXPECT_EQ(i->pci_device_id, hba()->pdev->device);
  EXPECT_EQ(i->pci_revision, revision);
  EXPECT_EQ(i->subsystem_device, hba()->pdev->subsystem_device);
  EXPECT_EQ(i->subsystem_vendor, hba()->pdev->subsystem_vendor);
  EXPECT_EQ(std::string(i->driver_version), "5.0.0.98-1OEM");
  EXPECT_EQ(rec.bytes(32, 28), std::vector<uint8_t>(28, 0));
  EXPECT_EQ(rec.bytes(92, 8), std::vector<uint8_t>(8, 0xEE));
  // The caller's size bounds the copy; a request for another adapter is not ours.
  memset(rec.get(), 0xEE, rec.size());
  rec.put(zknrd_fw_header{0, 0, 20});
  ASSERT_EQ(flash(ZKNRD_FW_IOCINFO, rec.get()), 0);
  EXPECT_EQ(rec.bytes(20, 80), std::vector<uint8_t>(80, 0xEE));
  rec.put(zknrd_fw_header{1, 0, 92});
  EXPECT_EQ(flash(ZKNRD_FW_IOCINFO, rec.get()), -ENOTTY);
}

TEST_F(Flash, UnknownCodesDumpAtMostTheFirstBytes) {
  UserMem rec(256);
  rec.put(zknrd_fw_header{0x12, 0x34, 4096});
  // Reading the declared 4096 bytes would fail the copy: only 256 are read.
  EXPECT_EQ(flash(0xC0104C99, rec.get()), -ENOTTY);
  EXPECT_TRUE(in_order({"<3>zknrd_fw_flash_do_ioctl: unknown ioctl 0xc0104c99",
                        "zknrd_fw_flash_do_ioctl:", "    ioc_number=0x0012", "    port_number=0x0034",
                        "    max_data_size=0x1000",
                        "zknrd_fw_flash_do_ioctl ioctl: (256 [0x100] bytes)"}));
  u8 kernel_memory[16] = {};
  EXPECT_EQ(flash(0xC0104C99, kernel_memory), -EFAULT);
  for (unsigned cmd : std::initializer_list<unsigned>{ZKNRD_FW_IOCINFO, ZKNRD_FW_COMMAND, ZKNRD_FW_DIAG_QUERY, 0xC0104C99u})
    EXPECT_EQ(flash(cmd, nullptr), -EFAULT) << std::hex << cmd;
}

// The real firmware: 0x6B reaches the drive adapter's pass-through, which
// hands device 0 (CDB byte 11) an adapter request; the SAS adapter finds no
// diagnostic buffer registered under UniqueId 0 and says so. Its verdict
// (not found, 22) is what the call returns.
TEST_F(Flash, TheFirmwareHandsThePayloadToTheDriveAdapter) {
  raidstack_sob_logging = 1;
  add_controller();
  UserMem rec(16);
  rec.put(zknrd_fw_header{0, 0, 16});
  EXPECT_EQ(flash(ZKNRD_FW_DIAG_RELEASE, rec.get()), -EINVAL);
  EXPECT_TRUE(klog_has("PAL Shim: FwDiag Unregister/Release UniqueId not found"));
  EXPECT_TRUE(passthru_idle());
}

}  // namespace

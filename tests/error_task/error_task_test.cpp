// The ERROR task on a booted machine: failed drive commands of host reads
// are answered by a scripted drive (adapter errors and sense data), and the
// task's retries, drive failures and final statuses are read from what the
// drive was sent, the console and the completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/drive_params.h"
#include "engine/engine_fixture.h"
#include "monitor/engine_services.h"
#include "parse/error_task.h"
#include "parse/host_services.h"
#include "raid/drive_error_recovery.h"
#include "tasks/task.h"

namespace {

using enginetest::Completions;

// One answer of the scripted drive.
struct Answer {
  u8 driver_status = 0;
  u8 iop_error = 0;
  u8 key = 0, asc = 0, ascq = 0;  // fixed-format sense when iop_error is 4
  bool info_valid = false;
  u32 info = 0;
};

class ErrorTask : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (u32 d = 0; d < 4; ++d) {
      adapter_->add_drive(d);
      serial_[d] = "SN-TEST-" + std::to_string(d);
      std::memset(drive_params[d].serial_number, ' ', sizeof drive_params[d].serial_number);
      std::memcpy(drive_params[d].serial_number, serial_[d].data(), serial_[d].size());
    }
    responder_ = std::thread([this] { respond(); });
  }
  void TearDown() override {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
    EngineTest::TearDown();
  }

  // Answers every command sent, in order, with the rule's answer for the
  // drive's n-th command (from 0).
  void respond() {
    size_t done = 0;
    u32 per_drive[32] = {};
    while (!stop_) {
      auto sent = adapter_->sent();
      if (done >= sent.size()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const auto& s = sent[done++];
      // Only the test's own blocks (and REZERO) fail: what the firmware
      // writes elsewhere (the configuration saved when a drive fails) is good.
      Answer a;
      bool ours = ours_(s);
      if (ours) {
        std::lock_guard lk(mu_);
        if (rule_) a = rule_(s, per_drive[s.drive & 31]++);
      }
      physical_request* r = s.request;
      if (!ours && !identify(r, s.drive)) a = Answer{4, 4, 5, 0x24};
      if (a.iop_error == 4) {
        r->iop_scsi_status = 1;
        r->iop_sense_byte_0 = static_cast<u8>(0x70 | (a.info_valid ? 0x80 : 0));
        r->iop_sense_key = a.key;
        r->iop_sense_addl_length = 10;
        for (int i = 0; i < 4; ++i) r->iop_info_dword[i] = static_cast<u8>(a.info >> (24 - 8 * i));
        r->iop_sense_code = a.asc;
        r->iop_sense_qual = a.ascq;
      }
      adapter_->complete(r, a.driver_status, a.iop_error);
    }
  }

  // The test's reads (a request's block stays in it when the firmware
  // reuses it for a command of its own: the opcode tells them apart) and the
  // REZEROs of their recovery.
  static bool ours_(const zktest::TestAdapter::Sent& s) {
    bool rw = s.opcode == 0x28 || s.opcode == 0x2A || s.opcode == 0x88 || s.opcode == 0x8A;
    return s.opcode == 0x01 || (rw && s.block >= kLba && s.block < kLba + kBlocks);
  }

  // Answers what identifies a drive again after a spin-up: INQUIRY (its
  // serial-number page from `serial_`), READ CAPACITY. False when the drive
  // is set to fail its INQUIRY.
  bool identify(physical_request* r, u32 drive) {
    const sg_descriptor& e = r->physical_transfer.sg[0];
    auto* data = reinterpret_cast<u8*>(static_cast<uintptr_t>(static_cast<u64>(e.address_high) << 32 | e.address_low));
    u32 room = r->physical_transfer.sg_count ? e.count : 0;
    u8 page[64] = {};
    u32 n = 0;
    std::lock_guard lk(mu_);
    if (r->cdb[0] == 0x12) {
      if (inquiry_fails_) return false;
      if ((r->cdb[1] & 1) && r->cdb[2] != 0x80) {
        page[1] = r->cdb[2];  // an empty page
        n = 4;
      } else if (r->cdb[1] & 1) {
        const std::string& sn = serial_[drive & 31];
        page[1] = 0x80;
        page[3] = static_cast<u8>(sn.size());
        std::memcpy(page + 4, sn.data(), sn.size());
        n = 4 + static_cast<u32>(sn.size());
      } else {
        page[2] = 6;
        page[4] = 55;
        std::memcpy(page + 8, "TESTDRV DISK            0001", 28);
        n = 60;
      }
    } else if (r->cdb[0] == 0x25) {
      for (int b = 0; b < 4; ++b) page[b] = static_cast<u8>((kCapacity - 1) >> (24 - 8 * b));
      page[6] = 0x02;  // 512-byte blocks
      n = 8;
    } else if (r->cdb[0] == 0x9E) {
      for (int b = 0; b < 8; ++b) page[b] = static_cast<u8>((kCapacity - 1) >> (56 - 8 * b));
      page[10] = 0x02;
      n = 32;
    }
    if (data && n) std::memcpy(data, page, std::min(n, room));
    return true;
  }
  static constexpr u64 kCapacity = 1u << 20;

  void script(std::function<Answer(const zktest::TestAdapter::Sent&, u32)> rule) {
    std::lock_guard lk(mu_);
    rule_ = std::move(rule);
  }

  // A host read of drive 1 sent and completed; the logical request's final
  // status, with how many commands drive 1 was sent.
  struct Outcome {
    u32 completions;
    u32 failed;
    u32 commands;
    u32 fatal_drive;  // what the logical request names as its failed drive (0xFF none)
  };
  static constexpr u64 kLba = 0x1200;
  static constexpr u32 kBlocks = 0x100;
  // `fails_drive`: the read ends with its drive failed; it is then only
  // waited for until the failure is on the console.
  Outcome read_once(u64 lba = kLba, u32 blocks = 8, bool fails_drive = false) {
    Completions done;
    u32 before = commands_to(1);
    auto mark = log_mark();
    physical_request* p = request(1, lba, blocks, false, &done);
    send(p);
    // The request may complete after the drive's failure is logged.
    if (fails_drive) {
      EXPECT_TRUE(eventually([&] { return logged_since(mark, "Fail device: D001"); }));
    }
    EXPECT_TRUE(eventually([&] { return done.count.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second completion would show here
    return {done.count.load(), done.failed.load(), commands_to(1) - before, done.fatal_drive.load()};
  }
  // The test's own reads and their REZEROs: a drive the task fails is also
  // sent its stop (or self-test), which is counted apart.
  u32 commands_to(u32 drive, u8 only_opcode = 0) {
    u32 n = 0;
    for (const auto& s : adapter_->sent()) {
      if (s.drive != drive) continue;
      if (only_opcode)
        n += s.opcode == only_opcode;
      else
        n += ours_(s);
    }
    return n;
  }

  std::mutex mu_;
  std::string serial_[32];
  bool inquiry_fails_ = false;
  std::function<Answer(const zktest::TestAdapter::Sent&, u32)> rule_;
  std::atomic<bool> stop_{false};
  std::thread responder_;
};

Answer fail(u8 iop) { return Answer{4, iop}; }
Answer sense(u8 key, u8 asc, u8 ascq = 0) { return Answer{4, 4, key, asc, ascq}; }

// Adapter errors: how often each is retried before the request stays failed.
TEST_F(ErrorTask, AdapterErrorsAreRetriedTheirNumberOfTimes) {
  struct Case {
    u8 iop_error;
    u32 retries;
  } cases[] = {{14, 5}, {46, 5}, {255, 2}, {23, 2}, {2, 3}, {99, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iop_error);
    script([&](const auto&, u32) { return fail(c.iop_error); });
    Outcome o = read_once();
    EXPECT_EQ(o.completions, 1u) << "completed once";
    EXPECT_EQ(o.failed, 1u);
    EXPECT_EQ(o.commands, 1 + c.retries);
  }
}

// A retry that works recovers the request; a good retry is not repeated.
TEST_F(ErrorTask, AGoodRetryRecoversTheRequest) {
  script([](const auto&, u32 n) { return n == 0 ? fail(14) : Answer{}; });
  Outcome o = read_once();
  EXPECT_EQ(o.completions, 1u);
  EXPECT_EQ(o.failed, 0u);
  EXPECT_EQ(o.commands, 2u);
  EXPECT_EQ(o.fatal_drive, 0xFFu);
}

// A request the task cannot recover and that belongs to no unit (these
// reads have none) still names the drive that failed it, as a unit's does.
TEST_F(ErrorTask, AFailureOutsideAnyUnitNamesItsDrive) {
  for (Answer a : {fail(99), fail(14), sense(5, 0x24)}) {
    SCOPED_TRACE(int(a.iop_error));
    script([&](const auto&, u32) { return a; });
    Outcome o = read_once();
    EXPECT_EQ(o.failed, 1u);
    EXPECT_EQ(o.fatal_drive, 1u);
  }
}

// Sense data decides: retries, spin-ups and the reason a drive is failed with.
TEST_F(ErrorTask, SenseClassificationFailsTheDriveWithItsReason) {
  struct Case {
    const char* name;
    Answer answer;
    const char* reason;  // the console's failure line, or null when the drive stays
    u32 commands;        // drive 1's commands in all
  } cases[] = {
      {"not ready, becoming ready twice", sense(2, 0x04), "reason code 0xC", 3},
      {"not ready, other cause", sense(2, 0x05), "reason code 0xB", 1},
      {"medium error, fatal ASC", sense(3, 0x31), "reason code 0x9", 1},
      {"medium error, positioning (REZERO before each retry)", sense(3, 0x15), "reason code 0xA", 5},
      {"data protect", sense(7, 0x27), "reason code 0xF", 1},
      {"aborted command three times", sense(0x0B, 0x00), "reason code 0xE", 3},
      {"hardware error, other ASC", sense(4, 0x99), "reason code 0xD", 2},
      {"unit attention, once retried", sense(6, 0x29), nullptr, 2},
      {"illegal request, not retried", sense(5, 0x24), nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->add_drive(1);  // present again after the previous case failed it
    script([&](const auto&, u32) { return c.answer; });
    auto mark = log_mark();
    Outcome o = read_once(kLba, 8, c.reason != nullptr);
    EXPECT_EQ(o.completions, 1u) << "completed exactly once";
    EXPECT_EQ(o.failed, 1u);
    EXPECT_EQ(o.commands, c.commands);
    if (c.reason)
      EXPECT_TRUE(logged_since(mark, std::string("Fail device: D001")) && logged_since(mark, c.reason));
    else
      EXPECT_FALSE(logged_since(mark, "Fail device: D001"));
  }
}

// A drive spun up again is identified again: the same drive goes on, one
// that no longer answers is failed for what kept it from being identified,
// and another drive in its place is taken with its own serial number.
TEST_F(ErrorTask, ASpunUpDriveIsIdentifiedAgain) {
  struct Case {
    const char* name;
    bool inquiry_fails;
    const char* serial;  // the serial number the drive answers with after the spin-up
    const char* reason;  // the failure's reason, or null when the drive stays
  } cases[] = {
      {"the same drive", false, "SN-TEST-1", nullptr},
      {"another drive in its place", false, "SN-OTHER", nullptr},
      {"no longer answers", true, "SN-TEST-1", "reason code 0x17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->add_drive(1);
    {
      std::lock_guard lk(mu_);
      inquiry_fails_ = c.inquiry_fails;
      serial_[1] = c.serial;
    }
    auto first = std::make_shared<bool>(true);  // the case's first read finds the drive spun down
    script([first](const auto&, u32) {
      bool f = *first;
      *first = false;
      return f ? sense(2, 0x04) : Answer{};
    });
    auto mark = log_mark();
    Outcome o = read_once(kLba, 8, c.reason != nullptr);
    EXPECT_EQ(o.completions, 1u);
    EXPECT_EQ(o.failed, c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_TRUE(logged_since(mark, c.reason));
    } else {
      EXPECT_FALSE(logged_since(mark, "Fail device: D001"));
      EXPECT_EQ(o.commands, 2u) << "the read is retried on the drive identified again";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[1].serial_number), std::strlen(c.serial)),
                c.serial);
    }
    std::lock_guard lk(mu_);
    serial_[1] = "SN-TEST-1";
    std::memset(drive_params[1].serial_number, ' ', sizeof drive_params[1].serial_number);
    std::memcpy(drive_params[1].serial_number, serial_[1].data(), serial_[1].size());
  }
}

// NO SENSE and RECOVERED ERROR mean the command did its work.
TEST_F(ErrorTask, SenseOfSuccessCompletesTheRequestGood) {
  for (u8 key : {u8{0}, u8{1}}) {
    SCOPED_TRACE(key);
    script([&](const auto&, u32) { return sense(key, 0x00); });
    Outcome o = read_once();
    EXPECT_EQ(o.completions, 1u);
    EXPECT_EQ(o.failed, 0u);
    EXPECT_EQ(o.commands, 1u);
  }
}

// A device that needs a reset is reset over its path; after two resets the
// drive is failed with reason 7.
TEST_F(ErrorTask, ResetsThenFailsADeviceThatKeepsNeedingOne) {
  script([](const auto&, u32) { return fail(10); });
  auto mark = log_mark();
  u32 resets = adapter_->resets;
  u32 stops = commands_to(1, 0x1B);
  Outcome o = read_once(kLba, 8, true);
  EXPECT_EQ(o.completions, 1u);
  EXPECT_EQ(o.failed, 1u);
  EXPECT_EQ(adapter_->resets - resets, 2u);
  EXPECT_EQ(o.commands, 3u);
  EXPECT_TRUE(logged_since(mark, "reason code 0x7"));
  // The failed drive is stopped with a request of the firmware's own, not
  // with the host's failed one.
  EXPECT_TRUE(eventually([&] { return commands_to(1, 0x1B) == stops + 1; }));
}

// Every failed command leaves an entry in the drive's error history; the
// same error twice in a row is kept once.
TEST_F(ErrorTask, ErrorHistoryKeepsEachDistinctError) {
  script([](const auto&, u32) { return Answer{4, 4, 3, 0x11, 0, true, 0x1234}; });
  u32 before = drive_errors_logged(1);
  read_once(0x1200, 0x100);
  EXPECT_EQ(drive_errors_logged(1) - before, 1u) << "one medium error at one block, however often read";
  const drive_error_history* h = drive_error_log(1);
  ASSERT_NE(h, nullptr);
  if (h->count) {
    const u8* e = h->entry[(h->index + DRIVE_ERROR_ENTRIES - 1) % DRIVE_ERROR_ENTRIES];
    EXPECT_EQ(e[0], 1u);
    EXPECT_EQ(e[1], 0x28u);
    EXPECT_EQ(e[4], 3u);
    EXPECT_EQ(e[5], 0x11u);
    EXPECT_EQ(e[7], 1u);
    EXPECT_EQ(e[12], 0x12u);
    EXPECT_EQ(e[13], 0x34u);
  }
}

TEST(RemappableMediaError, CodesOfTheMediaErrorLog) {
  u32 n = 0;
  for (u32 code = 0; code < 64; ++code) n += remappable_media_error(code);
  EXPECT_EQ(n, 10u);
  for (u32 code : {3u, 12u, 16u, 20u, 22u, 24u}) EXPECT_EQ(remappable_media_error(code), 1u);
  for (u32 code : {0u, 4u, 21u, 25u}) EXPECT_EQ(remappable_media_error(code), 0u);
}

}  // namespace

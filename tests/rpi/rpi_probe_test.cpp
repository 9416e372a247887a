// What a SAS drive may take for parity initialisation, as the probe asks it:
// REPORT SUPPORTED OPERATION CODES (its length first, then the whole list)
// for WRITE SAME and UNMAP, and READ CAPACITY (16), whose byte 14 bit 6 must
// be set for UNMAP to be used; only models in the qualification tables (an
// invented row here) are asked at all. The drives are a test adapter's; the
// probe runs as the background task, which the host's pause holds meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rpi.h"
#include "emulation/emulation_fixture.h"
#include "kernel/sched.h"
#include "resource/physical_request.h"
#include "ris/ris_services.h"
#include "support/as_task.h"
#include "support/test_adapter.h"
#include "tasks/task.h"

namespace {

using emultest::Bytes;

struct Drive {
  const char* what;
  const char* model;
  const char* revision;
  std::vector<uint8_t> ops;  // the operation codes the drive lists
  uint8_t capacity_byte14;
  u32 support;               // support_flags bits 0 (write same) and 1 (unmap)
  bool asked;                // the drive gets the probe's commands
};

class RpiProbe : public emultest::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    hold_background();
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->responder = [this](physical_request* r) { answer(r); };
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
  }
  void TearDown() override {
    zktest::stop_machine_then(adapter_, current_lockup_code || kernel().fatal().happened(),
                              [this] { EmulationTest::TearDown(); });
  }

  void answer(physical_request* r) {
    r->driver_status = 0;
    const u32 d = r->actual_drive;
    std::lock_guard lk(mu_);
    cdbs_[d].push_back(Bytes(r->cdb, r->cdb + 16));
    if (d >= drives_.size()) return;
    Bytes reply;
    if (r->cdb[0] == 0xA3) {
      reply.assign(4, 0);
      for (uint8_t op : drives_[d].ops) {
        Bytes e(8, 0);
        e[0] = op;
        reply.insert(reply.end(), e.begin(), e.end());
      }
      const u32 length = static_cast<u32>(reply.size() - 4);
      reply[2] = static_cast<uint8_t>(length >> 8);
      reply[3] = static_cast<uint8_t>(length);
    } else if (r->cdb[0] == 0x9E) {
      reply.assign(32, 0);
      reply[14] = drives_[d].capacity_byte14;
    } else {
      return;
    }
    const sg_descriptor& e = r->physical_transfer.sg[0];
    auto* to = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.address_low | uint64_t{e.address_high} << 32));
    std::memcpy(to, reply.data(), std::min<size_t>(reply.size(), r->physical_transfer.bytes_to_transfer));
  }

  // Runs f as the background task (whose own thread the host's pause holds).
  void as_background_task(const std::function<void()>& f) {
    EXPECT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, f, "probe-test")) << "the probe never finished";
  }

  std::unique_ptr<zktest::TestAdapter> adapter_;
  std::mutex mu_;
  std::vector<Drive> drives_;
  std::map<u32, std::vector<Bytes>> cdbs_;
};

TEST_F(RpiProbe, AListedSasModelTakesWhatItReportsAndUnmapOnlyWithProvisioningEnabled) {
  drives_ = {
      {"both, provisioning enabled", "ZKQ THIN 1200", "0101", {0x00, 0x28, 0x2A, 0x41, 0x42}, 0x40, 3, true},
      {"unmap without provisioning", "ZKQ THIN 1200", "0100", {0x2A, 0x42, 0x93}, 0x80, 1, true},
      {"write same (16) only", "ZKQ THIN 600", "0200", {0x93}, 0x40, 1, true},
      {"neither", "ZKQ THIN 600", "0200", {0x28, 0x2A}, 0x40, 0, true},
      {"a revision below the row's", "ZKQ THIN 1200", "0099", {0x41, 0x42}, 0x40, 0, false},
      {"a model no row names", "ZKQ THICK 1200", "0999", {0x41, 0x42}, 0x40, 0, false},
  };
  {
    zkplat::KernelEntry in;
    rpi_unmap_models[0] = {"ZKQ THIN", "0100"};
    rpi_write_same_models[0] = {"ZKQ THIN", "0100"};
    for (u32 d = 0; d < drives_.size(); ++d) {
      adapter_->add_drive(d);
      drive_parms* p = drive_record(d);
      std::memset(p->inquiry_data + 16, ' ', 20);
      std::memcpy(p->inquiry_data + 16, drives_[d].model, std::strlen(drives_[d].model));
      std::memcpy(p->inquiry_data + 32, drives_[d].revision, 4);
      p->support_flags = 3;  // whatever an earlier probe left
    }
  }
  as_background_task([&] {
    for (u32 d = 0; d < drives_.size(); ++d) RPI_check_drive_capability(d);
  });
  {
    zkplat::KernelEntry in;
    rpi_unmap_models[0] = {nullptr, nullptr};
    rpi_write_same_models[0] = {nullptr, nullptr};
  }
  std::lock_guard lk(mu_);
  for (u32 d = 0; d < drives_.size(); ++d) {
    const Drive& k = drives_[d];
    SCOPED_TRACE(k.what);
    EXPECT_EQ(drive_record(d)->support_flags & 3, k.support);
    const std::vector<Bytes>& got = cdbs_[d];
    if (!k.asked) {
      EXPECT_TRUE(got.empty()) << "an unlisted drive is not asked";
      continue;
    }
    // The list's length first (4 bytes), then the whole list, all commands
    // form (service action 0x0C, reporting options 0).
    ASSERT_GE(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i][0], 0xA3);
      EXPECT_EQ(got[i][1] & 0x1F, 0x0C);
      EXPECT_EQ(got[i][2] & 0x07, 0);
    }
    auto allocation = [](const Bytes& c) { return uint32_t(c[6]) << 24 | c[7] << 16 | c[8] << 8 | c[9]; };
    EXPECT_EQ(allocation(got[0]), 4u);
    EXPECT_EQ(allocation(got[1]), 4 + 8 * k.ops.size());
    const bool lists_unmap = std::find(k.ops.begin(), k.ops.end(), 0x42) != k.ops.end();
    // READ CAPACITY (16) only for a drive that lists UNMAP.
    ASSERT_EQ(got.size(), lists_unmap ? 3u : 2u);
    if (lists_unmap) {
      EXPECT_EQ(got[2][0], 0x9E);
      EXPECT_EQ(got[2][1] & 0x1F, 0x10);
    }
  }
}

}  // namespace

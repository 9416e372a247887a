// The doorbell's fast path: a command issued to a memory-backed disk with
// no latency and no fault is answered inside the PxCI write, its interrupt
// delivered after it; any other drive is answered by the model's thread at
// its due time.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

TEST(AhciDoorbell, AMemoryDriveWithoutLatencyOrFaultAnswersInsideTheWrite) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(0);
  h.settle();
  Dma buf = h.alloc(4096);
  std::vector<uint8_t> pattern(4096);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(b.drive(0).medium().write(10, 8, pattern.data()).ok);

  int before = h.interrupts;
  h.build(0, 0, h2d(ata::kReadDmaExt, 10, 8), &buf, false);
  h.pwrite(0, ah::kPxCi, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  EXPECT_EQ(std::memcmp(buf.p, pattern.data(), pattern.size()), 0);
  h.settle();
  EXPECT_EQ(h.interrupts, before + 1);
  EXPECT_TRUE(h.port_is_seen[0] & ah::kIsDhrs);

  struct Slow {
    const char* name;
    std::function<void()> set, clear;
  };
  const int64_t hour = 3'600'000'000'000;
  const Slow slow[] = {
      {"latency", [&] { b.drive(0).set_latency(hour); }, [&] { b.drive(0).set_latency(0); }},
      {"medium fault elsewhere",
       [&] { b.drive(0).medium().inject(5000, 1, zksim::Medium::Fault::ReadError); },
       [&] { b.drive(0).medium().clear_faults(); }},
  };
  for (const auto& s : slow) {
    SCOPED_TRACE(s.name);
    std::memset(buf.p, 0, buf.len);
    s.set();
    h.build(0, 0, h2d(ata::kReadDmaExt, 10, 8), &buf, false);
    h.pwrite(0, ah::kPxCi, 1);
    if (std::string(s.name) == "latency") {
      EXPECT_EQ(h.pread(0, ah::kPxCi), 1u);  // still with the device
    }
    b.kernel.skip(hour);
    h.settle();
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_EQ(std::memcmp(buf.p, pattern.data(), pattern.size()), 0);
    s.clear();
  }
}

}  // namespace

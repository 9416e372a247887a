// The data compare of VERIFY on a booted machine: the host's data are XORed
// into what the volume read on the DMA/XOR engine's processor path and the
// result must be all zero. Driven by sg_verify, which sends the VERIFY with
// its data and reads the outcome as any host tool would.
#include <fstream>

#include "emulation/emulation_fixture.h"

namespace {

using namespace emultest;

uint8_t g_fill;
u32 g_bad_offset;  // 0: none; else 1 + the offset in the verified range of a byte that reads differently
u32 g_read_so_far;

// The volume's reads return the fill, but for one byte.
void fill_read(logical_request* read) {
  const sg_descriptor& d = read->simple_array[0];
  auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.address_low | uint64_t{d.address_high} << 32));
  std::memset(p, g_fill, d.count);
  if (g_bad_offset > g_read_so_far && g_bad_offset - g_read_so_far <= d.count) p[g_bad_offset - g_read_so_far - 1] ^= 0x01;
  g_read_so_far += d.count;
}

class VerifyCompare : public EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    add_volume(1, 1 << 20);
    drives_ = std::make_unique<zktest::VolumeDrives>(kernel());
    drives_->after_read = fill_read;
  }
  void TearDown() override {
    if (current_lockup_code || kernel().fatal().happened()) drives_->keep_after_lockup();
    zktest::stop_machine_then(drives_, false, [this] { EmulationTest::TearDown(); });
  }
  std::unique_ptr<zktest::VolumeDrives> drives_;  // drives 0 and 1 hold the volume
};

TEST_F(VerifyCompare, HostToolSeesEqualDataVerifyAndAnyDifferenceMiscompare) {
  struct Case {
    const char* what;
    std::string bytchk;  // sg_verify's --ebytchk
    u32 host_bytes;
    u32 bad_offset;
    int exit_code;  // sg_verify: 0 verified, 14 miscompare
  };
  const Case cases[] = {
      {"eight equal blocks", "1", 8 * 512, 0, 0},
      {"a difference in the first byte", "1", 8 * 512, 1, 14},
      {"a difference in the last byte", "1", 8 * 512, 8 * 512, 14},
      {"one host block against every block", "3", 512, 0, 0},
      {"one host block, one block differs", "3", 512, 3 * 512 + 100, 14},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_fill = 0xA5;
    g_bad_offset = k.bad_offset;
    g_read_so_far = 0;
    std::string in = (workdir_ / "host.bin").string();
    sgtool::write_file(in, std::vector<uint8_t>(k.host_bytes, g_fill));
    sgtool::Run run = run_tool(volume_lun(1), {"sg_verify", "--ebytchk=" + k.bytchk, "--ndo=" + std::to_string(k.host_bytes),
                                               "--lba=64", "--count=8", "--in=" + in});
    SKIP_WITHOUT_TOOL(run, "sg_verify");
    EXPECT_EQ(run.exit_code, k.exit_code) << run.all();
  }
}

}  // namespace

// The fixture of the volume tests: a booted machine driven through the
// simulator's volume commands (`create`, `volumes`, `delete`, `fail`), the
// host's SCSI scan, sg3-utils run against the volume the host sees, and
// the drives' media read directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bmic/bmic_fixture.h"
#include "emulation/sg_tools.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "support/sim_fixture.h"

namespace voltest {

using Bytes = std::vector<uint8_t>;

using bmictest::le16;
using bmictest::le32;
using bmictest::le64;
using bmictest::put16;
using bmictest::put32;

// The tool or what it needs is missing: the test skips.
#define SKIP_WITHOUT_TOOL(run, tool) \
  if ((run).exit_code == -1 && (run).err.empty()) GTEST_SKIP() << tool " or a C compiler is not installed"

// A machine of the default board with `drives` drives of `size` bytes.
inline zkhost::SimOptions machine(int drives = 4, uint64_t size = 1ull << 30) {
  zkhost::SimOptions o = zktest::memory_machine("ahci");
  o.machine.drives = drives;
  o.machine.drive_size = size;
  return o;
}

class VolumeTest : public zktest::SimTest {
 protected:
  void boot_machine(const zkhost::SimOptions& o) {
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }

  // The logical volumes the host's scan holds (channel 0, disks).
  std::vector<zkplat::ScsiDeviceInfo> host_volumes() {
    std::vector<zkplat::ScsiDeviceInfo> out;
    for (Scsi_Host* h : kernel().scsi().hosts())
      for (const auto& d : kernel().scsi().device_list(h))
        if (d.channel == 0 && d.type == 0) out.push_back(d);
    return out;
  }
  Scsi_Host* host_of(const zkplat::ScsiDeviceInfo& d) {
    for (Scsi_Host* h : kernel().scsi().hosts())
      if (h->host_no == d.host) return h;
    return nullptr;
  }

  zkplat::ScsiResult scsi(const zkplat::ScsiDeviceInfo& d, const Bytes& cdb, unsigned in) {
    return kernel().scsi().execute(host_of(d), d.channel, d.id, d.lun, cdb, in ? DMA_FROM_DEVICE : DMA_NONE, {},
                                   in);
  }

  // An sg3-utils tool run against the volume as the host sees it: each
  // command the tool sends goes through the midlayer to the driver.
  sgtool::Run tool(const zkplat::ScsiDeviceInfo& d, const std::vector<std::string>& argv) {
    if (sgtool::find_program(argv[0]).empty() || !workdir_.ok()) return {};
    if (device_library_.empty()) device_library_ = sgtool::build_device(workdir_);
    if (device_library_.empty()) return {};
    auto answer = [&](const sgtool::Request& q) {
      bool out = q.direction == sgtool::kToDevice;
      dma_data_direction dir = out ? DMA_TO_DEVICE : q.length ? DMA_FROM_DEVICE : DMA_NONE;
      zkplat::ScsiResult r = kernel().scsi().execute(host_of(d), d.channel, d.id, d.lun, q.cdb, dir, q.data_out,
                                                     out ? 0 : q.length);
      sgtool::Answer a;
      if (!r.completed) {
        a.host_status = 0x07;
        return a;
      }
      a.status = uint8_t(r.result & 0xFF);
      a.sense = r.sense;
      a.data = r.data;
      a.residual = uint32_t(r.resid);
      return a;
    };
    return sgtool::run_on_device(workdir_, device_library_, argv, answer);
  }

  zkhost::BmicResult bmic(uint8_t command, uint8_t unit, const Bytes& out = {}, size_t in = 0, uint32_t block = 0) {
    return zkhost::bmic_command(sim(), {command, unit, block, 0, out, in});
  }
  Bytes sense_config(unsigned unit) { return bmic(0x50, uint8_t(unit), {}, 372).data; }

  // A digest of every block of every drive, to tell that nothing changed.
  std::vector<uint64_t> media_digest() {
    std::vector<uint64_t> out;
    zksim::Machine& m = sim().machine();
    std::vector<uint64_t> chunk(1 << 16);
    for (int i = 0; i < m.drive_count(); ++i) {
      zksim::Medium& medium = m.drive(i);
      uint64_t h = 0xcbf29ce484222325ull;
      const uint64_t per = chunk.size() * 8 / medium.block_size();
      for (uint64_t lba = 0; lba < medium.blocks(); lba += per) {
        uint64_t n = std::min<uint64_t>(per, medium.blocks() - lba);
        EXPECT_TRUE(medium.read(lba, n, chunk.data()).ok);
        for (size_t w = 0; w < n * medium.block_size() / 8; ++w) h = (h ^ chunk[w]) * 0x100000001b3ull;
      }
      out.push_back(h);
    }
    return out;
  }

  sgtool::Workdir workdir_;
  std::string device_library_;
};

}  // namespace voltest

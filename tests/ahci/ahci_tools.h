// Independent readings of what the adapter answers: sg3-utils tools run
// against a drive through the preloaded SCSI generic device of the
// emulation tests (each command the tool sends becomes a physical request
// to the drive), a tool's --inhex on a reply, and hdparm --Istdin on
// IDENTIFY data.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ahci_fixture.h"
#include "emulation/sg_tools.h"

namespace ahcitest {

// The tool or what it needs is missing: the test skips.
#define SKIP_WITHOUT(run, tool) \
  if ((run).exit_code == -1 && (run).err.empty()) GTEST_SKIP() << tool " or a C compiler is not installed"

class AhciToolTest : public AhciTest {
 protected:
  // A tool run against the drive at `device`.
  sgtool::Run run_tool(u32 device, const std::vector<std::string>& argv) {
    if (sgtool::find_program(argv[0]).empty() || !workdir_.ok()) return {};
    if (device_library_.empty()) device_library_ = sgtool::build_device(workdir_);
    if (device_library_.empty()) return {};
    auto answer = [this, device](const sgtool::Request& q) {
      bool out = q.direction == sgtool::kToDevice;
      Command c = make(device, q.cdb, q.length, out);
      if (out && q.length) std::memcpy(c.buffer.ptr, q.data_out.data(), std::min<size_t>(q.length, q.data_out.size()));
      sgtool::Answer a;
      if (!send(c) || !wait(c)) {
        a.host_status = 0x07;
        return a;
      }
      if (!out && q.length) a.data.assign(c.buffer.ptr, c.buffer.ptr + q.length);
      if (c.scsi() == 1) {
        a.status = 0x02;
        const u8* s = c.sense();
        size_t n = (s[0] & 0x7F) >= 0x72 ? 8 + s[7] : 18;
        a.sense.assign(s, s + n);
      } else if (c.status() >= 4) {
        a.host_status = 0x07;
      } else if (c.error() == 34) {
        a.residual = c.p->iop_residual;
      }
      release(c);
      return a;
    };
    return sgtool::run_on_device(workdir_, device_library_, argv, answer);
  }

  sgtool::Run decode(const std::string& tool, const Bytes& reply, const std::vector<std::string>& options = {}) {
    if (sgtool::find_program(tool).empty() || !workdir_.ok()) return {};
    return sgtool::decode_file(workdir_, tool, reply, options);
  }

  // hdparm's --Istdin reads the 256 words in hex, as the kernel's identify
  // files give them; empty when hdparm is not installed.
  std::string hdparm_identify(const u8* data) {
    std::string hdparm;
    for (const char* p : {"/usr/sbin/hdparm", "/sbin/hdparm", "/usr/bin/hdparm"})
      if (std::filesystem::exists(p)) hdparm = p;
    if (hdparm.empty() || !workdir_.ok()) return {};
    std::filesystem::path file = workdir_ / "identify.txt";
    {
      std::ofstream out(file);
      char word[8];
      for (int i = 0; i < 256; ++i) {
        std::snprintf(word, sizeof word, "%04x", data[2 * i] | data[2 * i + 1] << 8);
        out << word << ((i % 8 == 7) ? "\n" : " ");
      }
    }
    sgtool::Run run = sgtool::spawn(workdir_, {"/bin/sh", "-c", hdparm + " --Istdin < " + file.string()});
    return run.all();
  }

  sgtool::Workdir workdir_;
  std::string device_library_;
};

inline bool shows(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace ahcitest

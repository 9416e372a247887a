// The emulation tests' fixture: a booted memory-backed machine, volumes in
// the configuration stand-in, and SCSI commands sent as the host driver
// sends its own: a command block in host memory with its data buffers and
// error record, handed to the firmware's CISS intake, waited for, and read
// back as the host reads it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "kernel/completion.h"
#include "raid/raid.h"
#include "ris/event_section.h"
#include "ris/ris_save.h"
#include "support/configuration.h"
#include "scsi/emulation_services.h"
#include "scsi/volume_fields.h"
#include "sg_tools.h"
#include "support/eventually.h"
#include "support/volume_drives.h"
#include "support/sim_fixture.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd.h"
#include "zkplat/kernel.h"

namespace emultest {

using Bytes = std::vector<uint8_t>;
using Lun = std::array<uint8_t, 8>;

inline Lun controller_lun() { return {}; }
inline Lun volume_lun(uint8_t unit) { return {unit, 0, 0, 0x40, 0, 0, 0, 0}; }

constexpr uint8_t kFill = 0xEE;  // what the host's buffer holds before a command

// What the host got back.
// The tool or what it needs is missing: the test skips.
#define SKIP_WITHOUT_TOOL(run, tool)                                                   \
  if ((run).exit_code == -1 && (run).err.empty()) GTEST_SKIP() << tool " (sg3-utils) or a C compiler is not installed"

struct Reply {
  bool completed = false;
  uint16_t command_status = 0;
  uint8_t scsi_status = 0;
  uint32_t residual = 0;
  std::array<uint8_t, 8> more{};
  Bytes sense;  // the sense bytes returned
  Bytes data;   // the whole data buffer

  uint8_t key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0xFF; }
  uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
  uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0xFF; }
  // The first n bytes of the buffer.
  Bytes first(size_t n) const { return Bytes(data.begin(), data.begin() + static_cast<long>(std::min(n, data.size()))); }
  // True when the buffer holds the fill from byte n on: nothing was written there.
  bool untouched_from(size_t n) const {
    return std::all_of(data.begin() + static_cast<long>(std::min(n, data.size())), data.end(),
                       [](uint8_t b) { return b == kFill; });
  }
  // How much was written: the buffer up to its last byte that is not the fill.
  size_t written() const {
    size_t n = data.size();
    while (n && data[n - 1] == kFill) --n;
    return n;
  }
};

class EmulationTest : public zktest::SimTest {
 protected:
  virtual zkhost::SimOptions machine() { return zktest::memory_machine("ahci"); }

  void SetUp() override {
    ASSERT_EQ(boot(machine()), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    ASSERT_TRUE(eventually([] { return parse_ready_to_accept_cmd == 1; }));
    ASSERT_TRUE(boot_commands_done());
    init_empty_ris(&zktest::configuration_image());
    zktest::configuration_image().ctlr.surface_delay = 0;  // no background scan among the counted commands
  }

  // The host's pause of the background task (BMIC 0x98): with a
  // configuration the task otherwise starts its monitor pass, which reads
  // every drive's temperature, among the commands a test counts or on drives
  // that only a test adapter stands for.
  void hold_background() { ASSERT_EQ(run("background suspend"), "background suspended\n"); }

  void TearDown() override {
    // A save asked for or under way reads the configuration until it ends
    // (one a completion asked for runs at the PARSE task's next pass).
    if (sim_ && !kernel().fatal().happened())
      eventually([] {
        return !__atomic_load_n(&save_ris_busy, __ATOMIC_ACQUIRE) &&
               !__atomic_load_n(&save_ris_needed, __ATOMIC_ACQUIRE);
      });
    zktest::set_configuration_loaded(false);
    SimTest::TearDown();
  }

  // A configured volume: striped RAID 0 over drives 0 and 1, 128-block
  // strips, its geometry and its identifier (NAA 6, unit in the last byte).
  logical_data& add_volume(uint8_t unit, uint64_t blocks, uint8_t state = VOL_STATE_OK) {
    zktest::set_configuration_loaded(true);
    ++global_ris->array_config.configured_units;
    logical_data& ld = zktest::unit_record(unit);
    ld.volume_state = state;
    ld.data_dist_mode = DIST_STRIPED;
    zktest::lay_out_raid0(ld, 2);
    ld.unit_drive_state[0] = ld.unit_drive_state[1] = DRIVE_OK;
    ld.blocks_on_volume = blocks;
    const uint8_t id[16] = {0x60, 0x0A, 0x0B, 0x80, 0x00, 0x11, 0x22, 0x33,
                            0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, unit};
    std::memcpy(ld.inquiry_vpd_page_83_id, id, 16);
    set_field<uint32_t>(ld, LD_BLOCKS_PER_ROW, 256);
    set_field<uint16_t>(ld, LD_CYLINDERS, 0x1234);
    set_field<uint8_t>(ld, LD_HEADS, 255);
    set_field<uint8_t>(ld, LD_SECTORS_PER_TRACK, 32);
    return ld;
  }
  // Saves of the configuration so far: a save asked where it may not run
  // yet runs at the PARSE task's next pass.
  static uint32_t saves_done() { return global_ris->array_config.update_counter; }

  template <typename T>
  static void set_field(logical_data& ld, uint32_t offset, T value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&ld) + offset, &value, sizeof value);
  }

  // Sends one command and waits for the firmware to hand it back. The
  // host's data buffer has `buffer` bytes in `pieces` descriptors; `out`
  // fills its first bytes and makes the command a transfer to the controller.
  Reply command(const Lun& lun, const Bytes& cdb, uint32_t buffer = 512, uint32_t pieces = 1, const Bytes& out = {}) {
    auto& arena = kernel().arena();
    auto& pool = arena.host_pool();
    Reply reply;
    uint64_t block_phys = *pool.alloc(sizeof(zknrd_command_block), 32);
    uint64_t err_phys = *pool.alloc(CISS_ERROR_INFO_SIZE, 16);
    uint64_t data_phys = *pool.alloc(std::max<uint32_t>(buffer, 1), 16);
    auto* c = static_cast<zknrd_command_block*>(arena.ptr(block_phys));
    auto* err = static_cast<ErrorInfo_struct*>(arena.ptr(err_phys));
    auto* data = static_cast<uint8_t*>(arena.ptr(data_phys));
    std::memset(c, 0, sizeof *c);
    std::memset(err, 0, CISS_ERROR_INFO_SIZE);
    std::memset(data, kFill, buffer);
    std::copy(out.begin(), out.end(), data);

    c->err_info = err;
    c->cmdindex = ZKNRD_NOT_IN_POOL;
    c->h = disk_h_ptr;
    c->cmd_type = ZKNRD_CMD_INTERNAL;
    struct completion done;
    init_completion(&done);
    c->waiting = &done;
    auto self = reinterpret_cast<uint64_t>(c);
    c->cmd.TagLower = static_cast<u32>(self);
    c->cmd.TagUpper = static_cast<u32>(self >> 32);
    std::copy(lun.begin(), lun.end(), c->cmd.LUN);
    c->cmd.CDBLen = static_cast<u8>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c->cmd.CDB);
    u8 direction = buffer == 0 ? CISS_XFER_NONE : out.empty() ? CISS_XFER_READ : CISS_XFER_WRITE;
    c->cmd.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, direction);
    c->cmd.ErrDescAddr = err_phys;
    c->cmd.ErrDescLen = CISS_ERROR_INFO_SIZE;
    if (buffer == 0) pieces = 0;
    uint32_t at = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
      uint32_t len = i + 1 == pieces ? buffer - at : buffer / pieces;
      c->cmd.SG[i] = {data_phys + at, len, 0};
      c->buf_vaddr[i] = data + at;
      at += len;
    }
    c->cmd.SGList = static_cast<u8>(pieces);
    c->cmd.SGTotal = static_cast<u16>(pieces);

    zknrd_submit_command(disk_h_ptr, c);
    reply.completed = wait_for_completion_timeout(&done, 60 * 100) != 0;
    if (reply.completed) {
      if (c->cmd.TagLower & CISS_TAG_ERROR_BIT) {
        reply.command_status = err->CommandStatus;
        reply.scsi_status = err->ScsiStatus;
        reply.residual = err->ResidualCnt;
        std::copy(err->MoreErrInfo, err->MoreErrInfo + 8, reply.more.begin());
        reply.sense.assign(err->SenseInfo, err->SenseInfo + err->SenseLen);
      }
      reply.data.assign(data, data + buffer);
      pool.free(block_phys);
      pool.free(err_phys);
      pool.free(data_phys);
    }
    return reply;
  }

  // Runs an sg3-utils tool (argv without the device) against the LUN: each
  // command it sends goes to the firmware as a host command and the tool
  // gets what the host got. Empty exit code when the tool, or a compiler for
  // the preloaded device, is absent.
  sgtool::Run run_tool(const Lun& lun, const std::vector<std::string>& argv,
                       std::vector<sgtool::Request>* seen = nullptr) {
    if (sgtool::find_program(argv[0]).empty()) return {};
    if (device_library_.empty()) device_library_ = sgtool::build_device(workdir_);
    if (device_library_.empty()) return {};
    auto answer = [this, &lun](const sgtool::Request& q) {
      bool out = q.direction == sgtool::kToDevice;
      Reply r = command(lun, q.cdb, q.length, 1, out ? q.data_out : Bytes{});
      sgtool::Answer a;
      if (!out) a.data = r.data;
      if (!r.completed) {
        a.host_status = 0x07;
      } else if (r.command_status == CMD_DATA_UNDERRUN) {
        a.residual = r.residual;
      } else if (r.command_status == CMD_TARGET_STATUS) {
        a.status = r.scsi_status;
        a.sense = r.sense;
      } else if (r.command_status != CMD_SUCCESS) {
        a.host_status = 0x07;
      }
      return a;
    };
    return sgtool::run_on_device(workdir_, device_library_, argv, answer, seen);
  }
  // Decodes a reply with a tool's --inhex (binary input); empty exit code
  // when the tool is absent.
  sgtool::Run decode(const std::string& tool, const Bytes& reply, const std::vector<std::string>& options = {}) {
    if (sgtool::find_program(tool).empty()) return {};
    return sgtool::decode_file(workdir_, tool, reply, options);
  }

  // Decodes a reply with a tool that reads it from a device, for the tools
  // whose --inhex this release of sg3-utils lacks (sg_luns, sg_readcap,
  // sg_modes): the tool's command is answered with `reply`, cut at its
  // allocation length, a shorter reply being an underrun.
  sgtool::Run decode_by_device(const std::vector<std::string>& argv, const Bytes& reply) {
    if (sgtool::find_program(argv[0]).empty()) return {};
    if (device_library_.empty()) device_library_ = sgtool::build_device(workdir_);
    if (device_library_.empty()) return {};
    auto answer = [&reply](const sgtool::Request& q) {
      sgtool::Answer a;
      a.data.assign(reply.begin(), reply.begin() + static_cast<long>(std::min<size_t>(reply.size(), q.length)));
      a.residual = q.length - static_cast<uint32_t>(a.data.size());
      return a;
    };
    return sgtool::run_on_device(workdir_, device_library_, argv, answer);
  }

  sgtool::Workdir workdir_;
  std::string device_library_;

  // Waits (firmware time, generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) { return zktest::eventually(kernel(), pred); }
};

// A CDB as bytes.
inline Bytes inquiry(uint8_t evpd, uint8_t page, uint16_t allocation) {
  return {0x12, evpd, page, static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0};
}
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline uint32_t get_be32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
inline uint64_t get_be64(const Bytes& b, size_t at) {
  return static_cast<uint64_t>(get_be32(b, at)) << 32 | get_be32(b, at + 4);
}
inline std::string text(const Bytes& b, size_t at, size_t n) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

}  // namespace emultest

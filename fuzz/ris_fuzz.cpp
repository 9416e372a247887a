// Feeds mutated configuration images to the acceptance test of a copy and to
// the whole configuration load (read, vote, install, fit to the drives, save),
// on a kernel of its own with the firmware's pools, as the PARSE task runs
// them at start-up. The drives' reserved areas are the fuzzer's input,
// reached through the reserved-area seam; the drives' other commands (the
// write-cache settings the load ends with) go to a test adapter that answers
// each at once, with no data.
//
// Input: byte 0 holds options, the rest is the image as a drive holds it
// from block 2048 (zero past the input's end).
//   bit 0: recompute the CRC over the image's header size, so that mutations
//          reach the checks after it;
//   bit 1: drives 1 and 2 hold the same copy (else drive 0 alone);
//   bit 2: the local memory's signature is the copy's;
//   bit 3: drive 2 is absent;
//   bits 4-7 damage the first used unit of the copy before the CRC is
//   recomputed, as a hostile or damaged image would: bit 4 lists its first
//   drive again in its last list entry, bit 5 counts two drives more than
//   its list holds, bit 6 puts a copy of it into the next unit with its
//   range moved half into its own, bit 7 shifts its block size by 200.
// After the load every installed unit's derived fields are checked (a trap
// when one is not what the unit's other fields make it, or its blocks per
// drive fall short of its size).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bkgnd/expand_services.h"
#include "core/core.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "hal_marlow/i2c.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/reserved_area.h"
#include "ris/reserved_area_media.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "support/test_adapter.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/task.h"
#include "cli/uart.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

namespace {

constexpr uint64_t kXfbPhys = 0x40000000;
constexpr uint64_t kXfbSize = 64ull << 20;
constexpr uint32_t kShramTop = 0x800000;
constexpr uint64_t kCapacity = 1u << 22;
constexpr uint32_t kDrives = 3;

std::vector<uint8_t> g_copy(RIS_IMAGE_SIZE);

uint32_t crc32_ieee(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

u8 media(internal_command_desc* d) {
  auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d->buffer));
  bool read = d->opcode == OP_READ_10 || d->opcode == OP_READ_16;
  if (!read) return 0;  // writes are taken and forgotten
  uint64_t first = drive_params[d->drive].usable_blocks + RIS_PLACE;
  if (d->lba == first && d->length <= RIS_IMAGE_SIZE)
    std::memcpy(buffer, g_copy.data(), d->length);
  else
    std::memset(buffer, 0, d->length);
  return 0;
}

// The stored copy's unit records (current form): unit u's record, its
// state, drive count, drive list, block-size shift and data offset.
constexpr size_t kUnitRecord = RIS_UNIT_AREA + 0x80;
constexpr size_t kState = 4, kCount = 9, kList = 16, kBlockShift = 495, kOffset = 496, kPerDrive = 504;
constexpr size_t kConfiguredUnits = 0x6000 + 0x2C, kLastUnitInUse = 0x6000 + 0x2E;
constexpr uint8_t kUnused = 2;

uint8_t* record(size_t unit) { return g_copy.data() + kUnitRecord + unit * RIS_LOGICAL_UNIT_SIZE; }
uint64_t get_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Bits 4-7 of the options: the damage done to the first used unit.
void damage_unit(uint8_t options) {
  size_t u = 0;
  while (u < 63 && record(u)[kState] == kUnused) ++u;
  uint8_t* r = record(u);
  uint8_t count = r[kCount];
  if ((options & 0x10) && count >= 2 && count <= 128) r[kList + count - 1] = r[kList];
  if (options & 0x20) r[kCount] = uint8_t(count + 2);
  if ((options & 0x40) && u < 63) {
    uint8_t* next = record(u + 1);
    bool was_unused = next[kState] == kUnused;
    std::memcpy(next, r, RIS_LOGICAL_UNIT_SIZE - 0x80);
    put_be64(next + kOffset, get_be64(r + kOffset) + get_be64(r + kPerDrive) / 2);
    if (was_unused && u + 1 < 8) ++g_copy[kConfiguredUnits];
    // The copy's end and its last unit in use take the new unit in.
    if (g_copy[kLastUnitInUse] < u + 1) g_copy[kLastUnitInUse] = uint8_t(u + 1);
    uint32_t size = uint32_t(g_copy[24]) << 24 | g_copy[25] << 16 | g_copy[26] << 8 | g_copy[27];
    uint32_t needed = uint32_t(RIS_UNIT_AREA + (u + 2) * RIS_LOGICAL_UNIT_SIZE);
    if (size && size < needed)
      for (int i = 0; i < 4; ++i) g_copy[24 + i] = uint8_t(needed >> (24 - 8 * i));
  }
  if (options & 0x80) r[kBlockShift] = 200;
}

// The PARSE task runs one load per input.
struct Runner {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;
  bool done = false;
  std::unique_ptr<zkplat::Kernel> kernel;

  void serve() {
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mutex);
        zkplat::IdleWait idle;  // the task waiting for the fuzzer is not runnable
        cv.wait(g, [this] { return pending; });
        pending = false;
      }
      load_config(0);
      {
        std::lock_guard<std::mutex> g(mutex);
        done = true;
      }
      cv.notify_all();
    }
  }

  void run_once() {
    std::unique_lock<std::mutex> g(mutex);
    done = false;
    pending = true;
    cv.notify_all();
    cv.wait(g, [this] { return done; });
  }
};

Runner* g_runner;

void task_entry(u32) {
  if (current_task_id() == TASK_CMPLT) Complete_Task(0);
  if (current_task_id() == TASK_PARSE) {
    ris_restart();
    g_runner->serve();
  }
}

void start() {
  g_runner = new Runner;
  zkplat::KernelConfig c;
  c.scale = 1000;
  g_runner->kernel = std::make_unique<zkplat::Kernel>(c);
  g_runner->kernel->arena().reserve(kXfbPhys, kXfbSize, "$XFB");
  SHRAM_START = static_cast<u8*>(g_runner->kernel->arena().ptr(kXfbPhys));
  XRRAM_start = SHRAM_START + kShramTop;
  XRRAM_SZ = static_cast<u32>(kXfbSize) - kShramTop;
  raidstack_sob_logging = 0;
  if (MEM_Init(nullptr) != 0 || XRRAM_Init() != 0) __builtin_trap();
  num_tasks = OS_MAX_TASKS;
  for (u32 i = 0; i < OS_MAX_TASKS; ++i) OS_queue_create(&mailbox[i], "fuzz", 4, nullptr, 0);
  OS_event_flags_create(&IoPathVars.parse_events, "PARSE");
  OS_event_flags_create(&IoPathVars.complete_events, "CMPLT");
  init_event_notifier();
  static drive_parms records[MAX_DRIVES];
  static PALDeviceInfo_t devices[PAL_DEVICE_TABLE_ENTRIES];
  drive_params = records;
  init_core();
  PALMGR.PALDeviceInfo = devices;
  reserved_area_test_media = media;
  static zktest::TestAdapter adapter;
  adapter.set_mode(zktest::TestAdapter::Mode::Immediate);
  for (u32 d = 0; d < kDrives; ++d) {
    adapter.add_drive(d, PAL_DEVICE_SATA);
    drive_params[d].capacity = kCapacity;
    drive_params[d].usable_blocks = kCapacity - RESERVED_AREA_BLOCKS;
  }
  OS_thread_create(&task[TASK_CMPLT], "CMPLT", task_entry, 0, nullptr, 0, 0, 0, 0, 1);
  OS_thread_create(&task[TASK_PARSE], "PARSE", task_entry, 0, nullptr, 0, 0, 0, 0, 1);
}

// Every unit the load installed is one its mappers can serve: the fields
// they read that follow from the record's other fields are what those make
// them, as a create computes them, however the copy gave them.
void check_installed_units() {
  if (!global_ris) return;
  auto check = [](const logical_data& ld) {
    if (ld.volume_state == VOL_STATE_UNUSED) return;
    const u32 primary = ld.primary_drive_count, strip = ld.distribution_factor;
    const bool direct = ld.data_dist_mode == DIST_DIRECT;
    if (primary == 0 || ld.blocks_per_row != (direct ? strip : strip * primary)) __builtin_trap();
    if (ld.strip_gap != strip * 512u * (primary - 1)) __builtin_trap();
    if (ld.fault_tolerance == FT_RAID1 && ld.mirror_count != 2) __builtin_trap();
    if (ld.fault_tolerance == FT_NWAY && ld.mirror_count != ld.drive_count / primary) __builtin_trap();
    if (ld.parity_groups != 1 || ld.drives_per_group != ld.drive_count ||
        ld.parity_drives_per_group != ld.drive_count - primary)
      __builtin_trap();
    // Each member holds at least the blocks the size takes: whole rows, and
    // a strip (or what is left of one) of a row the size ends in.
    const u64 size = ld.blocks_on_volume, row = u64(strip) * primary;
    const u64 needed = direct ? size : size / row * strip + ((size / strip) % primary ? strip : size % strip);
    if (ld.blocks_per_drive < needed) __builtin_trap();
  };
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_unit& lu = global_ris->array_config.unit[u];
    check(lu.current);
    if (expand_pending(u)) check(lu.pre_expand);
  }
}

// Everything a load leaves behind goes, so that each input starts afresh.
void reset() {
  if (global_ris) __mem_free(MEM_POOL_LPRAM, global_ris);
  global_ris = nullptr;
  abnormal_volume_state = 0;
  ris_load_complete = 0;
  swapped_cables = 0;
  drive_was_configured = 0;
  possibly_kc_drive = 0;
  save_ris_needed = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    drive_parms& f = drive_params[d];
    f.drive_present = 0;
    f.offline = 0;
    f.init_failure_reason = 0;
    f.predictive_failure_logged = 0;
    f.box_index = 255;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_runner) start();
  if (size < 1) return 0;
  uint8_t options = data[0];
  size_t image = size - 1 < RIS_IMAGE_SIZE ? size - 1 : RIS_IMAGE_SIZE;
  std::memset(g_copy.data(), 0, g_copy.size());
  std::memcpy(g_copy.data(), data + 1, image);
  if (options & 0xF0) damage_unit(options);
  if (options & 0x01) {
    uint32_t stored = uint32_t(g_copy[24]) << 24 | g_copy[25] << 16 | g_copy[26] << 8 | g_copy[27];
    uint32_t crc_size = stored == 0 || stored > RIS_FULL_SIZE ? RIS_FULL_SIZE : stored;
    if (crc_size > RIS_CRC_START) {
      uint32_t crc = crc32_ieee(g_copy.data() + RIS_CRC_START, crc_size - RIS_CRC_START);
      for (int i = 0; i < 4; ++i) g_copy[4 + i] = uint8_t(crc >> (24 - 8 * i));
    }
  }

  // The acceptance test alone, on a copy of its own.
  static ris_image* alone = get_ris_memory();
  std::memcpy(alone, g_copy.data(), RIS_IMAGE_SIZE);
  static_cast<void>(ris_valid(alone, 0, RIS_PLACE));

  // The whole load.
  reset();
  drive_params[0].drive_present = 1;
  if (options & 0x02) {
    drive_params[1].drive_present = 1;
    drive_params[2].drive_present = !(options & 0x08);
  }
  uint32_t signature = 0;
  if (options & 0x04) std::memcpy(&signature, g_copy.data() + 0x6024, 4);
  signature = __builtin_bswap32(signature);
  std::memcpy(&local_nvram_contents[6], &signature, 4);
  g_runner->run_once();
  check_installed_units();
  return 0;
}

// Fault injection, bad-block marking and the diagnostics option word.
#include "bmic/fault_injection.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/error_task.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/reset_recovery.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/engine_services.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

u8 call_inject_fault_task;

namespace {

constexpr u32 kMinimumBetweenErrors = 5;
constexpr u32 kMarkBadMaxBytesAndCount = 1024;
constexpr u32 kRandomSpread = 1024;  // a second pick lies in [-1024, +1023] \ {0} of the first
constexpr u8 kNoUnit = 0xFF;

// The host's buffer as armed, and the countdowns of the timer.
u8 fault_injection_enabled;
u32 first_error_left;
u32 next_error_left;
// Per drive, the block the previous random pick chose (valid while set).
u64 remembered_block[MAX_DRIVES];
u8 remembered[MAX_DRIVES];
u64 random_state = 0x9E3779B97F4A7C15ull;

u32 word_at(u32 offset) { return get_le32(fault_injection_buffer + offset); }

bool sas_drive(u32 drive) { return drive_present(drive) && PALDeviceType(drive) == PAL_DEVICE_SAS; }

// A 64-bit pseudo-random number (splitmix64): the sequence is the same on
// every run, so a run that marks blocks at random can be repeated.
u64 next_random() {
  u64 z = (random_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Step 2: the first adapter that exists, is not busy and is not waiting
// out a bus reset has all its ports reset. True when one was.
bool reset_adapters() {
  u32 chips = word_at(INJ_SCSI_CHIP_BITMAP);
  for (u32 a = 0; a < PALMGR.PALRootCount && a < 32; ++a) {
    if (!((chips >> a) & 1)) continue;
    if (a < AQF_BUSES && AQF[a].active) continue;
    if (a < RESET_RECOVERY_BUSES && bus_reset_delay_counter[a]) continue;
    // A refused port reset (every one on the AHCI board) is reported and
    // the firing goes on: it says nothing of the drives.
    if (PAL_API_ResetAllPorts(static_cast<u8>(a)) != 0) {
      UART_Print("FAILED: PAL_API ResetAllPorts bus=%u (inject_fault)\n", a);
      continue;
    }
    return true;
  }
  return false;
}

void reset_logical_units() {
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!fault_injection_drive_selected(d) || !sas_drive(d)) continue;
    if (PAL_API_ResetLU(d, PAL_ACTIVE_PATH, 0) != 0) {
      UART_Print("FAILED: PAL_API ResetLU D%03u U%02u (inject_fault - SAS)\n", d, 0u);
      FW_LOCKUP(LU_SMGR_RESET_LOGUNIT_ERROR, d);
    }
  }
}

u32 first_selected_sas_drive() {
  for (u32 d = 0; d < MAX_DRIVES; ++d)
    if (fault_injection_drive_selected(d) && sas_drive(d)) return d;
  return MAX_DRIVES;
}

// Step 5: true when a waiting request was aborted.
bool abort_one_task() {
  if (first_selected_sas_drive() == MAX_DRIVES || !IoPathVars.timeout_head) return false;
  physical_request* chosen = IoPathVars.timeout_head;
  for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst)
    if (fault_injection_drive_selected(r->actual_drive)) {
      chosen = r;
      break;
    }
  u32 drive = chosen->actual_drive;
  if (PAL_API_AbortTask(drive, PAL_ACTIVE_PATH, 0, &chosen->PALPhyReq) != 0) {
    UART_Print("FAILED: PAL_API AbortTask D%03u (inject_fault)\n", drive);
    FW_LOCKUP(LU_SMGR_ABORT_ERROR, drive);
  }
  return true;
}

// Step 6: true when the firing ends here (done, or the drive was busy).
bool abort_task_set() {
  u32 d = first_selected_sas_drive();
  if (d == MAX_DRIVES) return false;
  if (pal_device_flags(d)) return true;
  if (PAL_API_AbortTaskSet(d, PAL_ACTIVE_PATH, 0) != 0) {
    UART_Print("FAILED: PAL_API AbortTaskSet D%03u (inject_fault)\n", d);
    FW_LOCKUP(LU_SMGR_ABORT_ERROR, d);
  }
  return true;
}

void fire() {
  u32 firmware = word_at(INJ_FIRMWARE_FAULTS);
  u32 types = word_at(INJ_ERROR_TYPES);
  if (firmware & INJ_FIRMWARE_LOCKUP) FW_LOCKUP(LU_FAULT_INJECTION, 0);
  // A hang would only wedge the controller: it is reported and not made.
  if (firmware & INJ_FIRMWARE_HANG) UART_Print("inject_fault: firmware hang requested, not made\n");
  if ((types & INJ_RESET_ADAPTERS) && reset_adapters()) return;
  if (types & INJ_RESET_DRIVES) fault_injection_reset_drives();
  if (types & INJ_RESET_LU) reset_logical_units();
  if ((types & INJ_ABORT_TASK) && abort_one_task()) return;
  if ((types & INJ_ABORT_TASK_SET) && abort_task_set()) return;
  if (types & INJ_COMPLETIONS)
    __atomic_store_n(&fault_injection_drives, get_le32(fault_injection_buffer + INJ_DRIVE_BITMAP), __ATOMIC_SEQ_CST);
  if (types & INJ_MEDIA_ERRORS) call_inject_fault_task = 1;
}

u32 refuse(logical_request* l) {
  l->Status = BMIC_INVALID;
  return 1;
}

}  // namespace

bool fault_injection_drive_selected(u32 drive) {
  if (drive >= 128) return false;
  return (get_le16(fault_injection_buffer + INJ_DRIVE_BITMAP + 2 * (drive / 16)) >> (drive % 16)) & 1;
}

void fault_injection_select_drive(u32 drive, bool on) {
  if (drive >= 128) return;
  u8* w = fault_injection_buffer + INJ_DRIVE_BITMAP + 2 * (drive / 16);
  u32 v = get_le16(w);
  v = on ? v | (1u << (drive % 16)) : v & ~(1u << (drive % 16));
  w[0] = static_cast<u8>(v);
  w[1] = static_cast<u8>(v >> 8);
}

void fault_injection_reset_drives() {
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!fault_injection_drive_selected(d)) continue;
    bool enclosure = non_disk_device_present(d) && PALDeviceType(d) == PAL_DEVICE_SEP;
    if (!drive_present(d) && !enclosure) continue;
    if (PAL_API_ResetDevice(d, PAL_ACTIVE_PATH) != 0) {
      UART_Print("FAILED: PAL_API ResetDev D%03u (inject_fault - SAS/SATA or SES)\n", d);
      FW_LOCKUP(LU_SMGR_RESET_TARGET_ERROR, d);
    }
  }
}

// ---------------------------------------------------------------------------
// The timer

u32 fault_injection_armed(void) { return fault_injection_enabled; }

void fault_injection_tick(void) {
  if (!fault_injection_enabled) return;
  if (first_error_left) {
    if (--first_error_left) return;
  } else if (next_error_left && --next_error_left) {
    return;
  }
  // A firing ends early at its first adapter reset, abort or busy drive:
  // the delay to the next one is set before it starts.
  next_error_left = word_at(INJ_TIME_BETWEEN_ERRORS);
  if (!next_error_left) fault_injection_enabled = 0;
  fire();
}

void fault_injection_arm_from_buffer(void) {
  first_error_left = word_at(INJ_TIME_TO_FIRST_ERROR);
  next_error_left = 0;
  fault_injection_enabled = first_error_left != 0;
}

void fault_injection_disarm(void) { fault_injection_enabled = 0; }

u32 bmic_inject_faults(logical_request* l) {
  u8 buffer[INJ_BUFFER_SIZE];
  // A shorter buffer would arm zeros for every field it does not reach.
  if (!bmic_receive_all(l, buffer, sizeof buffer)) return refuse(l);
  if (get_le32(buffer + INJ_TIME_BETWEEN_ERRORS) < kMinimumBetweenErrors)
    put_le32(buffer + INJ_TIME_BETWEEN_ERRORS, kMinimumBetweenErrors);
  OS_global_lock_guard g;
  vmk_Memcpy(fault_injection_buffer, buffer, sizeof buffer);
  first_error_left = get_le32(buffer + INJ_TIME_TO_FIRST_ERROR);
  next_error_left = 0;
  fault_injection_enabled = first_error_left != 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Random media errors

void inject_fault_from_bkgnd_task(void) {
  call_inject_fault_task = 0;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!fault_injection_drive_selected(d) || !drive_present(d)) continue;
    u64 capacity = drive_params ? drive_params[d].capacity : 0;
    if (!capacity) continue;
    u64 block;
    if (remembered[d]) {
      u64 step = next_random() % (2 * kRandomSpread - 1);
      // 0..1022 below the block, 1..1023 above it: never the block itself.
      s64 offset = step < kRandomSpread ? -static_cast<s64>(step + 1) : static_cast<s64>(step - kRandomSpread + 1);
      block = remembered_block[d] + static_cast<u64>(offset);
      remembered[d] = 0;
    } else {
      block = next_random();
      remembered_block[d] = block;
      remembered[d] = 1;
    }
    mark_bad_with_stripe_locking(d, block % capacity);
  }
}

// ---------------------------------------------------------------------------
// Marking a block bad

namespace {

u32 mark_bad(u32 drive, u64 block, u32 bytes, u32 count) {
  const drive_parms* p = drive < MAX_DRIVES && drive_params ? &drive_params[drive] : nullptr;
  // A block past the drive's end would be sent to the drive as it stands.
  if (!p || bytes + count > kMarkBadMaxBytesAndCount || !p->drive_present || block >= p->capacity)
    return BMIC_INVALID;
  if (XRRAM_Largest() < 2) return BMIC_FAILED;
  bool bkgnd = current_task_id() == TASK_BKGND;
  if (!bkgnd) background_hold();
  xrram_descriptor* descriptor;
  void* buffer = XRRAM_Alloc(2, &descriptor, 1);
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  vmk_Memset(l, 0, offsetof(logical_request, simple_array));
  l->unit = kNoUnit;
  l->sg = l->simple_array;
  // Failures of these commands are the answer, not something to recover.
  l->request_type = RT_PHYSICAL;

  u32 status = 0;
  u32 unit = MAX_LOGICAL_UNITS;
  u64 stripe = 0;
  u32 stripe_length = 0;
  logical_data* ld = nullptr;
  {
    OS_global_lock_guard g;
    unit = ris_get_volume_id(drive, block);
    if (unit < MAX_LOGICAL_UNITS) {
      ld = get_logical_data(unit);
      u32 df = ld ? ld->distribution_factor : 0;
      stripe = ld && df ? map_physical_block_to_stripe_logical_block(block, ld) : LAYOUT_NO_BLOCK;
      u64 row = ld && df ? map_physical_block_to_stripe_logical_block(ld->drive_offset + df, ld) : 0;
      stripe_length = static_cast<u32>(row ? row : 1);
      if (stripe == LAYOUT_NO_BLOCK)
        status = BMIC_FAILED;
      else if (stripe_locked_internal(stripe, stripe_length, static_cast<u8>(unit), ld))
        status = BMIC_FAILED;
      else
        lock_stripe_internal(stripe, stripe_length, static_cast<u8>(unit), 1, l);
    }
  }
  bool locked = unit < MAX_LOGICAL_UNITS && status == 0;
  if (status == 0 && mark_bad_permanently(drive, block, l, r, buffer) >= 4) status = BMIC_FAILED;
  if (locked) {
    OS_global_lock_guard g;
    unlock_stripe(stripe, stripe_length, static_cast<u8>(unit), ld);
  }
  // A command the stop left out keeps its request, logical request and buffer.
  if (!tasks_told_to_stop() || __atomic_load_n(&l->physical_count, __ATOMIC_ACQUIRE) == 0) {
    free_physical_request(r);
    free_logical_request(l);
    XRRAM_Free(descriptor);
  } else {
    status = BMIC_FAILED;
  }
  if (!bkgnd) background_resume();
  return status;
}

}  // namespace

u32 mark_bad_with_stripe_locking(u32 drive, u64 block) { return mark_bad(drive, block, 255, 0); }

u32 bmic_mark_bad_sector(logical_request* l) {
  u8 buffer[MBB_SIZE];
  // A shorter buffer would name drive 0, block 0.
  if (!bmic_receive_all(l, buffer, sizeof buffer)) return refuse(l);
  u64 block = get_le64(buffer + MBB_PBLOCK);
  // CDB byte 2 (the top byte of `block`) bit 0: the block's high word counts.
  if (!((l->block >> 24) & 1)) block &= 0xFFFFFFFFull;
  u32 status = mark_bad(buffer[MBB_DRIVE], block, buffer[MBB_BYTES], get_le16(buffer + MBB_COUNT));
  if (status == BMIC_INVALID) return refuse(l);
  l->Status = static_cast<u8>(l->Status | status);
  return 1;
}

// ---------------------------------------------------------------------------
// The diagnostics option word

u32 bmic_debug_set_diags_options(logical_request* l) {
  u8 value[4];
  if (!bmic_receive_all(l, value, sizeof value)) return refuse(l);
  OS_global_lock_guard g;
  IoPathVars.diags_options = get_le32(value);
  return 1;
}

u32 bmic_debug_sense_diags_options(logical_request* l) {
  u8 value[4];
  put_le32(value, IoPathVars.diags_options);
  bmic_send(l, value, sizeof value);
  return 1;
}

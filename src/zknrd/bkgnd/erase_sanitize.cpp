// Sanitize: a SAS drive's own block erase in place of an overwrite. Its
// start (SANITIZE with IMMED), the progress read from the drive's sense
// data at most every 512 ticks, the probe of what a drive supports (which
// also notices a sanitize the drive is still running from before a
// restart), and the drive's sanitize parameters dropped when the drive
// fails or goes away.
#include "bkgnd/erase.h"

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/hot_plug_services.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "tasks/complete_task.h"
#include "tasks/disk_discovery.h"

namespace {

constexpr u8 kSanitizeBlockImmediate = 0x82;  // IMMED, service action 2 (block erase)
constexpr u8 kOneCommandWithAction = 2;
constexpr u32 kOpcodeReplyBytes = 14;
constexpr u8 kSupported = 3;
constexpr u8 kBlockErase = 2, kCryptoErase = 3;
constexpr u8 kAscqSanitizing = 0x1B;
constexpr u32 kProbePause = 12;
constexpr u32 kRunningChecks = 4;
constexpr u32 kPollShift = 9;  // a progress poll at most every 512 ticks
constexpr u16 kResumedWord = 154;
constexpr u32 kFixedSense = 0x70, kFixedSenseAdditional = 10;
constexpr u32 kHeldPercent = 99;

struct sense_of {
  bool check = false;
  u8 key = 0, asc = 0, ascq = 0;
};

// One waited command through the caller's requests; its status and sense.
u8 command(u32 drive, logical_request* l, physical_request* r, u8 opcode, u8 flags, void* buffer, u32 length,
           sense_of* sense) {
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(drive);
  d.flags = flags;
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = buffer ? length : 0;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  ++erase_commands_sent;
  u8 status = static_cast<u8>(internal_command(&d));
  if (sense) {
    *sense = {};
    if (status >= 4 && r->iop_scsi_status == SCSI_STATUS_CHECK_CONDITION) {
      u8 valid = 0;
      u64 information = 0;
      sense->check = true;
      get_sense_info(r, &sense->key, &sense->asc, &sense->ascq, &valid, &information);
    }
  }
  return status;
}

bool sanitizing_sense(const sense_of& s) { return s.check && erase_kcq_sanitize_in_progress(s.key, s.asc, s.ascq); }

u8 test_unit(u32 drive, logical_request* l, physical_request* r, sense_of* sense) {
  return command(drive, l, r, OP_TEST_UNIT_READY, 0, nullptr, 0, sense);
}

// REPORT SUPPORTED OPERATION CODES for SANITIZE with one service action.
u8 report_sanitize(u32 drive, logical_request* l, physical_request* r, u8* buffer, u8 action, sense_of* sense) {
  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  r->cdb[0] = OP_MAINTENANCE_IN;
  r->cdb[1] = MI_REPORT_SUPPORTED_OPCODES;
  r->cdb[2] = kOneCommandWithAction;
  r->cdb[3] = OP_SANITIZE;
  r->cdb[5] = action;
  r->cdb[9] = kOpcodeReplyBytes;
  vmk_Memset(buffer, 0, kOpcodeReplyBytes);
  return command(drive, l, r, OP_MAINTENANCE_IN, 0, buffer, kOpcodeReplyBytes, sense);
}

// The answer names the service action as supported. Only the usage byte's
// service-action bits are compared: the other bits of that byte say which
// CDB bits the drive takes (IMMED among them).
bool action_supported(const u8* reply, u8 action) {
  return (reply[1] & 0x07) == kSupported && reply[4] == OP_SANITIZE && (reply[5] & 0x1F) == action;
}

// Asked once more when it fails, after a pause when the drive is not ready.
u8 report_twice(u32 drive, logical_request* l, physical_request* r, u8* buffer, u8 action, sense_of* sense) {
  u8 status = report_sanitize(drive, l, r, buffer, action, sense);
  if (status < 4) return status;
  if (sense->check && sense->key == SENSE_NOT_READY && sense->asc == ASC_NOT_READY) OS_sleep(kProbePause);
  return report_sanitize(drive, l, r, buffer, action, sense);
}

bool other_drive_sanitizing(u32 drive) {
  for (u32 d = 0; d < ERASE_DRIVES; ++d)
    if (d != drive && is_drive_params_set_for_sanitizing(d)) return true;
  return false;
}

void forget_sanitize(drive_parms* p) {
  p->sanitize_capabilities = 0;
  p->erase_state = SANITIZE_IDLE;
  p->sanitize_flags = 0;
}

// A drive found running a sanitize: its erase becomes a running sanitize
// polled by the background task.
void mark_resumed(u32 drive, drive_parms* p) {
  {
    OS_global_lock_guard g;
    u16 old = ep_p[drive].word;
    ep_p[drive].word = kResumedWord;
    p->erase_state = SANITIZE_RESUMED;
    p->sanitize_flags = static_cast<u16>(p->sanitize_flags | (old & SANITIZE_FLAG_REQUESTED));
    p->sanitize_capabilities = SANITIZE_FOUND_RUNNING;
    p->sanitize_percent = 0;
    p->drive_present = startup_discovery_complete ? 1 : 0;
    erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_SANITIZE);
  }
  erase_store_drive_word(drive);
  drive_go_offline(drive, OFFLINE_ERASE);
  update_drive_leds(65535);
}

// A sanitize that did not start, or cannot: the drive's erase fails and
// the drive stays offline.
void sanitize_failed(u32 drive, bool command_failed) {
  erase_set_fail_sanitize_drive(drive);
  UART_Print("Failed to operate sanitize, the drive D%03u is kept offline.\n", drive);
  if (command_failed)
    UART_Print("Type of device does not support sanitize, D%03u, type=0x%02X\n", drive, PALDeviceType(drive));
}

}  // namespace

u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier) {
  return key == SENSE_NOT_READY && code == ASC_NOT_READY && qualifier == kAscqSanitizing ? 1 : 0;
}

u32 is_drive_params_set_for_sanitizing(u32 drive) {
  u32 bound = PALMGR.total_slots && PALMGR.total_slots < MAX_DRIVES ? PALMGR.total_slots : MAX_DRIVES;
  const drive_parms* p = drive < bound ? drive_record(drive) : nullptr;
  if (!p || p->non_disk_device_present) return 0;
  return p->erase_state >= SANITIZE_REQUESTED && p->erase_state < SANITIZE_HELD ? 1 : 0;
}

u32 erase_sanitize_needed(void) {
  for (u32 d = 0; d < ERASE_DRIVES; ++d)
    if (is_drive_params_set_for_sanitizing(d)) return 1;
  return 0;
}

void erase_drop_sanitize_needed(void) {
  OS_global_lock_guard g;
  if (!erase_sanitize_needed()) erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_SANITIZE);
}

u32 erase_sanitize_running_SAS(physical_request* preq, logical_request* lreq, u32 drive) {
  for (u32 i = 0; i < kRunningChecks; ++i) {
    sense_of s;
    u8 status = test_unit(drive, lreq, preq, &s);
    if (status < 4) return 0;
    if (sanitizing_sense(s)) return 1;
    // A unit attention or a lost answer says nothing yet: ask again.
    if (s.check && s.key != SENSE_UNIT_ATTENTION) return 0;
  }
  return 0;
}

u32 erase_recover_sanitize_state(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return 1;
  mark_resumed(drive, p);
  return 1;
}

u32 erase_sense_sanitize_support_SAS(physical_request* preq, logical_request* lreq, u8* buffer, u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return 4;
  if (p->erase_state == SANITIZE_RESUMED) return 2;
  if (p->erase_state == SANITIZE_NOT_POSSIBLE) {
    OS_global_lock_guard g;
    forget_sanitize(p);
    return 4;
  }
  {
    OS_global_lock_guard g;
    ep_p[drive].word = static_cast<u16>(ep_p[drive].word & ~ERASE_SANITIZE_BIT);
  }
  sense_of tur;
  if (test_unit(drive, lreq, preq, &tur) >= 4) {
    bool gone = tur.check && tur.key == SENSE_ABORTED_COMMAND;
    if (!gone) {
      OS_sleep(kProbePause);
      if (test_unit(drive, lreq, preq, &tur) >= 4)
        gone = tur.check && (tur.key == SENSE_ABORTED_COMMAND ||
                             (tur.key == SENSE_HARDWARE_ERROR && tur.asc == ASC_NOT_READY));
      else
        tur = {};
    }
    if (gone) {
      OS_global_lock_guard g;
      forget_sanitize(p);
      return 4;
    }
  }

  u8 capabilities = 0;
  sense_of report;
  if (report_twice(drive, lreq, preq, buffer, kBlockErase, &report) < 4 && action_supported(buffer, kBlockErase))
    capabilities |= SANITIZE_BLOCK_ERASE;

  if (sanitizing_sense(tur) && sanitizing_sense(report)) {
    bool confirm = !startup_discovery_complete || p->erase_state == SANITIZE_HELD;
    if (!confirm || erase_sanitize_running_SAS(preq, lreq, drive)) {
      UART_Print("Drive=D%03u is resuming its sanitize operation!\n", drive);
      mark_resumed(drive, p);
      return 2;
    }
  }

  if (report_twice(drive, lreq, preq, buffer, kCryptoErase, &report) < 4 && action_supported(buffer, kCryptoErase))
    capabilities |= SANITIZE_CRYPTO_ERASE;
  OS_global_lock_guard g;
  p->sanitize_capabilities = capabilities ? capabilities : static_cast<u8>(SANITIZE_NONE);
  return 2;
}

void erase_probe_discovered_drive(u32 drive, physical_request* preq, u8* buffer) {
  if (PALDeviceType(drive) != PAL_DEVICE_SAS || !drive_present(drive)) return;
  erase_sense_sanitize_support_SAS(preq, get_thread_logical(), buffer, drive);
}

void erase_probe_arrived_drive(u32 drive, physical_request* preq, logical_request* lreq, u8* buffer) {
  const drive_parms* p = drive_record(drive);
  if (!p || PALDeviceType(drive) != PAL_DEVICE_SAS || p->non_disk_device_present || p->init_failure_reason) return;
  erase_sense_sanitize_support_SAS(preq, lreq, buffer, drive);
}

u32 erase_sense_sanitize_progress_SAS(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return 4;
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  xrram_descriptor* descriptor = nullptr;
  u8* sense = static_cast<u8*>(XRRAM_Alloc(1, &descriptor, 1));
  u32 result = 0;
  u32 percent = erase_percent_of(ep_p[drive].word);
  // A drive that is ready again has ended the sanitize this poll saw
  // running, however little of it the last answer showed.
  if (test_unit(drive, l, r, nullptr) < 4) {
    percent = 100;
  } else {
    vmk_Memset(sense, 0, REQUEST_SENSE_BYTES);
    u8 status = command(drive, l, r, OP_REQUEST_SENSE, 0, sense, REQUEST_SENSE_BYTES, nullptr);
    if (status) {
      vmk_Memset(sense, 0, REQUEST_SENSE_BYTES);
      status = command(drive, l, r, OP_REQUEST_SENSE, 0, sense, REQUEST_SENSE_BYTES, nullptr);
      if (status > 2) result = status;
    }
    // Progress comes only in fixed, current sense of the whole 18 bytes
    // (additional length 10).
    if (!result && (sense[0] & 0x7F) == kFixedSense && sense[7] >= kFixedSenseAdditional &&
        erase_kcq_sanitize_in_progress(sense[2] & 0x0F, sense[12], sense[13])) {
      u32 got = (static_cast<u32>(sense[16]) << 8 | sense[17]) * 100 / 65535;
      u32 held = got > kHeldPercent ? kHeldPercent : got;
      if (held > percent) percent = held;
    }
  }
  if (!result && percent > erase_percent_of(ep_p[drive].word)) {
    {
      OS_global_lock_guard g;
      if (percent >= 100) {
        ep_p[drive].word = static_cast<u16>((ep_p[drive].word & 0x8060) | ERASE_DONE_FORM);
        if (!erase_sanitize_needed()) erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_SANITIZE);
      } else {
        ep_p[drive].word = erase_with_percent(ep_p[drive].word, percent);
        p->sanitize_percent = static_cast<u8>(percent);
      }
    }
    erase_store_drive_word(drive);
    if (percent >= 100) save_ris();
  }
  XRRAM_Free(descriptor);
  free_physical_request(r);
  free_logical_request(l);
  return result;
}

u32 sanitize_drive(u32 drive, u32 capabilities) {
  drive_parms* p = drive_record(drive);
  if (!p || p->erase_state == SANITIZE_NOT_POSSIBLE) return 4;
  erase_entry& e = ep_p[drive];
  if (erase_percent_of(e.word) > 100) {
    OS_global_lock_guard g;
    e.word = erase_with_percent(e.word, 0);
  }
  const u8 stamp = static_cast<u8>(OS_time_get() >> kPollShift);
  const u8 s = p->erase_state;
  if (s == SANITIZE_REQUESTED || s == SANITIZE_RUNNING || s == SANITIZE_RESUMED) {
    if (stamp == p->sanitize_poll_stamp) return 2;
    {
      OS_global_lock_guard g;
      p->sanitize_poll_stamp = stamp;
      p->drive_present = 0;
    }
    if (PALDeviceType(drive) == PAL_DEVICE_SAS) erase_sense_sanitize_progress_SAS(drive);
    return 2;
  }

  p->sanitize_poll_stamp = stamp;
  if (!(capabilities & SANITIZE_BLOCK_ERASE) || !(p->sanitize_flags & SANITIZE_FLAG_BLOCK) ||
      !(p->sanitize_flags & SANITIZE_FLAG_REQUESTED) || PALDeviceType(drive) != PAL_DEVICE_SAS) {
    // Nothing the drive can do: its erase ends failed rather than asking
    // again on every step.
    sanitize_failed(drive, true);
    return 4;
  }
  {
    OS_global_lock_guard g;
    e.word = erase_with_percent(e.word, 0);
  }
  drive_go_offline(drive, OFFLINE_ERASE);
  {
    OS_global_lock_guard g;
    p->sanitize_percent = 0;
    p->erase_state = SANITIZE_RUNNING;
    e.word = static_cast<u16>(e.word | SANITIZE_FLAG_BLOCK);
  }

  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  sense_of sense;
  u8 status = command(drive, l, r, OP_SANITIZE, kSanitizeBlockImmediate, nullptr, 0, &sense);
  // A drive answers an immediate SANITIZE with CHECK CONDITION (sanitize in
  // progress) or, as the standard has it, with GOOD: then the drive itself
  // must show the sanitize running.
  bool started = sanitizing_sense(sense) || (status < 4 && erase_sanitize_running_SAS(r, l, drive));
  free_physical_request(r);
  free_logical_request(l);
  if (started) {
    erase_store_drive_word(drive);
    OS_global_lock_guard g;
    p->drive_present = 0;
    return 2;
  }
  sanitize_failed(drive, status >= 4);
  return status;
}

void erase_set_fail_sanitize_drive(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p || drive >= ERASE_DRIVES) return;
  {
    OS_global_lock_guard g;
    if (!other_drive_sanitizing(drive)) erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_SANITIZE);
    ep_p[drive].word = static_cast<u16>((ep_p[drive].word & 0x80F8) | ERASE_FAILED_FORM);
    p->erase_state = SANITIZE_IDLE;
    p->sanitize_flags = 0;
    p->sanitize_percent = 0;
    p->drive_present = 1;
  }
  erase_mark_drive(drive);
  erase_store_drive_word(drive);
  drive_go_offline(drive, OFFLINE_ERASE);
  update_drive_leds(drive);
}

void erase_clear_sanitize_params(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p || drive >= ERASE_DRIVES || !is_drive_params_set_for_sanitizing(drive)) return;
  OS_global_lock_guard g;
  p->drive_present = 1;
  forget_sanitize(p);
  p->sanitize_percent = 0;
  ep_p[drive].word = 0;
  if (!erase_sanitize_needed()) erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_SANITIZE);
  if (global_ris) global_ris->disk.erase[drive] = 0;
}

// Message requests: the LUN address says whether a message aims at a
// volume, a drive or the controller; CDB byte 0 is the message opcode and
// byte 1 its type.
#include "bmic/message_request.h"

#include "bmic/bmic.h"
#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "parse/ciss_parse.h"
#include "core/drive_params.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "project_marlow/start.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "scsi/scsi.h"
#include "tasks/disk_discovery.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"

namespace {

constexpr u8 kOpTaskManagement = 0, kOpReset = 1, kOpRescan = 2, kOpNoOp = 3;
constexpr u32 kWaits = 49, kWaitTicks = 10;
constexpr u32 kScanDelayTicks = 1000;
// How long a rescan waits for the drives' outstanding requests.
constexpr u32 kDrainTicks = 3000;
// How long a rescan waits for the host's requests: longer than the drive
// queues take to give up a request to a drive that does not answer.
constexpr u32 kRescanQuiesceTicks = 12000;
// How long a logical-unit reset waits for the other host requests to end:
// less than the host waits for the reset's answer.
constexpr u32 kLunResetQuiesceTicks = 2000;

constexpr u32 kLockupTargetReset = 171, kLockupLogicalUnitReset = 238;

// Task-management mask bits of the host configuration table.
constexpr u32 kTmfSupported = 1u << 0, kTmfItNexusReset = 1u << 2, kTmfTagMasks = 1u << 16;
constexpr u32 kTmfLogicalUnitReset = 1u << 17;
constexpr u32 kTmfSasOnly = 0x150;

struct message {
  logical_request* request;
  listbuff* command;
  const u8* lun;
  u8 opcode, type;
  u32 drive, path, logical_unit;
};

// Every outcome other than success is reported first.
void answer(message& m, u16 status, u8 request_status = 0) {
  if (request_status) m.request->Status = request_status;
  if (!m.command) return;
  if (status != CMD_SUCCESS) {
    UART_Print("Failed Message Request: Opcode=0x%02X Message_type=0x%02X status=0x%02X\n", m.opcode, m.type,
               status);
    BuildInvalidCmdInfo("Message Request failed", m.command, 24, 1, m.opcode);
  }
  m.command->error.CommandStatus = status;
}

void invalid(message& m) { answer(m, CMD_INVALID, BMIC_INVALID); }

u32 tmf_mask() { return HAL_cfg_table ? HAL_cfg_table->TMFSupportFlags : 0; }

PALDeviceInfo_t* entry_of(u32 drive) { return drive < MAX_DRIVES ? pal_device(drive) : nullptr; }

const drive_parms* record_of(u32 drive) { return drive < MAX_DRIVES && drive_params ? &drive_params[drive] : nullptr; }

// Waits, ten ticks at a time, while the device holds the mark; false when
// it still holds it after the last wait.
bool wait_while(u32 drive, bool ext, u32 mark) {
  for (u32 i = 0; i < kWaits; ++i) {
    PALDeviceInfo_t* e = entry_of(drive);
    bool held;
    {
      OS_global_lock_guard g;
      held = e && ((ext ? e->extDevState : e->DevState) & mark);
    }
    if (!held) return true;
    OS_sleep(kWaitTicks);
  }
  PALDeviceInfo_t* e = entry_of(drive);
  OS_global_lock_guard g;
  return !(e && ((ext ? e->extDevState : e->DevState) & mark));
}

// ---------------------------------------------------------------------------
// A volume: only the logical-unit reset.

void volume_message(message& m) {
  if (m.opcode != kOpReset || m.type != 4) {
    answer(m, CMD_INVALID);
    return;
  }
  u32 unit = m.lun[0] + (static_cast<u32>(m.lun[1] & 0x3F) << 8);
  UART_Print("LUN Reset from host for unit U%02u (cmds=%u, logical_io_count=%u)\n", unit,
             __atomic_load_n(&IoPathVars.cmds, __ATOMIC_RELAXED), logical_io_count());
  const logical_data* ld = unit < MAX_LOGICAL_UNITS && global_ris ? get_logical_data(unit) : nullptr;
  if (!global_ris || !configuration_volumes_present() || !ld || ld->volume_state == VOL_STATE_UNUSED) {
    // The host sees the refusal as a check condition with its sense.
    refuse_with_sense(m.request, 5, 0x25, 0);
    return;
  }
  // The host gives the reset as long as it gave the commands before it; a
  // reset that cannot quiesce them within that time is answered as failed
  // rather than leave the host, and every command behind the reset,
  // without an answer: the host then goes on with its own recovery, which
  // finds the controller answering.
  if (!quiesce_other_host_requests_within(m.request, kLunResetQuiesceTicks)) {
    UART_Print("LUN Reset for unit U%02u not done: host requests still outstanding after %u s\n", unit,
               kLunResetQuiesceTicks / 100);
    answer(m, CMD_TIMEOUT);
    return;
  }
  set_volume_raid_offload_enabled(unit, 0);
  set_volume_raid_offload_enabled(unit, 1);
  SetPendingUAcondition(unit, 2);
  answer(m, CMD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Resets

void bad_target(message& m, const char* line) {
  if (line) UART_Print("%s", line);
  invalid(m);
}

void bus_reset(message& m) {
  u32 target = static_cast<u32>(m.request->cdb[6]) << 8 | m.request->cdb[7];
  u32 adapters = PALMGR.PALRootCount;
  if (target > adapters) {
    invalid(m);
    return;
  }
  if (adapters == 0) {
    answer(m, CMD_SUCCESS);
    return;
  }
  u32 adapter = target == 0 ? 0 : target - 1;
  UART_Print("vScsiReset: Adapter %u bus reset on SCSI_RESET\n", adapter);
  if (PAL_API_ResetAllPorts(static_cast<u8>(adapter)) != 0) {
    if (target == 0)
      UART_Print("FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=%u\n", adapter);
    else
      UART_Print("FAILED: vScsiReset: PAL_API_ResetAllPorts for one bus=%u\n", adapter);
    // An adapter that cannot reset its ports (the AHCI board's answers so
    // to every bus reset) says nothing of the drives: the host is told the
    // reset was not done, and the controller goes on.
    invalid(m);
    return;
  }
  answer(m, CMD_SUCCESS);
}

void target_reset(message& m) {
  const drive_parms* p = record_of(m.drive);
  const PALDeviceInfo_t* e = entry_of(m.drive);
  u8 kind = p ? p->inquiry_data[0] & 0x1F : 0;
  bool ok = p && (p->drive_present || (p->non_disk_device_present &&
                                       ((e && e->PALDeviceType == PAL_DEVICE_SEP) || kind == 1 || kind == 5)));
  if (!ok) {
    bad_target(m, "FAILED: vScsiReset: RESET_TARGET drive and LUN check\n");
    return;
  }
  if (PAL_API_ResetDevice(m.drive, m.path) != 0) {
    UART_Print("FAILED: vScsiReset: PAL_API_ResetDevice failure on D%03u\n", m.drive);
    FW_LOCKUP(kLockupTargetReset, m.drive);
  }
  answer(m, CMD_SUCCESS);
}

void logical_unit_reset(message& m) {
  u32 mask = tmf_mask();
  if (!(mask & kTmfSupported) || !(mask & kTmfLogicalUnitReset)) {
    invalid(m);
    return;
  }
  const drive_parms* p = record_of(m.drive);
  if (!p || !p->non_disk_device_present || p->lun_cnt <= m.logical_unit) {
    bad_target(m, "FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check\n");
    return;
  }
  if (PAL_API_ResetLU(m.drive, m.path, m.logical_unit) != 0) {
    UART_Print("FAILED: vScsiReset: PAL_API_ResetLU failure on D%03u LUN=%u\n", m.drive, m.logical_unit);
    FW_LOCKUP(kLockupLogicalUnitReset, m.drive);
  }
  answer(m, CMD_SUCCESS);
}

void nexus_reset(message& m) {
  u32 mask = tmf_mask();
  const drive_parms* p = record_of(m.drive);
  if (!(mask & kTmfSupported) || !(mask & kTmfItNexusReset) || !p ||
      !(p->drive_present || p->non_disk_device_present)) {
    invalid(m);
    return;
  }
  if (PAL_API_DeviceITNexusReset(m.drive, m.path) != 0) {
    UART_Print("FAILED: vScsiReset: PAL_API_DeviceITNexusReset D%03u\n", m.drive);
    answer(m, CMD_HARDWARE_ERR, BMIC_FAILED);
    return;
  }
  bool done = wait_while(m.drive, false, PAL_DEVSTATE_RESET);
  const PALDeviceInfo_t* e = entry_of(m.drive);
  if (e && (e->extDevState & PAL_EXT_ITN_RESET_FAILED))
    answer(m, CMD_HARDWARE_ERR, BMIC_FAILED);
  else if (!done)
    answer(m, CMD_TIMEOUT);
  else
    answer(m, CMD_SUCCESS);
}

// Returns 0 when the controller reset completed the host command.
u32 reset_message(message& m) {
  switch (m.type) {
    case 0:
      return bmic_reset_command(m.request);
    case 1:
      bus_reset(m);
      break;
    case 3:
      target_reset(m);
      break;
    case 4:
      logical_unit_reset(m);
      break;
    case 5:
      nexus_reset(m);
      break;
    default:
      UART_Print("FAILED: vScsiReset: Bad reset type=%u\n", m.type);
      invalid(m);
      break;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Task management

bool tag_matches(const physical_request* r, u32 drive, u32 low, u32 high, u32 mask_low, u32 mask_high) {
  if (r->drive != drive || r->originator_code != ORIG_PASS_THROUGH || !r->logical) return false;
  const listbuff* c = host_command_of(r->logical);
  if (!c || !c->command) return false;
  return (c->command->TagLower & mask_low) == low && (c->command->TagUpper & mask_high) == high;
}

// The first host request of the drive on the timeout list whose tag, masked,
// is the one asked for. The caller holds the global lock.
physical_request* find_tagged(u32 drive, u32 low, u32 high, u32 mask_low, u32 mask_high) {
  for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst)
    if (tag_matches(r, drive, low, high, mask_low, mask_high)) return r;
  return nullptr;
}

bool still_listed(const physical_request* found) {
  for (const physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst)
    if (r == found) return true;
  return false;
}

// Query task (4) and abort task (13): the tag search, and the adapter call
// made while the found request is known to be still out, on the same drive
// with the same tag; otherwise it counts as not found. The adapter only
// queues the function, so the call is made with the global lock held.
void tagged_task(message& m) {
  u32 low_mask = ~0u, high_mask = ~0u;
  u32 mask = tmf_mask();
  if ((mask & kTmfTagMasks) && HAL_cfg_table) {
    low_mask = ~get_le32(HAL_cfg_table->Reserved104);
    high_mask = ~get_le32(HAL_cfg_table->Reserved104 + 4);
  }
  u32 low = get_le32(m.request->cdb + 4) & low_mask;
  u32 high = get_le32(m.request->cdb + 8) & high_mask;
  if (low == 0 && high == 0) {
    answer(m, CMD_INVALID);
    return;
  }
  bool query = m.type == 4;
  u32 result = 0;
  bool found = false;
  {
    OS_global_lock_guard g;
    physical_request* r = find_tagged(m.drive, low, high, low_mask, high_mask);
    // Checked again just before the call: the request may have completed
    // (and been used again) since it was found.
    if (r && still_listed(r) && tag_matches(r, m.drive, low, high, low_mask, high_mask)) {
      found = true;
      result = query ? PAL_API_QueryTask(m.drive, m.path, m.logical_unit, &r->PALPhyReq, &m.command->error)
                     : PAL_API_AbortTask(m.drive, m.path, m.logical_unit, &r->PALPhyReq);
    }
  }
  if (!found) {
    if (query)
      UART_Print("Tag not found D%03u\n", m.drive);
    else
      UART_Print("TAG not match D%03u! :", m.drive);
    answer(m, CMD_SUCCESS);
    return;
  }
  if (!query) {
    answer(m, result ? CMD_UNABORTABLE : CMD_SUCCESS);
    return;
  }
  if (result) {
    UART_Print("PAL_API_QueryTask returned UNSUCCESSFUL\n");
    answer(m, CMD_SUCCESS);
    return;
  }
  if (!wait_while(m.drive, true, PAL_EXT_QUERY_TASK))
    answer(m, CMD_TIMEOUT);
  else
    answer(m, m.command->error.ScsiStatus ? CMD_TASK_PRESENT : CMD_SUCCESS);
}

void query_set(message& m, bool async) {
  u32 result = async ? PAL_API_QueryAsyncEvent(m.drive, m.path, m.logical_unit, &m.command->error)
                     : PAL_API_QueryTaskSet(m.drive, m.path, m.logical_unit, &m.command->error);
  if (result) {
    UART_Print(async ? "PAL_API_QueryAsyncEvent returned UNSUCCESSFUL\n"
                     : "PAL_API_QueryTaskSet returned UNSUCCESSFUL\n");
    answer(m, CMD_SUCCESS);
  } else if (!wait_while(m.drive, true, async ? PAL_EXT_QUERY_ASYNC_EVENT : PAL_EXT_QUERY_TASK_SET)) {
    answer(m, CMD_TIMEOUT);
  } else {
    answer(m, m.command->error.ScsiStatus ? CMD_TASK_PRESENT : CMD_SUCCESS);
  }
  if (async) m.command->error.SenseLen = 3;
}

void task_management(message& m) {
  const drive_parms* p = record_of(m.drive);
  if (!p || !(p->drive_present || p->non_disk_device_present)) {
    answer(m, CMD_INVALID);
    return;
  }
  u32 mask = tmf_mask();
  const PALDeviceInfo_t* e = entry_of(m.drive);
  bool sas_lun0 = p->drive_present && m.logical_unit == 0 && e && e->PALDeviceType == PAL_DEVICE_SAS;
  if (!p->non_disk_device_present && !sas_lun0) mask &= ~kTmfSasOnly;
  if (!(mask & kTmfSupported)) {
    answer(m, CMD_INVALID);
    return;
  }
  static const u32 kBit[14] = {0, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0, 0, 0, 0, 0, 0, 0x08};
  if (m.type >= 14 || kBit[m.type] == 0) {
    sob_alert("FAILED: Illegal TMF Type=0x%X\n", m.type);
    answer(m, CMD_INVALID);
    return;
  }
  if (!(mask & kBit[m.type])) {
    answer(m, CMD_INVALID);
    return;
  }
  switch (m.type) {
    case 1:
      answer(m, PAL_API_AbortTaskSet(m.drive, m.path, m.logical_unit) ? CMD_ABORT_FAILED : CMD_SUCCESS);
      break;
    case 2:
      UART_Print("FAILED: CLEAR ACA not implemented\n");
      answer(m, CMD_INVALID);
      break;
    case 3:
      answer(m, PAL_API_ClearTaskSet(m.drive, m.path, m.logical_unit) ? CMD_ABORT_FAILED : CMD_SUCCESS);
      break;
    case 4:
    case 13:
      tagged_task(m);
      break;
    case 5:
      query_set(m, false);
      break;
    case 6:
      query_set(m, true);
      break;
  }
}

// ---------------------------------------------------------------------------
// Rescan

void rescan_all(message& m) {
  bool hot_plug_off = (disable_hot_plug_events & 0x81) != 0;
  bool domain_ok = dual_domain_supported != 0 || dual_domain_detected == 0;
  bool expander = (PALMGR.timer_flags & PAL_TIMER_EXPANDER_PRESENT) != 0;
  if (!hot_plug_off || !domain_ok || expander) {
    answer(m, CMD_SUCCESS);
    return;
  }
  UART_Print("MsgReq_ScanAll: delay\n");
  OS_sleep(kScanDelayTicks);
  // The drive records are cleared below: no host request may be running
  // and no drive request may be out while that happens. Host requests held
  // (behind an adapter in reset, by driver_disabled) may not end for long:
  // the rescan is refused then, as for drive requests still out.
  if (!quiesce_other_host_requests_within(m.request, kRescanQuiesceTicks)) {
    UART_Print("MsgReq_ScanAll: host requests still outstanding, rescan refused\n");
    answer(m, CMD_INVALID);
    return;
  }
  u32 waited = 0;
  while (__atomic_load_n(&IoPathVars.physicals_outstanding, __ATOMIC_ACQUIRE) != 0 && waited < kDrainTicks) {
    OS_sleep(1);
    ++waited;
  }
  if (__atomic_load_n(&IoPathVars.physicals_outstanding, __ATOMIC_ACQUIRE) != 0) {
    UART_Print("MsgReq_ScanAll: drive requests still outstanding, rescan refused\n");
    answer(m, CMD_INVALID);
    return;
  }
  static known_drives known;
  {
    OS_global_lock_guard g;
    remember_known_drives(&known);
    PAL_MGR_Init(PALMGR_init);
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    // Every drive record back to its start-up values: cleared, '?' as the
    // first inquiry byte and no queue-depth limit.
    schedule_drive_request_init();
  }
  UART_Print("\n");
  UART_disable_timestamps();
  UART_Print("MsgReq_ScanAll: calling PAL_API_ScanDevices()\n");
  PAL_API_ScanDevices();
  get_rediscovered_device_info(&known);
  initialize_sas_enclosures();
  check_phy_DWORD_errors(nullptr, nullptr);
  display_discovered_device_info();
  check_phy_DWORD_errors(nullptr, nullptr);
  // The host's resume will not rescan after this one: a member put back
  // meanwhile is taken back now.
  take_back_rescanned_drives();
  update_drive_leds(0xFFFF);
  sep_scan_flag = 1;
  UART_enable_timestamps();
  UART_Print("\n");
  answer(m, CMD_SUCCESS);
}

void rescan(message& m) {
  switch (m.type) {
    case 0:
      rescan_all(m);
      return;
    case 1:
      UART_Print("MsgReq_ScanSpecifiedBus NOT IMPLEMENTED YET\n");
      break;
    case 3:
      UART_Print("MsgReq_ScanTarget NOT IMPLEMENTED YET\n");
      break;
    case 4:
      UART_Print("MsgReq_ScanLun NOT IMPLEMENTED YET\n");
      break;
    default:
      break;
  }
  answer(m, CMD_INVALID);
}

}  // namespace

u32 bmic_MessageRequest(logical_request* request) {
  if (!(request->request_type & RT_MESSAGE)) return 1;
  message m{};
  m.request = request;
  m.command = host_command_of(request);
  if (!m.command || !m.command->command) return 1;
  m.lun = m.command->command->LUN;
  m.opcode = request->cdb[0];
  m.type = request->cdb[1];
  if ((m.lun[3] >> 6) == 1) {
    volume_message(m);
    return 1;
  }
  m.drive = extract_drive_from_lun_address(m.lun + 6);
  m.logical_unit = m.lun[4];
  m.path = PAL_ACTIVE_PATH;
  if (m.lun[5] & 0x80) {
    m.path = m.lun[5] & 7u;
    if (m.path > 3) {
      answer(m, CMD_INVALID);
      return 1;
    }
  }
  switch (m.opcode) {
    case kOpTaskManagement:
      task_management(m);
      return 1;
    case kOpReset:
      return reset_message(m);
    case kOpRescan:
      rescan(m);
      return 1;
    case kOpNoOp:
      return scsi_no_op(request);
    default:
      answer(m, CMD_INVALID);
      return 1;
  }
}

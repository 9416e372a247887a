// Drive write caches and spin control: whether each drive's own write
// cache may be on, applied through its caching mode page; flushes of drive
// caches; spinning drives down on request and up again before use.
#include "raid/drive_cache_control.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "raid/sas_link.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_services.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

namespace {

constexpr u32 kCachingBytes = 37;
constexpr u8 kCachingPage = 0x08;
constexpr u8 kWce = 0x04;
constexpr u8 kRcd = 0x01;
constexpr u32 kSpinUpSeconds = 45;
constexpr u32 kSpinUpSecondsAfterGone = 8;  // after an answer that the device went away
constexpr u8 kDeviceGone = 11;
constexpr u32 kSpinAttempts = 3;
constexpr u32 kPollTicks = 50;
constexpr u32 kRestartTicks = 500;
constexpr u32 kReadyTicks = 4500;
constexpr u32 kOwnTimeout = 1u << 27;  // request_type: the request carries its own timeout
constexpr u8 kAdapterCheckCondition = 4;
constexpr u32 kPowerConservationSpunDown = 0x02;

// What a caller did not give: one transfer sector and a physical request,
// given back at the end unless a stop left the request out: the adapter
// may still move data into the sector and complete the request.
struct scratch {
  physical_request* request;
  u8* buffer;
  xrram_descriptor* sector = nullptr;
  bool own_request = false;
  scratch(physical_request* r, void* b, bool needs_buffer = true) : request(r), buffer(static_cast<u8*>(b)) {
    if (!buffer && needs_buffer) buffer = static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
    if (!request) {
      request = alloc_physical_request();
      own_request = true;
    }
  }
  ~scratch() {
    if (internal_command_left_out(request)) return;
    if (sector) XRRAM_Free(sector);
    if (own_request) free_physical_request(request);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
};

// The page of a MODE SENSE(6) answer: after the header and the block
// descriptors it announces.
u8* mode_page(u8* data) { return data + 4 + data[3]; }

// A MODE SENSE(6) answer made a MODE SELECT(6) parameter list: the mode
// data length and the saveable bit are reserved there (a strict drive
// refuses the list otherwise), so is the device-specific byte of a disk.
// The length to send.
u32 make_select_list(u8* data, u32 room) {
  u32 length = data[0] + 1u;
  if (length > room) length = room;
  data[0] = 0;
  data[2] = 0;
  mode_page(data)[0] &= 0x7F;
  return length;
}

u8 mode_sense(u32 drive, u8 page_and_control, u8* buffer, u32 length, physical_request* r) {
  vmk_Memset(buffer, 0, length);
  return send_internal_command(drive, OP_MODE_SENSE_6, page_and_control, 0, buffer, length, r);
}

// An internal command with its own time limit.
u8 timed_command(u32 drive, u8 opcode, u8 flags, u32 seconds, physical_request* r) {
  logical_request* l = get_thread_logical();
  l->request_type = kOwnTimeout;
  r->timeout_value = seconds;
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(drive);
  d.flags = static_cast<u8>(flags | ICMD_KEEP_REQUEST_TYPE);
  d.wait = 1;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  return static_cast<u8>(internal_command(&d));
}

bool sense_is(physical_request* r, u8 key, u8 asc, u8 ascq) {
  u8 k, a, q;
  get_sense_info(r, &k, &a, &q, nullptr, nullptr);
  return k == key && a == asc && q == ascq;
}

// The expander above the drive on its active path, or PAL_NO_DEVICE.
u32 parent_expander(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) return PAL_NO_DEVICE;
  u16 parent = e->Path[e->ActivePath].ParentIndex;
  return parent < PAL_MAX_DEVICES ? parent : PAL_NO_DEVICE;
}

// The drive hangs behind an expander whose drives may stay in NOTIFY
// (ENABLE SPINUP).
bool behind_notify_expander(u32 drive) {
  u32 x = parent_expander(drive);
  if (x == PAL_NO_DEVICE) return false;
  const PALMgmtDevice* m = x < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[x] : nullptr;
  return m && (m->SpecialFlags & MGMT_SPECIAL_NOTIFY_SPINUP);
}

bool unit_states_set(u32 unit, u32 drive) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return true;
  if (drive_in_unit(drive, unit) && lu->current.unit_drive_state[drive] == 0) return false;
  if (drive_in_old_unit(drive, unit) && lu->pre_expand.unit_drive_state[drive] == 0) return false;
  return true;
}

}  // namespace

u32 safe_to_enable_drive_cache(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return 0;
  if (IoPathVars.diags_options & DIAGS_TOGGLE_DRIVE_CACHE) return p->write_cache_is_enabled ? 0 : 1;
  u8 setting = global_ris ? global_ris->ctlr.mscf : 0;
  if (setting & MSCF_DRIVE_CACHE_ON) return 1;
  if (setting & MSCF_DRIVE_CACHE_OFF) return 0;
  u16 erase = global_ris ? global_ris->disk.erase[drive] : 0;
  if ((erase & 0x07) == 2 && (erase & 0xE0)) return 1;
  u32 units = 0, erasing = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (!drive_in_unit(drive, u) && !drive_in_old_unit(drive, u)) continue;
    ++units;
    if (erase_pending(u)) ++erasing;
  }
  if (units && units == erasing) return 1;
  if (!drive_being_rebuilt(drive)) return 0;
  OS_global_lock_guard g;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (!unit_states_set(u, drive)) return 0;
  return 1;
}

void configure_drive_cache(u32 drive, physical_request* request, void* buffer) {
  u32 first = drive < MAX_DRIVES ? drive : 0;
  u32 last = drive < MAX_DRIVES ? drive : MAX_DRIVES - 1;
  scratch s(request, buffer);
  for (u32 d = first; d <= last; ++d) {
    pdd[d].bus_reset_seen = 0;
    drive_parms* p = drive_record(d);
    if (!global_ris || !p || !p->drive_present) continue;
    u8 status = mode_sense(d, kCachingPage, s.buffer, kCachingBytes, s.request);
    if (status >= 4) status = mode_sense(d, kCachingPage, s.buffer, kCachingBytes, s.request);
    if (status >= 4) continue;
    u8* page = mode_page(s.buffer);
    u8 was2 = page[2], was12 = page[12];
    bool on = p->write_cache_changeable && !(p->bad_drive_fw_flags & BAD_FW_WRITE_CACHE_OFF) &&
              safe_to_enable_drive_cache(d);
    page[2] = static_cast<u8>(on ? page[2] | kWce : page[2] & ~kWce);
    p->write_cache_is_enabled = on ? 1 : 0;
    configure_queue_depth(d);
    page[2] = static_cast<u8>(p->disable_read_ahead ? page[2] | kRcd : page[2] & ~kRcd);
    if (page[2] == was2 && page[12] == was12) continue;
    u32 length = make_select_list(s.buffer, kCachingBytes);
    if (send_internal_command(d, OP_MODE_SELECT_6, 0, 0, s.buffer, length, s.request) >= 4)
      send_internal_command(d, OP_MODE_SELECT_6, 0, 0, s.buffer, length, s.request);
  }
}

u32 synchronize_drive_cache(u32 drive, physical_request* request, u64 lba, u32 blocks) {
  drive_parms* one = drive_record(drive);
  if (drive < MAX_DRIVES && (!one || !one->write_cache_is_enabled)) return 0;
  u8 opcode = lba > 0xFFFFFFFFull ? OP_SYNCHRONIZE_CACHE_16 : OP_SYNCHRONIZE_CACHE_10;
  u32 first = drive < MAX_DRIVES ? drive : 0;
  u32 last = drive < MAX_DRIVES ? drive : MAX_DRIVES - 1;
  scratch s(request, nullptr, false);
  u32 status = 0;
  for (u32 d = first; d <= last; ++d) {
    drive_parms* p = drive_record(d);
    if (!p || !p->drive_present || !p->write_cache_is_enabled) continue;
    for (u32 attempt = 0; attempt < 2; ++attempt) {
      logical_request* l = get_thread_logical();
      internal_command_desc c{};
      c.opcode = opcode;
      c.drive = static_cast<u16>(d);
      c.wait = 1;
      c.lba = lba;
      c.length = blocks * 512;
      c.logical = l;
      c.physical = s.request;
      l->physical_count = 1;
      status = static_cast<u32>(internal_command(&c));
      if (status <= 2) break;
      u8 key;
      get_sense_info(s.request, &key, nullptr, nullptr, nullptr, nullptr);
      // A drive that does not know the command is not asked again.
      if (s.request->iop_error == kAdapterCheckCondition && key == SENSE_ILLEGAL_REQUEST) break;
    }
  }
  return status;
}

u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request* request, void* buffer) {
  drive_parms* p = drive_record(drive);
  if (!p) return 4;
  scratch s(request, buffer);
  physical_request* r = s.request;
  u32 status = 4;
  u8 flags = 0;
  u32 state = 0;
  if (up) {
    p->isDriveSpunDown = 0;
    if (behind_notify_expander(drive)) {
      u8 stuck = 0;
      u32 query = ChkExpndrNotifyEnableSpinupFailure(drive, r, get_thread_logical(), s.buffer, &stuck);
      if (query > 2 || stuck) SendSmpPhyControlLinkReset(drive, r, get_thread_logical(), s.buffer);
    }
    flags = static_cast<u8>(SSU_START | (PALDeviceType(drive) == PAL_DEVICE_SATA ? 0 : SSU_IMMEDIATE));
    u32 seconds = kSpinUpSeconds;
    state = 1;
    for (u32 attempt = 0; attempt < kSpinAttempts && p->drive_present; ++attempt) {
      status = timed_command(drive, OP_START_STOP_UNIT, flags, seconds, r);
      if (status < 4) break;
      // Becoming ready already: started.
      if (sense_is(r, 2, 0x04, 0x01) || sense_is(r, 2, 0x04, 0x11)) {
        status = 0;
        break;
      }
      if (r->iop_error == kDeviceGone) seconds = kSpinUpSecondsAfterGone;
    }
    if (status < 4) {
      state = 2;
      u32 begin = OS_time_get(), started = begin;
      for (;;) {
        status = test_unit_ready(drive, r);
        if (status < 4) break;
        if (!p->drive_present || OS_time_get() - begin >= kReadyTicks) break;
        // A drive that asks to be started again is, at most every 500 ticks.
        if (sense_is(r, 2, 0x04, 0x02) && OS_time_get() - started >= kRestartTicks) {
          timed_command(drive, OP_START_STOP_UNIT, flags, kSpinUpSeconds, r);
          started = OS_time_get();
        }
        OS_sleep(kPollTicks);
      }
    }
  } else {
    flags = SSU_IMMEDIATE;
    state = 3;
    for (u32 attempt = 0; attempt < kSpinAttempts && p->drive_present; ++attempt) {
      status = send_internal_command(drive, OP_START_STOP_UNIT, flags, 0, nullptr, 0, r);
      if (status < 4) break;
    }
    if (status < 4) p->isDriveSpunDown = 1;
  }
  if (status >= 4) {
    u8 key, asc, ascq;
    get_sense_info(r, &key, &asc, &ascq, nullptr, nullptr);
    UART_Print("    expndr D%03u drive=D%03u\n", parent_expander(drive), drive);
    UART_Print("    status=0x%X  ssuState=0x%X  ssuFlag=0x%X  KCQ=0x%1X:%02X:%02X\n\n", status, state, flags, key,
               asc, ascq);
  }
  return status;
}

void SpinDownInternalDrives(void) {
  physical_request* requests[MAX_DRIVES] = {};
  u32 count = 0;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    drive_parms* p = drive_record(d);
    const PALDeviceInfo_t* e = pal_device(d);
    if (p && p->drive_present && (!e || !e->External)) requests[d] = alloc_physical_request();
    count += requests[d] ? 1 : 0;
  }
  if (!count) return;
  logical_request* l = alloc_logical_request();
  vmk_Memset(l, 0, sizeof *l);
  l->sg = l->simple_array;
  l->physical_count = count;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!requests[d]) continue;
    internal_command_desc c{};
    c.opcode = OP_START_STOP_UNIT;
    c.drive = static_cast<u16>(d);
    c.flags = SSU_IMMEDIATE;
    c.logical = l;
    c.physical = requests[d];
    internal_command(&c);
  }
  // Commands the stop left out stay the adapter's, with their requests.
  if (wait_for_own_requests(&l->physical_count)) return;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!requests[d]) continue;
    if (requests[d]->driver_status < 4) drive_record(d)->isDriveSpunDown = 1;
    free_physical_request(requests[d]);
  }
  free_logical_request(l);
}

void spin_down_drives(void) {
  background_suspend();
  SpinDownInternalDrives();
  OS_sleep(100);
  if (HAL_cfg_table) HAL_cfg_table->PowerConservation |= kPowerConservationSpunDown;
  UART_Print("All internal drives spun down per host request.\n");
}

// Disk discovery at start-up.
#include "tasks/disk_discovery.h"

#include "bkgnd/erase.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/drive_identify.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "hal_marlow/i2c.h"
#include "halapi/bridge.h"
#include "kernel/vmk.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/start.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_error_recovery.h"
#include "raid/reset_recovery.h"
#include "raid/sas_link.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/ris_load.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

// Brings the drives behind the adapter into their drive records and then starts what depends on
// them. do_disk_discovery scans the devices, has get_rediscovered_device_info probe, identify and
// spin them up, and then either forgets all devices (expander or dual domain) or loads the
// configuration. The steps pass results through the record: drive_present, non_disk_device_present
// and init_failure_reason decide what later steps touch. A run uses two physical requests and one
// sector buffer throughout, so a step must read its status and data before the next command goes
// out. Records are changed under the global lock, which is released before commands that wait.
u8 startup_discovery_complete;
u8 PostMemSelfTestStatus;
u8 dual_domain_detected;
// Set once the configuration is loaded; stays 0 when the devices were disabled.
u8 allow_sep_sob;
u32 pci_bandwidth_MBs;
u32 sas_bandwidth_MBs;
u32 memory_bandwidth_MBs;
// The link as PCI_bandwidth_init last reported it, so that an unchanged link is neither printed
// nor set up again.
u8 last_pci_speed;
u8 last_pci_width;
u8 last_de_emphasis;

namespace {

constexpr u32 kBufferSectors = 8;
constexpr u8 kLedProbed = 0xA0;
constexpr u8 kSelectionTimeout = 10;
constexpr u8 kDeviceGone = 11;
constexpr u8 kNoAdapterAnswer = 255;
// An underrun still proves that the device answered: it returned less sense than was asked for.
constexpr u8 kUnderrun = 34;
constexpr u32 kProbeSenseBytes = 20;
constexpr u8 kPeripheralEnclosure = 0x0D;
constexpr u8 kNvramQuietHba = 0x88;  // nvram_flags bits 3 and 7
constexpr u32 kResetForZoning = 4;
constexpr u32 kSerialVpdBytes = 44;

// Both bits must be set: flags of 0x80 or 0x08 alone give false.
bool quiet_hba(void) { return (local_nvram_fields()->nvram_flags & kNvramQuietHba) == kNvramQuietHba; }

// Leaves init_failure_reason alone, so a caller with a reason to give stores it separately.
void mark_absent(drive_parms* p) {
  OS_global_lock_guard g;
  p->drive_present = 0;
  p->non_disk_device_present = 0;
}

void fail_spin_up(drive_parms* p) {
  OS_global_lock_guard g;
  p->init_failure_reason = INIT_FAILURE_SPIN_UP;
  p->drive_present = 0;
}

bool is_disk_type(u8 type) { return type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS; }

// What the SAS adapter reports for a device that is no end device.
constexpr u8 kNonEndDevice = 15;

// Devices of an expander that zones: each is tested and reset on its own.
void reset_zoned_devices(physical_request* r, u8* buffer) {
  UART_Print("Zoning Active: reset individual devices...\n");
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || !is_disk_type(e->PALDeviceType)) continue;
    // A status of 4 or more is a failure. The sense is fetched but not looked at, and the reset
    // follows whatever the device answered.
    if (test_unit_ready(d, r) >= 4) send_internal_command(d, OP_REQUEST_SENSE, 0, 0, buffer, REQUEST_SENSE_BYTES, r);
    if (PAL_API_ResetDevice(d, kResetForZoning) != 0) UART_Print("D%03u reset failed\n", d);
  }
}

// The probe of one device: whether it answers at all. false: marked absent.
bool probe(u32 d, drive_parms* p, physical_request* r, u8* buffer) {
  if (send_identify_command(d, OP_TEST_UNIT_READY, 0, 0, nullptr, 0, r) < 4) return true;
  // Saved because the REQUEST SENSE below reuses the request and overwrites its iop_error.
  u8 first_error = r->iop_error;
  if (first_error == kSelectionTimeout || first_error == kDeviceGone) {
    mark_absent(p);
    return false;
  }
  if (first_error == kNoAdapterAnswer) {
    p->init_failure_reason = INIT_FAILURE_PRE_SPIN_UP;
    mark_absent(p);
    return false;
  }
  // A device that fails TEST UNIT READY may just not be ready. If it can return sense it is there,
  // and spin_up deals with it later; otherwise one more attempt is made before it is given up.
  u8 status = send_internal_command(d, OP_REQUEST_SENSE, 0, 0, buffer, kProbeSenseBytes, r);
  bool answered = status <= 2 || r->iop_error == kUnderrun;
  if (!answered && first_error != kSelectionTimeout && !p->init_failure_reason) {
    status = send_internal_command(d, OP_REQUEST_SENSE, 0, 0, buffer, kProbeSenseBytes, r);
    answered = status <= 2 || r->iop_error == kUnderrun;
  }
  if (answered) return true;
  p->init_failure_reason = INIT_FAILURE_PROBE;
  mark_absent(p);
  return false;
}

// Sense key 2 is NOT READY. The ASCQ is not looked at, so a drive already becoming ready (04/01)
// gets a start command just like one waiting for it (04/02).
bool not_ready_to_start(physical_request* r) {
  u8 key, asc;
  get_sense_info(r, &key, &asc, nullptr, nullptr, nullptr);
  return key == 2 && asc == 0x04;
}

// With the immediate bit a SAS drive ends the command before it is up to speed, so good status
// does not mean ready; the polling in spin_up finds that out.
u8 start_flags(u32 drive) {
  return static_cast<u8>(SSU_START | (PALDeviceType(drive) == PAL_DEVICE_SATA ? 0 : SSU_IMMEDIATE));
}

// START STOP UNIT to up to two drives at once: both are sent, then the
// task waits once for the pair.
void start_pair(const u32* drives, u32 n, physical_request* const* requests) {
  logical_request* l = get_thread_logical();
  // Set for the whole group before the first send: completions count it down and the last one
  // wakes the task. Counting up per send could let a quick first drive reach 0 while the second is
  // still to be sent.
  l->physical_count = n;
  for (u32 i = 0; i < n; ++i) {
    internal_command_desc c{};
    c.opcode = OP_START_STOP_UNIT;
    c.drive = static_cast<u16>(drives[i]);
    c.flags = start_flags(drives[i]);
    // Just the last command waits: for two drives the values are 0, then 1; a single drive waits
    // at once.
    c.wait = i + 1 == n ? 1 : 0;
    c.logical = l;
    c.physical = requests[i];
    internal_command(&c);
  }
  for (u32 i = 0; i < n; ++i) {
    if (requests[i]->driver_status < 4) continue;
    sob_alert("Drive D%03u failed to respond to spinup command, failing...\n", drives[i]);
    fail_spin_up(drive_record(drives[i]));
  }
}

// PAL_NO_DEVICE when the device is unknown or its active path or parent index is out of range, so
// the tables are not indexed with a bad value.
u32 parent_expander(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || e->ActivePath >= PAL_MAX_PATHS) return PAL_NO_DEVICE;
  u16 parent = e->Path[e->ActivePath].ParentIndex;
  return parent < PAL_MAX_DEVICES ? parent : PAL_NO_DEVICE;
}

// Starts the drives that report not ready, two at a time, then polls them together until they
// answer or SPIN_UP_LIMIT passes. Drives that fail are marked absent with a spin-up reason.
void spin_up(physical_request* r, physical_request* second, u8* buffer) {
  u32 listed[MAX_DRIVES];
  u32 n = 0;
  for (u32 d = 0; d < MAX_DRIVES && n < MAX_DRIVES; ++d) {
    drive_parms* p = drive_record(d);
    if (!p || !p->drive_present) continue;
    if (test_unit_ready(d, r) >= 4 && not_ready_to_start(r)) listed[n++] = d;
  }
  if (!n) return;
  physical_request* pair[2] = {r, second};
  for (u32 i = 0; i < n;) {
    u32 drives[2];
    u32 k = 0;
    // Drives gone since they were listed are passed over and the pair filled from further on: with
    // 3, 5 and 9 listed and 5 gone, the pair is 3 and 9.
    for (; i < n && k < 2; ++i)
      if (drive_present(listed[i])) drives[k++] = listed[i];
    if (!k) break;
    start_pair(drives, k, pair);
    // Spaces the pairs out, so that the drives do not all draw starting current together. No pause
    // follows the last pair.
    if (i < n) OS_sleep(SPIN_UP_PAIR_PAUSE);
  }
  for (u32 i = 0; i < n; ++i) {
    u32 x = parent_expander(listed[i]);
    const PALMgmtDevice* m = x < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[x] : nullptr;
    if (!m || !(m->SpecialFlags & MGMT_SPECIAL_NOTIFY_SPINUP)) continue;
    u8 stuck = 0;
    // A check that itself failed (status above 2) is treated like a stuck phy: the link is reset
    // in both cases.
    if (ChkExpndrNotifyEnableSpinupFailure(listed[i], r, get_thread_logical(), buffer, &stuck) > 2 || stuck) {
      UART_Print("Sending LINK Reset to drive that has NOTIFY ENABLE SPINUP stuck. D%03u\n", listed[i]);
      SendSmpPhyControlLinkReset(listed[i], r, get_thread_logical(), buffer);
    }
  }
  // Indexed by place in the list, not by drive number.
  bool waiting[MAX_DRIVES] = {};
  for (u32 i = 0; i < n; ++i) waiting[i] = true;
  u32 begin = OS_time_get();
  for (;;) {
    bool any = false;
    for (u32 i = 0; i < n; ++i) {
      if (!waiting[i]) continue;
      // A drive that is no longer present ends its wait just as one that answers does; it is not
      // reported as a spin-up timeout.
      if (!drive_present(listed[i]) || test_unit_ready(listed[i], r) < 4)
        waiting[i] = false;
      else
        any = true;
    }
    // Checked after a full pass, so each listed drive is tested at least once, and once more after
    // the last sleep.
    if (!any || OS_time_get() - begin > SPIN_UP_LIMIT) break;
    OS_sleep(SPIN_UP_POLL);
  }
  // A tick counts as 10 ms here: 150 ticks print as 1500ms.
  UART_Print("Total TUR time taken = %ums\n", (OS_time_get() - begin) * 10);
  for (u32 i = 0; i < n; ++i) {
    if (!waiting[i]) continue;
    sob_alert("Drive D%03u failed to complete spinup\n", listed[i]);
    fail_spin_up(drive_record(listed[i]));
  }
}

// The serial number a VPD page 0x80 answer gives, as the record keeps it.
bool same_serial(const drive_parms& p, const u8* page) {
  // Byte 3 of the page is the length and the serial number starts at byte 4. A length beyond the
  // record's field is cut to it, and a shorter number must be followed by blanks in the record:
  // "ABC" matches "ABC" padded to the full width.
  u32 n = page[3] < sizeof p.serial_number ? page[3] : sizeof p.serial_number;
  // An empty number identifies nothing; without this test it would match a record of blanks.
  if (n == 0) return false;
  for (u32 i = 0; i < sizeof p.serial_number; ++i)
    if (p.serial_number[i] != (i < n ? page[4 + i] : ' ')) return false;
  return true;
}

// Known drives found again unchanged get their records back; the mask of
// them. A drive of another type, serial number or number is identified
// whole, as a new one.
u32 recognise_known_drives(const known_drives* known, physical_request* r, u8* buffer) {
  u32 kept = 0;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    // Once the tasks are told to stop, the remaining drives are left out of the mask and count as
    // not recognised.
    if (!(known->mask >> d & 1u) || tasks_told_to_stop()) continue;
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || (e->DevState & PAL_DEVSTATE_REMOVING) || e->PALDeviceType != known->type[d] ||
        !is_disk_type(e->PALDeviceType))
      continue;
    // Clears the previous answer, so that a short reply cannot be compared against another drive's
    // serial number.
    vmk_Memset(buffer, 0, kSerialVpdBytes);
    if (send_identify_command(d, OP_INQUIRY, 0x80, 0, buffer, kSerialVpdBytes, r) >= 4) continue;
    if (!same_serial(known->record[d], buffer)) continue;
    // Taken after the INQUIRY, which waits for the drive; the record is then replaced whole under
    // the lock.
    OS_global_lock_guard g;
    drive_parms* p = drive_record(d);
    if (!p) continue;
    *p = known->record[d];
    kept |= 1u << d;
  }
  if (kept) UART_Print("Drives found again unchanged: 0x%08x\n", kept);
  return kept;
}

// An unsupported topology: the adapter stops, hot-plug is off and every
// device and drive record is forgotten.
void disable_all_devices(void) {
  if (PALRoot[0].kind == PAL_ADAPTER_SAS) PAL_API_ShutdownAdapter(0);
  OS_global_lock_guard g;
  // Set under the same lock as the clearing below, so that no task sees emptied tables with
  // hot-plug still on.
  disable_hot_plug_events = 1;
  PAL_MGR_Init(PALMGR_init);
  clear_sas_enclosures(16);
  // Start-up values rather than zeros: a zeroed record reads as a disk.
  schedule_drive_request_init();
}

}  // namespace

void get_discovered_device_info(void) { get_rediscovered_device_info(nullptr); }

// Writes type and record just for drives whose mask bit it sets; the other entries keep what they
// held, so test the mask before reading them.
void remember_known_drives(known_drives* known) {
  known->mask = 0;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    const drive_parms* p = drive_record(d);
    // A drive whose removal was held may have been put back, or another
    // put in its place, and starts afresh: it is identified whole.
    if (!p || !drive_present(d) || !p->inquiry_valid || (held_drive_removals >> d & 1u)) continue;
    known->mask |= 1u << d;
    known->type[d] = PALDeviceType(d);
    known->record[d] = *p;
  }
}

void get_rediscovered_device_info(const known_drives* known) {
  physical_request* r = alloc_physical_request();
  physical_request* second = alloc_physical_request();
  xrram_descriptor* sectors = nullptr;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(kBufferSectors, &sectors, 1));

  if (expander_zoning_enabled) reset_zoned_devices(r, buffer);

  const u32 kept = known ? recognise_known_drives(known, r, buffer) : 0;
  // On a quiet HBA the background task takes the device table's word for what is present and sends
  // no probe.
  bool probing = !(quiet_hba() && current_task_id() == TASK_BKGND);
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    // The range test comes first because this loop runs over all device positions, while the mask
    // has bits for drives only.
    if (d < MAX_DRIVES && (kept >> d & 1u)) continue;
    const PALDeviceInfo_t* e = pal_device(d);
    drive_parms* p = drive_record(d);
    if (p && (!e || !e->InUse)) {
      // A position without a device is in no box: its zeroed record would
      // name box 0 to whoever asks where the position is.
      OS_global_lock_guard g;
      p->box_index = DRIVE_NO_BOX;
      p->phys_bay_in_box = 0;
    }
    if (!e || !p || !e->InUse || (e->DevState & PAL_DEVSTATE_REMOVING)) continue;
    u8 type = e->PALDeviceType;
    {
      // The lock covers just the flags: the block ends before probe, which waits for commands and
      // takes the lock itself.
      OS_global_lock_guard g;
      // The SAS adapter reports its expanders as type 15: no drive either.
      if (type == PAL_DEVICE_EXPANDER || type == PAL_DEVICE_SGPIO || type == PAL_DEVICE_SEP ||
          type == kNonEndDevice) {
        p->non_disk_device_present = 1;
        // A SEP is marked as no drive but is still probed and asked for its parameters; the other
        // types in this branch are finished here.
        if (type != PAL_DEVICE_SEP) continue;
      } else {
        p->drive_present = 1;
      }
      p->DriveControlLed = kLedProbed;
      // Must be cleared before probe, which makes its second REQUEST SENSE attempt only while no
      // reason is recorded.
      p->init_failure_reason = 0;
    }
    if (probing && !probe(d, p, r, buffer)) continue;
    get_drive_params_pre_spinup(d, r, buffer);
    // A non-disk answer in a drive slot (a tape, an optical drive, an
    // enclosure device) is kept as a device, not as a drive.
    if ((p->inquiry_data[0] & 0x1F) != 0 && is_disk_type(type) && p->drive_present) {
      OS_global_lock_guard g;
      p->drive_present = 0;
      p->non_disk_device_present = 1;
    }
    // A SAS drive's sanitize support, before the spin-up: one still
    // sanitizing answers nothing else.
    if (type == PAL_DEVICE_SAS) erase_probe_discovered_drive(d, r, buffer);
  }

  // Recognised drives take part too, since spin_up goes by drive_present and not by the mask: an
  // unchanged drive may still have to be started.
  if (!quiet_hba()) spin_up(r, second, buffer);
  for (u32 d = 0; d < MAX_DRIVES; ++d)
    if (drive_present(d) && !(kept >> d & 1u)) get_drive_params_post_spinup(d, r, buffer);

  XRRAM_Free(sectors);
  free_physical_request(second);
  free_physical_request(r);
}

void PCI_bandwidth_init(void) {
  hal_bridge_info info;
  HAL_API_Bridge_GetInfo(&info);
  // Link status holds the speed in bits 0 to 3 and the lane count in bits 4 to 9: 0x0083 is speed
  // 3 on 8 lanes.
  u8 speed = info.pcie.link_status & 0x0F;
  u8 width = (info.pcie.link_status >> 4) & 0x3F;
  u8 de_emphasis = info.pcie.link_status2 & 0x01;
  if (speed == last_pci_speed && width == last_pci_width && de_emphasis == last_de_emphasis) return;
  UART_Print("PCI device rev=0x%x lanes=%d rate=", info.revision_id, width);
  if (speed == 1)
    UART_Print("2.5 GT/s (%u MB/sec) ", width * 250u);
  else if (speed == 2)
    UART_Print("5.0 GT/s (%u MB/sec) ", width * 500u);
  else if (speed == 3)
    UART_Print("8.0 GT/s (%u MB/sec) ", width * 800u);
  else
    UART_Print("unknown (%u) ", speed);
  UART_Print(de_emphasis ? "de-emphasis=-3.5dB\n" : "de-emphasis=-6.0dB\n");
  SetInitPCIParams(speed, de_emphasis);
  // The figure kept is lower than the printed one at the two slower rates: 8 lanes at 5.0 GT/s
  // print 4000 and keep 3200, while at 8.0 GT/s both are 6400. An unknown speed keeps 0.
  pci_bandwidth_MBs = speed == 1 ? width * 200u : speed == 2 ? width * 400u : speed == 3 ? width * 800u : 0;
  UART_Print("pci_bandwidth_MBs = %d\n", pci_bandwidth_MBs);
  last_pci_speed = speed;
  last_pci_width = width;
  last_de_emphasis = de_emphasis;
}

void do_disk_discovery(void) {
  if (PALRoot[0].phy_enable == 0) return;
  // A non-zero self-test status skips discovery and the configuration, but the bandwidth figures
  // and cache start-up below still run.
  if (!PostMemSelfTestStatus) {
    PAL_API_ScanDevices();
    get_discovered_device_info();
    initialize_sas_enclosures();
    // Set before the topology checks, so it reads 1 even when the devices are then disabled.
    startup_discovery_complete = 1;
    check_phy_DWORD_errors(nullptr, nullptr);
    for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
      const drive_parms* p = drive_record(d);
      // An enclosure device is taken as the sign of an expander: either its device type is SEP or
      // the low five bits of its inquiry data give the enclosure type.
      if (p && !p->drive_present && p->non_disk_device_present &&
          (PALDeviceType(d) == PAL_DEVICE_SEP || (p->inquiry_data[0] & 0x1F) == kPeripheralEnclosure)) {
        OS_global_lock_guard g;
        PALMGR.timer_flags |= PAL_TIMER_EXPANDER_PRESENT;
      }
    }
    if (PALMGR.timer_flags & PAL_TIMER_EXPANDER_PRESENT) {
      sob_alert("Disabled all devices because Expander detected !!!\n\n");
      disable_all_devices();
    } else {
      // Asked just where dual domain is unsupported; otherwise the flag keeps its value.
      if (!dual_domain_supported) dual_domain_detected = PAL_API_IsDualDomain() ? 1 : 0;
      if (dual_domain_detected) {
        sob_alert("Disabled all devices because DUAL DOMAIN DETECTED!!!\n\n");
        disable_all_devices();
      } else {
        if (!quiet_hba())
          for (u32 d = 0; d < MAX_DRIVES; ++d)
            if (drive_present(d)) read_monitor_data(d, 32, nullptr, nullptr);
        load_config(0);
        device_info_init();
        allow_sep_sob = 1;
        check_phy_DWORD_errors(nullptr, nullptr);
      }
    }
  }
  // A quiet HBA stops here, without bandwidth figures, cache_init or the start-up errors.
  if (quiet_hba()) return;
  PCI_bandwidth_init();
  // Adds up MB/s per phy by its link rate code, each code worth about twice the one before: four
  // phys at code 10 give 1992. Phys with another code add nothing.
  u32 sas = 0;
  for (u32 p = 0; p < PALMGR.num_phys && p < PAL_MAX_CTLR_PHYS; ++p) {
    switch (PALMGR.LinkRate[p]) {
      case 8: sas += 124; break;
      case 9: sas += 249; break;
      case 10: sas += 498; break;
      case 11: sas += 996; break;
      default: break;
    }
  }
  sas_bandwidth_MBs = sas;
  UART_Print("sas_bandwidth_MBs = %d\n", sas_bandwidth_MBs);
  UART_Print("memory_bandwidth_MBs = %d\n", memory_bandwidth_MBs);
  cache_init(1);
  retrieve_startup_errors();
}

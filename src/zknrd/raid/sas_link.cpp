// SAS link operations: SMP to the expander a drive hangs on (a link reset
// of its phy, the query whether it stayed in NOTIFY (ENABLE SPINUP)), the
// switch-on of transport layer retries of a SAS disk, an enclosure
// processor's support check, and the reading of expander parameters when
// an expander, or a disk behind it, arrives.
#include "raid/sas_link.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/hot_plug_services.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

u8 expander_zoning_enabled;

const char* const split_backplane_products[3] = {"ZKSPLT", "ZK-DUALBP-12", "ZKWICKT"};
const char* const enclosure_id_excluded_products[3] = {"ZKJBOD", "ZKD2K", "ZKD3K"};
const char* const two_expander_box_products[2] = {"ZKTWIN", "ZKDUO2"};
const char* const bays_from_one_products[1] = {"ZKBAY1-BP"};

namespace {

constexpr u8 kReportGeneral = 0x00;
constexpr u8 kReportManufacturer = 0x01;
constexpr u8 kDiscover = 0x10;
constexpr u8 kReportPhyErrorLog = 0x11;
constexpr u8 kPhyControl = 0x91;
constexpr u8 kLinkReset = 1;
constexpr u8 kPhyVacant = 0x16;
constexpr u8 kPhyStatusVacant = 0xFE;
constexpr u8 kSasDriveReceptacle = 0x20;
constexpr u32 kGroups = 8;
constexpr u32 kGroupLimit = 4;  // phys one group of a split backplane may hold

// One SMP command: its function, request and response lengths, and the
// request's bytes 2 and 3 (allocated response and request length, dwords).

constexpr u32 kSenseAttempts = 10;
constexpr u32 kProtocolPageBytes = 37;
constexpr u8 kProtocolPage = 0x18;
constexpr u8 kTransportLayerRetries = 0x10;
constexpr u8 kVendorTlr = 0xC2;
constexpr u8 kAdapterCheckCondition = 4;

bool on_list(const u8* product, const char* const* list, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    u32 n = 0;
    while (list[i][n]) ++n;
    if (vmk_Memcmp(product, list[i], n) == 0) return true;
  }
  return false;
}

// What a caller did not give: a physical request, a logical request and one
// transfer sector, given back at the end unless a stop left the request
// out (the adapter may still move data into the sector and complete it).
struct scratch {
  physical_request* request;
  logical_request* logical;
  u8* buffer;
  xrram_descriptor* sector = nullptr;
  bool own_request = false, own_logical = false;
  scratch(physical_request* r, logical_request* l, void* b) : request(r), logical(l), buffer(static_cast<u8*>(b)) {
    if (!buffer) buffer = static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
    if (!request) {
      request = alloc_physical_request();
      own_request = true;
    }
    if (!logical) {
      logical = alloc_logical_request();
      own_logical = true;
    }
  }
  ~scratch() {
    if (internal_command_left_out(request)) return;
    if (sector) XRRAM_Free(sector);
    if (own_request) free_physical_request(request);
    if (own_logical) free_logical_request(logical);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
};

bool smp_ok(u32 status, const u8* response) { return status <= 2 && response[2] == 0; }

// The expander above the drive on its active path and the phy the drive
// hangs on there: the lowest phy of the path's phy map below the
// expander's phy count (0 when it reports none).
bool drive_phy(u32 drive, u32* expander, u8* phy) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || e->ActivePath >= PAL_MAX_PATHS) return false;
  const PALPath_t& p = e->Path[e->ActivePath];
  const PALDeviceInfo_t* x = pal_device(p.ParentIndex);
  // Only an expander answers SMP: a drive on the controller's own phys, or
  // below a parent of another kind, has no expander phy to reset or ask.
  if (p.ParentIndex >= PAL_MAX_DEVICES || !x || x->PALDeviceType != PAL_DEVICE_EXPANDER) return false;
  *expander = p.ParentIndex;
  *phy = 0;
  u32 phys = x->NumPhys < PAL_MAX_EXP_PHYS ? x->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 i = 0; i < phys; ++i) {
    if (p.ParentPhyMap[i / 32] & (1u << (i % 32))) {
      *phy = static_cast<u8>(i);
      break;
    }
  }
  return true;
}

// A command to a drive with the scratch records: the driver status.
u8 drive_command(u32 drive, u8 opcode, u8 flags, u8* buffer, u32 length, scratch& s) {
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(drive);
  d.flags = flags;
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = buffer ? length : 0;
  d.logical = s.logical;
  d.physical = s.request;
  s.logical->physical_count = 1;
  return static_cast<u8>(internal_command(&d));
}

}  // namespace

u32 send_smp(u32 device, const smp_command& c, u8 phy, u8 operation, physical_request* r, logical_request* l,
             u8* buffer, const u8** response) {
  const PALDeviceInfo_t* e = pal_device(device);
  bool in_buffer = e && (e->DevFlags & PAL_DEVFLAG_EXPANDER);
  u8 frame[16] = {SMP_OPCODE, c.function, c.byte2, c.byte3, 0, 0, 0, 0, 0, phy, operation, 0, 0, 0, 0, 0};
  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  vmk_Memcpy(r->cdb, frame, sizeof frame);
  r->request_type = PREQ_SMP;
  vmk_Memset(buffer, 0, SMP_RESPONSE_OFFSET + c.response);
  if (in_buffer) vmk_Memcpy(buffer, frame, sizeof frame);
  internal_command_desc d{};
  d.opcode = SMP_OPCODE;
  d.drive = static_cast<u16>(device);
  d.flags = in_buffer ? ICMD_SMP_IN_BUFFER : 0;
  d.wait = 1;
  d.second_length = c.request;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = c.response;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  u32 status = static_cast<u32>(internal_command(&d));
  r->request_type = PREQ_SCSI;
  *response = in_buffer ? buffer + SMP_RESPONSE_OFFSET : buffer;
  return status;
}

u32 ChkExpndrNotifyEnableSpinupFailure(u32 drive, physical_request* request, logical_request* logical, void* buffer,
                                       u8* stuck) {
  u32 x;
  u8 phy;
  if (!drive_phy(drive, &x, &phy)) return 4;
  scratch s(request, logical, buffer);
  if (!s.request || !s.logical || !s.buffer) return 4;
  const u8* response;
  u32 status = send_smp(x, {kDiscover, 12, 116, 0, 0}, phy, 0, s.request, s.logical, s.buffer, &response);
  if (smp_ok(status, response) && stuck) *stuck = response[50];
  return status;
}

u32 SendSmpPhyControlLinkReset(u32 drive, physical_request* request, logical_request* logical, void* buffer) {
  u32 x;
  u8 phy;
  if (!drive_phy(drive, &x, &phy)) return 4;
  scratch s(request, logical, buffer);
  if (!s.request || !s.logical || !s.buffer) return 4;
  const u8* response;
  u32 status = send_smp(x, {kPhyControl, 40, 4, 0, 0}, phy, kLinkReset, s.request, s.logical, s.buffer, &response);
  if (!smp_ok(status, response)) UART_Print("\n...Phy control fatal error: Expander D%03u, Phy=%u\n\n", x, phy);
  return status;
}

void enable_TLR(u32 drive) {
  scratch s(nullptr, nullptr, nullptr);
  if (!s.request || !s.logical || !s.buffer) return;
  u8* b = s.buffer;
  for (u32 attempt = 0; attempt < kSenseAttempts; ++attempt) {
    vmk_Memset(b, 0, REQUEST_SENSE_BYTES);
    if (drive_command(drive, OP_REQUEST_SENSE, 0, b, REQUEST_SENSE_BYTES, s) >= 4) continue;
    u8 code = b[0] & 0x7F;
    if (((code == 0x72 || code == 0x73 ? b[1] : b[2]) & 0x0F) == 0) break;
  }
  bool read = false;
  for (u32 attempt = 0; attempt < 2 && !read; ++attempt) {
    vmk_Memset(b, 0, kProtocolPageBytes);
    if (drive_command(drive, OP_MODE_SENSE_6, kProtocolPage, b, kProtocolPageBytes, s) < 4) {
      read = true;
      break;
    }
    u8 key, asc, ascq;
    get_sense_info(s.request, &key, &asc, &ascq, nullptr, nullptr);
    if (s.request->iop_error == kAdapterCheckCondition && key == SENSE_ILLEGAL_REQUEST) return;
  }
  if (!read) return;
  u32 header = 4u + b[3];
  if (header + 3 > kProtocolPageBytes) return;
  u8* page = b + header;
  if (page[2] == 0 || (page[2] & kTransportLayerRetries)) return;
  const drive_parms* p = drive_record(drive);
  if (p && p->torvex_drive) {
    for (u32 attempt = 0; attempt < 2; ++attempt)
      if (drive_command(drive, kVendorTlr, 1, nullptr, 0, s) < 4) return;
  }
  // The answer made a parameter list: the mode data length and the
  // saveable bit are reserved there, so is the device-specific byte.
  page[2] |= kTransportLayerRetries;
  u32 length = b[0] + 1u;
  if (length > kProtocolPageBytes) length = kProtocolPageBytes;
  b[0] = 0;
  b[2] = 0;
  page[0] &= 0x7F;
  for (u32 attempt = 0; attempt < 2; ++attempt)
    if (drive_command(drive, OP_MODE_SELECT_6, 0, b, length, s) < 4) return;
}

void check_sep_sob_support(u32 drive, u8* buffer) {
  buffer[0] &= 0x03;
  if (!(buffer[0] & 0x01)) return;
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(drive);
  if (!e) return;
  bool switch_above = false;
  u32 at = e->Path[e->ActivePath % PAL_MAX_PATHS].ParentIndex;
  // A parent chain is at most as long as the table; a loop in it ends there.
  for (u32 steps = 0; at < PAL_SGPIO_INDEX && steps < PAL_MAX_DEVICES; ++steps) {
    const PALDeviceInfo_t* x = pal_device(at);
    if (x->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) {
      switch_above = true;
      break;
    }
    at = x->Path[x->ActivePath % PAL_MAX_PATHS].ParentIndex;
  }
  if (!switch_above && !(buffer[0] & 0x02)) e->DevFlags |= PAL_DEVFLAG_SEP_NO_SOB;
}

namespace {

// The records one reading of expanders works with.
struct reading {
  physical_request* request = nullptr;
  logical_request* logical = nullptr;
  u8* buffer = nullptr;
  xrram_descriptor* sector = nullptr;
  bool event_task = false;
  bool taken = false;

  bool take() {
    if (taken) return request && logical && buffer;
    taken = true;
    event_task = current_task_id() == TASK_PAL_EVENT;
    if (event_task) {
      // An expander can be the first device the task handles: its logical
      // request is found here then, as the other hot-plug paths find it.
      if (!hot_logical) hot_logical = get_thread_logical();
      request = hot_request;
      logical = hot_logical;
      buffer = hot_plug_buffer;
    } else {
      request = alloc_physical_request();
      logical = alloc_logical_request();
      buffer = static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
    }
    return request && logical && buffer;
  }
  ~reading() {
    if (!taken) return;
    if (event_task) {
      if (request && !internal_command_left_out(request)) sanitize_physical(request);
      return;
    }
    if (request && internal_command_left_out(request)) return;
    if (sector) XRRAM_Free(sector);
    if (request) free_physical_request(request);
    if (logical) free_logical_request(logical);
  }
};

// The expander's split-backplane table made fresh: zeros, the box map
// unassigned. A table the record holds is reused.
void fresh_split_table(PALMgmtDevice* m) {
  if (!m->SplitTable) m->SplitTable = static_cast<PALSplitTable*>(__mem_alloc(MEM_POOL_LPRAM, 1, PAL_SPLIT_TABLE_SIZE));
  if (!m->SplitTable) return;
  u8* t = reinterpret_cast<u8*>(m->SplitTable);
  vmk_Memset(t, 0, PAL_SPLIT_TABLE_SIZE);
  vmk_Memset(t + SPLIT_BP_BOX_MAP, 0xFF, SPLIT_BP_BOX_MAP_ENTRIES);
}

void read_expander(u32 index, reading& rd) {
  PALDeviceInfo_t* e = pal_device(index);
  PALMgmtDevice* m = index < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[index] : nullptr;
  drive_parms* p = drive_record(index);
  if (!e || !m || !rd.take()) return;
  physical_request* r = rd.request;
  logical_request* l = rd.logical;
  u8* b = rd.buffer;
  const u8* resp;
  {
    OS_global_lock_guard g;
    e->NumPhys = 0;
  }

  bool long_responses = false;
  u64 box_id = 0;
  u32 status = send_smp(index, {kReportGeneral, 4, 72, 0x11, 0}, 0, 0, r, l, b, &resp);
  if (smp_ok(status, resp)) {
    long_responses = resp[8] & 0x80;
    box_id = get_be64(resp + 12);
    bool zoning = resp[3] != 0 && (resp[36] & 0x01);
    {
      OS_global_lock_guard g;
      // A phy count is one byte; the records hold 128 phys.
      e->NumPhys = resp[9] < PAL_MAX_EXP_PHYS ? resp[9] : PAL_MAX_EXP_PHYS;
      if (resp[10] & 0x80) e->DevFlags &= ~PAL_DEVFLAG_UNSUPPORTED_UPSTREAM;
      if (zoning) expander_zoning_enabled = 1;
    }
    if (zoning) UART_Print("Expander D%03u reports zoning enabled\n", index);
  }

  u8 bay_offset = 0;
  status = send_smp(index, {kReportManufacturer, 4, 60, static_cast<u8>(long_responses ? 0x0E : 0), 0}, 0, 0, r, l,
                    b, &resp);
  if (smp_ok(status, resp)) {
    const u8* product = resp + 20;
    bool split = false;
    {
      OS_global_lock_guard g;
      if (p) {
        vmk_Memcpy(p->inquiry_data + 8, resp + 12, 8);
        vmk_Memcpy(p->inquiry_data + 16, product, 16);
        vmk_Memcpy(p->inquiry_data + 32, resp + 36, 4);
        p->inquiry_data[36] = resp[50];
      }
      u16 chip = get_be16(resp + 48);
      if (vmk_Memcmp(resp + 40, "PMCSIERA", 8) == 0 && (chip == 0x8004 || chip == 0x8005))
        m->SpecialFlags |= MGMT_SPECIAL_NOTIFY_SPINUP;
      if (vmk_Memcmp(product, "SWITCH", 6) == 0) {
        e->DevFlags |= PAL_DEVFLAG_SWITCH_EXPANDER;
      } else if (e->External == 0 && on_list(product, split_backplane_products, 3)) {
        m->SpecialFlags |= MGMT_SPECIAL_SPLIT_BACKPLANE;
        split = true;
        fresh_split_table(m);
      }
      if ((resp[8] & 0x01) && !on_list(product, enclosure_id_excluded_products, 3) && (box_id >> 60) == 5) {
        e->DevFlags |= PAL_DEVFLAG_BOX_ID_VALID;
        m->BoxID = box_id;
      } else if (e->DevFlags & (PAL_DEVFLAG_SWITCH_EXPANDER | PAL_DEVFLAG_ONBOARD_EXPANDER)) {
        m->BoxID = 0;
      }
      m->ExpandersPerBox = on_list(product, two_expander_box_products, 2) ? 2 : 0;
      bay_offset = on_list(product, bays_from_one_products, 1) ? 1 : 0;
    }
    if (split) UART_Print("Exp %u is SPLIT_BP_CAPABLE\n", index);
  }

  u8 in_group[kGroups] = {};
  const u32 phys = e->NumPhys;
  if (phys == 0) return;

  const smp_command discover{kDiscover, 12, 116, static_cast<u8>(long_responses ? 0x1C : 0),
                             static_cast<u8>(long_responses ? 2 : 0)};
  for (u32 phy = 0; phy < phys; ++phy) {
    status = send_smp(index, discover, static_cast<u8>(phy), 0, r, l, b, &resp);
    if (status <= 2 && resp[2] == kPhyVacant) {
      OS_global_lock_guard g;
      m->PhyKind[phy] = kPhyStatusVacant;
      e->PhyLinkRate[phy] = 0;
      continue;
    }
    if (!smp_ok(status, resp)) continue;
    u32 alert_group = kGroups;
    {
      OS_global_lock_guard g;
      PALMgmtPhy& ph = m->Phy[phy];
      if (e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) {
        ph.PortName = get_be16(resp + 50);
        ph.ConnectorType = resp[45];
        ph.ConnectorElementIndex = resp[46];
        ph.Bay = resp[108];
      } else if ((m->SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE) && m->SplitTable) {
        u8 group = resp[109];
        if (group < kGroups && ++in_group[group] > kGroupLimit) {
          m->SpecialFlags &= static_cast<u8>(~MGMT_SPECIAL_SPLIT_BACKPLANE);
          alert_group = group;
        }
        u8* t = reinterpret_cast<u8*>(m->SplitTable);
        t[SPLIT_BP_GROUP + phy] = group;
        t[SPLIT_BP_BAY + phy] = resp[108];
        ph.PortName = get_be16(resp + 110);
      } else {
        u8 type = resp[45];
        ph.ConnectorType = type;
        ph.ConnectorElementIndex = resp[46];
        if (type == kSasDriveReceptacle && resp[3] != 0 && resp[108] != 0)
          ph.Bay = resp[108];
        else if (type == kSasDriveReceptacle)
          ph.Bay = static_cast<u8>(resp[46] + bay_offset);
        else
          ph.Bay = resp[46];
      }
    }
    if (alert_group < kGroups)
      sob_alert("Invalid Wicket Configuration, Running in Limited functionality mode.  Group ID: %u\n", alert_group);
  }

  const smp_command error_log{kReportPhyErrorLog, 12, 28, static_cast<u8>(long_responses ? 0x06 : 0),
                              static_cast<u8>(long_responses ? 2 : 0)};
  for (u32 phy = 0; phy < phys; ++phy) {
    {
      OS_global_lock_guard g;
      m->Phy[phy].InvalidDwordBase = 0;
      m->Phy[phy].DisparityBase = 0;
    }
    status = send_smp(index, error_log, static_cast<u8>(phy), 0, r, l, b, &resp);
    if (!smp_ok(status, resp)) continue;
    OS_global_lock_guard g;
    PALMgmtPhy& ph = m->Phy[phy];
    ph.InvalidDwordBase = get_be32(resp + 12);
    ph.DisparityBase = get_be32(resp + 16);
    ph.InvalidDwordTime = ph.DisparityTime = OS_time_get();
  }
}

}  // namespace

void PAL_CO_GetExpanderParams(u32 index) {
  // Outside the tasks nothing can wait for a command: nothing is read.
  const OS_thread* me = current_thread();
  if (!me || !me->handle || current_task_id() >= num_tasks) return;
  reading rd;
  u32 first = index, last = index;
  if (index > PAL_SGPIO_INDEX) {
    first = PALMGR.MgmtDeviceStartIndex;
    last = PAL_TOP_MGMT_INDEX;
  }
  for (u32 x = first; x <= last; ++x) {
    const PALDeviceInfo_t* e = pal_device(x);
    if (!e || e->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
    read_expander(x, rd);
    if (rd.taken && !(rd.request && rd.logical && rd.buffer)) break;
  }
}

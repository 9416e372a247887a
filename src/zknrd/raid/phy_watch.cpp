// The phy watch: error counters of the controller's phys (blade boards)
// and of the expanders' phys sampled against baselines, the first errors
// reported and a phy with too many marked bad; bad phys and connectors of
// an expander's enclosure pages logged; the console's phy error test.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl.h"
#include "encl/ses_pages.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/reset_recovery.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"

namespace {

constexpr u8 kSmpReportPhyErrorLog = 0x11;
constexpr u32 kSmpRequestBytes = 12;
constexpr u32 kSmpResponseBytes = 28;
constexpr u8 kBadElementStatus = 0x42;
// The mask keeps bit 6 and the low four bits, so 0x62 still matches kBadElementStatus (0x62 & 0x4F
// = 0x42) while a plain 0x02 does not.
constexpr u8 kStatusCodeMask = 0x4F;
constexpr u32 kPhyErrorClass = 2, kPhyErrorCode = 6;
constexpr u32 kDetailControllerPhy = 8, kDetailExpanderPhy = 0, kDetailBadElement = 12;
constexpr u32 kExpanderPhys = PAL_MAX_EXP_PHYS;
// Box indices below this value name a box; at or above it the device has none, and the enclosure
// calls are skipped.
constexpr u8 kNoBoxes = 16;
constexpr u8 kSesConfigurationPage = 1, kSesStatusPage = 2;
constexpr u8 kSesExpanderElement = 0x18, kSesConnectorElement = 0x19;
constexpr u32 kAdapterNoPhyReports = 0x04;  // PALRoot flags: counters restarted with the adapter

// One phy's counters as the watch keeps them.
struct phy_counts {
  u32 invalid_dword;
  u32 disparity;
};

// reported limits the console message to one per phy, and bad takes the phy out of all later
// sampling. Nothing in the watch clears either once set.
struct phy_marks {
  u8 reported;
  u8 bad;
  u8 refresh;  // the next sample only becomes the baseline
};

// Each counter has its own baseline time, so one can be renewed while the other keeps running.
// sampled stays 0 until the first successful read, which only sets the baseline.
struct controller_phy {
  phy_counts base;
  u32 invalid_time, disparity_time;
  phy_marks marks;
  u8 sampled;
};

controller_phy controller_phys[PHY_WATCH_CONTROLLER_PHYS];
// Indexed by the expander's device index, then by phy. Only the marks live here; the expander
// baselines and their times are kept in the PALMgmtPhy records.
phy_marks expander_marks[PAL_MAX_DEVICES][kExpanderPhys];

// What a sample means against its baselines: nothing, the first errors
// (printed once), or a phy to mark bad (logged). Counters that went
// backwards were cleared by a reset: they become the baselines and tell
// nothing.
enum class verdict { none, rebased, errors, bad };

// Differences count, not totals. With a baseline of 10 invalid dwords and 4 disparity errors, a
// sample of 13 and 4 gives 3 and 0: errors, or bad if 3 exceeds the threshold. A sample of 2 and 4
// went backwards and becomes the baseline. Only the rebased verdict changes *base.
verdict judge(phy_counts* base, const phy_counts& now, phy_marks* m) {
  if (m->refresh || now.invalid_dword < base->invalid_dword || now.disparity < base->disparity) {
    *base = now;
    m->refresh = 0;
    return verdict::rebased;
  }
  // The test above has ruled out a counter below its baseline, so neither unsigned subtraction can
  // wrap.
  u32 invalid = now.invalid_dword - base->invalid_dword, disparity = now.disparity - base->disparity;
  if (invalid > PHY_WATCH_REPORT_THRESHOLD || disparity > PHY_WATCH_REPORT_THRESHOLD) return verdict::bad;
  return invalid || disparity ? verdict::errors : verdict::none;
}

// Moving an old baseline forward makes the threshold apply to errors within a period rather than
// since start. If 100 is replaced by 107, a later sample of 109 counts 2 errors, not 9.
void refresh_old_baselines(u32* invalid_base, u32* invalid_time, u32* disparity_base, u32* disparity_time,
                           const phy_counts& now) {
  u32 t = OS_time_get();
  // The unsigned difference stays right when the tick counter wraps between the two times.
  if (t - *invalid_time > PHY_WATCH_BASELINE_TICKS) {
    *invalid_base = now.invalid_dword;
    *invalid_time = t;
  }
  if (t - *disparity_time > PHY_WATCH_BASELINE_TICKS) {
    *disparity_base = now.disparity;
    *disparity_time = t;
  }
}

void controller_phy_errors(void) {
  PALRootRecord* root = &PALRoot[0];
  u32 phys = PALMGR.num_phys < PHY_WATCH_CONTROLLER_PHYS ? PALMGR.num_phys : PHY_WATCH_CONTROLLER_PHYS;
  for (u32 p = 0; p < phys; ++p) {
    controller_phy& c = controller_phys[p];
    // A phy already marked bad is not read again. The enable mask is consulted for phys 0 to 7
    // only, so a higher phy is skipped even when num_phys includes it.
    if (c.marks.bad || !(p < 8 && (root->phy_enable >> p) & 1)) continue;
    // The adapter's link-error record: phy, clear flag, two spare bytes,
    // then the counters (invalid dwords, disparity errors first).
    u32 record[5] = {p};
    if (root->PALAdapterOps.CSMIGetLinkErrors(0, p, record) != 0) continue;
    phy_counts now{record[1], record[2]};
    if (!c.sampled) {
      c.sampled = 1;
      // Makes judge take this first sample as the baseline, so errors counted before the watch
      // began are not reported.
      c.marks.refresh = 1;
      c.invalid_time = c.disparity_time = OS_time_get();
    }
    phy_counts before = c.base;
    verdict v = judge(&c.base, now, &c.marks);
    // The flag is tested after judge has run, so counters that restarted still replace their
    // baselines while reports, marks and baseline renewal are held back.
    if (v == verdict::rebased || (root->flags & kAdapterNoPhyReports)) continue;
    if (v != verdict::none && !c.marks.reported) {
      UART_Print(
          "First error(s) detected on controller phy %u\n\tInvalid DWORD Count - Initial: %u\tCurrent: %u\n\tDisparity "
          "Error Count - Initial: %u\tCurrent: %u\n",
          p, before.invalid_dword, now.invalid_dword, before.disparity, now.disparity);
      c.marks.reported = 1;
    }
    if (v == verdict::bad) {
      log_event(kPhyErrorClass, kPhyErrorCode, kDetailControllerPhy, p, now.invalid_dword, now.disparity,
                before.invalid_dword, before.disparity);
      c.marks.bad = 1;
    } else {
      refresh_old_baselines(&c.base.invalid_dword, &c.invalid_time, &c.base.disparity, &c.disparity_time, now);
    }
  }
}

// SMP REPORT PHY ERROR LOG of one expander phy; false when it failed.
bool read_expander_phy(u32 expander, u32 phy, physical_request* r, u8* buffer, phy_counts* out) {
  const PALDeviceInfo_t* e = pal_device(expander);
  // The same frame goes into the cdb and into the buffer: function code in byte 1, phy number in
  // byte 9. The caller's request is reused from phy to phy, so whatever its cdb held is lost.
  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  r->request_type = PREQ_SMP;
  r->cdb[0] = SMP_OPCODE;
  r->cdb[1] = kSmpReportPhyErrorLog;
  r->cdb[9] = static_cast<u8>(phy);
  vmk_Memset(buffer, 0, SMP_RESPONSE_OFFSET + kSmpResponseBytes);
  buffer[0] = SMP_OPCODE;
  buffer[1] = kSmpReportPhyErrorLog;
  buffer[9] = static_cast<u8>(phy);
  logical_request* l = get_thread_logical();
  internal_command_desc d{};
  d.opcode = SMP_OPCODE;
  d.drive = static_cast<u16>(expander);
  // This flag also decides where the answer is read below: behind the request at
  // SMP_RESPONSE_OFFSET, or from the start of the buffer.
  d.flags = (e->DevFlags & PAL_DEVFLAG_EXPANDER) ? ICMD_SMP_IN_BUFFER : 0;
  d.wait = 1;
  d.second_length = kSmpRequestBytes;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = kSmpResponseBytes;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  u64 status = internal_command(&d);
  // Put back before the status is examined, so the request leaves as PREQ_SCSI on failure too.
  r->request_type = PREQ_SCSI;
  const u8* response = (d.flags & ICMD_SMP_IN_BUFFER) ? buffer + SMP_RESPONSE_OFFSET : buffer;
  // Byte 2 of an SMP response is the function result, and anything but zero means the expander
  // refused. *out is written only past this test, so a caller must not use it after false.
  if (status > 2 || response[2] != 0) return false;
  *out = {get_be32(response + 12), get_be32(response + 16)};
  return true;
}

void expander_phy_errors(physical_request* r, u8* buffer) {
  // The decrement sits in the test, so the body sees PAL_TOP_MGMT_INDEX down to 0 and the unsigned
  // index ends the loop cleanly.
  for (u32 x = PAL_TOP_MGMT_INDEX + 1; x-- > 0;) {
    const PALDeviceInfo_t* e = pal_device(x);
    PALMgmtDevice* m = x < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[x] : nullptr;
    if (!e || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER || !m) continue;
    // expander_marks has kExpanderPhys entries per device, so a larger NumPhys must be cut before
    // it is used as an index.
    u32 phys = e->NumPhys < kExpanderPhys ? e->NumPhys : kExpanderPhys;
    for (u32 p = 0; p < phys; ++p) {
      phy_marks& marks = expander_marks[x][p];
      if (m->PhyKind[p] == PAL_PHY_KIND_ANY || marks.bad) continue;
      const PALDeviceInfo_t* attached = pal_device(m->PhyToIndex[p]);
      // While the attached device is in reset the phy is left out and its baseline kept, so errors
      // counted meanwhile show up in the next sample taken.
      if (attached && attached->InUse && attached->DevState == PAL_DEVSTATE_RESET) continue;
      phy_counts now;
      if (!read_expander_phy(x, p, r, buffer, &now)) continue;
      PALMgmtPhy& ph = m->Phy[p];
      phy_counts base{ph.InvalidDwordBase, ph.DisparityBase};
      phy_counts before = base;
      verdict v = judge(&base, now, &marks);
      ph.InvalidDwordBase = base.invalid_dword;
      ph.DisparityBase = base.disparity;
      if (v == verdict::rebased) {
        // The new baseline gets a full period before refresh_old_baselines may replace it.
        ph.InvalidDwordTime = ph.DisparityTime = OS_time_get();
        continue;
      }
      if (v != verdict::none && !marks.reported) {
        UART_Print(
            "First error(s) detected on expander D%03u, phy %u\n\tInvalid DWORD Count - Initial: %u\tCurrent: "
            "%u\n\tDisparity Error Count - Initial: %u\tCurrent: %u\n",
            x, p, before.invalid_dword, now.invalid_dword, before.disparity, now.disparity);
        marks.reported = 1;
      }
      if (v != verdict::bad) {
        refresh_old_baselines(&ph.InvalidDwordBase, &ph.InvalidDwordTime, &ph.DisparityBase, &ph.DisparityTime, now);
        continue;
      }
      u8 box = drive_box_index(x);
      log_event(kPhyErrorClass, kPhyErrorCode, kDetailExpanderPhy, box, p, now.invalid_dword, now.disparity, x);
      marks.bad = 1;
      // The event is logged and the phy marked bad whatever the box lookup gives. Slot 255 means
      // the box does not list this expander, so no service mark is set on it.
      if (box < kNoBoxes && enclosure_iom_slot(box, x) == 255)
        UART_Print("Exp D%03u has valid box_index (%u) but is not present in that box\n", x, box);
      else if (box < kNoBoxes)
        enclosure_mark_phy_service(box);
    }
  }
}

// Accepts decimal or 0x-prefixed hex and returns all ones for anything else: "0x1F" gives 31, but
// "1F" fails because F is 15 and the base is 10.
u32 parse_number(const char* s) {
  u32 v = 0, base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  // No digit ("exp=", "phy=0x") names no expander or phy.
  if (!*s) return ~0u;
  for (; *s; ++s) {
    u32 d = *s >= '0' && *s <= '9' ? static_cast<u32>(*s - '0')
            : *s >= 'a' && *s <= 'f' ? static_cast<u32>(*s - 'a' + 10)
            : *s >= 'A' && *s <= 'F' ? static_cast<u32>(*s - 'A' + 10)
                                     : 99;
    if (d >= base) return ~0u;
    v = v * base + d;
    // Checked after every digit, so v is at most 0xFFFFFF before the next multiplication and v *
    // 16 + 15 still fits in 32 bits.
    if (v > 0xFFFFFF) return ~0u;
  }
  return v;
}

// The value of "name=value" among the arguments, or all ones.
u32 argument(u32 argc, const char* const* argv, const char* name) {
  u32 n = 0;
  while (name[n]) ++n;
  // The search starts behind the two command words, and the first match wins. Requiring '=' right
  // after the name keeps "expander=3" from matching "exp".
  for (u32 i = 2; i < argc; ++i)
    if (vmk_Memcmp(argv[i], name, n) == 0 && argv[i][n] == '=') return parse_number(argv[i] + n + 1);
  return ~0u;
}

}  // namespace

// Either argument may be null: a request or a one-sector buffer is then obtained here and released
// at the end, while the caller's own are left to the caller. A passed request comes back with its
// cdb overwritten if any expander phy was read.
void check_phy_DWORD_errors(physical_request* request, u8* buffer) {
  if (board_is_blade_mezz()) controller_phy_errors();
  physical_request* r = request ? request : alloc_physical_request();
  xrram_descriptor* sector = nullptr;
  u8* b = buffer ? buffer : static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
  expander_phy_errors(r, b);
  if (sector) XRRAM_Free(sector);
  if (!request) free_physical_request(r);
}

// index counts every status descriptor, overall ones included, and gives the position: index 3
// lies at 8 + 4 * 3 = 20. element leaves the overall ones out and is only logged. The caller must
// have checked that the descriptor lies within the page.
void ses_connector_status(u32 device, u32 element, const u8* status_page, u32 index) {
  const u8* descriptor = status_page + 8 + 4 * index;
  if ((descriptor[0] & kStatusCodeMask) != kBadElementStatus) return;
  log_event(kPhyErrorClass, kPhyErrorCode, kDetailBadElement, drive_box_index(device), device, element, index, 0);
}

// Both pages are needed together, since the status page carries no element types and the
// configuration page gives their order and counts. Lengths are asked for first to size the
// buffers; below 8 bytes not even the page header fits.
void check_expander_phy_status(u32 device) {
  u32 config_length = 0, status_length = 0;
  if (ses_page_length(kSesConfigurationPage, device, &config_length) == ~0u || config_length < 8) {
    UART_Print("check_expander_phy_status: Invalid config page length: %d, devIndex: %d, phy: %d\n",
               static_cast<int>(config_length), static_cast<int>(device), -1);
    return;
  }
  if (ses_page_length(kSesStatusPage, device, &status_length) == ~0u || status_length < 8) {
    UART_Print("check_expander_phy_status: Invalid status page length: %d, devIndex: %d, phy: %d\n",
               static_cast<int>(status_length), static_cast<int>(device), -1);
    return;
  }
  auto* config = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, config_length));
  auto* status = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, status_length));
  if (ses_received_diags_page(kSesConfigurationPage, device, config, config_length) <= 3 &&
      ses_received_diags_page(kSesStatusPage, device, status, status_length) <= 3) {
    // The type descriptor headers follow the enclosure descriptors; each
    // type has an overall element, then its elements, in the status page.
    u32 at = 8, types = 0;
    // config[1] counts the secondary enclosures, so <= takes in the primary one too. Byte 3 of a
    // descriptor gives the length that follows its first four bytes: 36 there moves at from 8 to
    // 48.
    for (u32 enc = 0; enc <= config[1] && at + 4 <= config_length; ++enc) {
      types += config[at + 2];
      at += 4 + config[at + 3];
    }
    u32 index = 0, element = 0;
    for (u32 t = 0; t < types && at + 4 <= config_length; ++t, at += 4) {
      u8 type = config[at];
      u32 count = config[at + 1];
      // With a first type of two elements, its overall element is index 0 and its elements are 1
      // and 2; the next type's overall element is 3 and its first element has index 4 but element
      // number 2.
      ++index;  // the overall element
      for (u32 i = 0; i < count; ++i, ++index, ++element) {
        // The counts come from the other page, so each descriptor is checked against the status
        // length: 24 bytes allow index 3 (bytes 20 to 23) but not 4. index does not go back, so
        // later types stop here as well.
        if (8 + 4 * index + 4 > status_length) break;
        if (type == kSesExpanderElement || type == kSesConnectorElement)
          ses_connector_status(device, element, status, index);
      }
    }
  }
  __mem_free(MEM_POOL_LPRAM, config);
  __mem_free(MEM_POOL_LPRAM, status);
}

// Checks the arguments and hands box, slot, expander and phy to enclosure_mark_phy_test; the
// watch's own counters and marks are not touched.
void cli_test_phy_error(u32 argc, const char* const* argv) {
  u32 expander = argument(argc, argv, "exp");
  u32 phy = argument(argc, argv, "phy");
  // The per-phy records hold 128 phys: 0 to 127.
  if (argc < 2 || expander == ~0u || phy >= kExpanderPhys) {
    UART_Print("Usage: %s %s exp=<expander idx> phy=<phy #>\n", argc > 0 ? argv[0] : "test",
               argc > 1 ? argv[1] : "phy_error");
    return;
  }
  const PALDeviceInfo_t* e = pal_device(expander);
  if (expander >= PAL_MAX_DEVICES || !e || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER) {
    UART_Print("invalid expander index - check 'show devices' output for valid indices.\n");
    return;
  }
  u8 box = drive_box_index(expander);
  if (box >= kNoBoxes) return;
  u32 slot = enclosure_iom_slot(box, expander);
  if (slot == 255) {
    UART_Print("Exp D%03u has valid box_index (%u) but is not present in that box\n", expander, box);
    return;
  }
  enclosure_mark_phy_test(box, slot, expander, phy);
}

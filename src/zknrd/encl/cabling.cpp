// The cabling check: after the boxes are named, three faulty arrangements
// are looked for (boxes of one IO module mixed with boxes of two on the same
// kind of connector, a box whose two IO modules hang off one controller
// connector, and an expander reached twice directly from the controller).
// Each is reported when it appears, and again at every check until it has
// once been seen to clear; after that, only when it returns more than ten
// minutes after it cleared.
#include "bkgnd/bkgnd_services.h"
#include "core/wire.h"
#include "encl/box_naming.h"
#include "encl/encl_services.h"
#include "encl/status_monitor.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"

u32 last_rcc_box_mix_clear;
u32 last_rcc_mp_to_ctlr_clear;
u32 last_rcc_port_loop_clear;
u8 last_rcc_mp_to_ctlr_status;

namespace {

constexpr u32 kQuietTicks = 60000;
constexpr u32 kNoBoxInEvent = 255;
enum cabling_kind : u32 { kBoxMix = 1, kPortLoop = 2, kDualIomOneConnector = 4 };

// One condition: reported unless it cleared before and is either still
// marked present or came back within the quiet time; marked present. A
// condition that no longer holds is unmarked and its clear time kept.
void condition(bool holds, u32* cleared, bool* present, u32 box, u16 port, u32 kind, u32 now) {
  if (holds) {
    // (A clear at tick 0 is kept as tick 1: the difference is taken signed.)
    const bool quiet = *cleared && (*present || static_cast<s32>(now - *cleared) <= static_cast<s32>(kQuietTicks));
    if (!quiet) log_event(2, 7, 0, box, port, kind, 0, 0);
    *present = true;
  } else if (*present) {
    *present = false;
    *cleared = now ? now : 1;
  }
}

bool pal_flag(u8 bit) { return PALMGR.flags & bit; }
void set_pal_flag(u8 bit, bool on) { PALMGR.flags = static_cast<u8>(on ? PALMGR.flags | bit : PALMGR.flags & ~bit); }

// The controller ports of a device's paths share one.
bool share_port(u32 a, u32 b) {
  const PALDeviceInfo_t* x = pal_device(a);
  const PALDeviceInfo_t* y = pal_device(b);
  if (!x || !y || !x->InUse || !y->InUse) return false;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!(x->PathMap & (1u << p))) continue;
    for (u32 q = 0; q < PAL_MAX_PATHS; ++q)
      if ((y->PathMap & (1u << q)) && x->Path[p].Port == y->Path[q].Port) return true;
  }
  return false;
}

}  // namespace

void update_box_cabling_status(void) {
  update_box_on_port();
  OS_global_lock_guard lock;
  const u32 now = OS_time_get();

  // 1. Box mix.
  u8 counts[12];
  total_number_of_enclosures(counts);
  const bool external_mix = counts[5] && counts[4];
  const bool internal_mix = counts[1] && counts[0];
  const u16 mix_port = static_cast<u16>(counts[5] ? get_le16(counts + 8) : get_le16(counts + 10));
  bool present = pal_flag(PAL_MGR_BOX_MIX);
  condition(external_mix || internal_mix, &last_rcc_box_mix_clear, &present, kNoBoxInEvent, mix_port, kBoxMix, now);
  set_pal_flag(PAL_MGR_BOX_MIX, present);

  // 2. A box whose two IO modules share a controller connector.
  u32 dual_box = SAS_REAL_BOXES;
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    sas_enclosure_box& b = sas_enclosure[box];
    b.flags &= static_cast<u16>(~ENCL_FLAG_DUAL_IOM_ONE_PORT);
    if (dual_box < SAS_REAL_BOXES || !b.in_use || b.num_iom < 2) continue;
    if (!share_port(b.io_module[0].sep_expander, b.io_module[1].sep_expander)) continue;
    b.flags |= ENCL_FLAG_DUAL_IOM_ONE_PORT;
    dual_box = box;
  }
  present = last_rcc_mp_to_ctlr_status != 0;
  condition(dual_box < SAS_REAL_BOXES, &last_rcc_mp_to_ctlr_clear, &present, dual_box,
            dual_box < SAS_REAL_BOXES ? sas_enclosure[dual_box].port_id : 0, kDualIomOneConnector, now);
  last_rcc_mp_to_ctlr_status = present ? 1 : 0;

  // 3. Port loop: an onboard-kind expander reached on two paths of one hop.
  bool loop = false;
  for (u32 x = PALMGR.MgmtDeviceStartIndex; x <= PAL_TOP_MGMT_INDEX && !loop; ++x) {
    const PALDeviceInfo_t* e = pal_device(x);
    if (!e || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER || !(e->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER))
      continue;
    u32 paths = 0, direct = 0;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!(e->PathMap & (1u << p))) continue;
      ++paths;
      if (e->Path[p].Depth == 1) ++direct;
    }
    loop = paths >= 2 && direct >= 2;
  }
  present = pal_flag(PAL_MGR_PORT_LOOP);
  condition(loop, &last_rcc_port_loop_clear, &present, kNoBoxInEvent, PALMGR.OEExtConnCount ? PALMGR.OEExtConn[0].name : 0,
            kPortLoop, now);
  set_pal_flag(PAL_MGR_PORT_LOOP, present);
}

// Box naming, counting and the console's box listing: each box's port id
// (the controller connector it hangs off) and its position on that
// connector (box on port), the same for devices outside any box, the count
// of boxes by kind, and `show box_info`.
//
// The walks take the global lock only when it is free on entry and give it
// back on every exit.
#include "encl/box_naming.h"

#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/box_display.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"

namespace {

constexpr u16 kUnknownPort = ('?' << 8) | '?';
constexpr u32 kMaxWalkSteps = 21;
constexpr u32 kCountBytes = 12;
// Per-pass change bits of a box.
constexpr u8 kPortChanged = 0x01, kBoxOnPortChanged = 0x02;

bool is_expander(u32 device) {
  const PALDeviceInfo_t* e = pal_device(device);
  return e && e->InUse && e->PALDeviceType == PAL_DEVICE_EXPANDER;
}

// An expander the walks stop at: the onboard kind (bit 6) or one that
// reports connector references (bit 30).
bool walk_stops_at(const PALDeviceInfo_t* e) {
  return e->DevFlags & (PAL_DEVFLAG_ONBOARD_EXPANDER | PAL_DEVFLAG_SWITCH_EXPANDER);
}

u16 port_table_name(bool external, u32 port) {
  if (external) return port < PALMGR.OEExtConnCount && port < PAL_MAX_CONNECTORS ? PALMGR.OEExtConn[port].name : 0;
  return port < PALMGR.OEIntConnCount && port < PAL_MAX_CONNECTORS ? PALMGR.OEIntConn[port].name : 0;
}

// The box an expander belongs to: by its expander list, or, while an IO
// module of the box is failed, by either IO module's chain (16: none).
u32 box_of_expander(u32 x) {
  for (u32 b = 0; b < SAS_REAL_BOXES; ++b) {
    const sas_enclosure_box& r = sas_enclosure[b];
    for (u16 e : r.expander_index)
      if (e && e == x) return b;
    if (!r.io_module_failed_map) continue;
    for (const io_module_slot& m : r.io_module)
      for (u16 e : m.exp_chain)
        if (e && e == x) return b;
  }
  return SAS_REAL_BOXES;
}

// The device a box is named by: the SEP's expander of an SES box whose
// processor answers, else its first expander (0xFFFF: none).
u32 reference_device(const sas_enclosure_box& b) {
  if (b.protocol != ENCL_MGMT_NONE && b.active_iom < 2 && present_non_disk(b.active_sep))
    return b.io_module[b.active_iom].sep_expander;
  return b.expander_index[0] ? b.expander_index[0] : 0xFFFF;
}

// A character of a port id as the listing prints it: a box that no port
// names yet (0) shows "??" as a device outside any box does.
char port_char(u32 c) { return c ? static_cast<char>(c) : '?'; }

u8 box_count_kind(const sas_enclosure_box& b) {
  if (b.num_iom >= 2) return 1;
  if (b.num_iom == 1) return (b.flags & ENCL_FLAG_SEP_INQ54_BIT0) ? 2 : 0;
  return 3;
}

}  // namespace

// ---------------------------------------------------------------------------
// Box on port

u8 get_box_on_port(u32 device, u32 path) {
  const drive_parms* p = drive_record(device);
  const PALDeviceInfo_t* e = pal_device(device);
  if (!p) return 0;
  const u32 box = p->box_index;
  const bool box_has_expanders = box < SAS_REAL_BOXES && sas_enclosure[box].expander_index[0];
  if ((!e || !e->External) && !box_has_expanders) return box < SAS_REAL_BOXES ? sas_enclosure[box].box_on_port : 0;
  if (!e || !e->InUse) return 0;

  OS_global_lock_guard lock;
  const PALPath_t& start_path = path < PAL_MAX_PATHS ? e->Path[path] : active_path(e);
  const u32 port = start_path.Port;
  u32 x = is_expander(device) ? device : start_path.ParentIndex;
  const PALDeviceInfo_t* xe = pal_device(x);
  if (x > PAL_SGPIO_INDEX || !is_expander(x) || walk_stops_at(xe)) return 0;
  u32 count = 0, last_box = SAS_REAL_BOXES;
  for (u32 steps = 0;; ++steps) {
    const u32 b = box_of_expander(x);
    if (b >= SAS_REAL_BOXES) return 0;
    if (b != last_box) {
      ++count;
      last_box = b;
    }
    // Towards the controller on the path through the same port.
    u32 parent = PAL_PARENT_CONTROLLER;
    for (u32 q = 0; q < PAL_MAX_PATHS; ++q) {
      if (!(xe->PathMap & (1u << q)) || xe->Path[q].Port != port) continue;
      parent = xe->Path[q].ParentIndex;
      break;
    }
    if (parent == x) {
      UART_Print("BUG BUG: infinite loop detected in get_box_on_port()!  D%03u path %u parent is itself!!\n", device,
                 path);
      return 0;
    }
    const PALDeviceInfo_t* pe = pal_device(parent);
    if (!is_expander(parent) || walk_stops_at(pe)) return static_cast<u8>(count);
    if (steps + 1 >= kMaxWalkSteps) {
      sob_alert("infinite loop detected in get_box_on_port (D%03u p%u)\n", device, path);
      return 0;
    }
    x = parent;
    xe = pe;
  }
}

u16 GetSSPortID(u32 device, u32 port) {
  const PALDeviceInfo_t* d = pal_device(device);
  bool any = false;
  for (u32 x = PALMGR.MgmtDeviceStartIndex; x <= PAL_TOP_MGMT_INDEX && !any; ++x) {
    const PALDeviceInfo_t* e = pal_device(x);
    any = is_expander(x) && (e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER);
  }
  if (!any || !d) return port_table_name(d && d->External, port);
  u32 x = device;
  const PALDeviceInfo_t* xe = d;
  // Every step goes one hop up: a walk longer than the table is a loop.
  for (u32 steps = 0; steps < PAL_DEVICE_TABLE_ENTRIES; ++steps) {
    const PALPath_t& path = active_path(xe);
    const u32 parent = path.ParentIndex;
    if (parent == x || parent >= PAL_SGPIO_INDEX) return kUnknownPort;
    const PALDeviceInfo_t* pe = pal_device(parent);
    if (!pe || !pe->NumPhys) return kUnknownPort;
    if (!(pe->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER)) {
      x = parent;
      xe = pe;
      continue;
    }
    // The parent's lowest phy on the path to x.
    u32 phy = PAL_MAX_EXP_PHYS;
    for (u32 k = 0; k < PAL_MAX_EXP_PHYS && k < pe->NumPhys; ++k)
      if (path.ParentPhyMap[k / 32] & (1u << (k % 32))) {
        phy = k;
        break;
      }
    const PALMgmtDevice* m = parent < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[parent] : nullptr;
    if (phy == PAL_MAX_EXP_PHYS || !m) return kUnknownPort;
    return m->Phy[phy].ConnectorRef ? m->Phy[phy].ConnectorRef : port_table_name(true, port);
  }
  return kUnknownPort;
}

void get_dev_nobox_portid(u32 device, u32 path, u8* box_on_port, u16* port_id) {
  *box_on_port = 0;
  *port_id = kUnknownPort;
  const drive_parms* p = drive_record(device);
  if (device >= MAX_DRIVES || !p) return;
  const PALDeviceInfo_t* e = pal_device(device);
  if (path >= PAL_MAX_PATHS) path = e ? e->ActivePath % PAL_MAX_PATHS : 0;
  const u32 box = p->box_index;
  if (box < SAS_ENCLOSURE_BOXES) {
    *box_on_port = get_box_on_port(device, path);
    const sas_enclosure_box& b = sas_enclosure[box];
    *port_id = b.port_id;
    if (!board_is_blade_mezz()) return;
    if (e && e->InUse) {
      *port_id = GetSSPortID(e->Path[path].ParentIndex, e->Path[path].Port);
      return;
    }
    const u32 x = b.active_iom < 2 ? b.io_module[b.active_iom].exp_chain[0] : 0;
    const PALDeviceInfo_t* xe = x ? pal_device(x) : nullptr;
    *port_id = xe ? GetSSPortID(x, active_path(xe).Port) : kUnknownPort;
    return;
  }
  *port_id = e ? port_table_name(e->External, e->Path[path].Port) : kUnknownPort;
}

// ---------------------------------------------------------------------------
// Naming every box

void update_box_on_port(void) {
  u8 changed[SAS_REAL_BOXES] = {};
  const bool blade = board_is_blade_mezz() != 0;
  {
    OS_global_lock_guard lock;
    // Port ids and hop counts.
    for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
      sas_enclosure_box& b = sas_enclosure[box];
      if (!b.in_use || !b.expander_index[0]) continue;
      const u32 ref = reference_device(b);
      if (ref > PAL_TOP_MGMT_INDEX || !is_expander(ref)) continue;
      const PALPath_t& path = active_path(pal_device(ref));
      const u32 port = path.Port;
      u16 id = 0;
      if (blade)
        id = GetSSPortID(ref, port);
      else
        id = port_table_name(b.external, port);
      if (id == b.port_id && path.Depth == b.num_hops) continue;
      b.port_id = id;
      b.num_hops = path.Depth;
      if (b.external) changed[box] |= kPortChanged;
    }
    if (blade) {
      // Boxes 0 and 1 are the board's own; the others are numbered in box
      // order per port.
      for (u32 box = 2; box < SAS_REAL_BOXES; ++box) {
        sas_enclosure_box& b = sas_enclosure[box];
        if (!b.in_use || b.box_on_port) continue;
        b.box_on_port = 1;
        changed[box] |= kPortChanged;
        u8 next = 2;
        for (u32 later = box + 1; later < SAS_REAL_BOXES; ++later) {
          sas_enclosure_box& l = sas_enclosure[later];
          if (!l.in_use || l.box_on_port || l.port_id != b.port_id) continue;
          l.box_on_port = next++;
          changed[later] |= kPortChanged;
        }
      }
    }
  }
  if (!blade) {
    for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
      sas_enclosure_box& b = sas_enclosure[box];
      if (!b.in_use || b.protocol == ENCL_MGMT_SGPIO || b.protocol == ENCL_MGMT_I2C_BACKPLANE) continue;
      // A box whose processor does not answer is counted from its first
      // expander, as it is named.
      u32 device = b.active_sep;
      if (!present_non_disk(device)) device = b.expander_index[0] ? b.expander_index[0] : device;
      const PALDeviceInfo_t* e = pal_device(device);
      const u8 n = e ? get_box_on_port(device, e->ActivePath % PAL_MAX_PATHS) : 0;
      OS_global_lock_guard lock;
      if (n == b.box_on_port) continue;
      b.box_on_port = n;
      if (b.external) changed[box] |= kBoxOnPortChanged;
    }
  }
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box)
    if (changed[box]) ses_show_box_number(box);
}

// ---------------------------------------------------------------------------
// Counting

u32 total_number_of_enclosures(u8* counts) {
  u8 record[kCountBytes] = {};
  u32 n = 0;
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    const sas_enclosure_box& b = sas_enclosure[box];
    if (!b.in_use) continue;
    ++n;
    const u8 kind = box_count_kind(b);
    ++record[(b.external ? 4 : 0) + kind];
    if (kind == 1) {
      const u32 at = b.external ? 8 : 10;
      record[at] = static_cast<u8>(b.port_id);
      record[at + 1] = static_cast<u8>(b.port_id >> 8);
    }
  }
  if (counts) vmk_Memcpy(counts, record, kCountBytes);
  return n;
}

u32 is_int_drive_backplane_attached(void) {
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box)
    if (sas_enclosure[box].in_use) return sas_enclosure[box].external ? 0 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The console listing

void show_box_info(void) {
  OS_global_lock_guard lock;
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    const sas_enclosure_box& b = sas_enclosure[box];
    if (!b.in_use) continue;
    UART_Print("Box %u\n", box);
    UART_Print("    Flags: 0x%X\n    Type: %u\n    Protocol: 0x%X\n", b.flags, b.type, b.protocol);
    UART_Print("    PortID: %c%c\n    Box on port: %u\n", port_char(b.port_id >> 8), port_char(b.port_id & 0xFF),
               b.box_on_port);
    UART_Print("    Bay count: %u\n", b.bay_count);
    UART_Print("    Drive present map: 0x%016llX\n", static_cast<unsigned long long>(b.drive_present_map));
    UART_Print("    Drive install map: 0x%016llX\n", static_cast<unsigned long long>(b.drive_install_map));
    UART_Print("    First bay index: %u\n    First bay phy index: %u\n", b.first_bay_index, b.first_bay_phy_index);
    if (b.protocol == ENCL_MGMT_SES) {
      UART_Print("    Num IOM: %u\n    Active IOM: %u\n", b.num_iom, b.active_iom);
      UART_Print("    IOM present map: 0x%X\n    IOM failed map : 0x%X\n    IOM error map : 0x%X\n",
                 b.io_module_present_map, b.io_module_failed_map, b.io_module_error_map);
      UART_Print("    Num expanders: %u\n    Num SEPs: %u\n", b.num_expanders, b.num_seps);
      UART_Print("    Num fans: %u\n    Num power supplies: %u\n    Num temp sensors: %u\n", b.num_fans,
                 b.num_power_supplies, b.num_temp_sensors);
      UART_Print("    Num hops: %u\n", b.num_hops);
      for (u32 m = 0; m < 2; ++m) {
        const io_module_slot& iom = b.io_module[m];
        UART_Print("    IO Module %u Info\n        state=0x%X\n", m, iom.state);
        if (iom.sep_index && iom.sep_index != NO_SEP_INDEX) UART_Print("        SEP index: D%03u\n", iom.sep_index);
        for (u32 n = 0; n < IOM_EXP_CHAIN; ++n) {
          if (!iom.exp_chain[n]) continue;
          UART_Print("        EXP[%u] index: D%03u", n, iom.exp_chain[n]);
          UART_Print((iom.exp_link[n][4] & 0x01) ? "   LINK_ERROR\n" : "\n");
        }
      }
      continue;
    }
    const u32 hi = b.first_bay_phy_index > b.second_group_phy_index ? b.first_bay_phy_index : b.second_group_phy_index;
    const u32 lo = b.first_bay_phy_index > b.second_group_phy_index ? b.second_group_phy_index : b.first_bay_phy_index;
    UART_Print("    Second group phy index: %u\n", b.second_group_phy_index);
    UART_Print("    Second group index: %u\n", hi - lo + b.first_bay_index);
    UART_Print("    Int Conn: 0x%X\n    GroupID: %u\n", b.int_conn, b.group_id);
  }
}

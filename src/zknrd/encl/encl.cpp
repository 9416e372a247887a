// The box records and their discovery: which expanders make up each box,
// which enclosure processor (SEP) manages it through its SES pages, its IO
// modules and the active one, how its bays are numbered and which drive
// sits in which bay. Boxes without a working SEP become boxes without
// management. Runs in the PARSE task or the task that re-initialises the
// hardware; the records are read and written under the global lock.
#include <cstdarg>
#include <cstdio>

#include "bkgnd/bkgnd_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/status_monitor.h"
#include "encl/i2c_backplane.h"
#include "encl/ses_pages.h"
#include "encl/tray_data.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "raid/sas_link.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris_services.h"

sas_enclosure_box sas_enclosure[SAS_ENCLOSURE_BOXES];
physical_request* led_physical;

const char* const EnclErrors[5] = {"has no active IO module", "invalid bay number", "Invalid page length",
                                   "Invalid array element number", ""};
u8 EnclErrorMap[16][4];

// Product identifications of the enclosures this firmware knows; each is
// compared as a prefix (5, 6 or 8 characters) of the SEP's inquiry product.
const char* const known_enclosure_products[6] = {"ZKJ12", "ZKJ25", "ZKSA60", "ZKSA70", "ZKMSA2KE", "ZKMSA4KE"};

namespace {

constexpr u32 kMaxBoxExpanders = 16;
constexpr u8 kNoBox = 255;
constexpr u16 kNoAttachedDrive = 0xFFFF;

PALMgmtDevice* mgmt(u32 device) { return device < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[device] : nullptr; }

bool is_type(u32 device, u8 type) {
  const PALDeviceInfo_t* e = pal_device(device);
  return e && e->InUse && e->PALDeviceType == type;
}

// The device's path the first set bit of its path map selects (4: none).
u32 first_path(const PALDeviceInfo_t* e) {
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if (e->PathMap & (1u << p)) return p;
  return PAL_MAX_PATHS;
}

// The drive index attached to an expander's phy (65535: none).
u16 attached(const PALDeviceInfo_t* x, u32 phy) { return x->PhyToIndex[phy]; }

u32 expander_bays(u32 x) {
  const PALMgmtDevice* m = mgmt(x);
  return m ? m->NumIndexedPhys : 0;
}

u32 phys_of(const PALDeviceInfo_t* x) { return x->NumPhys < PAL_MAX_EXP_PHYS ? x->NumPhys : PAL_MAX_EXP_PHYS; }

u8* status_record_buffer() {
  auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, ENCLOSURE_STATUS_RECORD_SIZE));
  if (b) vmk_Memset(b, 0, ENCLOSURE_STATUS_RECORD_SIZE);
  return b;
}

void alloc_box_buffers(sas_enclosure_box& b) {
  if (!b.bay_device && b.bay_count) {
    b.bay_device = static_cast<u16*>(__mem_alloc(MEM_POOL_SHRAM, 0, 2u * b.bay_count));
    if (b.bay_device) vmk_Memset(b.bay_device, 0, 2u * b.bay_count);
  }
  if (!b.status_record) b.status_record = status_record_buffer();
}

// first_bay_index, first_bay_phy_index and bays_from_expanders of a box
// from its expanders.
void compute_bays(sas_enclosure_box& b) {
  u32 first = 255, first_phy = 0, sum = 0;
  u16 counted[kMaxBoxExpanders] = {};
  u32 n = 0;
  for (u16 x : b.expander_index) {
    if (!x || !is_type(x, PAL_DEVICE_EXPANDER)) continue;
    const PALDeviceInfo_t* e = pal_device(x);
    u32 bays = expander_bays(x);
    if (!bays) continue;
    for (u32 phy = 0; phy < phys_of(e); ++phy) {
      u16 d = attached(e, phy);
      if (d == kNoAttachedDrive) continue;
      if (d < first) {
        first = d;
        first_phy = phy;
      }
      break;
    }
    u32 mirror = PAL_API_GetMirrorExpIndex(x);
    bool mirror_counted = false;
    for (u32 k = 0; k < n; ++k) mirror_counted = mirror_counted || counted[k] == mirror;
    if (!mirror_counted) sum += bays;
    counted[n++] = x;
  }
  b.first_bay_index = static_cast<u8>(first == 255 ? 0 : first);
  b.first_bay_phy_index = static_cast<u8>(first_phy);
  b.bays_from_expanders = static_cast<u8>(sum > 255 ? 255 : sum);
}

bool has_bit(u32 map, u32 bit) { return (map >> bit) & 1u; }

bool product_known(const u8* product) {
  for (const char* k : known_enclosure_products) {
    u32 n = 0;
    while (k[n]) ++n;
    if (vmk_Memcmp(product, k, n) == 0) return true;
  }
  return false;
}

// The first control page of a box: the bay elements selected with their
// control bytes cleared, or, with bays numbered by expander phys, selected
// only where an expander phy has a device.
void ses_initialize_control_page(u32 box, u32 sep) {
  sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) {
    UART_Print("ses_initialize_control_page: No active IO module\n");
    return;
  }
  io_module_slot& m = b.io_module[b.active_iom];
  ses_page_set& set = m.ses_pages;
  u32 length = 0;
  if (ses_page_length(0x02, sep, &length) > 3) return;
  const u32 bays = b.bay_count;
  if (length + 4 <= 8 + 4 * bays || !set.control_page || !set.prev_status_page) return;
  // The buffers hold what was read at discovery; nothing past them.
  const u32 size = set.status_length;
  if (12 + 4 * bays > size) return;
  u8* c = set.control_page;
  vmk_Memcpy(c, set.prev_status_page, size);
  if (PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) {
    for (u32 i = 1; i <= bays; ++i) c[8 + 4 * i] &= 0x7F;
    for (u16 x : m.exp_chain) {
      if (!x || !is_type(x, PAL_DEVICE_EXPANDER) || !mgmt(x)) continue;
      const PALDeviceInfo_t* e = pal_device(x);
      for (u32 phy = 0; phy < phys_of(e); ++phy) {
        u32 slot = mgmt(x)->Phy[phy].Bay;
        if (attached(e, phy) != kNoAttachedDrive && slot >= 1 && slot <= bays) c[8 + 4 * slot] |= 0x80;
      }
    }
  } else {
    for (u32 i = 1; i <= bays; ++i) {
      u8* el = c + 8 + 4 * i;
      el[0] = 0x80;
      el[1] = el[2] = el[3] = 0;
    }
  }
  ses_send_diags_page(0x10, sep, c, size, 1, 0);
}

// A box out of use is built afresh: the IO modules, expanders and
// processors an earlier discovery gave it (a processor that has failed
// since, its pages) are forgotten, so that the processors found now are
// its only IO modules. Its bay table goes too: it was sized for the bay
// count of that discovery, which may be smaller than this one's. What the
// drive-adapter layer keeps in the record stays.
void forget_modules_locked(sas_enclosure_box& b) {
  for (io_module_slot& m : b.io_module) {
    free_ses_config_pages(&m.ses_pages);
    vmk_Memset(&m, 0, sizeof m);
  }
  b.io_module_present_map = 0;
  b.num_iom = 0;
  b.io_module_failed_map = 0;
  b.io_module_error_map = 0;
  b.active_iom = NO_ACTIVE_IOM;
  b.active_sep = 0;
  b.protocol = ENCL_MGMT_NONE;
  b.num_seps = 0;
  b.num_expanders = 0;
  vmk_Memset(b.expander_index, 0, sizeof b.expander_index);
  // The marks discovery takes from the expanders and the processor again.
  b.flags &= static_cast<u16>(~(ENCL_FLAG_SEP_INQ54_BIT0 | ENCL_FLAG_SEP_INQ55_BIT1 | ENCL_FLAG_SEP_INQ55_BIT2 |
                                ENCL_FLAG_NO_BAY_COUNT | ENCL_FLAG_FROM_BOX_TABLE | ENCL_FLAG_UNKNOWN_PRODUCT));
}

// The bay table is given back once the record is changed.
void forget_io_modules(sas_enclosure_box& b) {
  u16* bays = nullptr;
  {
    OS_global_lock_guard lock;
    bays = b.bay_device;
    b.bay_device = nullptr;
    forget_modules_locked(b);
  }
  if (bays) __mem_free(MEM_POOL_SHRAM, bays);
}

}  // namespace

void clear_sas_enclosures(u32 boxes) {
  for (u32 box = 0; box < boxes && box < SAS_ENCLOSURE_BOXES; ++box) {
    sas_enclosure_box& b = sas_enclosure[box];
    for (io_module_slot& m : b.io_module) free_ses_config_pages(&m.ses_pages);
    if (b.status_record) __mem_free(MEM_POOL_SHRAM, b.status_record);
    if (b.bay_device) __mem_free(MEM_POOL_SHRAM, b.bay_device);
    vmk_Memset(&b, 0, sizeof b);
  }
}

void encl_init(void) {
  if (!led_physical) led_physical = alloc_physical_request();
}

// ---------------------------------------------------------------------------
// IO modules

u32 get_io_module(u32 box, u32 index) {
  sas_enclosure_box& b = sas_enclosure[box];
  u32 got = 2;
  if (index < 2) {
    if (!has_bit(b.io_module_present_map, index)) got = index;
  } else if (!has_bit(b.io_module_present_map, 0)) {
    got = 0;
  } else if (!has_bit(b.io_module_present_map, 1)) {
    got = 1;
  }
  if (got == 2) {
    UART_Print("get_io_module: Failed. Box %u, io_module_present_map 0x%X, module_index %u\n", box,
               b.io_module_present_map, index);
    return 2;
  }
  b.io_module_present_map = static_cast<u8>(b.io_module_present_map | (1u << got));
  ++b.num_iom;
  return got;
}

u32 get_io_module_index(u32 box, u32 sep) {
  if (box >= SAS_REAL_BOXES) return 2;
  for (u32 m = 0; m < 2; ++m)
    if (sas_enclosure[box].io_module[m].sep_index == sep) return m;
  return 2;
}

u32 get_io_module_index_of_exp(u32 box, u32 expander) {
  if (box >= SAS_REAL_BOXES) return 2;
  for (u32 m = 0; m < 2; ++m)
    for (u16 x : sas_enclosure[box].io_module[m].exp_chain)
      if (x && x == expander) return m;
  return 2;
}

void set_active_sep(u32 box, u32 iom) {
  sas_enclosure_box& b = sas_enclosure[box];
  if (iom > 1 || iom == b.active_iom || !has_bit(b.io_module_present_map, iom)) return;
  b.active_iom = static_cast<u8>(iom);
  b.active_sep = b.io_module[iom].sep_index;
  if (b.io_module[iom].ses_pages.debug_page) b.debug_page_pending = 1;
}

void SetEnclError(u32 line, u32 box, u32 type, const char* format, ...) {
  const u32 kind = type & 0x7F;
  if (box > 15 || kind > 3) {
    sob_alert("SetEnclError() called with box = %u and ErrorType = %u\n", box, kind);
    return;
  }
  const bool once = type & 0x80;
  if (once && EnclErrorMap[box][kind]) return;
  char text[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  sob_alert("ENCLOSURE ERROR: Box %u %s %s...\n", box, EnclErrors[kind], text);
  UART_Print(" - See %s LINE %u\n", "encl/encl", line);
  if (once) EnclErrorMap[box][kind] = 1;
}

// ---------------------------------------------------------------------------
// Taking in a SEP

u32 ses_initialize(u32 box, u32 sep) {
  drive_parms* p = drive_record(sep);
  PALDeviceInfo_t* e = pal_device(sep);
  if (box >= SAS_REAL_BOXES || !p || !e) return 1;
  sas_enclosure_box& b = sas_enclosure[box];
  p->box_index = static_cast<u8>(box);
  b.flags |= ENCL_FLAG_UNKNOWN_PRODUCT;
  if (product_known(p->inquiry_data + 16)) b.flags &= static_cast<u16>(~ENCL_FLAG_UNKNOWN_PRODUCT);

  ses_page_set set{};
  if (get_ses_config_pages(box, sep, &set) > 3) {
    // What was read before the failure goes back to the pool.
    free_ses_config_pages(&set);
    return 1;
  }
  const u8 process = (set.encl_desc[0] >> 4) & 7;
  u32 iom = get_io_module(box, process == 1 || process == 2 ? process - 1u : 2u);
  if (iom > 1) {
    free_ses_config_pages(&set);
    return 1;
  }
  io_module_slot& m = b.io_module[iom];
  if (m.ses_pages.config_page) free_ses_config_pages(&m.ses_pages);
  m.sep_index = static_cast<u16>(sep);
  vmk_Memcpy(m.sas_address, active_path(e).SASAddress, 8);
  m.ses_pages = set;
  m.state = 0;
  m.status_read_failures = 0;
  b.in_use = 1;
  b.protocol = ENCL_MGMT_SES;
  if (p->inquiry_data[54] & 0x01) b.flags |= ENCL_FLAG_SEP_INQ54_BIT0;
  if (p->inquiry_data[55] & 0x02) b.flags |= ENCL_FLAG_SEP_INQ55_BIT1;
  if (p->inquiry_data[55] & 0x04) b.flags |= ENCL_FLAG_SEP_INQ55_BIT2;

  u32 esc = ses_first_element_of_type(m.ses_pages, 0x07, nullptr);
  const bool primary = esc && (m.ses_pages.prev_status_page[esc + 2] & 0x01);
  if (b.num_iom == 1 || primary) set_active_sep(box, iom);
  if (b.num_iom == 1)
    UART_Print("Enclosure %u 1st IO module(# %u) with SEP D%03u detected\n", box, iom + 1, sep);
  else
    UART_Print("Enclosure %u dual IO modules detected with SEP D%03u active\n", box, b.active_sep);

  const u32 parent = active_path(e).ParentIndex;
  m.sep_expander = static_cast<u16>(parent);
  const PALMgmtDevice* pm = mgmt(parent);
  m.port_ref = pm ? pm->Phy[b.first_bay_phy_index % PAL_MAX_EXP_PHYS].ConnectorRef : 0;
  if (iom != b.active_iom) return 0;

  if (const PALDeviceInfo_t* x = pal_device(parent)) b.external = x->External;
  if (!b.status_record) b.status_record = status_record_buffer();
  const u8* headers;
  u32 types;
  ses_type_headers(m.ses_pages, &headers, &types);
  u8 presence = 0;
  for (u32 i = 0; i < types; ++i) {
    const u8 type = headers[4 * i], possible = headers[4 * i + 1];
    if (type >= 24) continue;
    switch (type) {
      case 0x02:
        b.num_power_supplies = possible;
        presence |= 0x08;
        break;
      case 0x03:
        b.num_fans = possible;
        presence |= 0x01;
        break;
      case 0x04:
        b.num_temp_sensors = possible;
        presence |= 0x02;
        break;
      case 0x07: {
        const u8 processes = m.ses_pages.encl_desc[0] & 7;
        b.num_seps = processes > 1 && (p->inquiry_data[54] & 0x02) ? processes : 1;
        break;
      }
      case 0x0E:
        b.num_enclosure_elements = possible;
        break;
      case 0x17:
        b.bay_count = possible;
        break;
      default:
        break;
    }
  }
  if (b.status_record) b.status_record[2] |= presence;
  if (b.active_iom > 1) SetEnclError(__LINE__, box, 0, "ses_initialize");

  compute_bays(b);
  if (b.bay_count == 35) b.type = 0x40;
  alloc_box_buffers(b);
  // Selecting bays by expander phys walks the active IO module's chain,
  // which discovery would build only after taking the processors in.
  if ((PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) && !m.exp_chain[0]) update_io_module_exp_info(box);
  ses_initialize_control_page(box, sep);
  return 0;
}

// ---------------------------------------------------------------------------
// Boxes without management

u32 initialize_encl_without_mgmt(u32 expander) {
  const PALMgmtDevice* mx = mgmt(expander);
  const PALDeviceInfo_t* e = pal_device(expander);
  if (!mx || !e) return 1;
  const u32 box = mx->BoxIndex;
  if (box > 15) return 1;
  sas_enclosure_box& b = sas_enclosure[box];
  u32 iom = get_io_module(box, 2);
  if (iom > 1) return 1;
  io_module_slot& m = b.io_module[iom];
  m.state = 0;
  m.sep_expander = static_cast<u16>(expander);
  m.sep_index = NO_SEP_INDEX;
  b.in_use = 1;
  b.protocol = ENCL_MGMT_NONE;
  b.num_seps = 0;
  b.active_sep = NO_SEP_INDEX;
  b.external = e->External;
  if (e->DevFlags & PAL_DEVFLAG_UNSUPPORTED_UPSTREAM) {
    b.flags |= ENCL_FLAG_NO_BAY_COUNT;
    return 0;
  }
  u32 bays = 0;
  for (u16 x : b.expander_index)
    if (x) bays += expander_bays(x);
  b.bay_count = static_cast<u8>(bays > 255 ? 255 : bays);
  compute_bays(b);
  if (b.bay_count == 35) b.type = 0x40;
  alloc_box_buffers(b);
  return 0;
}

// ---------------------------------------------------------------------------
// Expander chains and bays

void update_io_module_exp_info(u32 box) {
  if (box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  // Hop count and parent of each box expander (no path: left out).
  u16 hops[kMaxBoxExpanders] = {};
  u16 parent[kMaxBoxExpanders] = {};
  bool usable[kMaxBoxExpanders] = {};
  for (u32 k = 0; k < kMaxBoxExpanders; ++k) {
    const u16 x = b.expander_index[k];
    const PALDeviceInfo_t* e = x ? pal_device(x) : nullptr;
    if (!e) continue;
    const u32 path = first_path(e);
    if (path >= PAL_MAX_PATHS) {
      UART_Print("\npath too large\n\n");
      continue;
    }
    hops[k] = e->Path[path].Depth;
    parent[k] = e->Path[path].ParentIndex;
    usable[k] = true;
  }
  auto slot_of = [&](u32 device) -> u32 {
    for (u32 k = 0; k < kMaxBoxExpanders; ++k)
      if (usable[k] && b.expander_index[k] == device) return k;
    return kMaxBoxExpanders;
  };
  for (u32 iom = 0; iom < 2; ++iom) {
    if (!has_bit(b.io_module_present_map, iom)) continue;
    io_module_slot& m = b.io_module[iom];
    u32 start = slot_of(m.sep_expander);
    // Towards the controller while the current expander hangs off a box
    // expander nearer to it.
    for (u32 steps = 0; start < kMaxBoxExpanders && steps < kMaxBoxExpanders; ++steps) {
      u32 up = slot_of(parent[start]);
      if (up >= kMaxBoxExpanders || hops[up] >= hops[start]) break;
      start = up;
    }
    vmk_Memset(m.exp_chain, 0, sizeof m.exp_chain);
    if (start >= kMaxBoxExpanders) continue;
    // The chain starts at the box expander nearest the controller;
    // sep_expander stays the one the processor hangs off, which names the
    // box and counts its hops.
    bool taken[kMaxBoxExpanders] = {};
    taken[start] = true;
    m.exp_chain[0] = b.expander_index[start];
    u32 last = start;
    // The chain holds eight; a box may have more expanders.
    for (u32 n = 1; n < IOM_EXP_CHAIN; ++n) {
      u32 next = kMaxBoxExpanders;
      for (u32 k = 0; k < kMaxBoxExpanders && next == kMaxBoxExpanders; ++k)
        if (usable[k] && !taken[k] && parent[k] == b.expander_index[last] && hops[k] > hops[last]) next = k;
      if (next == kMaxBoxExpanders) break;
      taken[next] = true;
      m.exp_chain[n] = b.expander_index[next];
      last = next;
    }
  }
}

namespace {

// The element index page 0x0A gives the bay: the first valid SAS
// descriptor with an element index, at least 4 bytes long, of a descriptor
// type below 64 and with that slot number (false: none). The walk stays in
// the bytes read.
bool addl_element_index(const ses_page_set& set, u32 bay, u32* element) {
  const u8* page = set.addl_status_page;
  const u32 length = set.addl_status_length;
  if (!page) return false;
  for (u32 at = 8; at + 2 <= length;) {
    const u8* d = page + at;
    const u32 size = 2u + d[1];
    if (at + size > length) break;
    if ((d[0] & 0x9F) == 0x16 && d[1] >= 4 && at + 8 <= length && d[5] < 64 && d[7] == bay) {
      *element = d[3];
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace

void ses_update_drive_bay_info(u32 box, u32) {
  if (box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use || (b.protocol != ENCL_MGMT_NONE && b.protocol != ENCL_MGMT_SES)) return;
  // The active IO module; a box without management has none and walks the
  // chain of its present one.
  u32 iom = b.active_iom;
  if (iom > 1) iom = has_bit(b.io_module_present_map, 0) ? 0 : has_bit(b.io_module_present_map, 1) ? 1 : 2;
  if (iom > 1) return;
  const io_module_slot& m = b.io_module[iom];
  const bool ses = b.protocol == ENCL_MGMT_SES && m.ses_pages.addl_status_page;
  for (u16 x : m.exp_chain) {
    if (!x || !is_type(x, PAL_DEVICE_EXPANDER) || !mgmt(x)) continue;
    const PALDeviceInfo_t* e = pal_device(x);
    for (u32 phy = 0; phy < phys_of(e); ++phy) {
      const u16 d = attached(e, phy);
      drive_parms* p = d < PAL_MAX_DEVICES ? drive_record(d) : nullptr;
      if (!p) continue;
      const u8 bay = mgmt(x)->Phy[phy].Bay;
      u32 element = bay;
      if (ses) addl_element_index(m.ses_pages, bay, &element);
      OS_global_lock_guard g;
      p->phys_bay_in_box = bay;
      p->box_index = static_cast<u8>(box);
      p->ses_array_elem_index = static_cast<u8>(element);
      const PALDeviceInfo_t* de = pal_device(d);
      if (p->drive_present || (de && de->InUse && !p->non_disk_device_present)) {
        p->drive_installed = 1;
        // Element indexes 1-64 have a bit; 0 and above 64 set none.
        if (element >= 1 && element <= 64) b.drive_present_map |= u64{1} << (element - 1);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Discovery

void initialize_sas_enclosures(void) {
  const u32 internal_bays = PALMGR.max_da_devices < PAL_MAX_DEVICES ? PALMGR.max_da_devices : PAL_MAX_DEVICES;
  // 1.
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) sas_enclosure[box].active_iom = NO_ACTIVE_IOM;
  for (u32 d = 0; d < internal_bays; ++d) {
    drive_parms* p = drive_record(d);
    if (!p) continue;
    p->phys_bay_in_box = 0;
    p->box_index = kNoBox;
  }
  // 2.
  init_i2c_enclosure();
  // 3.
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    drive_parms* p = drive_record(d);
    if (!e || !p || !e->InUse || !e->External || !(e->DevFlags & PAL_DEVFLAG_DIRECT)) continue;
    p->box_index = kNoBox;
    p->phys_bay_in_box = 0;
  }
  const u32 lowest = PALMGR.MgmtDeviceStartIndex;
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    sas_enclosure_box& b = sas_enclosure[box];
    if (b.in_use) continue;
    forget_io_modules(b);
    // 4. The box's expanders (an expander whose box is not assigned yet
    // names box 0 and is left out).
    u32 count = 0;
    for (u32 x = PAL_TOP_MGMT_INDEX; x + 1 > lowest && x + 1 > 0; --x) {
      const PALDeviceInfo_t* e = pal_device(x);
      const PALMgmtDevice* m = mgmt(x);
      if (!e || !m || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
      const bool own = !(e->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER) && m->BoxIndex == box && box != 0;
      const bool tabled = (m->SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE) && m->SplitTable &&
                          reinterpret_cast<const u8*>(m->SplitTable)[SPLIT_BP_BOX_MAP + box] < 255;
      if (!own && !tabled) continue;
      if (count == kMaxBoxExpanders) {
        UART_Print("More than %u expanders found in enclosure %u!!!\n", kMaxBoxExpanders, box);
        break;
      }
      if (tabled && !(e->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER)) b.flags |= ENCL_FLAG_FROM_BOX_TABLE;
      b.expander_index[count++] = static_cast<u16>(x);
      b.num_expanders = static_cast<u8>(count);
      if (drive_parms* p = drive_record(x)) p->box_index = static_cast<u8>(box);
      if (x == 0) break;
    }
    if (!count) continue;
    const u32 first = b.expander_index[0];
    const PALDeviceInfo_t* fx = pal_device(first);
    b.num_hops = active_path(fx).Depth;
    const bool counts_bays = !(fx->DevFlags & PAL_DEVFLAG_UNSUPPORTED_UPSTREAM);
    // 5. A SEP for each expander.
    if (counts_bays) {
      bool any = false;
      for (u32 k = 0; k < count; ++k) {
        const PALDeviceInfo_t* x = pal_device(b.expander_index[k]);
        for (u32 s = PAL_TOP_MGMT_INDEX; s + 1 > lowest && s + 1 > 0; --s) {
          const PALDeviceInfo_t* e = pal_device(s);
          if (!e || !e->InUse || e->PALDeviceType != PAL_DEVICE_SEP || !non_disk_device_present(s)) continue;
          const PALDeviceInfo_t* parent = pal_device(active_path(e).ParentIndex);
          if (!parent || vmk_Memcmp(active_path(parent).SASAddress, active_path(x).SASAddress, 8) != 0) {
            if (s == 0) break;
            continue;
          }
          if (ses_initialize(box, s) == 0) any = true;
          break;
        }
      }
      if (!any || b.active_iom > 1) {
        UART_Print("initialize_sas_enclosures: enclosure %u has non operational SEP\n", box);
        initialize_encl_without_mgmt(first);
      }
    } else {
      initialize_encl_without_mgmt(first);
    }
    // 6.
    if (counts_bays) {
      update_io_module_exp_info(box);
      ses_update_drive_bay_info(box, b.first_bay_index);
    }
  }
  // 7.
  for (u32 d = 0; d < internal_bays; ++d) {
    drive_parms* p = drive_record(d);
    if (p && p->drive_present && p->box_index == kNoBox) p->drive_installed = 1;
  }
  // 8.
  sas_enclosure[16].port_id = 0x3F3F;
  update_box_cabling_status();
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box)
    if (sas_enclosure[box].in_use && sas_enclosure[box].protocol == ENCL_MGMT_SES) ses_initial_check_status_page(box);
  // 9. Carriers reached through an enclosure that supports them.
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    drive_parms* p = drive_record(d);
    if (!p || !p->drive_installed) continue;
    if (d >= internal_bays && p->box_index < SAS_REAL_BOXES) {
      const sas_enclosure_box& b = sas_enclosure[p->box_index];
      const drive_parms* sep = b.active_iom < 2 ? drive_record(b.active_sep) : nullptr;
      const ses_page_set* set = b.active_iom < 2 ? &b.io_module[b.active_iom].ses_pages : nullptr;
      const u32 at = 8 + 4u * p->ses_array_elem_index;
      if (sep && (sep->inquiry_data[54] & 0x04) && set && set->status_page && p->ses_array_elem_index &&
          at + 4 <= set->status_length && (set->status_page[at] & 0x0F) == 1) {
        u8 regs[16] = {};
        if (get_vesta_carrier_registers(d, regs)) {
          p->vc_fw_version = regs[2];
          p->vc_bootloader_fw_version = regs[12];
          p->vc_carrier_type = regs[1];
        }
      }
    }
    save_vesta_carrier_tray_data(d, 0, TRAY_SAVE_REFRESH, 0, 0);
  }
}

// ---------------------------------------------------------------------------
// What the rest of the firmware asks of the records

sas_enclosure_box* ris_enclosure(u32 box) { return box < SAS_ENCLOSURE_BOXES ? &sas_enclosure[box] : nullptr; }

u32 enclosure_listing_expander(u32 device) {
  for (u32 b = 0; b < SAS_REAL_BOXES; ++b)
    for (u16 x : sas_enclosure[b].expander_index)
      if (x && x == device) return b;
  return 16;
}

void enclosure_box_and_bay(u32 drive, u8* box, u8* bay) {
  *box = kNoBox;
  *bay = 0;
  if (i2c_box_and_bay(drive, box, bay)) return;
  // The box that lists the expander the drive hangs off, and the slot
  // number of the expander's phy that leads to the drive.
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse) return;
  const u32 parent = active_path(e).ParentIndex;
  const u32 b = parent < PAL_MAX_DEVICES ? enclosure_listing_expander(parent) : SAS_REAL_BOXES;
  if (b >= SAS_REAL_BOXES || !sas_enclosure[b].in_use) return;
  const PALDeviceInfo_t* x = pal_device(parent);
  const PALMgmtDevice* m = mgmt(parent);
  if (!x || !m) return;
  for (u32 phy = 0; phy < phys_of(x); ++phy) {
    if (attached(x, phy) != drive) continue;
    *box = static_cast<u8>(b);
    *bay = m->Phy[phy].Bay;
    return;
  }
}

u32 enclosure_iom_slot(u32 box, u32 expander) {
  u32 m = get_io_module_index_of_exp(box, expander);
  return m > 1 ? 255 : m;
}

void enclosure_mark_phy_service(u32 box) {
  if (box < SAS_REAL_BOXES) sas_enclosure[box].flags |= ENCL_FLAG_LINK_ERRORS;
}

void enclosure_mark_phy_test(u32 box, u32 slot, u32 expander, u32 phy) {
  if (box >= SAS_REAL_BOXES || slot > 1) return;
  sas_enclosure_box& b = sas_enclosure[box];
  io_module_slot& m = b.io_module[slot];
  for (u32 k = 0; k < IOM_EXP_CHAIN; ++k) {
    if (!m.exp_chain[k] || m.exp_chain[k] != expander) continue;
    b.io_module_error_map |= 1u << slot;
    b.flags |= ENCL_FLAG_LINK_ERRORS;
    m.exp_link[k][4] |= 0x01;
    m.exp_link[k][5] = static_cast<u8>(phy);
  }
}

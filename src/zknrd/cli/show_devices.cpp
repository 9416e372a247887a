// The console's device printers over the drive-adapter layer's device table
// and management records, and the enclosure processors' firmware versions.
#include "cli/show_devices.h"

#include <cstddef>

#include "bkgnd/bkgnd.h"
#include "bmic/bmic_services.h"
#include "cli/cli.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "encl/box_naming.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "encl/ses_pages.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "pal/pal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "resource/cli_break.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "scsi/reply.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

// Products answered by slot 0 of get_dev_info_methods; the names in ses_version_products go to
// slot 1. version_method returns those slot numbers as literals, so the order of the method table
// and its returns must change together.
const char* const psoc_version_products[6] = {"ZKPSOC-12", "ZKPSOC-25", "ZKBP-8X", "ZKBP-16X", "ZKCAGE-4", "ZKCAGE-8"};
const char* const ses_version_products[4] = {"ZKSA60", "ZKSA70", "ZKMSA2KE", "ZKMSA4KE"};
void (*const get_dev_info_methods[2])(u32 device) = {get_psoc_firmware_versions, ses_get_psoc_firmware_versions};

namespace {

constexpr u8 kTypeParallelScsi = 0;
constexpr u8 kTypeControllerOld = 7;  // the controller's type in older tables
constexpr u8 kRoutingVacant = 254;
// Bit 24 is set here too, so the exclusive-or in sas_address_hash clears the bit that triggered it
// and the hash stays within 24 bits.
constexpr u32 kHashPolynomial = 0x1DB2777;
constexpr u32 kHashBit = 1u << 24;
constexpr u32 kControllerNumber = PAL_CONTROLLER_INDEX;
constexpr u8 kNoBoxIndex = 255;
constexpr u8 kLastBox = 15;
constexpr u32 kMaxWalk = PAL_MAX_DEVICES;

// The READ BUFFER of the module firmware versions.
constexpr u8 kReadBufferMode = 1;
constexpr u8 kVersionBufferId = 0xD0;  // block field 0xD0000000: buffer 0xD0, offset 0
constexpr u32 kVersionBufferBytes = 512;
constexpr u32 kVersionHeaderBytes = 4;
constexpr u8 kModuleDescriptor = 0x10;
// The length byte counts what follows the type byte, itself included, so 7 means eight bytes in
// all: type, length, module, status and four version characters.
constexpr u32 kModuleDescriptorLength = 7;
// Indexed by module code minus one, so codes 1 to 9 have names. The walk in
// get_psoc_firmware_versions sorts out code 0 and codes above 9 before it indexes.
constexpr const char* kModuleNames[9] = {"BPM   ", "FCM   ", "HMM   ", "7SEG  ", "ISMIC ",
                                         "PWR   ", "PSM   ", "IOM   ", "FAN   "};
constexpr const char* kBlanks30 = "                              ";

// Indexed by the low five bits of inquiry byte 0, so 32 entries cover every value. A null entry
// makes print_type_field keep its question marks.
constexpr const char* kPeripheralNames[32] = {
    "Disk ", "Tape ", "Prnt ", "Proc ", "WORM ", "CDVD ", "Scan ", "OptM ", "MChg ", "Comm ", "ObsA ",
    "ObsB ", "RAID ", "SEP  ", "RBC  ", "OCRW ", "BCC  ", "OSD  ", "ADI  ", "SEC  ", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "WLUN ", "Unkn "};

bool is_controller_type(u8 type) { return type == PAL_DEVICE_CONTROLLER || type == kTypeControllerOld; }

// The caller may wait for a command to a device: a firmware task without
// the global lock, and no lockup.
bool may_wait() {
  return current_task_id() < OS_MAX_TASKS && OS_interrupt_status_get() != 0 && current_lockup_code == 0;
}

// A name character, or '?' where the table holds none (a zero would end
// the console's line).
char name_char(u32 c) { return c ? static_cast<char>(c) : '?'; }

void print_port(const char* format, u16 name) { UART_Print(format, name_char(name >> 8), name_char(name & 0xFF)); }

// A text character of the inquiry data; a zero byte prints as a blank.
char text_char(u8 c) { return c ? static_cast<char>(c) : ' '; }

void print_text(const u8* text, u32 n) {
  for (u32 i = 0; i < n; ++i) UART_Print("%c", text_char(text[i]));
}

void print_wwn(const u8* wwn) {
  for (u32 i = 0; i < 8; ++i) UART_Print("%02X", wwn[i]);
}

// An expander phy's routing attribute as "phy_info" names it: 254 for a
// vacant phy, else the attribute the expander reported.
u8 routing_code(const PALMgmtDevice* m, u32 phy) {
  // A missing management record reads as all vacant, so callers can pass the result of mgmt_record
  // on without testing it.
  if (!m || phy >= PAL_MAX_EXP_PHYS) return kRoutingVacant;
  return m->PhyKind[phy] == PAL_PHY_KIND_ANY ? kRoutingVacant : m->Phy[phy].Routing;
}

// 0, 1 and 2 are the SAS direct, subtractive and table routing attributes. A code not listed
// yields an empty string, never null, so it can go straight to %s.
const char* routing_letter(u8 code) {
  switch (code) {
    case 0: return "D";
    case 1: return "S";
    case 2: return "T";
    case 128: return "U";
    case 254: return "V";
    case 255: return "X";
    default: return "";
  }
}

// Null for anything but an expander whose InUse is exactly 1; callers take null as "skip this
// number". show_pal_device_paths is looser and accepts any nonzero InUse.
const PALDeviceInfo_t* in_use_expander(u32 d) {
  const PALDeviceInfo_t* e = pal_device(d);
  return e && e->InUse == 1 && e->PALDeviceType == PAL_DEVICE_EXPANDER ? e : nullptr;
}

const PALMgmtDevice* mgmt_record(u32 d) { return d < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[d] : nullptr; }

// The reported count is capped at the array size, since callers use it as the bound for indexing
// PhyLinkRate.
u32 phy_count(const PALDeviceInfo_t* e) { return e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS; }

// A blank before every tenth phy but the first.
void phy_gap(u32 phy) {
  if (phy && phy % 10 == 0) UART_Print(" ");
}

struct rate_totals {
  u32 future = 0, r12 = 0, r6 = 0, r3 = 0, r15 = 0, disabled = 0, unknown = 0, vacant = 0, other = 0;

  // Takes a link rate code and bumps one counter. Codes 12 to 15 go to "future" for expander phys
  // but to "other" when future_is_other is set, as it is for the controller's own phys. Vacant
  // phys do not come through here; display_link_rates counts them itself.
  void count(u8 code, bool future_is_other) {
    switch (code) {
      case 0: ++unknown; break;
      case 1: ++disabled; break;
      case 8: ++r15; break;
      case 9: ++r3; break;
      case 10: ++r6; break;
      case 11: ++r12; break;
      case 12:
      case 13:
      case 14:
      case 15:
        if (future_is_other)
          ++other;
        else
          ++future;
        break;
      default: ++other; break;
    }
  }
};

// One device's printed type (devices of the device-information table).
void print_type_field(const PALDeviceInfo_t* e, const drive_parms* p) {
  if (e && e->PALDeviceType == PAL_DEVICE_EXPANDER) {
    UART_Print("Exp  ");
    return;
  }
  if (e && e->PALDeviceType == PAL_DEVICE_SEP) {
    UART_Print("SEP  ");
    return;
  }
  // The top three bits are the SCSI peripheral qualifier and the low five the device type. 0x0D
  // has qualifier 0 and type 13, giving "SEP  "; 0x2D has qualifier 0x20, giving "NCon" whatever
  // the type; a qualifier other than 0, 0x20 or 0x60 keeps the question marks.
  const u8 b = p->inquiry_data[0];
  const u8 qualifier = b & 0xE0;
  const char* name = "???? ";
  if (qualifier == 0x20)
    name = "NCon";
  else if (qualifier == 0x60)
    name = "NCap";
  else if (qualifier == 0 && kPeripheralNames[b & 0x1F])
    name = kPeripheralNames[b & 0x1F];
  UART_Print("%s", name);
}

// The serial number: leading blanks skipped, at most 20 characters up to
// a zero byte, padded with blanks to 20.
void print_serial(const u8* serial) {
  // The field is 40 bytes and need not end in a zero, so both loops test the index before reading.
  // Four blanks followed by "ABC" and a zero give at = 4, three characters and 17 blanks; an
  // all-blank field gives 20 blanks.
  u32 at = 0;
  while (at < 40 && serial[at] == ' ') ++at;
  u32 n = 0;
  for (; n < 20 && at + n < 40 && serial[at + n]; ++n) UART_Print("%c", serial[at + n]);
  for (; n < 20; ++n) UART_Print(" ");
}

bool in_carrier(const drive_parms* p) { return p->vc_carrier_type != 0 || p->vc_fw_version != 0; }

// Slot of get_dev_info_methods for an enclosure processor's product, or 2.
u32 version_method(const drive_parms* p) {
  for (const char* name : psoc_version_products)
    if (product_starts_with(p, name)) return 0;
  for (const char* name : ses_version_products)
    if (product_starts_with(p, name)) return 1;
  // One past the last slot: print_device_line calls through the table only for values below 2.
  return 2;
}

// A true result guarantees that drive_record(d) was not null, which print_device_line depends on.
// A drive being sanitized is listed even when neither presence flag is set.
bool listed(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && (p->drive_present || p->non_disk_device_present || is_drive_params_set_for_sanitizing(d));
}

void print_controller_line() {
  UART_Print("D%03u (Controller)      :Protocol Adapter                ,    ,", kControllerNumber);
  print_wwn(wwid_number);
  UART_Print("\n");
}

// One device's line of the device table; counts it.
struct device_totals {
  u32 sas = 0, sata = 0, expanders = 0, seps = 0, other = 0, old_firmware = 0;
};

// Call only for a device that passed listed, because the drive record is used without a null test.
// The table entry may be null: type is then 0 and the device counts as other. Later uses of the
// entry sit behind a test for a nonzero type, which implies an entry exists.
void print_device_line(u32 d, device_totals* t) {
  const PALDeviceInfo_t* e = pal_device(d);
  const drive_parms* p = drive_record(d);
  const u8 type = e ? e->PALDeviceType : 0;
  switch (type) {
    case PAL_DEVICE_SAS: ++t->sas; break;
    case PAL_DEVICE_SATA: ++t->sata; break;
    case PAL_DEVICE_EXPANDER: ++t->expanders; break;
    case PAL_DEVICE_SEP: ++t->seps; break;
    default: ++t->other; break;
  }
  print_device_number(d);
  // Fixed text stands in for the type, vendor, product and revision columns, so the serial number
  // still follows in its own column.
  if (type == PAL_DEVICE_SGPIO) {
    UART_Print("SGPIO                         ,    ");
  } else {
    print_type_field(e, p);
    // Standard SCSI inquiry layout: vendor in bytes 8 to 15, product in 16 to 31, revision in 32
    // to 35.
    print_text(p->inquiry_data + 8, 8);
    UART_Print(",");
    print_text(p->inquiry_data + 16, 16);
    UART_Print(",");
    if (p->bad_drive_fw_flags & 1) {
      UART_Print("**");
      ++t->old_firmware;
    }
    print_text(p->inquiry_data + 32, 4);
  }
  UART_Print(",");
  print_serial(p->serial_number);

  if (type == PAL_DEVICE_SATA && (e->DevFlags & PAL_DEVFLAG_NCQ)) UART_Print(",NCQ");
  // Sanitizing replaces the media details altogether: speed, carrier, block sizes and the rest are
  // printed only in the other branch.
  if (is_drive_params_set_for_sanitizing(d)) {
    UART_Print(",Sanitizing");
  } else if (type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS) {
    // An rpm of 1 marks a non-rotating drive and 0 prints nothing. Dividing by 995 rather than
    // 1000 keeps a speed just under a round figure from dropping a step: 9960 gives 10K, and 7200
    // gives 07K.
    if (p->rpm == 1)
      UART_Print(",SSD    ");
    else if (p->rpm)
      UART_Print(",%02uK", p->rpm / 995);
    if (in_carrier(p)) UART_Print(",VCFW=%u,VCTYPE=%u", p->vc_fw_version, p->vc_carrier_type);
    if (p->block_size != 512) UART_Print(",LBS=%u", p->block_size);
    // The shift factor is a power of two over the logical block: 512 with factor 3 is 4096 bytes,
    // printed as 4KiB. Widening to 64 bits first keeps high bits from being lost in the shift.
    if (p->physical_block_size_shift_factor)
      UART_Print(",PBS=%uKiB", static_cast<u32>((static_cast<u64>(p->block_size) << p->physical_block_size_shift_factor) >> 10));
    if (p->capacity > 0xFFFFFFFFull) UART_Print(",>2TiB");
    // may_wait comes first so that the accelerator query is skipped where the caller must not
    // wait.
    if (may_wait() && PAL_API_GetAccelAccess(d)) UART_Print(",AP");
  }
  if (type == PAL_DEVICE_SEP) {
    if (p->inquiry_data[54] & 0x01) UART_Print(",MIO_SUPPORT");
    if (p->inquiry_data[54] & 0x04) UART_Print(",VC_SUPPORT");
    // The line is ended before the version method runs, so that the module rows it prints start
    // beneath the device; the return then avoids a second newline. A frozen device, or a caller
    // that may not wait, falls through to the common newline.
    if (may_wait() && !(e->DevState & PAL_DEVSTATE_FROZEN)) {
      UART_Print("\n");
      u32 method = version_method(p);
      if (method < 2) get_dev_info_methods[method](d);
      return;
    }
  }
  UART_Print("\n");
}

void print_path_extra(u32 d) {
  const PALDeviceInfo_t* e = pal_device(d);
  if (!e) return;
  const u32 active = PAL_API_GetDevicePath(d);
  print_device_number(d);
  const PALPath_t& a = e->Path[active];
  print_wwn(a.SASAddress);
  UART_Print(", 0x%06X,%08X\n", sas_address_hash(a.SASAddress), static_cast<u32>(a.Handle));
  // The active path already has its row, so only the other paths set in PathMap follow. With
  // PathMap 0x3 and path 0 active, one extra row for p1 is printed.
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (p == active || !((e->PathMap >> p) & 1)) continue;
    const PALPath_t& path = e->Path[p];
    UART_Print("     p%u                   ", p);
    print_wwn(path.SASAddress);
    UART_Print(", 0x%06X,%08X\n", sas_address_hash(path.SASAddress), static_cast<u32>(path.Handle));
  }
}

// The name of the external port with the index given ("??" past the table).
u16 external_port_name(u32 index) { return index < PAL_MAX_CONNECTORS ? PALMGR.OEExtConn[index].name : 0; }

// One element of a path chain, printed from the controller outward.
void print_chain_element(u32 device, u32 path) {
  const PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  // An expander's text ends in an arrow and leaves the line open for the next element, while the
  // other types end the line. This is why the chain has to be printed from the controller outward.
  switch (e->PALDeviceType) {
    case kTypeParallelScsi: UART_Print("D%03u PSCSI \n", device); break;
    case PAL_DEVICE_SATA: UART_Print("D%03u SATA \n", device); break;
    case PAL_DEVICE_SAS: UART_Print("D%03u SAS \n", device); break;
    case PAL_DEVICE_SEP: UART_Print("D%03u SES \n", device); break;
    case kTypeControllerOld:
    case PAL_DEVICE_CONTROLLER: UART_Print("D%03u CNTRL \n", device); break;
    case PAL_DEVICE_EXPANDER: {
      const drive_parms* p = drive_record(device);
      u32 box = p ? p->box_index : kNoBoxIndex;
      u32 module = get_io_module_index_of_exp(box, device);
      // Module indexes 0 and 1 print as IOM1 and IOM2. Any other index prints nothing, so that
      // expander is simply absent from the printed chain.
      if (module <= 1) UART_Print("Box %02u, IOM%u (D%03u) -> ", get_box_on_port(device, path), module + 1, device);
      break;
    }
    default: break;
  }
}

}  // namespace

// Computes the 24-bit hashed SAS address, a cyclic redundancy check over eight bytes, taken bit by
// bit with the highest bit of the first byte first. An address whose only set bit is the very last
// one meets a zero hash, sets bit 24 and is reduced to 0xDB2777.
u32 sas_address_hash(const u8* address) {
  u32 hash = 0;
  for (u32 i = 0; i < 64; ++i) {
    u32 bit = (address[i / 8] >> (7 - i % 8)) & 1u;
    hash <<= 1;
    // The new bit is folded in at bit 24, where the shift has just moved the old top bit. If both
    // are set they cancel and no reduction follows.
    hash ^= bit << 24;
    if (hash & kHashBit) hash ^= kHashPolynomial;
  }
  return hash & 0xFFFFFF;
}

// Prints the prefix shared by the device table, the WWN table and the link rate rows: number,
// active path and path map, box index, then port, box on port and bay. The table entry and the
// drive record may each be missing; defaults are printed for what they would have supplied.
void print_device_number(u32 device) {
  const PALDeviceInfo_t* e = pal_device(device);
  const drive_parms* p = drive_record(device);
  // The remainder keeps the result usable as an index into Path whatever the call returns.
  const u32 active = PAL_API_GetDevicePath(device) % PAL_MAX_PATHS;
  UART_Print("D%03u ", device);
  UART_Print("p%1u|0x%X ", active, e ? e->PathMap : 0u);
  const u8 box = p ? p->box_index : kNoBoxIndex;
  if (box == kNoBoxIndex)
    UART_Print("[??]");
  else
    UART_Print("[%02u]", box);

  const u8 type = e ? e->PALDeviceType : 0;
  const u32 i = e ? e->Path[active].Port : 0;
  if (e && e->External) {
    if (board_is_blade_mezz()) {
      if (box <= kLastBox && type != PAL_DEVICE_EXPANDER && type != PAL_DEVICE_SEP && !is_controller_type(type))
        print_port("P%c%c", sas_enclosure[box].port_id);
      else if (box > kLastBox && !is_controller_type(type))
        print_port("P%c%c", i < PAL_MAX_CONNECTORS ? PALMGR.OEExtConn[i].name : static_cast<u16>('?' << 8 | '?'));
      else
        print_port("P%c%c", GetSSPortID(device, i));
    } else if (i > 7) {
      // Connector indexes above 7 are not looked up. The last letter tells external (E) from
      // internal (I), as in the matching branch below.
      UART_Print("P?E");
    } else {
      print_port("P%c%c", PALMGR.OEExtConn[i].name);
    }
  } else if (type == PAL_DEVICE_EXPANDER || type == PAL_DEVICE_SEP || type == PAL_DEVICE_SGPIO) {
    // Three blanks are as wide as a port name, so the columns after it stay aligned.
    UART_Print("   ");
  } else if (i > 7) {
    UART_Print("P?I");
  } else {
    print_port("P%c%c", PALMGR.OEIntConn[i].name);
  }

  const u8 bay = p ? p->phys_bay_in_box : 0;
  // This includes the "no box" value 255, for which get_box_on_port is not asked. An unknown box
  // with bay 3 prints ":00:03,".
  if (box > kLastBox)
    UART_Print(":00:%02u,", bay);
  else
    UART_Print(":%02u:%02u,", get_box_on_port(device, active), bay);
}

void show_pal_device_paths(void) {
  UART_Print("DEV TYPE PathsPresent|PathsFailed STATE EXT_STATE\n");
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    // Taken anew for each device: one device's rows are consistent with each other, yet the lock
    // is released between devices and the table may change during the listing.
    OS_global_lock_guard g;
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse) continue;
    const char* format;
    switch (e->PALDeviceType) {
      case kTypeParallelScsi: format = "D%03u PSCSI "; break;
      case PAL_DEVICE_SATA: format = "D%03u SATA  "; break;
      case PAL_DEVICE_SAS: format = "D%03u SAS   "; break;
      case PAL_DEVICE_EXPANDER: format = "D%03u EXP   "; break;
      case PAL_DEVICE_SEP: format = "D%03u SES   "; break;
      case kTypeControllerOld:
      case PAL_DEVICE_CONTROLLER: format = "D%03u CNTRL "; break;
      default: continue;
    }
    UART_Print(format, d);
    UART_Print("%02X|%02X 0x%08X 0x%08X\n", e->PathMap, e->RemovedPathMap, e->DevState, e->extDevState);
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      const PALPath_t& path = e->Path[p];
      // The active mark wins over the removed mark, so a path that is both shows "*". Every path
      // slot is printed, even one missing from PathMap.
      if (p == e->ActivePath)
        UART_Print(" * ");
      else if ((e->RemovedPathMap >> p) & 1)
        UART_Print(" x ");
      else
        UART_Print("   ");
      UART_Print("p%u hops=%02u, handle=0x%08llx, ", p, path.Depth, static_cast<unsigned long long>(path.Handle));
      // The controller's marker is tested before the range of device numbers, and anything else
      // from PAL_PHY_NO_INDEX up prints as no parent.
      if (path.ParentIndex == PAL_PARENT_CONTROLLER)
        UART_Print("parent=Cntl");
      else if (path.ParentIndex < PAL_PHY_NO_INDEX)
        UART_Print("parent=D%03u", path.ParentIndex);
      else
        UART_Print("parent=None");
      UART_Print(", parent_handle=0x%08llx", static_cast<unsigned long long>(path.ParentHandle));
      UART_Print(", WWN=0x");
      print_wwn(path.SASAddress);
      UART_Print("\n");
    }
    if (cli_check_break_requested()) break;
  }
}

void cli_show_dev_path_detail(int count, char** words) {
  // Starts out of range, so a missing argument takes the same usage branch as a bad number. In
  // that case the range test already decides, and the refusal flag is not consulted.
  u32 device = PAL_MAX_DEVICES;
  // A number wider than 32 bits names no device (it is not cut to one).
  if (count >= 3) device = static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu));
  if (device >= PAL_MAX_DEVICES || cli_number_refused) {
    UART_Print("Usage:  %s %s [device #]\n", words[0], count >= 2 ? words[1] : "");
    UART_Print("Note: use at your own risk in ISR context!  The current implementation is recursive!!\n");
    return;
  }
  // Held across all the paths of the device, so the parent links cannot change under the walk in
  // show_pal_detailed_device_path_info, which takes no lock itself.
  OS_global_lock_guard g;
  const PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if ((e->PathMap >> p) & 1) show_pal_detailed_device_path_info(device, p);
}

void show_pal_detailed_device_path_info(u32 device, u32 path) {
  // The chain from the device to the device whose parent is the
  // controller (or none), each parent by its path 0; a parent seen before
  // ends the walk, which never takes more steps than there are devices.
  u32 chain[kMaxWalk];
  // Parallel to chain: entry 0 holds the path asked for, and the entries for parents hold 0. The
  // port name and box on port are later looked up with these values.
  u32 chain_path[kMaxWalk];
  u32 n = 0;
  u32 d = device, p = path % PAL_MAX_PATHS;
  while (n < kMaxWalk) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e) break;
    chain[n] = d;
    chain_path[n] = p;
    ++n;
    u32 parent = e->Path[p].ParentIndex;
    if (parent >= PAL_MAX_DEVICES) break;
    bool seen = false;
    // Stops loops in the parent links: if 200 names 230 and 230 names 200, the walk ends with two
    // entries instead of filling the array.
    for (u32 k = 0; k < n; ++k) seen = seen || chain[k] == parent;
    if (seen) break;
    d = parent;
    p = 0;
  }
  // No table entry for the starting device leaves the chain empty, and chain[n - 1] below would
  // then index before the array.
  if (!n) return;
  const PALDeviceInfo_t* top = pal_device(chain[n - 1]);
  print_port("%c%c -> ", external_port_name(top->Path[chain_path[n - 1]].Port));
  // Counts down to index 0 inclusive without the unsigned index going below zero in the body. If
  // device 20 sits behind 200 and 200 behind 230, the chain holds 20, 200, 230 and prints 230,
  // 200, 20.
  for (u32 k = n; k-- > 0;) print_chain_element(chain[k], chain_path[k]);
}

void display_link_rates(void) {
  UART_Print("\n***** Controller and Expander Physical Link Rates *****\n");
  // The digits mark phy numbers. Ten phys and the blank from phy_gap take eleven columns, which is
  // the spacing of the tens here.
  UART_Print(
      "Device                Phy:0123456789 10         20         30         40         50         60         70"
      "         80\n");
  rate_totals t;
  for (u32 d = PALMGR.lowest_mgmt_index; d <= PAL_TOP_MGMT_INDEX; ++d) {
    OS_global_lock_guard g;
    const PALDeviceInfo_t* e = in_use_expander(d);
    if (!e) continue;
    const PALMgmtDevice* m = mgmt_record(d);
    print_device_number(d);
    for (u32 phy = 0; phy < phy_count(e); ++phy) {
      phy_gap(phy);
      // Vacancy is decided before the rate is looked at, so whatever rate is stored for a vacant
      // phy reaches neither the row nor the rate totals.
      if (routing_code(m, phy) == kRoutingVacant) {
        UART_Print("V");
        ++t.vacant;
      } else {
        UART_Print("%1X", e->PhyLinkRate[phy]);
        t.count(e->PhyLinkRate[phy], false);
      }
    }
    UART_Print("\n");
  }
  UART_Print("D%03u (Controller)        :", kControllerNumber);
  const u32 phys = PALMGR.num_phys < PAL_MAX_CTLR_PHYS ? PALMGR.num_phys : PAL_MAX_CTLR_PHYS;
  for (u32 phy = 0; phy < phys; ++phy) {
    phy_gap(phy);
    UART_Print("%1X", PALMGR.LinkRate[phy]);
    // Passing true sends the controller's codes 12 to 15 to "other", so the "Future" total covers
    // expander phys only.
    t.count(PALMGR.LinkRate[phy], true);
  }
  UART_Print("\n");
  UART_Print("Adapter supported link rates: Min=0x%X, Max=0x%X\n", PALRoot[0].min_link_rate, PALRoot[0].max_link_rate);
  UART_Print("Total        Future     phys = %4u\n", t.future);
  UART_Print("Total       12 Gbps (B) phys = %4u\n", t.r12);
  UART_Print("Total        6 Gbps (A) phys = %4u\n", t.r6);
  UART_Print("Total        3 Gbps (9) phys = %4u\n", t.r3);
  UART_Print("Total      1.5 Gbps (8) phys = %4u\n", t.r15);
  UART_Print("Total      Disabled (1) phys = %4u\n", t.disabled);
  UART_Print("Total       Unknown (0) phys = %4u\n", t.unknown);
  UART_Print("Total        Vacant (V) phys = %4u\n", t.vacant);
  UART_Print("Total         Other     phys = %4u\n\n", t.other);
}

// A compact view without totals: the controller's rates first, then a routing row and a rate row
// per expander, from the top management index downward. Unlike display_link_rates, the rate row
// shows the stored rate of a vacant phy too; the V appears in the routing row above it.
void cli_show_phy_info(void) {
  UART_Print("                 0        1         2         3\n");
  UART_Print("ASIC Phy rates : ");
  const u32 phys = PALMGR.num_phys < PAL_MAX_CTLR_PHYS ? PALMGR.num_phys : PAL_MAX_CTLR_PHYS;
  for (u32 phy = 0; phy < phys; ++phy) UART_Print("%1X", PALMGR.LinkRate[phy]);
  UART_Print("\n");
  if (PALMGR.MgmtDeviceStartIndex <= PAL_TOP_MGMT_INDEX) {
    // The test compares before the decrement, so the body sees PAL_TOP_MGMT_INDEX first and
    // MgmtDeviceStartIndex last, and a start index of 0 ends the loop properly.
    for (u32 d = PAL_TOP_MGMT_INDEX + 1; d-- > PALMGR.MgmtDeviceStartIndex;) {
      OS_global_lock_guard g;
      const PALDeviceInfo_t* e = in_use_expander(d);
      if (!e) continue;
      const PALMgmtDevice* m = mgmt_record(d);
      UART_Print("D%03u Routing   : ", d);
      for (u32 phy = 0; phy < phy_count(e); ++phy) UART_Print("%s", routing_letter(routing_code(m, phy)));
      UART_Print("\n        Rate   : ");
      for (u32 phy = 0; phy < phy_count(e); ++phy) UART_Print("%1X", e->PhyLinkRate[phy]);
      UART_Print("\n");
    }
  }
  UART_Print("\n");
}

// Runs in three parts: the device table with its totals, a second pass for WWN, hash and handle,
// and finally the link rates.
void display_discovered_device_info(void) {
  UART_Print("\n***** Discovered Devices *****\n");
  UART_Print("Device      [BoxIndex]Port:BoxOnPort:Bay\n");
  UART_Print("   Path|Paths            ,Type Vendor  ,Product         ,Rev ,SerialNumber       [,misc]\n");
  device_totals t;
  // No lock is held over this pass, because print_device_line may send a command and wait for it,
  // which may_wait refuses under the global lock. The second pass only reads tables and so locks
  // each device.
  for (u32 d = 0; d < PAL_DEVICE_TABLE_ENTRIES; ++d) {
    if (!listed(d)) continue;
    print_device_line(d, &t);
  }
  const PALDeviceInfo_t* controller = pal_device(kControllerNumber);
  // Only the current controller type counts here; the older type value gets neither the controller
  // row nor its WWN row.
  const bool controller_entry = controller && controller->PALDeviceType == PAL_DEVICE_CONTROLLER;
  if (controller_entry) print_controller_line();
  UART_Print("Total Discovered   SAS Devices = %4u\n", t.sas);
  UART_Print("Total Discovered  SATA Devices = %4u\n", t.sata);
  UART_Print("Total Discovered SAS Expanders = %4u\n", t.expanders);
  UART_Print("Total Discovered   SEP Devices = %4u\n", t.seps);
  UART_Print("Total Discovered Other Devices = %4u\n", t.other);
  if (t.old_firmware) UART_Print("** %u DEVICE(S) NEED THEIR FIRMWARE TO BE UPDATED!\n", t.old_firmware);

  UART_Print("\n***** Discovered Devices - Additional Information *****\n");
  UART_Print("Device                   ,WWN              ,WWN hash,  Handle\n");
  for (u32 d = 0; d < PAL_DEVICE_TABLE_ENTRIES; ++d) {
    if (!listed(d)) continue;
    OS_global_lock_guard g;
    print_path_extra(d);
  }
  if (controller_entry) {
    UART_Print("D%03u (Controller)        ,", kControllerNumber);
    print_wwn(PALRoot[0].sas_address);
    UART_Print(", 0x%06X\n", sas_address_hash(PALRoot[0].sas_address));
  }
  display_link_rates();
}

// Sets nothing up: it only prints the full device listing.
void device_info_init(void) { display_discovered_device_info(); }

// Sends a READ BUFFER to an enclosure processor, waits, and prints one row per module descriptor
// in the reply. It returns silently if the caller may not wait, if an allocation fails or if the
// command does not succeed.
void get_psoc_firmware_versions(u32 device) {
  if (!may_wait()) return;
  xrram_descriptor* descriptor = nullptr;
  auto* buffer = static_cast<u8*>(XRRAM_Alloc(kVersionBufferBytes / 512, &descriptor, 1));
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  bool left_out = false;
  // All three allocations are tried before this test, and the frees at the end test each one
  // separately, so a partial failure gives back whatever was obtained.
  if (buffer && l && r) {
    vmk_Memset(buffer, 0, kVersionBufferBytes);
    // Clears the request only up to simple_array, and must come before the fields below are filled
    // in. The array itself is not cleared.
    vmk_Memset(l, 0, offsetof(logical_request, simple_array));
    l->unit = 0xFF;
    l->sg = l->simple_array;
    l->request_type = RT_PHYSICAL;
    l->physical_count = 1;
    r->request_type = PREQ_SCSI;
    internal_command_desc c{};
    c.opcode = OP_READ_BUFFER;
    c.drive = static_cast<u16>(device);
    c.flags = kReadBufferMode;
    c.sub_code = kVersionBufferId;
    c.wait = 1;
    c.lba = 0;
    c.buffer = reinterpret_cast<uintptr_t>(buffer);
    c.length = kVersionBufferBytes;
    c.logical = l;
    c.physical = r;
    u64 status = internal_command(&c);
    // A command left out keeps its buffer and both requests: the reply is not read, and the
    // function returns before the frees.
    left_out = internal_command_left_out(r) != 0;
    if (!left_out && status < 4) {
      // The reply's own length, kept inside the buffer: a descriptor that
      // runs past it ends the walk.
      u32 length = get_be16(buffer + 2);
      // The reply's length includes the header, so a value of 20 leaves 16 bytes of descriptors.
      // Values below 4 become 0, since the unsigned subtraction would otherwise wrap to a huge
      // length; a value of 0xFFFF is cut to 508 by the next line.
      length = length < kVersionHeaderBytes ? 0 : length - kVersionHeaderBytes;
      if (length > kVersionBufferBytes - kVersionHeaderBytes) length = kVersionBufferBytes - kVersionHeaderBytes;
      const u32 end = kVersionHeaderBytes + length;
      u32 at = kVersionHeaderBytes;
      // Both the type and length bytes must lie inside the reply before they are read.
      while (at + 2 <= end) {
        const u8 type = buffer[at];
        const u32 n = buffer[at + 1];
        // The descriptor's last byte is at + n. With at = 4 and n = 7 it covers bytes 4 to 11, so
        // end must be at least 12.
        if (at + n + 1 > end) break;
        // A module descriptor carries its module, status and four version
        // characters; a shorter one is passed over.
        if (type == kModuleDescriptor && n >= kModuleDescriptorLength) {
          const u8 module = buffer[at + 2];
          const u8 module_status = buffer[at + 3];
          // A code above 9 gets a row without a version, and code 0 gets no row at all.
          if (module > 9) {
            UART_Print("%sUnkn  ", kBlanks30);
          } else if (module) {
            UART_Print("%s%s%s", kBlanks30, kModuleNames[module - 1], kBlanks30);
            // Bit 1 of the status means the version could not be read, so the four characters are
            // printed only when it is clear; bit 0 adds the "not current" note.
            if (!(module_status & 0x02)) {
              const u8* v = buffer + at + 4;
              UART_Print("%c%c%c%c", text_char(v[0]), text_char(v[1]), text_char(v[2]), text_char(v[3]));
              if (module_status & 0x01) UART_Print(",FW not current ");
            } else {
              UART_Print(" FW ver could not be read!");
            }
            UART_Print("\n");
          }
        }
        // Moves on by at least one byte even when the length is 0, so the walk always ends.
        at += n + 1;
      }
    }
  }
  if (left_out) return;
  if (r) free_physical_request(r);
  if (l) free_logical_request(l);
  if (descriptor) XRRAM_Free(descriptor);
}

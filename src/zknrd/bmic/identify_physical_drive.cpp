// ID_PHYS_DRIVE (0x15).
//
// Indices read from the device table (attached devices, parents) are
// checked against the table before they are followed, and positions 30 and
// 31 (no device, the controller's own entry) are empty positions.
#include "bmic/identify_physical_drive.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"

namespace {

// Answers a request about one drive position by collecting facts into a flat 2048-byte reply and
// sending it. The entry point at the end takes the drive number from the request, allocates the
// buffer and passes it to the report_ helpers, which write at fixed offsets. The lookups in the
// first half turn table indices into entries, management records and connector names, giving null
// or 0 where there is nothing. Order matters in one place: the location has to be in the reply
// before report_paths runs, because that helper reads the box number back from it.
constexpr u32 kReplyPhys = 256;      // elements of each per-phy area
constexpr u32 kConfigBlock = 2048;   // where the configuration image lies in the reserved area
constexpr u32 kWord138 = 320;
constexpr u32 kWord8 = 0x10000;
constexpr u8 kPresentMark = 128;
constexpr u32 kTopIndexLimit = 28;   // parent indices above this are no device
constexpr u8 kNoBox = 255;

// High byte first, unlike the little-endian numbers in the reply, because a connector name is two
// characters: 0x3149 goes out as "1I" in reading order.
void put_port_name(u8* at, u16 name) {
  at[0] = static_cast<u8>(name >> 8);
  at[1] = static_cast<u8>(name);
}

// A row of a connector table; 0 for a row the table does not have.
u16 connector_name(bool external, u32 row) {
  // Both the count and the array size are tested, so a count larger than the array cannot lead
  // past its end.
  if (external) return row < PALMGR.OEExtConnCount && row < PAL_MAX_CONNECTORS ? PALMGR.OEExtConn[row].name : 0;
  return row < PALMGR.OEIntConnCount && row < PAL_MAX_CONNECTORS ? PALMGR.OEIntConn[row].name : 0;
}

// Null covers an index beyond the table, a missing entry and an entry not in use, so callers need
// a single test before following the pointer.
const PALDeviceInfo_t* entry_of(u32 index) {
  if (index >= PAL_MAX_DEVICES) return nullptr;
  const PALDeviceInfo_t* e = pal_device(index);
  return e && e->InUse ? e : nullptr;
}

// Path 0 stands in when ActivePath names no slot, so the result is never null, though that path
// need not be a live one.
const PALPath_t* active_path(const PALDeviceInfo_t* e) {
  return e->ActivePath < PAL_MAX_PATHS ? &e->Path[e->ActivePath] : &e->Path[0];
}

// Bit 37 is bit 5 of word 1. Bits from 128 up read as clear, so callers may ask about phy numbers
// beyond the four-word map.
bool bit_set(const u32* map, u32 bit) { return bit < 128 && (map[bit / 32] >> (bit % 32)) & 1u; }

// The management record of an expander or enclosure processor at `index`.
const PALMgmtDevice* mgmt_of(u32 index) {
  const PALDeviceInfo_t* e = entry_of(index);
  // The pointer array has its own length, separate from the device table's, hence the second
  // bound. The pointer returned at the end can itself be null, so callers test it.
  if (!e || index >= PAL_MGMT_POINTERS) return nullptr;
  if (e->PALDeviceType != PAL_DEVICE_EXPANDER && e->PALDeviceType != PAL_DEVICE_SEP) return nullptr;
  return PALMGR.MgmtDevice[index];
}

// The box's position on its connector, counted from 1 as the box record
// keeps it: the same number whichever way the drive is placed.
u8 box_on_port_of_box(u32 box) {
  const sas_enclosure_box* f = ris_enclosure(box);
  return f ? f->box_on_port : 0;
}

struct location {
  u16 connector = 0;
  u8 box_on_port = 0;
  u8 bay = 0;
};

// Behind a split box the parent expander's own connector names the drive's.
bool split_box_location(u32 drive, const PALPath_t* p, location* at) {
  const PALDeviceInfo_t* parent = entry_of(p->ParentIndex);
  const PALMgmtDevice* m = mgmt_of(p->ParentIndex);
  // Needs a path at least two levels deep, since a drive at depth 1 hangs directly on the
  // controller. On failure the location is left untouched, which lets find_location go on to the
  // port's connector.
  if (p->Depth < 2 || !parent || !m || !(m->BoxFlags & PAL_BOX_SPLIT) || (parent->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER))
    return false;
  u32 phys = parent->NumPhys < PAL_MAX_EXP_PHYS ? parent->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 i = 0; i < phys; ++i) {
    // Phys 0-23 are matched through the parent's attachment list, later ones through the path's
    // phy map: phy 30 counts if bit 30 of ParentPhyMap is set, whatever PhyToIndex[30] holds.
    bool leads = i < 24 ? parent->PhyToIndex[i] == drive : bit_set(p->ParentPhyMap, i);
    if (!leads) continue;
    at->connector = m->Phy[i].PortName;
    at->box_on_port = box_on_port_of_box(m->BoxIndex);
    return true;
  }
  return false;  // no phy of the parent leads here: the port's connector names it
}

// Tries its sources in order and returns at the first that applies: the box record, the device
// type, the live attachment, then the board's wiring for a configured drive that is absent. Moving
// a step changes which answer wins.
location find_location(u32 drive, const PALDeviceInfo_t* e) {
  location at;
  const drive_parms* f = drive_record(drive);
  at.bay = f->phys_bay_in_box;
  // Boxes 0-15, and 16 for a box lost at load (its record names no port);
  // 255 is never in a box.
  const sas_enclosure_box* box = f->box_index <= RIS_BOXES ? ris_enclosure(f->box_index) : nullptr;
  if (drive < PAL_MAX_DEVICES && box) {
    at.connector = box->port_id;
    at.box_on_port = box->box_on_port;
    return at;
  }
  u8 type = e ? e->PALDeviceType : 0;
  if (type == PAL_DEVICE_EXPANDER || type == PAL_DEVICE_SEP || type == PAL_DEVICE_SGPIO ||
      type == PAL_DEVICE_CONTROLLER) {
    // These device types keep the bay from the drive record and box 0; just an enclosure processor
    // on a blade board also gets a connector, from the external table.
    if (board_is_blade_mezz() && type == PAL_DEVICE_SEP) at.connector = connector_name(true, active_path(e)->Port);
    return at;
  }
  // Without a usable box the bay follows from the position, counted from 1: drive 4 shows as bay
  // 5. This replaces the recorded bay for all the cases below.
  at.bay = static_cast<u8>(drive + 1);
  if (e && (drive_present(drive) || non_disk_device_present(drive))) {
    const PALPath_t* p = active_path(e);
    if (!split_box_location(drive, p, &at)) {
      at.connector = connector_name(e->External, p->Port);
      // A direct drive, or one behind the onboard expander, keeps box 0. Others take the box of
      // their parent, if the parent has a management record.
      if (!(e->DevFlags & (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_BEHIND_ONBOARD))) {
        const PALMgmtDevice* m = mgmt_of(p->ParentIndex);
        if (m) at.box_on_port = box_on_port_of_box(m->BoxIndex);
      }
    }
    return at;
  }
  // An absent drive has no path to read, so its number is used as a phy number: drive 5 belongs to
  // the connector whose phy_mask has bit 5, such as 0xF0. With no match the connector stays 0.
  if (configured(drive) && drive < board_get_max_da_devices()) {
    for (u32 i = 0; i < PALMGR.OEIntConnCount && i < PAL_MAX_CONNECTORS; ++i)
      if ((PALMGR.OEIntConn[i].phy_mask >> drive) & 1u) {
        at.connector = PALMGR.OEIntConn[i].name;
        break;
      }
    return at;
  }
  at.connector = IDP_UNKNOWN_CONNECTOR;
  return at;
}

// The n-th set bit of the controller-side phy maps of the entry's direct
// paths. The maps number the controller's phys, so the whole map is read:
// a drive with one phy may sit on any controller phy.
u32 controller_far_phy(const PALDeviceInfo_t* e, u32 n, bool* found) {
  // Counts on across paths instead of restarting: direct paths with maps 0x30 and 0x03 yield phys
  // 4, 5, 0, 1 for n = 0 to 3.
  u32 seen = 0;
  for (u32 q = 0; q < e->NumPaths && q < PAL_MAX_PATHS; ++q) {
    if (e->Path[q].Depth != 1) continue;
    for (u32 b = 0; b < 32 * PAL_PHY_MAP_WORDS; ++b) {
      if (!bit_set(e->Path[q].ParentPhyMap, b)) continue;
      if (seen++ == n) {
        *found = true;
        return b;
      }
    }
  }
  *found = false;
  return 0;
}

// The phy of entry `a` that is the n-th to list `drive`.
u32 device_far_phy(const PALDeviceInfo_t* a, u32 drive, u32 n, bool* found) {
  // If phys 8 and 9 list the drive, n = 1 gives 9 and n = 2 clears found. The flag is needed
  // because a returned 0 is also a valid phy number.
  u32 seen = 0;
  u32 phys = a->NumPhys < PAL_MAX_EXP_PHYS ? a->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 i = 0; i < phys; ++i) {
    if (a->PhyToIndex[i] != drive) continue;
    if (seen++ == n) {
      *found = true;
      return i;
    }
  }
  *found = false;
  return 0;
}

bool end_device(u8 type) { return type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS; }

// What each phy of the entry is attached to. The far phy of each
// phy sits at that phy's own place, 0 when none is found.
void report_phys(u8* reply, u32 drive, const PALDeviceInfo_t* e, u8 own_bay) {
  u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
  bool own_end_device = end_device(e->PALDeviceType);
  // These counters pair the phys of a wide link in order: the first phy leading to a given
  // neighbour gets that neighbour's first phy leading back, the second gets the second, and so on.
  u32 to_controller = 0;
  u32 to_device[PAL_DEVICE_TABLE_ENTRIES] = {};
  // The per-phy areas lie end to end (196 + 256 = 452, where the bays begin), so an element 256
  // would land in the next area.
  for (u32 p = 0; p < phys && p < kReplyPhys; ++p) {
    u16 a = e->PhyToIndex[p];
    put_le16(reply + IDP_PHY_INDEX + 2 * p, a);
    reply[IDP_LINK_RATE + p] = e->PhyLinkRate[p];
    bool found = false;
    u32 far = 0;
    if (a == PAL_PHY_CONTROLLER) {
      reply[IDP_PHY_KIND + p] = IDP_KIND_CONTROLLER;
      reply[IDP_PHY_BAY + p] = own_end_device ? own_bay : IDP_NONE;
      far = controller_far_phy(e, to_controller++, &found);
    } else if (const PALDeviceInfo_t* other = entry_of(a); other) {
      reply[IDP_PHY_KIND + p] = other->PALDeviceType;
      u8 bay = IDP_NONE;
      // An end device reports its own bay on each attached phy; an expander reports the bay of the
      // drive at the far end, and 255 when the far end is not a drive.
      if (own_end_device)
        bay = own_bay;
      else if (end_device(other->PALDeviceType) && a < RIS_MAX_DRIVES)
        bay = drive_record(a)->phys_bay_in_box;
      reply[IDP_PHY_BAY + p] = bay;
      far = device_far_phy(other, drive, to_device[a]++, &found);
    } else {
      reply[IDP_PHY_KIND + p] = IDP_NONE;
      reply[IDP_PHY_BAY + p] = IDP_NONE;
    }
    if (found) reply[IDP_FAR_PHY + p] = static_cast<u8>(far);
  }
}

// On a blade board an external drive behind a switch takes the
// connector of the switch's phy that leads down to it.
u16 blade_connector(u32 drive, const PALDeviceInfo_t* e, const PALPath_t* path, u16 name) {
  // Parents numbered below the direct-attach limit, or above 28, cannot be a switch to climb to,
  // so the name passed in stands.
  u32 max_direct = board_get_max_da_devices();
  u32 q = path->ParentIndex;
  if (q > kTopIndexLimit || q < max_direct) return name;
  u32 top = PAL_NO_DEVICE, child = drive;
  const PALDeviceInfo_t* eq = entry_of(q);
  if (eq && (eq->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER)) {
    top = q;
  } else {
    u32 current = q;
    // Climbs parent by parent until a switch is found, keeping in child the entry just below it.
    // With a direct limit of 8, drive 12 under expander 25 under switch 26 ends with top 26 and
    // child 25. The step count ends the walk if parent links form a loop.
    for (u32 steps = 0; steps < PAL_MAX_DEVICES && top == PAL_NO_DEVICE; ++steps) {
      const PALDeviceInfo_t* ec = entry_of(current);
      if (!ec) break;
      u32 next = active_path(ec)->ParentIndex;
      if (next > kTopIndexLimit) break;
      const PALDeviceInfo_t* en = entry_of(next);
      if (en && (en->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER)) {
        top = next;
        child = current;
      } else if (next < max_direct) {
        break;
      } else {
        current = next;
      }
    }
  }
  if (top == PAL_NO_DEVICE) return connector_name(false, path->Port);
  const PALDeviceInfo_t* et = entry_of(top);
  const PALMgmtDevice* m = mgmt_of(top);
  const PALDeviceInfo_t* ec = child == drive ? e : entry_of(child);
  if (!et || !m || !ec || et->NumPhys == 0) return name;
  u32 phys = et->NumPhys < PAL_MAX_EXP_PHYS ? et->NumPhys : PAL_MAX_EXP_PHYS;
  // The lowest switch phy in the child's parent map decides; a phy without a name falls back to
  // the name passed in.
  for (u32 i = 0; i < phys; ++i)
    if (bit_set(active_path(ec)->ParentPhyMap, i)) return m->Phy[i].PortName ? m->Phy[i].PortName : name;
  return name;
}

void report_paths(u8* reply, u32 drive, const PALDeviceInfo_t* e) {
  bool blade = board_is_blade_mezz();
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    // Removed paths are included, so a tool can still name the connector of a path that has
    // failed.
    if (!(((e->PathMap | e->RemovedPathMap) >> p) & 1u)) continue;
    const PALPath_t* path = &e->Path[p];
    u16 name = connector_name(e->External, path->Port);
    if (blade && e->External && !(e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER))
      name = blade_connector(drive, e, path, name);
    put_port_name(reply + IDP_PATH_CONNECTOR + 2 * p, name);
    // Reads back the byte stored by the entry point, so that store must come first; box 0 there
    // means no per-path boxes are written.
    if (reply[IDP_BOX_ON_PORT]) reply[IDP_PATH_BOX_ON_PORT + p] = get_box_on_port(drive, p);
  }
}

void report_identity(u8* reply, u32 drive, const PALDeviceInfo_t* e) {
  const drive_parms* f = drive_record(drive);
  // Drive 18 is sent as 1 and 2.
  reply[IDP_DRIVE_HIGH] = static_cast<u8>(drive / 16);
  reply[IDP_DRIVE_LOW] = static_cast<u8>(drive % 16);
  // The field has 16 bits, so a larger block size is sent as 0xFFFF instead of losing its high
  // bits.
  put_le16(reply + IDP_BLOCK_SIZE, f->block_size > 0xFFFF ? 0xFFFF : f->block_size);
  put_le32(reply + IDP_BLOCKS_U32, saturate32(f->capacity));
  put_le32(reply + IDP_WORD8, kWord8);
  // Standard SCSI inquiry data: vendor at bytes 8-15, product at 16-31, revision at 32-35.
  vmk_Memcpy(reply + IDP_VENDOR, f->inquiry_data + 8, 8);
  vmk_Memcpy(reply + IDP_MODEL, f->inquiry_data + 16, 16);
  vmk_Memcpy(reply + IDP_SERIAL, f->serial_number, sizeof f->serial_number);
  // A SATA firmware revision has 8 characters and the inquiry revision field holds 4, so SATA
  // drives use the separately stored text.
  if (e && e->PALDeviceType == PAL_DEVICE_SATA)
    vmk_Memcpy(reply + IDP_FIRMWARE, f->firmware_version, 8);
  else
    vmk_Memcpy(reply + IDP_FIRMWARE, f->inquiry_data + 32, 4);
  reply[IDP_INQUIRY_SUPPORT] = f->inquiry_data[7];
  reply[IDP_OWN_VENDOR] = f->torvex_drive;
  // The stored configuration may not exist, in which case the reason recorded in the drive record
  // is used.
  reply[IDP_LAST_FAILURE] = global_ris ? global_ris->array_config.drive_failure_reason[drive] : f->init_failure_reason;
  put_le32(reply + IDP_RPM, f->rpm);
  put_le64(reply + IDP_TOTAL_BLOCKS, f->capacity);
  // The image lies 2048 blocks past the usable area: 1,000,000 usable blocks give block 1,002,048.
  put_le64(reply + IDP_CONFIG_BLOCK, f->usable_blocks + kConfigBlock);
  put_le32(reply + IDP_WORD138, kWord138);
  reply[IDP_BOX_INDEX] = f->box_index;
}

void report_entry(u8* reply, const PALDeviceInfo_t* e) {
  reply[IDP_DRIVE_TYPE] = e->PALDeviceType;
  const PALPath_t* p = active_path(e);
  vmk_Memcpy(reply + IDP_SAS_ADDRESS, p->SASAddress, 8);
  put_le32(reply + IDP_CTLR_PHY_MAP, p->CtlrPhyMap);
  put_le16(reply + IDP_PHY_COUNT, e->NumPhys);
  reply[IDP_PATH_PRESENT] = e->PathMap;
  reply[IDP_PATH_FAILURE] = e->RemovedPathMap;
  reply[IDP_ACTIVE_PATH] = e->ActivePath;
}

void report_flags(u8* reply, u32 drive, const PALDeviceInfo_t* e) {
  const drive_parms* f = drive_record(drive);
  bool present = drive_present(drive);
  reply[IDP_PHYSICAL_FLAGS] = static_cast<u8>((present ? IDP_DRIVE_PRESENT : 0) |
                                              (non_disk_device_present(drive) ? IDP_NON_DISK_PRESENT : 0));
  // Keeps bits 1 and 3 of the error states, so 0x0F becomes 0x0A; bit 0 of the mask suppresses
  // both.
  u8 errors = (f->error_state_mask & 1) ? 0 : (f->error_states & 0x0A);
  u8 more = static_cast<u8>(f->smart_supported | errors);
  if (e && e->External) more |= IDP_EXTERNAL;
  // Membership in an old unit counts as configured too.
  if (drive_in_unit(drive, RIS_ANY_UNIT) || drive_in_old_unit(drive, RIS_ANY_UNIT)) more |= IDP_CONFIGURED;
  if (spared(drive)) more |= IDP_SPARE;
  if (f->write_cache_was_enabled) more |= IDP_WCE_WAS_ENABLED;
  reply[IDP_MORE_FLAGS] = more;
  u8 yet_more = 0;
  if (f->write_cache_changeable) yet_more |= IDP_WCE_CHANGEABLE;
  if (f->write_cache_is_enabled) yet_more |= IDP_WCE_ENABLED;
  if (e && e->NumPhys < 2) yet_more |= IDP_FEW_PHYS;
  reply[IDP_YET_MORE_FLAGS] = yet_more;
  u8 even_more = IDP_ALWAYS;
  if (f->overheated) even_more |= IDP_OVERHEATED;
  if (e && e->PALDeviceType == PAL_DEVICE_SATA && (e->DevFlags & PAL_DEVFLAG_NCQ)) even_more |= IDP_NCQ | IDP_NCQ_TOO;
  reply[IDP_EVEN_MORE_FLAGS] = even_more;

  reply[IDP_LUN_COUNT] = f->lun_cnt;
  vmk_Memcpy(reply + IDP_MIN_FW, f->min_fw, 4);
  vmk_Memcpy(reply + IDP_INQUIRY_TAIL, f->inquiry_data + 36, 20);
  // 255 marks the temperature of an absent drive, since the record's value would not be a current
  // reading.
  reply[IDP_TEMPERATURE] = present ? f->current_temp : 255;
  reply[IDP_THRESHOLD_TEMP] = f->threshold_temp;
  reply[IDP_MAX_TEMP] = f->max_temp;
  reply[IDP_BLOCK_SHIFT] = drive_physical_block_size_shift_factor(drive);
  put_le16(reply + IDP_QDEPTH, f->qdepth_limit);
  put_le16(reply + IDP_POWER_ON_HOURS, f->power_on_hours);
  put_le16(reply + IDP_SSD_USED, f->ssd_percentage_used);
  if (present) {
    reply[IDP_PRESENT_MARK] = kPresentMark;
    reply[IDP_CARRIER_FW] = f->vc_fw_version;
    reply[IDP_CARRIER_BOOT_FW] = f->vc_bootloader_fw_version;
  }
  reply[IDP_SANITIZE] = f->sanitize_capabilities;
  reply[IDP_ENCRYPTION] = f->drive_encryption_flags;
  // The name starts at 1868, leaving 180 bytes to the end of the reply; the record's field must
  // not outgrow that.
  vmk_Memcpy(reply + IDP_KEY_NAME, f->drive_key_name, sizeof f->drive_key_name);
}

}  // namespace

u32 bmic_identify_physical_drive(logical_request* request) {
  u32 drive = extract_drive_from_block(request);
  // Rejected before the buffer is allocated, so this return has nothing to free.
  if (drive >= RIS_MAX_DRIVES) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  auto* reply = static_cast<u8*>(bmic_alloc(IDP_REPLY_LENGTH));
  // Positions 30 and 31 hold no drive: the table's entries there are "no
  // device" and the controller itself.
  const PALDeviceInfo_t* e = entry_of(drive);
  report_identity(reply, drive, e);
  if (e) report_entry(reply, e);
  location at = find_location(drive, e);
  put_port_name(reply + IDP_CONNECTOR, at.connector);
  reply[IDP_BOX_ON_PORT] = at.box_on_port;
  reply[IDP_BAY] = at.bay;
  if (e) {
    report_phys(reply, drive, e, drive_record(drive)->phys_bay_in_box);
    // A drive in no box gets 0 in the whole bay area, replacing both bays and 255 marks; it
    // therefore has to follow report_phys.
    if (drive_record(drive)->box_index == kNoBox) vmk_Memset(reply + IDP_PHY_BAY, 0, kReplyPhys);
    report_paths(reply, drive, e);
  }
  // report_flags sets this bit as well, but it is skipped for an expander, whose reply would
  // otherwise lack it.
  reply[IDP_EVEN_MORE_FLAGS] |= IDP_ALWAYS;
  bool send_now = false;
  if (!drive_present(drive)) {
    request->Status = BMIC_NOT_AVAILABLE;
    // An absent position is still described in full under the not-available status; just an
    // expander goes out without the drive flags.
    send_now = e && e->PALDeviceType == PAL_DEVICE_EXPANDER;
  }
  if (!send_now) report_flags(reply, drive, e);
  bmic_send(request, reply, IDP_REPLY_LENGTH);
  bmic_free(reply);
  return 1;
}

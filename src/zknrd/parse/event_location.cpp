// Where an event happened, from the drive records, the drive-adapter
// device table and the enclosure records: a drive's box and bay, the
// connector port a drive or box is reached through, a box's storage system,
// and the device on an expander phy.
#include "parse/event_log.h"
#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"

namespace {

constexpr u8 kNoBox = 255;
// A path whose port holds this value is not looked up, so its drive has no known port.
constexpr u32 kNoConnector = 8;
constexpr u8 kAttachedBay = 1;

void unknown(char port[2]) { port[0] = port[1] = '?'; }

// Matches the connector's own index field, not its place in the table; null when no entry has that
// number.
const PALConnector* connector_of(const PALDeviceInfo_t* e, u32 number) {
  const PALConnector* table = e->External ? PALMGR.OEExtConn : PALMGR.OEIntConn;
  const u32 count = e->External ? PALMGR.OEExtConnCount : PALMGR.OEIntConnCount;
  for (u32 k = 0; k < count && k < PAL_MAX_CONNECTORS; ++k)
    if (table[k].index == number) return &table[k];
  return nullptr;
}

// The high byte is the first character: 0x4142 gives 'A' then 'B'. No terminating zero is written.
void name(const PALConnector* c, char port[2]) {
  port[0] = static_cast<char>(c->name >> 8);
  port[1] = static_cast<char>(c->name);
}

}  // namespace

u32 event_drive_box_bay(u32 drive) {
  const u8 box = drive_box_index(drive);
  // Box 2, bay 5 gives 0x0205.
  return box == kNoBox ? 0xFF00u : static_cast<u32>(box) << 8 | drive_bay(drive);
}

u32 event_drive_port(u32 drive, char port[2], u8* port_box) {
  // Set before any return, so a caller that ignores the result still has two printable characters.
  unknown(port);
  *port_box = 0;
  const PALDeviceInfo_t* e = drive < PAL_MAX_DEVICES ? pal_device(drive) : nullptr;
  if (!e || !e->InUse) return 0;
  // The modulo keeps the index inside Path whatever ActivePath holds.
  const u32 number = e->Path[e->ActivePath % PAL_MAX_PATHS].Port;
  const PALConnector* c = number == kNoConnector ? nullptr : connector_of(e, number);
  if (!c) return 0;
  name(c, port);
  // A connector without a box still counts as a known port: the result is 1 and port_box stays 0.
  if (c->box != PAL_NO_BOX) *port_box = c->box;
  return 1;
}

// An SES box is named by its enclosure processor's product identification
// (trailing blanks dropped); other boxes have no name.
const char* event_box_name(u32 box) {
  // Each box has its own buffer of 16 characters and a zero, so names of different boxes can be
  // used together; another call for the same box rewrites its text.
  static char names[SAS_ENCLOSURE_BOXES][17];
  if (box >= SAS_REAL_BOXES) return "Unknown";
  const sas_enclosure_box& b = sas_enclosure[box];
  const u32 sep = b.active_sep;
  // The range test on sep must precede its use as a device number here and as an index into
  // drive_params below.
  if (!drive_params || !b.in_use || b.protocol != ENCL_MGMT_SES || sep >= MAX_DRIVES ||
      PALDeviceType(sep) != PAL_DEVICE_SEP)
    return "Unknown";
  char* n = names[box];
  u32 length = 16;
  vmk_Memcpy(n, drive_params[sep].inquiry_data + 16, length);
  while (length && (n[length - 1] == ' ' || n[length - 1] == 0)) --length;
  n[length] = 0;
  return length ? n : "Unknown";
}

u32 event_box_port(u32 box, char port[2]) {
  unknown(port);
  const u32 counts[2] = {PALMGR.OEIntConnCount, PALMGR.OEExtConnCount};
  const PALConnector* tables[2] = {PALMGR.OEIntConn, PALMGR.OEExtConn};
  for (u32 t = 0; t < 2; ++t) {
    for (u32 k = 0; k < counts[t] && k < PAL_MAX_CONNECTORS; ++k) {
      // Testing PAL_NO_BOX first keeps a box argument of that value from matching a connector that
      // has no box.
      if (tables[t][k].box == PAL_NO_BOX || tables[t][k].box != box) continue;
      name(&tables[t][k], port);
      return 1;
    }
  }
  return 0;
}

u32 event_attached_device_of_phy(u32 device, u32 phy, event_attached_device* out) {
  *out = {};
  const PALDeviceInfo_t* x = device < PAL_MAX_DEVICES ? pal_device(device) : nullptr;
  if (!x || !x->InUse || x->PALDeviceType != PAL_DEVICE_EXPANDER || phy >= PAL_MAX_EXP_PHYS) return 0;
  const u32 index = x->PhyToIndex[phy];
  const PALDeviceInfo_t* a = index < PAL_MAX_DEVICES ? pal_device(index) : nullptr;
  if (!a || !a->InUse) return 0;
  out->found = 1;
  out->index = static_cast<u16>(index);
  out->type = a->PALDeviceType;
  // Takes the lowest path set in PathMap whose parent is this expander: a map of 2 tests path 1
  // only. With no match the device is still reported found, with shares_path and sas_address 0.
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!(a->PathMap >> p & 1) || a->Path[p].ParentIndex != device) continue;
    out->shares_path = 1;
    u64 sas = 0;
    // The first byte ends up most significant.
    for (u32 i = 0; i < 8; ++i) sas = sas << 8 | a->Path[p].SASAddress[i];
    out->sas_address = sas;
    break;
  }
  const PALMgmtDevice* m = PALMGR.MgmtDevice[device];
  // Bay 0 means no bay, leaving kind and position 0.
  if (m && m->Phy[phy].Bay) {
    out->kind = kAttachedBay;
    out->position = m->Phy[phy].Bay;
  }
  return 1;
}

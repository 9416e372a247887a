// SENSE_BUS_PARAMS: one box (enclosure) described from its enclosure
// record, the drive records and the device table; SENSE_SUBSYS: the
// controller subsystem (serial numbers, SAS address, connectors, cache
// module).
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_sense_subsystem.h"
#include "bmic/bmic_services.h"
#include "bmic/controller_parameters.h"
#include "bmic/nvram_commands.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "encl/encl_services.h"
#include "hal_marlow/i2c.h"
#include "halapi/bridge.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "hw/board/cache_module.h"
#include "hw/board/sensor.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "project_marlow/platform_nvram.h"
#include "resource/logical_request.h"
#include "scsi/emulation.h"

namespace {

// Offsets of the bus-parameter reply.
constexpr u32 kInquiry = 0, kInquiryValid = 36, kBays = 41, kBoxOnPort = 105, kEnvironment = 107;
// The bay list at 41 ends where kBoxOnPort (105) begins, which leaves room for 32 two-byte
// entries.
constexpr u32 kBoxStatus = 128, kPciRevision = 130, kEnvironmentBits = 131, kInquiryTail = 132;
constexpr u32 kAdditionalInquiry = 156, kPciIds = 196, kConnectorName = 214, kFirstMap = 216, kSecondMap = 232;
constexpr u32 kThirdMap = 248, kEnclosureFlags = 265, kBayCount = 266, kExpanderCount = 267, kSerial = 268;
constexpr u32 kSepCount = 324, kManagementKind = 325, kManagementDevice = 341, kExpanderIndices = 373;
constexpr u32 kMapOffsets = 405, kMapCount = 411, kLength = 412, kPortRecordCount = 418, kIomPresent = 420;
constexpr u32 kIomActive = 421, kIomFailed = 422, kPortPresent = 423, kPortRemoved = 424, kActivePort = 425;
// Eight two-byte names fill 426 to 441, right up to kPortBoxOnPort, so no more than eight ports
// can be reported.
constexpr u32 kPortNames = 426, kPortBoxOnPort = 442, kMapsOffsetValue = 482, kBayTable = 486;
// There are 128 bytes between kExpanderStatus and kMapCopies, and the status blocks of both I/O
// modules must fit in them.
constexpr u32 kIomErrors = 1058, kExpanderStatus = 1062, kMapCopies = 1190;
// (1058 - 486) / 2 = 286 entries, more than a one-byte bay count can ask for.
constexpr u32 kBayTableRoom = (kIomErrors - kBayTable) / 2;
constexpr u32 kBoxBays = 256;  // a bay count is one byte

// A parent index above this is taken as no parent device and ends a climb through the device
// table.
constexpr u32 kMaxDeviceIndex = 28;
constexpr u32 kSwitchFlag = 1u << 30;

// Names go out high byte first, unlike the little-endian numbers around them: 0x4142 is stored as
// 0x41, 0x42.
void put_name(u8* p, u16 name) {
  p[0] = static_cast<u8>(name >> 8);
  p[1] = static_cast<u8>(name);
}

bool entry_in_use(u32 device) {
  const PALDeviceInfo_t* e = pal_device(device);
  return e && e->InUse;
}

// The map is 32 bits held in two words: position 18 is bit 2 of word 1. Positions from 32 up are
// dropped, so callers may pass any index.
void set_map_bit(u16* map, u32 position) {
  if (position < 32) map[position / 16] = static_cast<u16>(map[position / 16] | 1u << (position % 16));
}

// The connector name of the expander's path p on a blade board: the
// management record's connector value for the phy the top device (the
// first with device flag 30 going up from the path's parent) reaches the
// expander's branch through; 0 when there is none.
u16 blade_connector(u32 expander, const PALDeviceInfo_t* e, u32 p) {
  u32 parent = e->Path[p].ParentIndex;
  if (parent > kMaxDeviceIndex) return 0;
  // child is always the device just below top on the way up; its parent phy map is what later
  // tells which of top's phys leads to this branch.
  u32 child = expander;
  u32 top = parent;
  // Ends at the flagged device, at a missing entry or at a parent index out of range; it relies on
  // the parent links not forming a ring.
  for (;;) {
    const PALDeviceInfo_t* t = pal_device(top);
    if (!t) return 0;
    if (t->DevFlags & kSwitchFlag) break;
    u32 up = t->Path[t->ActivePath & 3].ParentIndex;
    if (up > kMaxDeviceIndex) return 0;
    child = top;
    top = up;
  }
  const PALDeviceInfo_t* t = pal_device(top);
  const PALDeviceInfo_t* c = pal_device(child);
  if (!t || !c || t->NumPhys == 0) return 0;
  // One bit for each phy of top that the child is attached to, 32 to a word: phy 35 is bit 3 of
  // word 1.
  const u32* phys = c->Path[c->ActivePath & 3].ParentPhyMap;
  for (u32 phy = 0; phy < t->NumPhys && phy < PAL_MAX_EXP_PHYS; ++phy) {
    if (!((phys[phy / 32] >> (phy % 32)) & 1u)) continue;
    // Only the lowest attached phy is consulted. If top has no management record the answer is 0
    // and no later phy is tried.
    const PALMgmtDevice* m = top < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[top] : nullptr;
    return m ? m->Phy[phy].PortName : 0;
  }
  return 0;
}

// What the reply takes of a box record, copied under the global lock: the
// record and what its buffers hold.
struct box_copy {
  // A plain copy, so its status_record and bay_device still point at the shared buffers. Once the
  // lock is released, use environment and bay below instead of following them.
  sas_enclosure_box r;
  u8 environment[ENCLOSURE_STATUS_RECORD_SIZE];
  u16 bay[kBoxBays];
};

u16 box_status_word(u32 box, const sas_enclosure_box& r, bool management_absent) {
  u16 w = management_absent ? 0x8000 : 0;
  // Boxes with an index below the number of internal connectors are the internal ones.
  bool internal = box < PALMGR.OEIntConnCount;
  if (!internal && r.second_flag) w |= 0x0001;
  // This condition is the exact opposite of the one above, so one of bits 0 and 1 is set and never
  // both.
  if (internal || !r.second_flag) w |= 0x0002;
  // Each pair moves a record flag to its place in the status word. Flags 0x0090 (bits 4 and 7)
  // become 0x0500 (bits 8 and 10).
  static const struct {
    u16 flag, bit;
  } kBits[] = {{1u << 4, 1u << 8},  {1u << 5, 1u << 9},   {1u << 7, 1u << 10},
               {1u << 10, 1u << 12}, {1u << 12, 1u << 13}, {1u << 11, 1u << 14}};
  for (const auto& b : kBits)
    if (r.flags & b.flag) w |= b.bit;
  return w;
}

// Fills in what is known of a box in use. The box record comes from the copy, but the drive
// records and device table are read live. Several flag bytes are built with |=, so they must be
// zero on entry.
void fill_enclosure(u8* reply, u32 box, const box_copy& c, bool management_absent) {
  const sas_enclosure_box& r = c.r;
  // Null when the box has no valid management device or there are no drive records; each use below
  // checks for it.
  const drive_parms* mgmt = r.active_sep < MAX_DRIVES && drive_params ? &drive_params[r.active_sep] : nullptr;
  if (r.protocol == ENCL_MGMT_SES && mgmt && mgmt->inquiry_valid) {
    vmk_Memcpy(reply + kInquiry, mgmt->inquiry_data, 36);
    // The inquiry data is split: bytes 36 to 59 go to 132 to 155, ending where the additional
    // inquiry data starts.
    vmk_Memcpy(reply + kInquiryTail, mgmt->inquiry_data + 36, 24);
    // At most 40 bytes fit before the PCI ids at 196.
    u32 extra = mgmt->addnl_inq_len < 40 ? mgmt->addnl_inq_len : 40;
    vmk_Memcpy(reply + kAdditionalInquiry, mgmt->addnl_inq_data, extra);
    reply[kInquiryValid] = 1;
  }
  // With record flag 0x40 set, the environment fields are left out, and the same flag is reported
  // in kEnclosureFlags below.
  if (!(r.flags & 0x40)) {
    vmk_Memcpy(reply + kEnvironment, c.environment, 3);
    // Byte 3 of the status record is skipped. The 18 bytes from byte 4 on fill 110 to 127, up to
    // the box status word.
    vmk_Memcpy(reply + kEnvironment + 3, c.environment + 4, 18);
    // Status bits 4 and 0 become reply bits 0 and 1.
    if (c.environment[0] & 0x10) reply[kEnvironmentBits] |= 0x01;
    if (c.environment[0] & 0x01) reply[kEnvironmentBits] |= 0x02;
  }
  u32 bays = r.bay_count;  // one byte: at most 255
  if (bays > kBayTableRoom) bays = kBayTableRoom;
  for (u32 i = 0; i < bays; ++i) {
    // An SGPIO box lists four bays at most. A fifth is logged and ends the list, though kBayCount
    // still reports the record's own count.
    if (r.protocol == ENCL_MGMT_SGPIO && i == 4) {
      sob_error("sense_bus_parameters: Enclosure bay count is not valid %u\n", r.bay_count);
      break;
    }
    // The first 32 bays go into both tables; later ones appear only in the longer table.
    if (i < 32) put_le16(reply + kBays + 2 * i, c.bay[i]);
    put_le16(reply + kBayTable + 2 * i, c.bay[i]);
  }

  u16 first[2] = {0, 0}, second[2] = {0, 0};
  // The first map has a bit for each drive index in this box: disks that are present, and non-disk
  // devices whose SCSI peripheral type is tape (1), write-once (4), CD/DVD (5) or optical memory
  // (7).
  for (u32 d = 0; d < MAX_DRIVES && drive_params; ++d) {
    const drive_parms& p = drive_params[d];
    if (p.box_index != box) continue;
    u8 kind = p.inquiry_data[0] & 0x1F;
    if (p.drive_present || (p.non_disk_device_present && (kind == 1 || kind == 4 || kind == 5 || kind == 7)))
      set_map_bit(first, d);
  }
  // The second map shows positions. With persistent numbering by expander phy they are the indices
  // of the box's SAS and SATA devices; otherwise they are the bay range, so a first bay of 8 with
  // 12 bays sets bits 8 to 19, occupied or not.
  if (PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) {
    for (u32 d = 0; d < MAX_DRIVES && drive_params; ++d) {
      const PALDeviceInfo_t* e = pal_device(d);
      if (drive_params[d].box_index == box && e &&
          (e->PALDeviceType == PAL_DEVICE_SATA || e->PALDeviceType == PAL_DEVICE_SAS))
        set_map_bit(second, d);
    }
  } else {
    for (u32 i = 0; i < r.bay_count; ++i) set_map_bit(second, r.first_bay_index + i);
  }
  const u16* maps[3] = {first, second, second};
  const u32 at[3] = {kFirstMap, kSecondMap, kThirdMap};
  // Each map is written at its fixed place and again in the copies, with the copy's offset
  // recorded: 1190, 1194 and 1198.
  for (u32 m = 0; m < 3; ++m) {
    put_le16(reply + at[m], maps[m][0]);
    put_le16(reply + at[m] + 2, maps[m][1]);
    put_le16(reply + kMapCopies + 4 * m, maps[m][0]);
    put_le16(reply + kMapCopies + 4 * m + 2, maps[m][1]);
    put_le16(reply + kMapOffsets + 2 * m, kMapCopies + 4 * m);
  }
  reply[kMapCount] = 2;

  reply[kIomPresent] = r.io_module_present_map;
  reply[kIomActive] = r.active_iom;
  reply[kIomFailed] = r.io_module_failed_map;
  put_le32(reply + kIomErrors, r.io_module_error_map);
  // Blocks are packed: if only module 1 is present, its block comes first.
  u32 status_at = kExpanderStatus;
  for (u32 m = 0; m < 2; ++m) {
    if (!((r.io_module_present_map >> m) & 1u)) continue;
    vmk_Memcpy(reply + status_at, r.io_module[m].exp_link, sizeof r.io_module[m].exp_link);
    status_at += sizeof r.io_module[m].exp_link;
  }

  // k numbers the reported ports across both modules and moves on only for a path that is present
  // or removed, so bit k and entry k of every port field describe the same path.
  u32 k = 0;
  for (u32 m = 0; m < 2 && k < 8; ++m) {
    u32 expander = r.io_module[m].sep_expander;
    const PALDeviceInfo_t* e = expander <= kMaxDeviceIndex ? pal_device(expander) : nullptr;
    if (!e || e->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS && k < 8; ++p) {
      // A path marked both present and removed is reported as present.
      if ((e->PathMap >> p) & 1u)
        reply[kPortPresent] |= static_cast<u8>(1u << k);
      else if ((e->RemovedPathMap >> p) & 1u)
        reply[kPortRemoved] |= static_cast<u8>(1u << k);
      else
        continue;
      u32 port = e->Path[p].Port;
      const PALConnector* table = e->External ? PALMGR.OEExtConn : PALMGR.OEIntConn;
      u16 name = port < PAL_MAX_CONNECTORS ? table[port].name : 0;
      // On a blade board an external expander is named after the connector its branch is reached
      // through, but only if one is found; otherwise the port's name stays.
      if (board_is_blade_mezz() && e->External && !(e->DevFlags & kSwitchFlag)) {
        u16 blade = blade_connector(expander, e, p);
        if (blade) name = blade;
      }
      put_name(reply + kPortNames + 2 * k, name);
      reply[kPortBoxOnPort + k] = get_box_on_port(expander, p);
      // The active port is the slot of the active module's active path, not the path number
      // itself.
      if (m == r.active_iom && p == e->ActivePath) reply[kActivePort] = static_cast<u8>(k);
      ++k;
    }
  }

  hal_bridge_info info{};
  HAL_API_Bridge_GetInfo(&info);
  reply[kPciRevision] = info.revision_id;
  // Stored little-endian, so the vendor id's two bytes come first and the device id's follow.
  put_le32(reply + kPciIds, static_cast<u32>(info.device_id) << 16 | info.vendor_id);
  // Replaces the shorter status word that bmic_sense_bus_parameters wrote before calling here.
  put_le16(reply + kBoxStatus, box_status_word(box, r, management_absent));
  if (r.flags & 0x40) reply[kEnclosureFlags] |= 0x40;
  if (r.flags & 0x04) reply[kEnclosureFlags] |= 0x80;
  reply[kBayCount] = r.bay_count;
  reply[kExpanderCount] = r.num_expanders;
  if (r.num_expanders)
    for (u32 i = 0; i < 16; ++i) put_le16(reply + kExpanderIndices + 2 * i, r.expander_index[i]);
  if (r.protocol == ENCL_MGMT_SES && mgmt) vmk_Memcpy(reply + kSerial, mgmt->serial_number, 40);
  reply[kSepCount] = r.protocol == ENCL_MGMT_NONE ? 0 : r.num_seps;
  reply[kManagementKind] = r.protocol;
  put_le16(reply + kManagementDevice, r.active_sep);
}

}  // namespace

// Answers for one box, chosen by the low byte of the block field. An unused box still gets a
// full-length reply with its constants, connector name, box-on-port number and status.
u32 bmic_sense_bus_parameters(logical_request* request) {
  u32 box = static_cast<u32>(request->block & 0xFF);
  if (box >= 16) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  auto* reply = static_cast<u8*>(bmic_alloc(BUS_PARAMETERS_LENGTH));
  auto* c = static_cast<box_copy*>(bmic_alloc(sizeof(box_copy)));
  // Zeroed so that a box without a status record or bay list reads as zeros.
  vmk_Memset(c, 0, sizeof *c);
  {
    // The record and the buffers it points at are copied under one hold of the lock, so they agree
    // with each other; the reply is built after it is released.
    OS_global_lock_guard g;
    const sas_enclosure_box& b = sas_enclosure[box];
    c->r = b;
    if (b.status_record) vmk_Memcpy(c->environment, b.status_record, ENCLOSURE_STATUS_RECORD_SIZE);
    for (u32 i = 0; b.bay_device && i < b.bay_count && i < kBoxBays; ++i) c->bay[i] = b.bay_device[i];
  }
  const sas_enclosure_box& r = c->r;
  // Constants, the box's connector name and box-on-port number.
  put_le16(reply + kLength, BUS_PARAMETERS_LENGTH);
  put_le16(reply + kMapsOffsetValue, kMapCopies);
  put_le16(reply + kPortRecordCount, 32);
  put_name(reply + kConnectorName, r.port_id);
  reply[kBoxOnPort] = r.box_on_port;
  bool management_absent = !entry_in_use(r.active_sep);
  // This is the final status word only for a box not in use.
  put_le16(reply + kBoxStatus, management_absent ? 0x8000 : 0);
  if (r.in_use) fill_enclosure(reply, box, *c, management_absent);
  bmic_send(request, reply, BUS_PARAMETERS_LENGTH);
  bmic_free(reply);
  bmic_free(c);
  return 1;
}

// ---------------------------------------------------------------------------
// Subsystem information

namespace {

constexpr u32 kServerSerial = 4;         // 16 bytes, from local memory 333-348
constexpr u32 kLocalServerSerial = 333;
constexpr u32 kSasAddress = 36;          // 8 bytes, big-endian
constexpr u32 kBoardSerial = 44;
constexpr u32 kCacheSerial = 76;
constexpr u32 kPlatformRevisions = 206;  // boot loader, platform id, memory format, memory revision
constexpr u32 kInternalCount = 492;
constexpr u32 kExternalCount = 493;
constexpr u32 kInternalConnectors = 496;  // 8 records of 12 bytes
constexpr u32 kExternalConnectors = 592;
constexpr u32 kRecordLength = 704;        // u32
constexpr u32 kInternalAddresses = 708;   // 8 records of 32 bytes
constexpr u32 kExternalAddresses = 964;
// Note the order: sensor 2 comes before sensor 1.
constexpr u32 kSensor2 = 1221, kSensor1 = 1222;
constexpr u32 kRevisionText = 1224;       // 32 bytes
constexpr u32 kDataWidth = 1256, kTransferRate = 1258;
constexpr u32 kConnectorRecord = 12;
constexpr u32 kAddressRecord = 32;
// Eight records fill each connector and address table exactly: 496 + 8 * 12 = 592 and 708 + 8 * 32
// = 964. A larger limit would run into the next table.
constexpr u32 kConnectors = 8;

// The first byte of wwid_number is the most significant; the number form lets a phy number be
// added with carry.
u64 controller_sas_address() {
  u64 v = 0;
  for (u8 b : wwid_number) v = (v << 8) | b;
  return v;
}

// At most eight records fit each table: a longer table is cut there, and
// its count says so.
u8 fill_connectors(u8* reply, const PALConnector* table, u8 count, u32 records, u32 addresses) {
  if (count > kConnectors) count = kConnectors;
  for (u32 i = 0; i < count; ++i) {
    const PALConnector& c = table[i];
    u8* r = reply + records + i * kConnectorRecord;
    u64 phys = c.phy_mask;
    // The phy mask goes out lowest byte first, unlike the name and address.
    for (u32 b = 0; b < 8; ++b) r[b] = static_cast<u8>(phys >> (8 * b));
    put_name(r + 8, c.name);
    // A connector without phys keeps its record but gets no address; leaving here also guarantees
    // that the search below finds a set bit.
    if (phys == 0) continue;
    // The connector's address is the controller's plus its lowest phy number: a mask of 0xF0 gives
    // the base address plus 4.
    u32 lowest = 0;
    while (!(phys & (1ull << lowest))) ++lowest;
    put_be64(reply + addresses + i * kAddressRecord, controller_sas_address() + lowest);
  }
  return count;
}

// The low byte of the preferred sensor's reading; 0 when there is none or
// it cannot be read.
u8 sensor_byte(u32 location) {
  u32 v = 0;
  if (sensor_preferred_read(0, location, &v) != 0) return 0;
  return static_cast<u8>(v);
}

}  // namespace

// Builds the whole record, so reply must hold BMIC_SUBSYSTEM_INFO_LENGTH bytes. Clearing it first
// makes whatever is not filled in below read as zero.
void build_subsystem_info(u8* reply) {
  vmk_Memset(reply, 0, BMIC_SUBSYSTEM_INFO_LENGTH);
  vmk_Memcpy(reply + kServerSerial, local_nvram_contents + kLocalServerSerial, 16);
  vmk_Memcpy(reply + kSasAddress, wwid_number, 8);
  vmk_Memcpy(reply + kBoardSerial, board_serial_number, 16);
  // The read results are not checked, so these zeros are what is reported if a read stores
  // nothing.
  u8 bootloader = 0, revisions[2] = {0, 0};
  I2C_Read(I2C_BOOTSTRAP_NVRAM, &bootloader, PNVRAM_BOOTLOADER_REV_OFFSET, 1);
  I2C_Read(I2C_BOOTSTRAP_NVRAM, revisions, PNVRAM_FORMAT_REV_OFFSET, 2);
  reply[kPlatformRevisions] = bootloader;
  reply[kPlatformRevisions + 1] = static_cast<u8>(PLATFORM_ID);
  reply[kPlatformRevisions + 2] = revisions[0];
  reply[kPlatformRevisions + 3] = revisions[1];
  reply[kInternalCount] =
      fill_connectors(reply, PALMGR.OEIntConn, PALMGR.OEIntConnCount, kInternalConnectors, kInternalAddresses);
  reply[kExternalCount] =
      fill_connectors(reply, PALMGR.OEExtConn, PALMGR.OEExtConnCount, kExternalConnectors, kExternalAddresses);
  put_le32(reply + kRecordLength, BMIC_SUBSYSTEM_INFO_LENGTH);
  const char* revision = PAL_revision_text();
  // Stops at 32 characters, where kDataWidth begins, so a text of full length has no terminator.
  for (u32 i = 0; revision && i < 32 && revision[i]; ++i) reply[kRevisionText + i] = static_cast<u8>(revision[i]);
  // Without a cache board its serial number, sensors, width and rate stay zero.
  if (cache_board_present) {
    vmk_Memcpy(reply + kCacheSerial, cache_serial_number, 16);
    reply[kSensor2] = sensor_byte(2);
    reply[kSensor1] = sensor_byte(1);
    put_le16(reply + kDataWidth, cache_module_data_width());
    put_le16(reply + kTransferRate, cache_module_transfer_rate());
  }
}

u32 bmic_sense_subsystem_info(logical_request* request) {
  auto* reply = static_cast<u8*>(bmic_alloc(BMIC_SUBSYSTEM_INFO_LENGTH));
  build_subsystem_info(reply);
  // The host gets no more than it asked for: a count of 100 returns the first 100 bytes, and 0
  // copies nothing yet still succeeds.
  u32 bytes = request->count < BMIC_SUBSYSTEM_INFO_LENGTH ? request->count : BMIC_SUBSYSTEM_INFO_LENGTH;
  if (bytes) scsi_host_copy(request, reinterpret_cast<uintptr_t>(reply), bytes, 0, SCSI_COPY_TO_HOST, nullptr);
  bmic_free(reply);
  return 1;
}

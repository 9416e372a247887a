// The diagnostics' device interface: finding devices by type and flags, a
// device's inquiry data, and the dispatch of its requests (the enclosure
// ones are in diag_ses.cpp).
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "diag/diag.h"
#include "encl/encl_services.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"

const u8* pCdb;

namespace {

constexpr u8 kStatusInvalid = 16;
constexpr u8 kTypeExpander = 5;
constexpr u8 kTypeSep = 6;
constexpr u32 kFlagInUse = 0x0400;
constexpr u32 kFlagPresent = 0x0800;
constexpr u32 kFlagNonDisk = 0x0200;
constexpr u32 kFlagSesBox = 0x1000;
constexpr u32 kFlagStateSet = 0x2000;
constexpr u32 kFlagStateClear = 0x4000;
constexpr u32 kStateBit = 0x40;  // device-flag bit 6

PALDeviceInfo_t* device_entry(u32 index) {
  return pPALMGR && pPALMGR->PALDeviceInfo && index < PAL_DEVICE_TABLE_ENTRIES ? &pPALMGR->PALDeviceInfo[index]
                                                                               : nullptr;
}

}  // namespace

// The SES box behind a SEP device, or null.
sas_enclosure_box* diag_ses_box(u32 device) {
  PALDeviceInfo_t* d = device_entry(device);
  if (!d || d->PALDeviceType != kTypeSep || !drive_params) return nullptr;
  u8 box = drive_params[device].box_index;
  if (box >= SAS_ENCLOSURE_BOXES) return nullptr;
  sas_enclosure_box* b = &sas_enclosure[box];
  return b->in_use && b->protocol == ENCL_MGMT_SES ? b : nullptr;
}

u32 FindNextDevice(u32 start, u32 flags, const char* product_id) {
  const u32 first = start == 0xFFFF ? 0 : start + 1;
  const u32 type = flags & 0xFF;
  for (u32 i = first; i < PAL_DEVICE_TABLE_ENTRIES; ++i) {
    PALDeviceInfo_t* d = device_entry(i);
    if (!d) return 0xFFFF;
    if (flags & kFlagSesBox) {
      sas_enclosure_box* b = diag_ses_box(i);
      if (!b) continue;
      if ((flags & kFlagInUse) && b->active_iom > 1) continue;
      return i;
    }
    if (flags & (kFlagStateSet | kFlagStateClear)) {
      if (d->PALDeviceType != type) continue;
      PALDeviceInfo_t* owner = d;
      if (d->PALDeviceType != kTypeExpander) owner = device_entry(d->Path[d->ActivePath & 3].ParentIndex);
      if (!owner) continue;
      bool set = owner->DevFlags & kStateBit;
      if ((flags & kFlagStateSet) ? set : !set) return i;
      continue;
    }
    if (type != 0xFF && d->PALDeviceType != type) continue;
    if ((flags & kFlagInUse) && d->InUse != 1) continue;
    if ((flags & kFlagPresent) && !(drive_params && drive_params[i].drive_present)) continue;
    if ((flags & kFlagNonDisk) && !(drive_params && drive_params[i].non_disk_device_present)) continue;
    if (product_id) {
      size_t n = std::strlen(product_id);
      if (!drive_params || n > sizeof drive_params[i].inquiry_data - 16 ||
          std::memcmp(drive_params[i].inquiry_data + 16, product_id, n) != 0)
        continue;
    }
    return i;
  }
  return 0xFFFF;
}

u32 DiagDeviceApi(logical_request* request) {
  pCdb = request->cdb;
  const u32 device = diag_device(request);
  const u32 req = diag_request_byte(request);
  if (req == 0) {
    u8 reply[2];
    put_le16(reply, FindNextDevice(device, diag_selector(request) | kFlagInUse, nullptr));
    bmic_send(request, reply, sizeof reply);
    return 1;
  }
  // SGPIO register requests (8) name no device: a write carries its first
  // transmit bytes where the device field lies, so that field is not
  // checked for them.
  if (device > 31 && req != 8) {
    UART_Print("BAD device number\n");
    request->Status = kStatusInvalid;
    return 1;
  }
  switch (req) {
    case 1:
      if (drive_params) bmic_send(request, drive_params[device].inquiry_data, sizeof drive_params[device].inquiry_data);
      break;
    case 255: {
      u8 reply[2];
      put_le16(reply, ApiRevNumber);
      bmic_send(request, reply, sizeof reply);
      break;
    }
    case 2:
      diag_device_wwid(request);
      break;
    case 8:
      Diag_SGPIO_API(request);
      break;
    case 16:
      EnclosureReadWrite(request);
      break;
    case 17:
      DiagGetNumberOfElements(request);
      break;
    case 18:
      GetEnclosurePageStatus(request);
      break;
    case 19:
      DiagSetEnclosureControl(request);
      break;
    case 20:
      DiagGetBoxDriveMap(request);
      break;
    case 21:
      GetEnclosureExpanders(request);
      break;
    case 22:
    case 23:
    case 24:
      diag_expander_rate_map(request);
      break;
    case 32:
      DiagGeIOtModuleInfo(request);
      break;
    default:
      request->Status = kStatusInvalid;
  }
  return 1;
}

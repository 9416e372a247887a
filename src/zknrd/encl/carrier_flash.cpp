// The drive carriers' firmware update over I2C.
//
// The whole image is checked before the carrier is asked to enter its
// bootloader, so that an image the carrier could not take never leaves it
// there: the header (for a type-1 carrier), then every record from the
// first data record to the closing FF record, each within the image and
// small enough for the carrier's 32-byte record buffer.
#include "core/wire.h"
#include "encl/carrier_flash.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/i2c_backplane.h"
#include "hal_marlow/i2c_api.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/rom_layout.h"

const char vc_bootloader_key[10] = "KV4_LDRMX";
const char vc_image_signature[27] = "Vesta Carrier   Image Rev=";

namespace {

constexpr u8 kStatusBootloader = 0x01, kStatusTypeValid = 0x80;
constexpr u8 kKeyAnswer = 'P';
constexpr u32 kKeyPauseTicks = 100, kRestartPauseTicks = 400;
constexpr u32 kAttempts = 3;
constexpr u32 kRecordBuffer = 32;
constexpr u8 kTypeData = 0x00, kTypeEnd = 0x01, kTypeLast = 0xFF;
constexpr u16 kFirstDataAddress = 0x1800;
constexpr u8 kSingleByteRecord = 0xFC;
constexpr u32 kVersionAt = 28;
constexpr u32 kNoVersionCheckedType = 0, kFlashedType = 1;

bool version_printed;

int hex_digit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as a byte; another character counts as 0.
u8 hex_byte(const u8* p) {
  const int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
  return static_cast<u8>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
}

// One record as the carrier takes it.
struct hex_record {
  u8 bytes[kRecordBuffer];
  u32 count;  // bytes sent to register 58
  u16 address;
  u8 type;
  u32 next;   // image offset after the record
};

enum parse_result { kParsed, kNoRecord, kBadRecord };

// The record at the first ':' at or after `from`.
parse_result parse_record(const u8* image, u32 length, u32 from, hex_record* r) {
  u32 at = from;
  while (at < length && image[at] != ':') ++at;
  if (at + 3 > length) return kNoRecord;
  if (hex_digit(image[at + 1]) < 0 || hex_digit(image[at + 2]) < 0) return kBadRecord;
  const u8 ll = hex_byte(image + at + 1);
  vmk_Memset(r->bytes, 0, sizeof r->bytes);
  r->bytes[0] = ll;
  if (ll == kSingleByteRecord) {
    r->count = 1;
    r->address = 0;
    r->type = kTypeData;
    r->next = at + 3;
    return kParsed;
  }
  if (ll > CARRIER_RECORD_MAX_DATA) return kBadRecord;
  const u32 chars = 1 + 2 * (1 + 2 + 1 + ll + 1);
  if (chars > length - at) return kBadRecord;
  for (u32 i = 1; i < ll + 5u; ++i) r->bytes[i] = hex_byte(image + at + 1 + 2 * i);
  r->count = ll + 5u;
  r->address = static_cast<u16>(get_be16(r->bytes + 1));
  r->type = r->bytes[3];
  r->next = at + chars;
  return kParsed;
}

// The offset of the first data record, after checking every record from it
// to the FF record; 0 when the image has no such run of records.
u32 check_records(const u8* image, u32 length) {
  hex_record r;
  u32 at = CARRIER_IMAGE_HEADER;
  for (;;) {
    if (parse_record(image, length, at, &r) != kParsed || r.type == kTypeEnd) return 0;
    if (r.count > 1 && r.address == kFirstDataAddress && r.type == kTypeData) break;
    at = r.next;
  }
  const u32 first = at;
  for (;;) {
    if (parse_record(image, length, at, &r) != kParsed) return 0;
    if (r.type == kTypeLast) return first;
    at = r.next;
  }
}

bool header_ok(const u8* image, u32 length) {
  if (!image || length < CARRIER_IMAGE_HEADER) return false;
  return vmk_Memcmp(image, vc_image_signature, sizeof vc_image_signature - 1) == 0 &&
         hex_digit(image[kVersionAt]) >= 0 && hex_digit(image[kVersionAt + 1]) >= 0;
}

bool read_reg(u32 handle, u8 reg, u8* value, int* result) {
  *result = HAL_API_I2C_Read(handle, value, reg, 1);
  return *result == 1;
}

// Sends one record: the flashing mark names the buffer, the write goes to
// register 58, and (unless it is the last record) the carrier must answer
// 0xAA. `answer` keeps the last answer read.
bool send_record(u32 handle, const hex_record& r, u8* buffer, bool read_back, u32* answer) {
  for (u32 attempt = 0; attempt < kAttempts; ++attempt) {
    vmk_Memcpy(buffer, r.bytes, kRecordBuffer);
    I2C_Dev_State_Update(handle, buffer, VC_FLASH_DATA_REG, 1);
    const int written = HAL_API_I2C_Write(handle, buffer, VC_FLASH_DATA_REG, r.count);
    *answer = static_cast<u32>(written);
    if (written != static_cast<int>(r.count)) continue;
    if (!read_back) return true;
    u8 ack = 0;
    int result;
    if (!read_reg(handle, VC_FLASH_DATA_REG, &ack, &result)) continue;
    *answer = ack;
    if (ack == VC_FLASH_ACK) return true;
  }
  return false;
}

}  // namespace

u32 vesta_carrier_flash(u32 handle, const u8* image, u32 length, u32 force) {
  if (!validate_vesta_carrier_handle(handle)) {
    UART_Print("Vesta Carrier Flash: bad handle.. handle = %u\n", handle);
    return 0;
  }
  if (!image) length = 0;
  u8 status = 0;
  int result;
  if (!read_reg(handle, VC_STATUS_REG, &status, &result)) {
    UART_Print("Vesta Carrier Flash: error reading Vesta Carrier status. handle = %u status = 0x%08X\n", handle,
               static_cast<u32>(result));
    return 0;
  }
  const bool in_bootloader = status & kStatusBootloader;
  u32 type = kFlashedType;
  u32 carrier_fw = 0;
  if (in_bootloader) {
    sob_info("Vesta Carrier Flash: Vesta Carrier in bootloader mode.  handle = %u\n", handle);
    if (status & kStatusTypeValid) {
      u8 t = 0;
      if (!read_reg(handle, VC_TYPE_REG, &t, &result)) {
        UART_Print("Vesta Carrier Flash: error reading Vesta Carrier TYPE register. handle = %u status = 0x%08X\n",
                   handle, static_cast<u32>(result));
        return 0;
      }
      type = t;
    }
    force = 1;
    if (type > kFlashedType) {
      sob_alert("Vesta Carrier Flash does not support Vesta Carrier type %u handle = %u\n", type, handle);
      return 0;
    }
  } else {
    u8 regs[VC_REGISTER_BLOCK];
    result = HAL_API_I2C_Read(handle, regs, 0, VC_REGISTER_BLOCK);
    if (result != static_cast<int>(VC_REGISTER_BLOCK)) {
      sob_alert("Vesta Carrier Flash: error reading Vesta Carrier Registers. handle = %u status = 0x%08X\n", handle,
                static_cast<u32>(result));
      return 0;
    }
    type = regs[VC_TYPE_REG];
    carrier_fw = regs[VC_FW_VERSION_REG];
    if (type == kFlashedType && carrier_fw <= 4) return 1;
    // Nothing is flashed to a carrier of a type this firmware has no image
    // for: the caller hears a refusal, not a success.
    if (type > kFlashedType) {
      sob_alert("Vesta Carrier Flash does not support Vesta Carrier type %u handle = %u\n", type, handle);
      return 0;
    }
  }

  if (type == kFlashedType) {
    if (!image) {
      image = static_cast<const u8*>(ROM_layout_get_pointer(RLOT_ID_FLASH_CARRIER_FW));
      length = image ? ROM_layout_get_size(RLOT_ID_FLASH_CARRIER_FW) : 0;
    }
    if (!header_ok(image, length)) {
      UART_Print("Vesta Carrier Flash: Did not find proper header.\n");
      return 0;
    }
    const u32 version = hex_byte(image + kVersionAt);
    if (!version_printed) {
      version_printed = true;
      sob_info("Vesta Carrier Type 1 Image in ROM is version = %u\n", version);
    }
    if (!force && version <= carrier_fw) return 1;
  } else if (type == kNoVersionCheckedType && !image) {
    // A carrier of type 0 takes the image it is given unchecked; without
    // one there is nothing to send.
    UART_Print("Vesta Carrier Flash: Did not find proper header.\n");
    return 0;
  }
  const u32 first = check_records(image, length);
  if (!first) {
    UART_Print("Vesta Carrier Flash: First data record not found.\n");
    return 0;
  }

  if (!in_bootloader) {
    for (u32 i = 0; i + 1 < sizeof vc_bootloader_key; ++i) {
      const u8 c = static_cast<u8>(vc_bootloader_key[i]);
      result = HAL_API_I2C_Write(handle, &c, VC_CONTROL_REG_2, 1);
      if (result != 1) {
        UART_Print("Vesta Carrier Flash: error sending flash key. handle = %u status = 0x%08X\n", handle,
                   static_cast<u32>(result));
        return 0;
      }
    }
    u8 answer = 0;
    if (!read_reg(handle, VC_CONTROL_REG_2, &answer, &result)) {
      UART_Print("Vesta Carrier Flash: error reading VC_CONTROL_REG_2 after sending flash key.\n");
      UART_Print("handle = %u status = 0x%02X\n", handle, static_cast<u32>(result));
      return 0;
    }
    if (answer != kKeyAnswer) {
      UART_Print("Vesta Carrier Flash: error in response to sending flash key. response = 0x%02X\n", answer);
      return 0;
    }
    OS_sleep(kKeyPauseTicks);
    if (!read_reg(handle, VC_STATUS_REG, &status, &result)) {
      UART_Print("Vesta Carrier Flash: error reading PIC status. handle = %u status = 0x%08X\n", handle,
                 static_cast<u32>(result));
      return 0;
    }
    if (!(status & kStatusBootloader)) {
      UART_Print("Vesta Carrier Flash: PIC did not enter bootloader mode. handle = %u\n", handle);
      OS_sleep(kRestartPauseTicks);
      return 0;
    }
  }

  sob_info("Vesta Carrier Flash: Start sending flash data.\n");
  u8 buffer[kRecordBuffer];
  hex_record r;
  u32 at = first;
  u32 answer = 0;
  for (;;) {
    parse_record(image, length, at, &r);
    if (r.type == kTypeLast) break;
    if (!send_record(handle, r, buffer, true, &answer)) {
      UART_Print("Vesta Carrier Flash: PIC Failure writing program data. handle = %u status = 0x%08X\n", handle,
                 answer);
      I2C_Dev_State_Update(handle, nullptr, 0, 0);
      return 0;
    }
    at = r.next;
  }
  I2C_Dev_State_Update(handle, nullptr, 0, 0);
  const bool last_sent = send_record(handle, r, buffer, false, &answer);
  I2C_Dev_State_Update(handle, nullptr, 0, 0);
  if (!last_sent) {
    UART_Print("Vesta Carrier Flash: PIC Failure writing last data. handle = %u status = 0x%08X\n", handle, answer);
    return 0;
  }
  sob_info("Vesta Carrier Flash: End sending flash data. handle = %u\n", handle);
  OS_sleep(kRestartPauseTicks);
  if (!read_reg(handle, VC_STATUS_REG, &status, &result)) {
    UART_Print("Vesta Carrier Flash: error reading PIC status after flashing. handle = %u status = 0x%08X\n", handle,
               static_cast<u32>(result));
    return 0;
  }
  if (status & kStatusBootloader) {
    UART_Print("Vesta Carrier Flash: PIC in bootloader mode after flashing. handle = %u\n", handle);
    return 0;
  }
  return 1;
}

u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length) {
  drive_parms* p = drive_record(drive);
  if (!p || !image) return 0;
  if (length > CARRIER_IMAGE_MAX) length = CARRIER_IMAGE_MAX;
  if (!vesta_carrier_flash(p->i2c_device_id, static_cast<const u8*>(image), length, 0)) return 0;
  refresh_vesta_carrier_versions(drive);
  return 1;
}

// The diagnostics' carrier interface: a host tool's direct access to the
// drive carriers (their registers, their tray-data NVRAM by drive or by box
// and bay, their LEDs), a reset of every carrier and the clearing of the
// carriers' activity one-shot. Carriers on the board's backplanes are
// reached over I2C, those in SES boxes through the enclosure processor.
//
// Runs in the PARSE task inside the pass-through command; the outcome of
// the last call waits in `vc_error_status` for the host to read.
#include <cstring>
#include <initializer_list>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "diag/diag.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/i2c_backplane.h"
#include "encl/tray_data.h"
#include "hal_marlow/i2c_api.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"

// Serves one carrier request per pass-through command. DiagVestaCarrierAPI decodes the request
// byte, checks that the opcode's direction suits it, and calls one handler. A handler that fails
// sets the command's status and stores a finer code in vc_error_status, which stays until the host
// fetches it or the next accepted request resets it. A host therefore has to ask for the error
// status straight after the failed call, before any other carrier request. Handlers that move data
// use a temporary buffer that lives only for the call.
u8 vc_error_status;
const u8 vc_ApiRevNumber = 5;

namespace {

constexpr u8 kStatusError = 2;
constexpr u8 kStatusInvalid = 16;
constexpr u8 kDirectionRead = 0x26, kDirectionWrite = 0x27;
constexpr u32 kAllCarriers = 0xFFFF;
constexpr u32 kLedValues = 11;
constexpr u8 kSepCarrierSupport = 0x04;  // SEP inquiry byte 54
constexpr u32 kResetTime = 500;
constexpr u32 kResetSettleTicks = 400;
constexpr u32 kRegisterPauseTicks = 5;
constexpr u8 kOneShotClear = 2;
constexpr u8 kOneShotMinFirmware = 5;  // carriers above it have the one-shot
// The comparison is with values below this one, so driver statuses 0 to 2 all count as success.
constexpr u32 kDriverStatusGood = 3;  // below: the pass-through succeeded
constexpr u32 kI2cBackplaneBays = 8;

enum vc_error : u8 {
  VC_OK = 0,
  VC_NOT_PRESENT = 1,
  VC_I2C_ERROR = 2,
  VC_NO_MEMORY = 3,
  VC_INVALID = 4,
  VC_SEP_ERROR = 6,
};

enum vc_request : u32 {
  VC_READ_REGISTERS = 0,
  VC_NVRAM = 1,
  VC_RESET = 3,
  VC_LED = 4,
  VC_CLEAR_ONE_SHOT = 6,
  VC_NVRAM_BOX_BAY = 7,
  VC_ERROR_STATUS = 0xEF,
  VC_REVISION = 0xFF,
};

// Which directions each request takes.
constexpr u8 kReads = 1, kWrites = 2;

// Returns a mask, so NVRAM requests can allow both directions. A reset falls under the default and
// is issued with the read opcode although it returns no data.
u8 directions_of(u32 req) {
  switch (req) {
    case VC_NVRAM:
    case VC_NVRAM_BOX_BAY:
      return kReads | kWrites;
    case VC_LED:
    case VC_CLEAR_ONE_SHOT:
      return kWrites;
    default:
      return kReads;
  }
}

// Sets the command status and the finer code together. Paths that set kStatusInvalid directly
// bypass this, so the host then finds no carrier error code.
void fail(logical_request* request, u8 code) {
  request->Status = kStatusError;
  vc_error_status = code;
}

// Bounds every index into drive_params: the slot count may exceed the table, and without a PAL
// manager there are no positions at all.
u32 drive_positions() {
  const u32 n = pPALMGR ? pPALMGR->total_slots : 0;
  return n < MAX_DRIVES ? n : MAX_DRIVES;
}

// The range test has to come first, since the index comes from the host's CDB and would otherwise
// read past the table.
bool carrier_present(u32 index) { return index < drive_positions() && drive_params[index].drive_present; }

// Positions below the direct-drive limit are on the board's backplanes. Most handlers use this
// only to name the path that failed; the one-shot clearing also chooses its transfer by it.
bool over_i2c(u32 index) { return index < direct_drive_limit(); }

// The error code and its name for a carrier reached over I2C or a SEP.
u8 path_code(bool i2c) { return i2c ? VC_I2C_ERROR : VC_SEP_ERROR; }
const char* path_name(bool i2c) { return i2c ? "I2C" : "SEP"; }

// The NVRAM length: the CDB's, no more than the host's buffer holds.
u32 nvram_length(const logical_request* request) {
  // The smaller of the two keeps a transfer inside the host's buffer: a CDB length of 256 with a
  // 64-byte buffer moves 64 bytes. A result of 0 is refused by the callers before they allocate.
  const u32 cdb = diag_length(request), host = bmic_host_bytes(request);
  return cdb < host ? cdb : host;
}

void read_registers(logical_request* request, u32 index) {
  if (!carrier_present(index)) {
    sob_error("diag_vc_read_registers: The specified vesta carrier is not present\n");
    fail(request, VC_NOT_PRESENT);
    return;
  }
  auto* regs = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, VC_REGISTER_BLOCK));
  if (!regs) {
    sob_error("diag_vc_read_registers: Could not allocate memory\n");
    fail(request, VC_NO_MEMORY);
    return;
  }
  OS_sleep(kRegisterPauseTicks);
  // The registers are sent only after a successful read, so the host never gets the buffer's
  // uninitialised contents.
  if (get_vesta_carrier_registers(index, regs)) {
    bmic_send(request, regs, VC_REGISTER_BLOCK);
  } else {
    const bool i2c = over_i2c(index);
    sob_error("diag_vc_read_registers: Could not read vesta carrier registers because of %s error\n", path_name(i2c));
    fail(request, path_code(i2c));
  }
  __mem_free(MEM_POOL_SHRAM, regs);
}

void read_write_nvram(logical_request* request, u32 index, bool write) {
  if (!carrier_present(index)) {
    sob_error("diag_vc_read_write_nvram: The specified vesta carrier is not present\n");
    fail(request, VC_NOT_PRESENT);
    return;
  }
  // For this request the selector is the byte offset in the NVRAM. Offset and length are 16-bit
  // CDB fields, so their sum cannot wrap in 32 bits and one comparison bounds both.
  const u32 offset = diag_selector(request), length = nvram_length(request);
  if (!length) {
    request->Status = kStatusInvalid;
    return;
  }
  if (offset + length > TRAY_EEPROM_SIZE) {
    sob_error("diag_vc_read_write_nvram: Can not read\\write the specified region\n");
    fail(request, VC_INVALID);
    return;
  }
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
  if (!buffer) {
    sob_error("diag_vc_read_write_nvram: Could not allocate memory\n");
    fail(request, VC_NO_MEMORY);
    return;
  }
  const bool i2c = over_i2c(index);
  if (!write) {
    if (get_tray_data(index, buffer, offset, length)) {
      bmic_send(request, buffer, length);
    } else {
      sob_error("diag_vc_read_write_nvram: Could not read the vesta carrier's NVRAM because of %s error\n",
                path_name(i2c));
      fail(request, path_code(i2c));
    }
  } else {
    // The host's data is fetched before the protection is lifted, and the write is tried only if
    // lifting it worked. Either failure reports the code of the carrier's path.
    bmic_receive(request, buffer, length);
    if (!vesta_carrier_write_protect(index, 0)) {
      sob_error("diag_vc_read_write_nvram: Could not unwrite-protect vesta carrier NVRAM because of %s error\n",
                path_name(i2c));
      fail(request, path_code(i2c));
    } else if (!put_tray_data(index, buffer, offset, length)) {
      sob_error("diag_vc_read_write_nvram: Could not write to vesta carrier NVRAM because of %s error\n",
                path_name(i2c));
      fail(request, path_code(i2c));
    }
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
}

// Resets the two backplane buses first and then asks each capable enclosure processor to reset its
// carriers. Problems are at most logged: no failure here reaches the command status or
// vc_error_status.
void reset_carriers() {
  UART_Print("diag_vc_reset_carriers: Resetting all vesta carriers attached to the controller\n");
  for (u32 handle : {I2C_BP_NVRAM_A1, I2C_BP_NVRAM_B1}) {
    i2c_device_params params{};
    // The bus number is looked up from the device's parameters; a handle without parameters is
    // skipped and its bus left alone.
    if (HAL_API_I2C_GetDeviceParams(handle, &params) == 0) HAL_API_I2C_Reset_Bus(params.bus, kResetTime);
  }
  static constexpr u8 kResetCdb[10] = {0x27, 0, 0, 0, 0, 0, 0x24, 0, 0, 0};
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    const sas_enclosure_box& b = sas_enclosure[box];
    // A box without an active IO module (an unmanaged box) has no SEP.
    if (!b.in_use || b.active_iom > 1) continue;
    const u32 sep = b.io_module[b.active_iom].sep_index;
    // The order matters: index 0 means no SEP, and the table bound must hold before the inquiry
    // byte is read.
    if (!sep || sep >= PAL_DEVICE_TABLE_ENTRIES || !(drive_params[sep].inquiry_data[54] & kSepCarrierSupport)) continue;
    const u32 status = vc_pass_through(sep, kResetCdb, nullptr, 0);
    if (status > 2) sob_alert("diag_vc_reset_carriers: status from internal_command = 0x%02X sep_index = %u\n", status, sep);
  }
  // Waits once, after the last reset, so the carriers can restart before the command completes and
  // the host sends its next request.
  OS_sleep(kResetSettleTicks);
}

void led_control(logical_request* request, u32 index) {
  // 0xFFFF addresses every carrier at once, so there is no single drive whose presence could be
  // checked.
  if (index != kAllCarriers && !carrier_present(index)) {
    sob_error("diag_vc_led_control: The specified vesta carrier is not present\n");
    fail(request, VC_NOT_PRESENT);
    return;
  }
  // The LED state travels in the selector field, so this write request takes no data from the
  // host. Values 0 to 10 are accepted.
  const u32 value = diag_selector(request);
  if (value >= kLedValues) {
    sob_error("diag_vc_led_control: The specified LED parameter is not valid\n");
    fail(request, VC_INVALID);
    return;
  }
  if (!test_write_led_control(index, value)) {
    // A broadcast is named an I2C error explicitly; otherwise 0xFFFF would be compared with the
    // direct-drive limit as if it were a drive position.
    const bool i2c = index == kAllCarriers || over_i2c(index);
    sob_error("diag_vc_led_control: Could not control LED state because of %s error\n", path_name(i2c));
    fail(request, path_code(i2c));
  }
}

// Visits every drive position and goes on after a failure, so one bad carrier does not keep the
// others from being cleared. Only the last failure's code remains: an I2C error on one drive
// followed by a SEP error on a later one leaves 6.
void clear_activity_one_shot(logical_request* request) {
  UART_Print("diag_vc_clear_activity_one_shot: start\n");
  auto* regs = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, VC_REGISTER_BLOCK));
  if (!regs) {
    fail(request, VC_NO_MEMORY);
    return;
  }
  for (u32 d = 0; d < drive_positions(); ++d) {
    // One register buffer is reused for all drives, so the version is looked at only after this
    // drive's read succeeded. A carrier that cannot be read is skipped without an error; firmware
    // 5 is skipped too, 6 is the first one handled.
    if (!drive_params[d].drive_present || !get_vesta_carrier_registers(d, regs) ||
        regs[VC_FW_VERSION_REG] <= kOneShotMinFirmware)
      continue;
    const drive_parms& p = drive_params[d];
    if (over_i2c(d)) {
      const u32 handle = p.i2c_device_id;
      // The handle comes from the drive's table entry and is checked before anything is written
      // through it. A bad one is only printed and does not fail the command.
      if (!validate_vesta_carrier_handle(handle)) {
        UART_Print("diag_vc_clear_activity_one_shot: bad handle.. handle = %u\n", handle);
        continue;
      }
      const u8 value = kOneShotClear;
      // The write returns the number of bytes moved, so anything but 1 is a failure.
      if (HAL_API_I2C_Write(handle, &value, VC_ONE_SHOT_REG, 1) != 1) {
        sob_alert("diag_vc_clear_activity_one_shot: error clearing one shot on D%03u because of an I2C error.\n", d);
        fail(request, VC_I2C_ERROR);
      }
      continue;
    }
    // The box index must be in range before the enclosure table is read. Drives in boxes that are
    // unused or not managed by SES are passed over silently.
    if (p.box_index >= SAS_REAL_BOXES) continue;
    const sas_enclosure_box& b = sas_enclosure[p.box_index];
    if (!b.in_use || b.protocol != ENCL_MGMT_SES) continue;
    // The same register write as on the I2C path, wrapped for the enclosure processor: byte 2 is
    // the bay, byte 3 the register and byte 4 the value.
    const u8 cdb[10] = {0x27, 0, p.phys_bay_in_box, VC_ONE_SHOT_REG, kOneShotClear, 0, 0x22, 0, 0, 0};
    if (vc_pass_through(b.active_sep, cdb, nullptr, 0) >= kDriverStatusGood) {
      sob_alert("diag_vc_clear_activity_one_shot: error clearing one shot on D%03u because of a SEP error.\n", d);
      fail(request, VC_SEP_ERROR);
    }
  }
  __mem_free(MEM_POOL_SHRAM, regs);
}

// The bay range a box takes: 1-8 on a board backplane, the box's bays on
// another box in use; 0 when the box is out of range.
u32 last_bay(u32 box) {
  // Returning 0 makes the caller's bay test fail for every bay, so an out-of-range box never
  // reaches the enclosure table.
  if (box >= SAS_REAL_BOXES) return 0;
  const sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use) return kI2cBackplaneBays;  // the access itself finds no box
  return b.protocol == ENCL_MGMT_I2C_BACKPLANE ? kI2cBackplaneBays : b.bay_count;
}

void read_write_nvram_box_bay(logical_request* request, bool write) {
  // The device field carries the box and the selector the bay, which leaves no field for an
  // offset. The length alone is therefore checked against the NVRAM size.
  const u32 box = diag_device(request), bay = diag_selector(request), length = nvram_length(request);
  if (!length) {
    request->Status = kStatusInvalid;
    return;
  }
  if (length > TRAY_EEPROM_SIZE) {
    sob_error("diag_vc_read_write_nvram_box_bay: length is OUT_OF_BOUNDS. length = %u\n", length);
    fail(request, VC_INVALID);
    return;
  }
  // Bays count from 1. Passing this test also proves the box index valid, which the later read of
  // sas_enclosure[box] relies on.
  if (bay < 1 || bay > last_bay(box)) {
    sob_error("diag_vc_read_write_nvram_box_bay: box or bay is OUT_OF_BOUNDS. box = %u bay = %u\n", box, bay);
    fail(request, VC_INVALID);
    return;
  }
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
  if (!buffer) {
    sob_error("diag_vc_read_write_nvram_box_bay: Could not allocate memory\n");
    fail(request, VC_NO_MEMORY);
    return;
  }
  if (!write) {
    if (get_tray_data_box_bay(box, bay, buffer, length)) {
      bmic_send(request, buffer, length);
    } else {
      sob_error("diag_vc_read_write_nvram_box_bay: Could not read the vesta carrier's NVRAM because of a transfer "
                "error\n");
      fail(request, VC_I2C_ERROR);
    }
  } else {
    bmic_receive(request, buffer, length);
    // There is no drive index here to derive the path from, so the box's management protocol
    // decides which error a failed write reports.
    const bool i2c = sas_enclosure[box].protocol == ENCL_MGMT_I2C_BACKPLANE;
    if (!vesta_carrier_write_protect_box_bay(box, bay, 0)) {
      sob_error("diag_vc_read_write_nvram_box_bay: Could not unwrite-protect vesta carrier NVRAM because of %s error\n",
                path_name(i2c));
      fail(request, path_code(i2c));
    } else if (!put_tray_data_box_bay(box, bay, buffer, length)) {
      sob_error("diag_vc_read_write_nvram_box_bay: Could not write to vesta carrier NVRAM because of %s error\n",
                path_name(i2c));
      fail(request, path_code(i2c));
    }
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
}

}  // namespace

u32 DiagVestaCarrierAPI(logical_request* request) {
  const u32 req = diag_request_byte(request);
  const u32 index = diag_device(request);
  // Anything other than the write opcode is false here; the direction test below turns away
  // opcodes that are neither read nor write.
  const bool write = request->cdb[0] == kDirectionWrite;
  const bool known = req == VC_READ_REGISTERS || req == VC_NVRAM || req == VC_RESET || req == VC_LED ||
                     req == VC_CLEAR_ONE_SHOT || req == VC_NVRAM_BOX_BAY || req == VC_ERROR_STATUS ||
                     req == VC_REVISION;
  if (!known) {
    UART_Print("Invalid Vesta Carrier API function: 0x%02X\n", req);
    request->Status = kStatusInvalid;
    return 1;
  }
  // Clears the outcome of the previous call, but not for the request that reads it. This precedes
  // the direction check, so a request refused for its direction also clears the old code.
  if (req != VC_ERROR_STATUS && req != VC_REVISION) vc_error_status = VC_OK;
  // An opcode that is neither 0x26 nor 0x27 gives 0, which matches no request's mask and is
  // refused.
  const u8 direction = write ? kWrites : request->cdb[0] == kDirectionRead ? kReads : 0;
  if (!(directions_of(req) & direction)) {
    request->Status = kStatusInvalid;
    return 1;
  }
  switch (req) {
    case VC_READ_REGISTERS:
      read_registers(request, index);
      break;
    case VC_NVRAM:
      read_write_nvram(request, index, write);
      break;
    case VC_RESET:
      reset_carriers();
      break;
    case VC_LED:
      led_control(request, index);
      break;
    case VC_CLEAR_ONE_SHOT:
      clear_activity_one_shot(request);
      break;
    case VC_NVRAM_BOX_BAY:
      read_write_nvram_box_bay(request, write);
      break;
    case VC_ERROR_STATUS: {
      // The code is copied before it is cleared, so the host gets the old value and a second read
      // returns 0.
      const u8 code = vc_error_status;
      vc_error_status = VC_OK;
      bmic_send(request, &code, 1);
      break;
    }
    case VC_REVISION:
      bmic_send(request, &vc_ApiRevNumber, 1);
      break;
  }
  return 1;
}

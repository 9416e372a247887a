// The drive carriers and the board's own I2C backplanes. Each backplane has
// an NVRAM naming it and counting its bays; each bay's carrier answers on a
// handle of its own. Discovery builds boxes 0 and 1 from them, hot-plug
// keeps their drive-present and drive-install maps, and the carriers'
// registers are read and written directly over I2C or, for drives in SES
// boxes, through the enclosure processor's pass-through.
//
// The carrier operations run in firmware tasks without the global lock (an
// I2C read is refused while it is held); records are changed under it.
#include "encl/i2c_backplane.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "hal_marlow/gpio.h"
#include "hal_marlow/i2c_api.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/hot_plug_services.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/error_task.h"
#include "parse/recover_internal.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/task.h"

u16 i2c_backplane_id;
u32 da_install_transition_time[32];


namespace {

constexpr u8 kNoBox = 255;
constexpr u32 kAllDrives = 65535;
constexpr u32 kDrives = 32;
constexpr u32 kEventRemoved = 1, kEventAdded = 2;
constexpr u32 kResetTime = 500;
constexpr u32 kSettleTicks = 400;
constexpr u32 kLedPauseTicks = 2;
constexpr u32 kCableGpio = 8;
constexpr u32 kBayCount = 4;
constexpr u16 kFirstValidId = 0x0080, kLastValidId = 0xFFFE;
constexpr u8 kPassThrough = 0xE2;
constexpr u8 kPassRead = 0x26, kPassWrite = 0x27;
constexpr u8 kSubRegisterRead = 0x23, kSubRegisterWrite = 0x22;
constexpr u32 kDriverStatusGood = 3;  // below: the pass-through succeeded
constexpr u32 kStatusRecordBytes = ENCLOSURE_STATUS_RECORD_SIZE;
constexpr u32 kControlDataBytes = 8;
constexpr u8 kSepCarrierSupport = 0x04;  // SEP inquiry byte 54

// A connector: its box index, the NVRAMs in the order discovery probes them
// and the order hot add probes them.
struct connector {
  u32 box;
  u32 probe[2];
  u32 hot_add_probe[2];
};
constexpr connector kConnectors[2] = {{0, {I2C_BP_NVRAM_A1, I2C_BP_NVRAM_A2}, {I2C_BP_NVRAM_A1, I2C_BP_NVRAM_A2}},
                                      {1, {I2C_BP_NVRAM_B2, I2C_BP_NVRAM_B1}, {I2C_BP_NVRAM_B1, I2C_BP_NVRAM_B2}}};


bool answers(u32 handle) {
  u8 b = 0;
  return HAL_API_I2C_Read(handle, &b, VC_I2C_ADDRESS_REG, 1) == 1;
}

// The first of two NVRAMs that answers a one-byte read, or 255.
u32 probe_nvram(const u32 (&order)[2]) {
  for (u32 h : order)
    if (answers(h)) return h;
  return I2C_NO_CARRIER;
}

// The half of a connector's eight bays a backplane serves, named by the
// NVRAM that answers: the first NVRAM of a connector serves bays 1-4 (group
// id 3), the second bays 5-8 (group id 2).
bool low_half(u32 nvram) { return nvram == I2C_BP_NVRAM_A1 || nvram == I2C_BP_NVRAM_B1; }
u32 group_of(u32 nvram) { return low_half(nvram) ? 3 : 2; }
u32 first_bay_of_group(u32 group_id) { return group_id == 3 ? 1 : 5; }

// The one mapping of bays to carrier handles: bay 1-8 behind connector 1
// (box index 0) on handles 11-18, behind connector 2 (box index 1) on
// 19-26; 255 for anything else. Every way of reaching a board carrier
// (discovery, hot add, install settling, box and bay) goes through it.
u32 carrier_handle(u32 box, u32 bay) {
  if (box > 1 || bay < 1 || bay > 8) return I2C_NO_CARRIER;
  return I2C_FIRST_CARRIER + 8 * box + bay - 1;
}
static_assert(I2C_FIRST_CARRIER + 15 == I2C_LAST_CARRIER);

void clear_carrier_fields(drive_parms* p) {
  p->i2c_device_id = I2C_NO_CARRIER;
  p->vc_fw_version = 0;
  p->vc_bootloader_fw_version = 0;
  p->vc_carrier_type = 0;
}

void store_versions(drive_parms* p, const u8* regs) {
  p->vc_fw_version = regs[VC_FW_VERSION_REG];
  p->vc_bootloader_fw_version = regs[VC_BOOTLOADER_VERSION_REG];
  p->vc_carrier_type = regs[VC_TYPE_REG];
}

// The box number a carrier reports: 1-4 is taken as the box's box on port
// when the box has none yet; another carrier of the box reporting another
// number is alerted. The messages name the box by its index.
void check_box_number(u32 box, u32 bay, u8 reported) {
  sas_enclosure_box& b = sas_enclosure[box];
  if (reported < 1 || reported > 4) {
    sob_alert("Vesta Carrier in bay %u reports invalid box number, %u\n", bay, reported);
  } else if (!b.box_on_port) {
    b.box_on_port = reported;
  } else if (b.box_on_port != reported) {
    sob_alert("Box %u mismatch: Vesta Carrier in bay %u reports %u\n", box, bay, reported);
  }
}

// ---------------------------------------------------------------------------
// The enclosure processor's pass-through

// The requests of one pass-through: the PAL_EVENT and ERROR tasks' own,
// another task's from the pools.
struct pass_records {
  physical_request* r = nullptr;
  logical_request* l = nullptr;
  bool pooled = false;

  bool take() {
    const u32 task = current_task_id();
    if (task == TASK_PAL_EVENT) {
      if (!hot_logical) hot_logical = get_thread_logical();
      r = hot_request;
      l = hot_logical;
    } else if (task == TASK_ERROR) {
      r = recover_physical;
      l = recover_logical;
    } else if (task < num_tasks) {
      r = alloc_physical_request();
      l = alloc_logical_request();
      pooled = true;
    }
    return r && l;
  }
  ~pass_records() {
    if (!pooled || (r && internal_command_left_out(r))) return;
    if (r) free_physical_request(r);
    if (l) free_logical_request(l);
  }
};

// Sends the 10-byte CDB to the SEP through the pass-through: the driver
// status (4 when it could not be sent).
u32 pass_through(u32 sep, const u8* cdb, u8* buffer, u32 length) {
  pass_records rec;
  if (!rec.take()) return 4;
  physical_request* r = rec.r;
  r->request_type = PREQ_SCSI;
  clear_physical_outcome(r);
  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  vmk_Memcpy(r->cdb, cdb, 10);
  internal_command_desc d{};
  d.opcode = kPassThrough;
  d.drive = static_cast<u16>(sep);
  d.flags = 0;
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = length;
  // The pass-through's bytes 2-5 travel as its block address.
  d.lba = get_be32(cdb + 2);
  d.logical = rec.l;
  d.physical = r;
  rec.l->physical_count = 1;
  return static_cast<u32>(internal_command(&d));
}

u32 register_read_through(u32 sep, u32 bay, u8* regs) {
  const u8 cdb[10] = {kPassRead, 0, static_cast<u8>(bay), 0, 0, 0, kSubRegisterRead, 0, VC_REGISTER_BLOCK, 0};
  return pass_through(sep, cdb, regs, VC_REGISTER_BLOCK) < kDriverStatusGood ? 1 : 0;
}

u32 register_write_through(u32 sep, u32 bay, u8 reg, u8 value) {
  const u8 cdb[10] = {kPassWrite, 0, static_cast<u8>(bay), reg, value, 0, kSubRegisterWrite, 0, 0, 0};
  return pass_through(sep, cdb, nullptr, 0) < kDriverStatusGood ? 1 : 0;
}

// The SEP of a drive's SES box (0 when the drive is in no SES box).
u32 ses_box_sep(const drive_parms* p) {
  if (p->box_index >= SAS_REAL_BOXES) return 0;
  const sas_enclosure_box& b = sas_enclosure[p->box_index];
  if (!b.in_use || b.protocol != ENCL_MGMT_SES) return 0;
  return b.active_sep;
}

// The SEP of a box's active IO module when it supports carriers (0: none).
u32 carrier_sep_of_box(u32 box) {
  const sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) return 0;
  const u32 sep = b.io_module[b.active_iom].sep_index;
  const drive_parms* s = sep ? drive_record(sep) : nullptr;
  if (!s || !(s->inquiry_data[54] & kSepCarrierSupport)) return 0;
  return sep;
}

// The carrier handle of a bay of an I2C box, found by probing its NVRAMs
// (255: none, or a bay the NVRAM found does not serve).
u32 i2c_box_bay_handle(u32 box, u32 bay) {
  const u32 nvram = probe_nvram(kConnectors[box].probe);
  if (nvram == I2C_NO_CARRIER) return I2C_NO_CARRIER;
  return i2c_box_index_bay_to_handle(box, bay, group_of(nvram));
}

// A directly attached drive's carrier handle, or 255 after the operation's
// bad-handle message.
u32 direct_handle(const char* operation, const drive_parms* p) {
  if (validate_vesta_carrier_handle(p->i2c_device_id)) return p->i2c_device_id;
  sob_error("%s: bad handle.. handle = %u\n", operation, p->i2c_device_id);
  return I2C_NO_CARRIER;
}

bool write_register(u32 handle, u8 reg, u8 value) { return HAL_API_I2C_Write(handle, &value, reg, 1) == 1; }

// (register 3, register 5) of the diagnostics' LED patterns 1-10.
constexpr u8 kLedPatterns[11][2] = {{0, 0},    {0x01, 0}, {0x02, 0}, {0x10, 0}, {0x40, 0}, {0, 1},
                                    {0, 2},    {0, 3},    {0, 4},    {0x08, 0}, {0x20, 0}};

u32 write_led_one(u32 drive, u32 pattern) {
  drive_parms* p = drive_record(drive);
  if (!p) return 0;
  const u8* leds = kLedPatterns[pattern <= 10 ? pattern : 0];
  if (drive < direct_drive_limit()) {
    const u32 handle = direct_handle("test_write_led_control", p);
    if (handle == I2C_NO_CARRIER) return 0;
    OS_sleep(kLedPauseTicks);
    const bool first = write_register(handle, VC_LED_CONTROL_1, leds[0]);
    OS_sleep(kLedPauseTicks);
    const bool second = write_register(handle, VC_LED_CONTROL_2, leds[1]);
    return first && second ? 1 : 0;
  }
  const u32 sep = ses_box_sep(p);
  if (!sep) return 0;
  if (!register_write_through(sep, p->phys_bay_in_box, VC_LED_CONTROL_1, leds[0])) return 0;
  return register_write_through(sep, p->phys_bay_in_box, VC_LED_CONTROL_2, leds[1]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles and bays

u32 isI2Cbackplane(void) { return 1; }

u32 validate_vesta_carrier_handle(u32 handle) { return handle >= I2C_FIRST_CARRIER && handle <= I2C_LAST_CARRIER; }

u32 get_i2c_bay_numbering(u32 handle) {
  if (validate_vesta_carrier_handle(handle)) return (handle - I2C_FIRST_CARRIER) % 8 + 1;
  sob_alert("get_i2c_bay_numbering is returning a bay number of 0. i2c_handle = %u\n", handle);
  return 0;
}

u32 i2c_box_index_bay_to_handle(u32 box_index, u32 bay, u32 group_id) {
  if (group_id < 2 || group_id > 3) return I2C_NO_CARRIER;
  const u32 first = first_bay_of_group(group_id);
  if (bay < first || bay >= first + kBayCount) return I2C_NO_CARRIER;
  return carrier_handle(box_index, bay);
}

u32 vc_box_bay_handle(u32 box, u32 bay) { return box < 2 ? i2c_box_bay_handle(box, bay) : I2C_NO_CARRIER; }

u32 vc_drive_sep(u32 drive) {
  const drive_parms* p = drive_record(drive);
  return p ? ses_box_sep(p) : 0;
}

u32 vc_box_sep(u32 box) { return box < SAS_REAL_BOXES ? carrier_sep_of_box(box) : 0; }

u32 vc_pass_through(u32 sep, const u8* cdb, u8* buffer, u32 length) { return pass_through(sep, cdb, buffer, length); }

// ---------------------------------------------------------------------------
// Register buffers

u8* allocate_vc_registers(void) {
  const u32 task = current_task_id();
  if (task == TASK_PAL_EVENT && hot_plug_vc_registers) return hot_plug_vc_registers;
  if (task == TASK_ERROR && err_task_vc_registers) return static_cast<u8*>(err_task_vc_registers);
  return static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, VC_REGISTER_BLOCK));
}

void free_vc_registers(u8* registers) {
  if (!registers || registers == hot_plug_vc_registers || registers == err_task_vc_registers) return;
  __mem_free(MEM_POOL_SHRAM, registers);
}

// ---------------------------------------------------------------------------
// Carrier access

u32 get_vesta_carrier_registers(u32 drive, u8* registers) {
  drive_parms* p = drive_record(drive);
  if (!p || !registers) return 0;
  if (drive < direct_drive_limit()) {
    const u32 handle = direct_handle("get_vesta_carrier_registers", p);
    if (handle == I2C_NO_CARRIER) return 0;
    return HAL_API_I2C_Read(handle, registers, 0, VC_REGISTER_BLOCK) == static_cast<int>(VC_REGISTER_BLOCK) ? 1 : 0;
  }
  const u32 sep = ses_box_sep(p);
  return sep ? register_read_through(sep, p->phys_bay_in_box, registers) : 0;
}

u32 refresh_vesta_carrier_versions(u32 drive) {
  drive_parms* p = drive_record(drive);
  u8 regs[VC_REGISTER_BLOCK] = {};
  if (!p || !get_vesta_carrier_registers(drive, regs)) return 0;
  OS_global_lock_guard g;
  store_versions(p, regs);
  return 1;
}

u32 vesta_carrier_write_protect(u32 drive, u32 value) {
  drive_parms* p = drive_record(drive);
  if (!p) return 0;
  if (drive < direct_drive_limit()) {
    const u32 handle = direct_handle("vesta_carrier_write_protect", p);
    if (handle == I2C_NO_CARRIER) return 0;
    return write_register(handle, VC_WRITE_PROTECT_REG, static_cast<u8>(value)) ? 1 : 0;
  }
  const u32 sep = ses_box_sep(p);
  return sep ? register_write_through(sep, p->phys_bay_in_box, VC_WRITE_PROTECT_REG, static_cast<u8>(value)) : 0;
}

u32 test_write_led_control(u32 drive, u32 pattern) {
  if (drive != kAllDrives) return write_led_one(drive, pattern);
  u32 result = 1;
  for (u32 d = 0; d < kDrives; ++d) {
    const drive_parms* p = drive_record(d);
    if (p && p->drive_present && !write_led_one(d, pattern)) result = 0;
  }
  return result;
}

u32 get_vesta_carrier_registers_box_bay(u32 box, u32 bay, u8* registers) {
  if (box >= SAS_REAL_BOXES || !registers) return 0;
  const sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use || b.protocol == ENCL_MGMT_I2C_BACKPLANE) return 0;
  const u32 sep = carrier_sep_of_box(box);
  return sep ? register_read_through(sep, bay, registers) : 0;
}

u32 vesta_carrier_write_protect_box_bay(u32 box, u32 bay, u32 value) {
  if (box >= SAS_REAL_BOXES) return 0;
  const sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use) return 0;
  if (b.protocol == ENCL_MGMT_I2C_BACKPLANE) {
    if (box > 1) return 0;
    const u32 handle = i2c_box_bay_handle(box, bay);
    return handle != I2C_NO_CARRIER && write_register(handle, VC_WRITE_PROTECT_REG, static_cast<u8>(value)) ? 1 : 0;
  }
  const u32 sep = carrier_sep_of_box(box);
  return sep ? register_write_through(sep, bay, VC_WRITE_PROTECT_REG, static_cast<u8>(value)) : 0;
}

// ---------------------------------------------------------------------------
// Discovery

bool i2c_box_and_bay(u32 drive, u8* box, u8* bay) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (drive >= direct_drive_limit() || !e || !e->InUse || e->Path[e->ActivePath % PAL_MAX_PATHS].Depth > 1) return false;
  for (u32 k = 0; k < 2; ++k) {
    const sas_enclosure_box& b = sas_enclosure[k];
    if (!b.in_use || b.protocol != ENCL_MGMT_I2C_BACKPLANE) continue;
    if (drive < b.first_bay_index || drive >= b.first_bay_index + b.bay_count) continue;
    *box = static_cast<u8>(k);
    *bay = static_cast<u8>(drive - b.first_bay_index + first_bay_of_group(b.group_id));
    return true;
  }
  return false;
}

void init_i2c_enclosure(void) {
  const u32 cables = HAL_API_GPIO_Read(kCableGpio);
  for (u32 c = 0; c < 2; ++c) {
    if (!(cables & (1u << c))) continue;
    i2c_device_params params{};
    if (HAL_API_I2C_GetDeviceParams(kConnectors[c].hot_add_probe[0], &params) != 0) continue;
    sob_info("Resetting I2C bus %u\n", params.bus);
    HAL_API_I2C_Reset_Bus(params.bus, kResetTime);
  }
  OS_sleep(kSettleTicks);
  const u32 limit = direct_drive_limit();
  for (u32 d = 0; d < limit; ++d)
    if (drive_parms* p = drive_record(d)) p->i2c_device_id = I2C_NO_CARRIER;

  u8 image[BP_NVRAM_SIZE];
  u8 regs[VC_REGISTER_BLOCK];
  for (u32 c = 0; c < 2; ++c) {
    if (!(cables & (1u << c))) continue;
    const u32 box = kConnectors[c].box;
    sas_enclosure_box& b = sas_enclosure[box];
    b.box_on_port = 0;
    const u32 nvram = probe_nvram(kConnectors[c].probe);
    if (nvram == I2C_NO_CARRIER) {
      sob_alert("No Backplane NVRAM found on I2C for Internal connector %u\n", c + 1);
      continue;
    }
    // Built again on a re-initialisation: the maps from this probe only.
    const bool again = b.in_use && b.protocol == ENCL_MGMT_I2C_BACKPLANE;
    b.drive_present_map = b.drive_install_map = 0;
    b.in_use = 1;
    b.int_conn = static_cast<u8>(c + 1);
    b.first_bay_index = static_cast<u8>(4 * box);

    u32 bays = kBayCount;
    i2c_device_params params{};
    if (HAL_API_I2C_Read(nvram, image, 0, BP_NVRAM_SIZE) != static_cast<int>(BP_NVRAM_SIZE)) {
      sob_alert("init_i2c_enclosure: Error reading NVRAM handle = %u\n", nvram);
    } else {
      u8 sum = 0;
      for (u8 v : image) sum = static_cast<u8>(sum + v);
      const u16 id = static_cast<u16>(get_be16(image + 2));
      if (sum) {
        sob_alert("init_i2c_enclosure: Bad check sum of NVRAM. handle = %u\n", nvram);
      } else if (i2c_backplane_id = id; id < kFirstValidId || id > kLastValidId) {
        sob_alert("init_i2c_enclosure: Invalid backplane ID. id = 0x%04X\n", id);
      } else if (HAL_API_I2C_GetDeviceParams(nvram, &params) != 0) {
        sob_alert("init_i2c_enclosure: Error getting device params for handle = %u\n", nvram);
      } else {
        const u32 count = params.address == 0xA0 ? image[5] : image[6];
        if (count < 1 || count > kBayCount) {
          sob_alert("init_i2c_enclosure: Bad bay count -- internal_port_cnt = %u bay_count = %u\n", box, count);
          sob_alert("init_i2c_enclosure: Adjusting bay count to %u\n", kBayCount);
        } else {
          bays = count;
        }
      }
    }
    b.bay_count = static_cast<u8>(bays);
    b.group_id = static_cast<u8>(group_of(nvram));

    for (u32 k = 0; k < bays; ++k) {
      const u32 drive = b.first_bay_index + k;
      const u32 handle = carrier_handle(box, first_bay_of_group(b.group_id) + k);
      drive_parms* p = drive_record(drive);
      if (!p) continue;
      if (answers(handle)) {
        {
          OS_global_lock_guard g;
          b.drive_install_map |= u64{1} << k;
          if (p->drive_present) {
            p->drive_installed = 1;
            b.drive_present_map |= u64{1} << k;
          }
          p->i2c_device_id = static_cast<u8>(handle);
        }
        if (HAL_API_I2C_Read(handle, regs, 0, VC_REGISTER_BLOCK) == static_cast<int>(VC_REGISTER_BLOCK)) {
          OS_global_lock_guard g;
          check_box_number(box, get_i2c_bay_numbering(handle), regs[VC_BOX_NUMBER_REG]);
          store_versions(p, regs);
        }
      }
      OS_global_lock_guard g;
      p->phys_bay_in_box = static_cast<u8>(get_i2c_bay_numbering(handle));
      p->box_index = static_cast<u8>(box);
    }

    b.protocol = ENCL_MGMT_I2C_BACKPLANE;
    // Its IO module stands for the virtual enclosure device, once.
    const u32 iom = again && b.active_iom < 2 ? b.active_iom : get_io_module(box, 2);
    if (iom < 2) {
      b.io_module[iom].sep_index = I2C_VIRTUAL_SEP;
      b.io_module[iom].state = 0;
      set_active_sep(box, iom);
      if (!b.io_module[iom].ses_pages.control_page) {
        auto* page = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, kControlDataBytes));
        if (page) vmk_Memset(page, 0, kControlDataBytes);
        b.io_module[iom].ses_pages.control_page = page;
      }
    }
    b.num_seps = 1;
    b.num_fans = b.num_power_supplies = b.num_temp_sensors = 0;
    b.port_id = c < PALMGR.OEIntConnCount ? PALMGR.OEIntConn[c].name : 0;
    if (!b.status_record) {
      b.status_record = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, kStatusRecordBytes));
      if (b.status_record) vmk_Memset(b.status_record, 0, kStatusRecordBytes);
    }
  }
  if (drive_parms* v = drive_record(I2C_VIRTUAL_SEP)) {
    v->box_index = kNoBox;
    v->phys_bay_in_box = 0;
  }
}

// ---------------------------------------------------------------------------
// Hot-plug

void i2c_update_enclosure_drive_presentmap(u32 drive, u32 event) {
  drive_parms* p = drive_record(drive);
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!p || !e) return;
  const u32 map = e->Path[PAL_API_GetDevicePath(drive) % PAL_MAX_PATHS].CtlrPhyMap;
  if (map == 0 || (map & (map - 1)) || (map & ~0xFFu)) {
    sob_error("i2c_update_enclosure_drive_presentmap: bad CtlrPhyMap..  CtlrPhyMap = 0x%08X\n", map);
    return;
  }
  const u32 phy = static_cast<u32>(__builtin_ctz(map));
  const u64 bit = u64{1} << (phy % 4);

  if (event == kEventRemoved) {
    OS_global_lock_guard lock;
    if (p->box_index < SAS_REAL_BOXES) {
      sas_enclosure_box& b = sas_enclosure[p->box_index];
      b.drive_present_map &= ~bit;
      b.drive_install_map &= ~bit;
    }
    clear_carrier_fields(p);
    p->drive_installed = 0;
    return;
  }
  if (event != kEventAdded) return;

  const bool second = phy >= 4;
  u32 box = SAS_REAL_BOXES;
  {
    OS_global_lock_guard g;
    p->phys_bay_in_box = 0;
    clear_carrier_fields(p);
    for (u32 k = 0; k < SAS_REAL_BOXES && box == SAS_REAL_BOXES; ++k) {
      const sas_enclosure_box& b = sas_enclosure[k];
      if (b.in_use && b.protocol == ENCL_MGMT_I2C_BACKPLANE && (b.first_bay_index != 0) == second) box = k;
    }
    // No I2C box serves the drive's connector: the drive stays in none.
    if (box == SAS_REAL_BOXES) {
      p->box_index = kNoBox;
    } else {
      sas_enclosure[box].drive_present_map |= bit;
    }
  }
  if (box == SAS_REAL_BOXES) {
    update_drive_leds(kAllDrives);
    return;
  }
  sas_enclosure_box& b = sas_enclosure[box];
  const connector& conn = kConnectors[second ? 1 : 0];
  const u32 nvram = probe_nvram(conn.hot_add_probe);
  if (nvram == I2C_NO_CARRIER) {
    sob_alert("No Backplane NVRAM found on I2C for Internal connector %u\n", second ? 2u : 1u);
    update_drive_leds(kAllDrives);
    return;
  }
  // The connector's bay of the PHY, in the half its backplane serves.
  const u32 handle = carrier_handle(second ? 1 : 0, phy % 4 + first_bay_of_group(group_of(nvram)));
  {
    OS_global_lock_guard g;
    p->phys_bay_in_box = static_cast<u8>(validate_vesta_carrier_handle(handle) ? get_i2c_bay_numbering(handle) : 0);
    p->box_index = static_cast<u8>(box);
  }
  if (handle == I2C_NO_CARRIER) {
    sob_error("i2c_update_enclosure_drive_presentmap: bad drive to i2c map, D%03u\n", drive);
  } else if (!answers(handle)) {
    sob_error("i2c_update_enclosure_drive_presentmap: error reading VC_I2C_ADDRESS_REG, D%03u\n", drive);
  } else {
    {
      OS_global_lock_guard g;
      p->drive_installed = 1;
      b.drive_install_map |= bit;
      p->i2c_device_id = static_cast<u8>(handle);
    }
    u8 regs[VC_REGISTER_BLOCK];
    if (HAL_API_I2C_Read(handle, regs, 0, VC_REGISTER_BLOCK) == static_cast<int>(VC_REGISTER_BLOCK)) {
      OS_global_lock_guard g;
      check_box_number(box, p->phys_bay_in_box, regs[VC_BOX_NUMBER_REG]);
      store_versions(p, regs);
    }
  }
  update_drive_leds(kAllDrives);
}

// ---------------------------------------------------------------------------
// Install settling

void check_i2c_drive_install_state(u32 box_index) {
  if (box_index > 1) return;
  sas_enclosure_box& b = sas_enclosure[box_index];
  u8 regs[VC_REGISTER_BLOCK];
  // The records are read and changed under the global lock; each I2C
  // transfer runs without it.
  for (u32 i = 0;; ++i) {
    u32 drive, handle;
    u64 bit;
    {
      OS_global_lock_guard lock;
      if (i >= b.bay_count) return;
      drive = b.first_bay_index + i;
      drive_parms* p = drive < kDrives ? drive_record(drive) : nullptr;
      if (!p) continue;
      bit = u64{1} << i;
      if (p->drive_installed) {
        da_install_transition_time[drive] = 0;
        continue;
      }
      if (b.drive_link_missing_map & bit) continue;
      handle = i2c_box_index_bay_to_handle(box_index, p->phys_bay_in_box, b.group_id);
      if (handle == I2C_NO_CARRIER) {
        UART_Print(
            "check_i2c_drive_install_state: bad handle from i2c_box_index_bay_to_handle: box_index = %d i = %d "
            "drive = %d bay = %d group_id = %d\n",
            box_index, i, drive, p->phys_bay_in_box, b.group_id);
        continue;
      }
    }
    const bool present = answers(handle);
    {
      OS_global_lock_guard lock;
      drive_parms* p = drive_record(drive);
      if (!present) {
        b.drive_link_missing_map &= ~bit;
        da_install_transition_time[drive] = 0;
        p->drive_installed = 0;
        continue;
      }
      const u32 now = OS_time_get();
      if (!da_install_transition_time[drive]) {
        // 0 stands for "not settling": a start at tick 0 is kept as 1.
        da_install_transition_time[drive] = now ? now : 1;
        continue;
      }
      if (now - da_install_transition_time[drive] < I2C_INSTALL_SETTLE_TICKS) continue;
    }
    const bool read = HAL_API_I2C_Read(handle, regs, 0, VC_REGISTER_BLOCK) == static_cast<int>(VC_REGISTER_BLOCK);
    OS_global_lock_guard lock;
    drive_parms* p = drive_record(drive);
    if (p->drive_installed) continue;
    p->i2c_device_id = static_cast<u8>(handle);
    if (read) store_versions(p, regs);
    p->phys_bay_in_box = static_cast<u8>(get_i2c_bay_numbering(handle));
    p->box_index = static_cast<u8>(box_index);
    b.drive_link_missing_map |= bit;
  }
}

// The controller command table and its accessors.
//
// A row whose command is not built yet carries its name and direction and
// is answered as an invalid command, so that a tool asking whether it is
// supported is told the truth.
#include "bmic/bmic.h"

#include "bmic/bmic_sense_subsystem.h"
#include "bkgnd/bkgnd.h"
#include "bkgnd/erase.h"
#include "bkgnd/housekeeping.h"
#include "bkgnd/rebuild_services.h"
#include "bkgnd/surface.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/cache_commands.h"
#include "bmic/component_flash.h"
#include "bmic/controller_parameters.h"
#include "bmic/csmi_commands.h"
#include "bmic/drive_fw_commands.h"
#include "bmic/expand_commands.h"
#include "bmic/fault_injection.h"
#include "raid/layout_map.h"
#include "bmic/config_commands.h"
#include "bmic/identify_controller.h"
#include "bmic/identify_physical_drive.h"
#include "bmic/message_request.h"
#include "bmic/nvram_commands.h"
#include "bmic/split_reorder.h"
#include "bmic/unit_commands.h"
#include "bmic/unsaved_change.h"
#include "bmic/wellness_commands.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "monitor/perf_stats.h"
#include "monitor/mp_commands.h"
#include "pal_sas/pal_pass_thru.h"
#include "parse/direct_scsi.h"
#include "parse/event_log.h"
#include "parse/tape.h"
#include "project_marlow/board_callouts.h"
#include "resource/logical_request.h"
#include "ris/ris_save.h"
#include "scsi/emulation_services.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/parse_task.h"

namespace {

// One row of the sparse list below, which build_table spreads into a table indexed by command
// code. The accessors, the refusal check and execute_non_scsi_request all read that finished
// table, so a command is added or changed by its row alone.
struct row_spec {
  // This is the row's index in the finished table. A code past the end of the table fails the
  // build, because the table is evaluated at compile time.
  u8 code;
  // Null when the command has no name: bmic_command_to_ascii then answers an empty string, and
  // bmic_ascii_to_command cannot find the command.
  const char* name;
  u16 direction;
  // Code of the command that reads back what this one sets, or 0 for none, so command 0 can never
  // be named as a match.
  u8 sense;
  bmic_handler handler;
};

// These are compared with the first CDB byte, not with a command code. The rows 0x26 and 0x27
// below have the same values but are unrelated commands.
constexpr u8 kBmicReadCdb = 0x26, kBmicWriteCdb = 0x27;

constexpr u16 N = BMIC_DATA_NONE, I = BMIC_DATA_IN, O = BMIC_DATA_OUT, B = BMIC_DATA_BOTH;

// Rows are placed by code, so their order here does not matter, but a repeated code would let the
// later row replace the earlier one without notice. A row with scsi_no_op counts as supported; one
// with scsi_invalid_command does not, even if it has a name, as 0xFE has.
constexpr row_spec kRows[] = {
    {0x10, "ID_UNIT", I, 0, bmic_identify_logical_drive},
    {0x11, "ID_CTLR", I, 0, bmic_identify_controller},
    {0x12, "SENSE_UNIT_STATUS", I, 0, bmic_sense_logical_drive_status},
    {0x13, "START_REBUILD", N, 0, bmic_start_rebuild},
    {0x14, "GET_SENSE_DATA", I, 0, bmic_get_request_sense_data},
    {0x15, "ID_PHYS_DRIVE", I, 0, bmic_identify_physical_drive},
    {0x16, "BLINK_DRIVE_LEDS", O, 0x17, bmic_blink_drive_leds},
    {0x17, "SENSE_BLINKING", I, 0, bmic_sense_blinking_drive_leds},
    {0x18, "ID_UNIT_EXT", I, 0, bmic_identify_logical_drive},
    {0x19, "SENSE_ORIG_UNIT_STATUS", I, 0, bmic_sense_logical_drive_status},
    {0x1A, "ORLIN_INIT", I, 0, bmic_initiate_period_sampling},
    {0x1B, "SET_PHY_LOSS_INFO", O, 0x1C, bmic_set_phy_loss_info},
    {0x1C, "GET_PHY_LOSS_INFO", I, 0, bmic_get_phy_loss_info},
    {0x20, "READ", I, 0, logical_read_write},
    {0x26, "READ_DRIVE_FW_UPDATE", I, 0, bmic_read_deferred_update},
    {0x27, "SENSE_DRIVE_FW_STATUS", I, 0, bmic_sense_deferred_update_status},
    {0x30, "WRITE", O, 0x20, logical_read_write},
    {0x31, "WRITE_TO_MEDIA", O, 0x20, logical_read_write},
    {0x36, "WRITE_DRIVE_FW_UPDATE", O, 0, bmic_write_deferred_update},
    {0x37, "SET_DRIVE_FW_STATUS", O, 0x27, bmic_set_deferred_update_status},
    {0x40, "RESET_CONTROLLER", N, 0, bmic_reset_command},
    {0x42, "DIAGS_PASS_THRU", B, 0, bmic_diags_pass_thru_special},
    {0x43, "SENSE_LOCAL_NVRAM", I, 0, bmic_SenseNVRAM},
    {0x44, "SENSE_FACTORY_NVRAM", I, 0, bmic_SenseNVRAM},
    {0x45, "SENSE_CACHE_NVRAM", I, 0, bmic_SenseNVRAM},
    {0x46, "I2C_NVRAM_PASSTHRU", B, 0, bmic_i2c_nvram_passthru},
    {0x47, "SET_FACTORY_NVRAM", O, 0x44, bmic_SetNVRAM},
    {0x50, "SENSE_CONFIG", I, 0, bmic_sense_configuration},
    {0x51, "SET_CONFIG", O, 0x50, bmic_set_configuration},
    {0x52, "BYPASS_UNIT_STATE", N, 0, bmic_bypass_volume_state},
    // The expand form of SET_CONFIG; it has no name of its own.
    {0x54, nullptr, O, 0x50, bmic_set_configuration_expand},
    {0x55, "SENSE_ORIG_CONFIG", I, 0, bmic_sense_configuration},
    {0x56, "REORDER_UNITS", O, 0, bmic_reorder_logical_volumes},
    {0x57, "LABEL_UNIT", O, 0, bmic_label_logical_volume},
    {0x59, "SENSE_EXP_ABILITY", I, 0, bmic_expand_sense_capability},
    {0x5D, "SENSE_MIRROR_PAIRS", I, 0, bmic_sense_mirror_drive_pair_info},
    {0x5E, "SPLIT_RESYNC", O, 0x50, bmic_split_or_resync_mirrored_volumes},
    {0x60, "SET_SURFACE_DELAY", O, 0, bmic_set_surface_delay},
    {0x62, "SET_MP_DELAY", O, 0, bmic_set_performance_delay},
    {0x63, "SET_CTLR_PARAMS", O, 0x64, bmic_set_controller_parameters},
    {0x64, "SENSE_CTLR_PARAMS", I, 0, bmic_sense_controller_parameters},
    {0x65, "SENSE_BUS_PARAMS", I, 0, bmic_sense_bus_parameters},
    {0x66, "SENSE_SUBSYS", I, 0, bmic_sense_subsystem_info},
    {0x68, "CSMI_PASS_THRU", B, 0, bmic_csmi_pass_thru},
    {0x6A, "CLI_PASS_THRU", O, 0, bmic_cli_pass_through},
    {0x6B, "PAL_PASS_THRU", B, 0, bmic_pal_pass_thru},
    {0x6C, "COMPONENT_FLASH", O, 0, bmic_component_flash},
    {0x70, "SENSE_SURFACE", I, 0, bmic_sense_surface_status},
    {0x72, "SENSE_MP_STATUS", I, 0, bmic_sense_mp_status},
    {0x80, "TURN_SPEAKER_OFF", N, 0, scsi_no_op},
    {0x90, "SCSI_OP", B, 0, bmic_CissScsiMapper},
    {0x92, "TAPE_INQ", I, 0, bmic_tape_special_inquiry},
    {0x93, "NO_OP", N, 0, scsi_no_op},
    {0x94, "RESET_DEVICE", N, 0, bmic_reset_device},
    {0x96, "MESSAGE_REQ", N, 0, bmic_MessageRequest},
    {0x98, "BKGND_DISABLE", N, 0, bmic_background_suspend},
    {0x99, "BKGND_ENABLE", N, 0, bmic_background_resume},
    {0xA0, "MON_PERF", B, 0, bmic_monitor_and_performance},
    {0xA3, "SENSE_TH_STATUS", I, 0, bmic_sense_threshold_status},
    {0xA4, "MP_PARAM_CTL", B, 0, bmic_mp_parameter_control},
    {0xA5, "WRITE_WELLNESS", O, 0, bmic_write_host_wellness},
    {0xA6, "DRV_ERRLOG", I, 0, bmic_get_error_log},
    {0xA7, "PMS_START", N, 0, bmic_pms_start},
    {0xA8, "PMS_READ", I, 0, bmic_pms_read_record},
    {0xA9, "PMS_STOP", N, 0, bmic_pms_stop},
    {0xC0, "SET_CACHE", O, 0xC1, bmic_set_cache_configuration},
    {0xC1, "SENSE_CACHE", I, 0, bmic_sense_cache_status},
    {0xC2, "FLUSH_CACHE", O, 0, bmic_flush_dirty_cache_buffers},
    {0xC8, "GET_RAID_LAYOUT_MAP", I, 0, bmic_get_raid_layout_map},
    {0xD0, "EVENT_NOTIFY", I, 0, bmic_notify_on_event},
    {0xD1, "EVENT_CANCEL", N, 0, bmic_cancel_event_notify},
    {0xE0, "ACCEPT_MEDIA", N, 0, bmic_accept_media_exchange},
    {0xE4, "ERASE", O, 0xE5, bmic_erase_invoke},
    {0xE5, "SENSE_ERASE", I, 0, bmic_erase_sense},
    {0xF1, "FAIL_DRIVE", O, 0, bmic_fail_physical_drive},
    {0xF3, "SET_MP_VALUES", O, 0xA0, bmic_set_mp_values},
    {0xF4, "SET_DIAGS_OPTIONS", O, 0xF5, bmic_debug_set_diags_options},
    {0xF5, "SENSE_DIAGS_OPTIONS", I, 0, bmic_debug_sense_diags_options},
    {0xF8, "FLASH_VPP_ENABLE", N, 0, scsi_no_op},
    {0xF9, "MARK_BAD_SECTOR", O, 0, bmic_mark_bad_sector},
    {0xFA, "INJECT_FAULTS", O, 0, bmic_inject_faults},
    {0xFB, "INIT_PERF_MODE", N, 0, scsi_no_op},
    {0xFE, "LOW_LEVEL_FW_VERIFY", B, 0, scsi_invalid_command},
    // Reserved codes: no name and no handler, but a direction.
    {0x41, nullptr, B, 0, scsi_invalid_command},
    {0x53, nullptr, O, 0, scsi_invalid_command},
    {0x58, nullptr, O, 0, scsi_invalid_command},
    {0x5A, nullptr, I, 0, scsi_invalid_command},
    {0x5C, nullptr, B, 0, scsi_invalid_command},
    {0x5F, nullptr, B, 0, scsi_invalid_command},
    {0x61, nullptr, O, 0, scsi_invalid_command},
    {0x67, nullptr, I, 0, scsi_invalid_command},
    {0x69, nullptr, B, 0, scsi_invalid_command},
    {0x6D, nullptr, B, 0, scsi_invalid_command},
    {0x76, nullptr, O, 0, scsi_invalid_command},
    {0x81, nullptr, N, 0x82, scsi_invalid_command},
    {0x91, nullptr, B, 0, scsi_invalid_command},
    {0x9B, nullptr, I, 0, scsi_invalid_command},
    {0xA1, nullptr, O, 0xA2, scsi_invalid_command},
    {0xA2, nullptr, I, 0, scsi_invalid_command},
    {0xAA, nullptr, O, 0, scsi_invalid_command},
    {0xAB, nullptr, I, 0, scsi_invalid_command},
    {0xAD, nullptr, I, 0, scsi_invalid_command},
    {0xAF, nullptr, O, 0, scsi_invalid_command},
    {0xB0, nullptr, I, 0, scsi_invalid_command},
    {0xB1, nullptr, I, 0, scsi_invalid_command},
    {0xB2, nullptr, O, 0, scsi_invalid_command},
    {0xB3, nullptr, I, 0, scsi_invalid_command},
    {0xB4, nullptr, I, 0, scsi_invalid_command},
    {0xB5, nullptr, O, 0, scsi_invalid_command},
    {0xB6, nullptr, I, 0, scsi_invalid_command},
    {0xB8, nullptr, I, 0, scsi_invalid_command},
    {0xD2, nullptr, O, 0, scsi_invalid_command},
    {0xE1, nullptr, O, 0, scsi_invalid_command},
    {0xEF, nullptr, O, 0, scsi_invalid_command},
    {0xF0, nullptr, I, 0, scsi_invalid_command},
    {0xF2, nullptr, O, 0, scsi_invalid_command},
    {0xF6, nullptr, I, 0, scsi_invalid_command},
    {0xF7, nullptr, O, 0, scsi_invalid_command},
};

// Runs at compile time for bmic_cmd_table, so it may use only what a constant expression allows.
constexpr bmic_command_table build_table() {
  bmic_command_table t{};
  // The default comes first so that a code without a row still has a handler to call:
  // execute_non_scsi_request makes no null check.
  for (u32 c = 0; c < BMIC_COMMANDS; ++c) t.row[c] = {scsi_invalid_command, nullptr, BMIC_DATA_NONE};
  // The direction stays in the low bits and the sense code is shifted above it. SET_CACHE (0xC0),
  // for example, holds O together with 0xC1 shifted up by BMIC_SENSE_SHIFT.
  for (const row_spec& r : kRows)
    t.row[r.code] = {r.handler, r.name, static_cast<u16>(r.direction | r.sense << BMIC_SENSE_SHIFT)};
  return t;
}

// Folds ASCII capitals only; digits and underscores pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares whole names without regard to case; neither pointer may be null.
bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  // At least one string has ended here, so the characters are equal only if both have. "READ"
  // against "READ_DRIVE_FW_UPDATE" compares the terminator with '_' and fails.
  return *a == *b;
}

}  // namespace

// constinit makes the build fail if the table could not be filled at compile time, so it is ready
// before any start-up code runs.
constinit const bmic_command_table bmic_cmd_table = build_table();

// Nothing to do: the table is a constant.
void bmic_init(void) {}

// Support is judged by the handler, so giving a row a real handler is enough to have the command
// reported as supported.
u32 bmic_command_supported(u32 command) {
  return command < BMIC_COMMANDS && bmic_cmd_table.row[command].handler != scsi_invalid_command;
}

// Never returns null: a code out of range or without a name gives an empty string, which can be
// printed directly.
const char* bmic_command_to_ascii(u32 command) {
  if (command >= BMIC_COMMANDS || !bmic_cmd_table.row[command].name) return "";
  return bmic_cmd_table.row[command].name;
}

// The flags also carry the sense code, so the mask is needed before the result can be compared
// with a BMIC_DATA_ value.
u32 bmic_command_to_data_direction(u32 command) {
  return command < BMIC_COMMANDS ? bmic_cmd_table.row[command].flags & BMIC_DIRECTION_MASK : 0;
}

// Turns the stored 0 into BMIC_NO_COMMAND. BLINK_DRIVE_LEDS (0x16) gives 0x17, while ID_UNIT
// (0x10) has no match.
u32 bmic_matching_sense_command(u32 command) {
  if (command >= BMIC_COMMANDS) return BMIC_NO_COMMAND;
  u32 sense = (bmic_cmd_table.row[command].flags >> BMIC_SENSE_SHIFT) & BMIC_SENSE_MASK;
  return sense ? sense : BMIC_NO_COMMAND;
}

// Decided by the handler rather than by a list of codes: today this is 0x20, 0x30 and 0x31, and
// another row given logical_read_write would join them.
u32 bmic_command_is_read_or_write(u32 command) {
  return command < BMIC_COMMANDS && bmic_cmd_table.row[command].handler == logical_read_write;
}

// Finds the code for a typed name in any letter case, so "flush_cache" gives 0xC2. Null, empty and
// unknown text all give BMIC_NO_COMMAND.
u32 bmic_ascii_to_command(const char* text) {
  if (!text) return BMIC_NO_COMMAND;
  // The search runs upwards by code, so if two rows shared a name the lower code would be found.
  for (u32 c = 0; c < BMIC_COMMANDS; ++c)
    if (bmic_cmd_table.row[c].name && same_name(bmic_cmd_table.row[c].name, text)) return c;
  return BMIC_NO_COMMAND;
}

// Checks that the CDB form agrees with the way the command moves data. SET_CACHE takes data from
// the host, so with a buffer it is refused in the read form and passes in the write form. A true
// result means the request already carries BMIC_INVALID.
bool bmic_form_refused(logical_request* request) {
  const u8 form = request->cdb[0];
  // Requests that arrive in any other CDB form are not judged here.
  if (form != kBmicReadCdb && form != kBmicWriteCdb) return false;
  // With no buffer at all either form carries what the command gets, no
  // data (FAIL_DRIVE then names its drive in the CDB).
  if (!bmic_host_bytes(request)) return false;
  // Only a plain IN or OUT direction can disagree with the form; commands that move no data or
  // move it both ways pass in either.
  const u32 direction = bmic_command_to_data_direction(request->Command);
  const bool mismatched = form == kBmicReadCdb ? direction == BMIC_DATA_OUT : direction == BMIC_DATA_IN;
  if (!mismatched) return false;
  UART_Print("bmic: command 0x%02X %s in the %s form (CDB 0x%02X) is refused: it %s\n", request->Command,
             bmic_command_to_ascii(request->Command), form == kBmicReadCdb ? "read" : "write", form,
             form == kBmicReadCdb ? "takes data from the host" : "returns data to the host");
  // The bit is added to the status, so bits that are already set are kept.
  request->Status = static_cast<u8>(request->Status | BMIC_INVALID);
  return true;
}

// Runs the command's handler from the table. The command indexes the table directly, so it must
// already be below BMIC_COMMANDS.
u32 execute_non_scsi_request(logical_request* request) {
  // The count has to be taken before the handler runs, since only a difference across the call
  // shows that this command had a failed save.
  u32 failed_saves = save_ris_failures_of_caller();
  u32 done = bmic_cmd_table.row[request->Command].handler(request);
  // A change the command made that could not be saved to the drives stands
  // and is saved once they can be reached: the command says so.
  if (save_ris_failures_of_caller() != failed_saves &&
      !(request->Status & (BMIC_FAILED | BMIC_INVALID | BMIC_INVALID_QUIET)) && !bmic_change_saved_later(request))
    request->Status = static_cast<u8>(request->Status | BMIC_FAILED);
  // The handler's own result is passed on unchanged. Most handlers return 1, but
  // bmic_reset_command returns 0 on its reset path, having completed the request itself.
  return done;
}

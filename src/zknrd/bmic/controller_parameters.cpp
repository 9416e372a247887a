// SENSE_CTLR_PARAMS and SET_CTLR_PARAMS: the controller's tunable settings
// gathered from the controller block of the configuration, the local and
// cache non-volatile images and the I/O path, and distributed back.
#include "bmic/controller_parameters.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/unsaved_setting.h"
#include "bmic/waiting_unit.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/save_reach.h"
#include "tasks/io_path.h"

namespace {

// Offsets of the 204-byte buffer.
constexpr u32 kControllerByte = 0, kValidate = 1, kMiscFlags = 5, kQueueDepth = 6, kCommandLimit = 8;
constexpr u32 kDisableElevator = 10, kForceScanComplete = 11, kRebuildPriority = 14, kExpandPriority = 15;
constexpr u32 kHostPrefetch = 17, kTextArea = 18, kTextLength = 64, kLocal331 = 114, kSetOnly = 115;
constexpr u32 kControllerWord = 116, kPostPrompt = 120, kSlamming = 121, kPathSelection = 122;
constexpr u32 kNvramFlags = 123, kCacheNvramFlags = 124, kDriveCfgFlags = 125, kCoalesceMax = 131;
constexpr u32 kCoalesceDelay = 132, kLocal399 = 140, kPrimaryBoot = 156, kSecondaryBoot = 172, kLength = 188;
constexpr u32 kMoreCfgFlags = 196, kMoreNvramFlags = 200;

// Places in the local image.
constexpr u32 kNvControllerParameter = 331, kNvFlags = 332, kNvParameters = 399, kNvPrimaryBoot = 684;
constexpr u32 kNvSecondaryBoot = 700, kNvMoreFlags = 1228;
constexpr u32 kCacheNvFlags = 103;

constexpr u8 kDataRetentionBit = 0x02;
constexpr u8 kHbaModeBit = 0x08, kUnmaskBits = 0x0C;
constexpr u32 kFailPredicted = 55;

// A memory the I2C service can reach: without the cache module's engine
// there is none, and nothing is written.
bool memory_reachable(u32 handle) {
  return i2c_init_complete && i2c_initiator[handle] == I2C_INITIATOR_ENGINE && fenwick_reg[FENWICK_I2C];
}

void copy_bytes(u8* to, const u8* from, u32 n) { vmk_Memcpy(to, from, n); }

// The fields of the buffer the configuration's controller block keeps;
// with `apply` false only compared. True when one differs.
template <typename T, typename V>
bool put_field(T& field, V value, bool apply) {
  const bool differs = field != static_cast<T>(value);
  if (apply) field = static_cast<T>(value);
  return differs;
}

bool controller_block_fields(ris_controller& c, const u8* b, bool apply) {
  bool differs = put_field(c.controller_byte, b[kControllerByte], apply);
  differs |= put_field(c.validate_command_lists, b[kValidate], apply);
  differs |= put_field(c.mscf, b[kMiscFlags], apply);
  differs |= put_field(c.max_drive_queue_depth, get_le16(b + kQueueDepth), apply);
  differs |= put_field(c.elevator_sweep_limit, get_le16(b + kCommandLimit), apply);
  differs |= put_field(c.disable_elevator, b[kDisableElevator], apply);
  differs |= put_field(c.rp, b[kRebuildPriority], apply);
  differs |= put_field(c.xp, b[kExpandPriority], apply);
  differs |= vmk_Memcmp(c.text_area, b + kTextArea, kTextLength) != 0;
  if (apply) copy_bytes(c.text_area, b + kTextArea, kTextLength);
  differs |= put_field(c.set_only_byte, b[kSetOnly], apply);
  differs |= put_field(c.word88, get_le32(b + kControllerWord), apply);
  differs |= put_field(c.post_prompt_timeout, b[kPostPrompt], apply);
  differs |= put_field(c.auto_drive_slamming, b[kSlamming], apply);
  differs |= put_field(c.device_path_selection_method, b[kPathSelection], apply);
  differs |= put_field(c.drive_cfg_flags, b[kDriveCfgFlags], apply);
  differs |= put_field(c.mocf, get_le32(b + kMoreCfgFlags), apply);
  return differs;
}

// Whether the buffer changes what the configuration keeps (and so asks
// for a save): a field of the controller block, or the surface analysis
// marked complete.
bool changes_configuration(const u8* b) {
  if (!global_ris) return false;
  if (b[kForceScanComplete]) return true;
  OS_global_lock_guard g;
  return global_ris && controller_block_fields(global_ris->ctlr, b, false);
}

}  // namespace

bool setting_cannot_be_saved(const char* what) {
  if (!global_ris) return false;
  if (u32 unit = unit_waiting_for_its_drives(MAX_LOGICAL_UNITS); unit < MAX_LOGICAL_UNITS) {
    UART_Print("%s refused: U%02u waits for its missing drives (bring them back, or accept its state)\n", what, unit);
    return true;
  }
  // The start held the configuration back for another reason (a drive put
  // in a failed member's place, the cache's signature of another
  // configuration): nothing is saved until the host accepts the state.
  if (abnormal_volume_state) {
    UART_Print("%s refused: the configuration is held until the host accepts the volumes' state\n", what);
    return true;
  }
  if (u32 drive = ris_save_blocked_by(); drive < RIS_MAX_DRIVES) {
    UART_Print("%s refused: the configuration cannot be saved while D%03u cannot be reached\n", what, drive);
    return true;
  }
  return false;
}

bool bmic_refuse_unsaved_setting(logical_request* request, const char* what) {
  if (!setting_cannot_be_saved(what)) return false;
  request->Status = BMIC_INVALID;
  return true;
}

void build_controller_parameter_buffer(u8* b) {
  vmk_Memset(b, 0, CONTROLLER_PARAMETERS_LENGTH);
  b[kValidate] = static_cast<u8>(IoPathVars.validate_command_lists);
  put_le16(b + kQueueDepth, max_drive_queue_depth);
  put_le16(b + kCommandLimit, IoPathVars.elevator_setting);
  b[kDisableElevator] = IoPathVars.disable_elevator;
  b[kHostPrefetch] = host_prefetch_disabled();
  b[kCoalesceMax] = io_coalesce_max;
  b[kCoalesceDelay] = io_coalesce_delay;
  if (global_ris) {
    // Values kept both in the I/O path and in the configuration are read
    // from the configuration, which is what a set saves.
    const ris_controller& c = global_ris->ctlr;
    b[kValidate] = c.validate_command_lists;
    put_le16(b + kQueueDepth, c.max_drive_queue_depth);
    put_le16(b + kCommandLimit, c.elevator_sweep_limit);
    b[kDisableElevator] = c.disable_elevator;
    b[kControllerByte] = c.controller_byte;
    b[kMiscFlags] = c.mscf;
    b[kRebuildPriority] = c.rp;
    b[kExpandPriority] = c.xp;
    copy_bytes(b + kTextArea, c.text_area, kTextLength);
    put_le32(b + kControllerWord, c.word88);
    b[kPostPrompt] = c.post_prompt_timeout;
    b[kSlamming] = c.auto_drive_slamming;
    b[kDriveCfgFlags] = c.drive_cfg_flags;
    put_le32(b + kMoreCfgFlags, c.mocf);
  }
  b[kLocal331] = local_nvram_contents[kNvControllerParameter];
  b[kNvramFlags] = local_nvram_contents[kNvFlags];
  b[kCacheNvramFlags] = cache_nvram_contents[kCacheNvFlags];
  copy_bytes(b + kLocal399, local_nvram_contents + kNvParameters, 16);
  copy_bytes(b + kPrimaryBoot, local_nvram_contents + kNvPrimaryBoot, 16);
  copy_bytes(b + kSecondaryBoot, local_nvram_contents + kNvSecondaryBoot, 16);
  b[kLength] = CONTROLLER_PARAMETERS_LENGTH;
  copy_bytes(b + kMoreNvramFlags, local_nvram_contents + kNvMoreFlags, 4);
}

u32 bmic_sense_controller_parameters(logical_request* request) {
  u8 b[CONTROLLER_PARAMETERS_LENGTH];
  build_controller_parameter_buffer(b);
  if (diag_data_retention_testing()) b[kDriveCfgFlags] |= kDataRetentionBit;
  bmic_send(request, b, CONTROLLER_PARAMETERS_LENGTH);
  return 1;
}

u32 bmic_set_controller_parameters(logical_request* request) {
  // The host sends the whole record: a shorter one would set every field
  // it does not reach to zero (queue depth, command limit, priorities).
  u8 sent[CONTROLLER_PARAMETERS_LENGTH];
  if (!bmic_receive_all(request, sent, CONTROLLER_PARAMETERS_LENGTH)) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  bool loaded = global_ris != nullptr;
  if (!loaded) request->Status = BMIC_NOT_AVAILABLE;
  bool predictive_spare_was_clear = loaded && !(global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_SPARE);

  // The current settings, overwritten by what the host sent: fields the
  // host leaves as sensed stay as they are.
  u8 b[CONTROLLER_PARAMETERS_LENGTH];
  build_controller_parameter_buffer(b);
  copy_bytes(b, sent, CONTROLLER_PARAMETERS_LENGTH);
  // A change of what the configuration keeps that could not be saved now
  // is refused before anything of the buffer is applied.
  if (changes_configuration(b) && bmic_refuse_unsaved_setting(request, "SET_CTLR_PARAMS")) return 1;

  // Run-time values, stored as sent: a queue depth of 0 or above 255 means
  // the default, a command limit of 0 still admits one request a sweep.
  IoPathVars.validate_command_lists = b[kValidate];
  max_drive_queue_depth = static_cast<u16>(get_le16(b + kQueueDepth));
  IoPathVars.elevator_setting = get_le16(b + kCommandLimit);
  IoPathVars.disable_elevator = b[kDisableElevator];
  io_coalesce_max = b[kCoalesceMax];
  io_coalesce_delay = b[kCoalesceDelay];
  if (b[kHostPrefetch] != host_prefetch_disabled())
    UART_Print("Host Prefetch is STILL %s (cannot be changed in this version)\n",
               host_prefetch_disabled() ? "DISABLED" : "ENABLED");

  ris_image* before = loaded ? static_cast<ris_image*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(ris_image))) : nullptr;
  bool changed = false;
  {
    OS_global_lock_guard g;
    if (loaded && before && global_ris) {
      vmk_Memcpy(before, global_ris, sizeof(ris_image));
      controller_block_fields(global_ris->ctlr, b, true);
      pal_mgr_set_path_selection_method(b[kPathSelection]);
      if (b[kForceScanComplete]) surface_mark_complete();
      changed = vmk_Memcmp(before, global_ris, sizeof(ris_image)) != 0;
    }
    local_nvram_contents[kNvControllerParameter] = b[kLocal331];
    local_nvram_contents[kNvFlags] = b[kNvramFlags];
    pal_mgr_set_unmask_option(b[kNvramFlags] & kUnmaskBits);
    copy_bytes(local_nvram_contents + kNvParameters, b + kLocal399, 16);
    copy_bytes(local_nvram_contents + kNvPrimaryBoot, b + kPrimaryBoot, 16);
    copy_bytes(local_nvram_contents + kNvSecondaryBoot, b + kSecondaryBoot, 16);
    copy_bytes(local_nvram_contents + kNvMoreFlags, b + kMoreNvramFlags, 4);
    cache_nvram_contents[kCacheNvFlags] = b[kCacheNvramFlags];
  }
  if (before) __mem_free(MEM_POOL_LPRAM, before);
  for (u32 d = 0; d < MAX_DRIVES; ++d) configure_queue_depth(d);

  // The images reach their devices before the answer: with the lock held
  // they would only be deferred to the background task.
  if (memory_reachable(I2C_LOCAL_NVRAM) && I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents) == 0)
    request->Status = BMIC_I2C_FAILED;
  if (cache_board_present && memory_reachable(I2C_CACHE_NVRAM) &&
      I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents) == 0)
    request->Status = BMIC_I2C_FAILED;

  if (global_ris && (global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_FAIL_AT_ONCE)) {
    for (u32 d = 0; d < MAX_DRIVES; ++d)
      if (drive_params && drive_params[d].drive_present && mp_drive_failure_condition(d))
        fail_drive(d, nullptr, kFailPredicted);
  }
  if (b[kNvramFlags] & kHbaModeBit) dumb_hba_mode_start(request);

  if (changed && global_ris) {
    configure_drive_cache(ALL_DRIVES, nullptr, nullptr);
    if (predictive_spare_was_clear && (global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_SPARE))
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) activate_spare_needed(u);
    save_ris();
  }
  return 1;
}

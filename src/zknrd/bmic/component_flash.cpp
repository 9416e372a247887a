// The component flash command: checks the image size and the target, stops
// competing work while the component is programmed, and reports the
// outcome in the request status.
#include "bmic/component_flash.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "encl/carrier_flash.h"
#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/ciss_parse.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/rom_layout.h"
#include "ris/ris_services.h"
#include "ris/unit_delete.h"
#include "tasks/parse_task.h"

namespace {

constexpr u8 kBackupController = 0, kCarrier = 1;

// The image in shared memory, or null when the host sent less than the
// length the CDB names (nothing is copied then).
u8* take_image(logical_request* request, u32 length) {
  if (bmic_host_bytes(request) < length) return nullptr;
  auto* image = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, length));
  if (image && bmic_receive(request, image, length) != length) {
    __mem_free(MEM_POOL_SHRAM, image);
    return nullptr;
  }
  return image;
}

void flash_carrier(logical_request* request, u32 length) {
  u32 drive = extract_drive_from_block(request);
  if (drive >= MAX_DRIVES || !drive_present(drive)) {
    request->Status = BMIC_INVALID;
    return;
  }
  u8* image = take_image(request, length);
  if (!image) {
    request->Status = BMIC_INVALID;
    return;
  }
  quiesce_other_host_requests(request, 0);
  background_suspend();
  if (online_vesta_carrier_flash(drive, image, length) == 0) request->Status = BMIC_FAILED;
  resume_activity();
  __mem_free(MEM_POOL_SHRAM, image);
}

void set_flash_mark(u8 on) {
  OS_global_lock_guard g;
  cache_being_flashed = on;
  update_cache_status();
}

void flash_backup_controller(logical_request* request, u32 length) {
  if (!cache_board_present) {
    request->Status = BMIC_INVALID;
    return;
  }
  u8* image = take_image(request, length);
  if (!image) {
    request->Status = BMIC_INVALID;
    return;
  }
  RLOT_ADDR_FLASH_PIC_FW = image;
  // A controller left in its bootloader takes an image whatever it ran.
  u32 loaded_failed = fbwcflsh_verify_pic_loaded_image() == 0;
  if (!fbwcflsh_validate_flash_fw(image, length, loaded_failed)) {
    request->Status = BMIC_INVALID;
  } else {
    quiesce_other_host_requests(request, 0);
    background_suspend();
    set_flash_mark(1);
    if (fbwcflsh_program_pic(image, length) != 0) request->Status = BMIC_FAILED;
    set_flash_mark(0);
    resume_activity();
  }
  // The published image goes with its buffer, whatever the outcome.
  RLOT_ADDR_FLASH_PIC_FW = nullptr;
  __mem_free(MEM_POOL_SHRAM, image);
}

}  // namespace

u32 bmic_component_flash(logical_request* request) {
  u32 length = static_cast<u32>(request->cdb[7]) << 8 | request->cdb[8];
  u8 component = request->cdb[3];
  if (length == 0 || length > COMPONENT_IMAGE_MAX) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (component == kCarrier)
    flash_carrier(request, length);
  else if (component == kBackupController)
    flash_backup_controller(request, length);
  else
    request->Status = BMIC_INVALID;
  return 1;
}

// The small emulated commands: TEST UNIT READY, START STOP UNIT, RESERVE and
// RELEASE, SYNCHRONIZE CACHE, and the device identifier of a volume
// (MAINTENANCE IN and OUT).
#include "bmic/unsaved_setting.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris_save.h"
#include "scsi/emulation.h"
#include "scsi/emulation_services.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/parse_task.h"

namespace {

constexpr u8 SA_REPORT_DEVICE_IDENTIFIER = 0x05;
constexpr u8 SA_SET_DEVICE_IDENTIFIER = 0x06;
constexpr u32 IDENTIFIER_PARAMETERS = 4 + UNIT_LABEL_BYTES;  // 68
constexpr u32 IDENTIFIER_REPLY = 4 + IDENTIFIER_PARAMETERS;  // 72

}  // namespace

u32 scsi_TestUnitReady(logical_request* request) {
  if (scsi_to_controller(request)) return 1;  // the controller is always ready
  logical_data* ld = sanity_check_logical_unit(request);
  if (!ld) return 1;
  switch (ld->volume_state) {
    case VOL_STATE_FAILED:
    case VOL_STATE_WRONG_REPLACE:
    case VOL_STATE_LOOSE_CABLE:
    case VOL_STATE_NOT_AVAILABLE:
      scsi_fail_request(request, LREQ_INVALID, SENSE_NOT_READY, 0x3E, 0x01);
      break;
    case VOL_STATE_ERASING:
    case VOL_STATE_RPI_ONGOING:
    case VOL_STATE_RPI_PENDING:
      scsi_fail_request(request, LREQ_INVALID, SENSE_NOT_READY, 0x04, 0x04);
      break;
    default:
      break;
  }
  return 1;
}

// A volume starts and stops with the controller. To the controller LUN,
// a stop flushes the write cache.
u32 scsi_StartUnit(logical_request* request) {
  if (scsi_to_controller(request)) {
    if (request->cdb[4] & 0x01) {
      UART_Print("Start-Unit cmd rcvd for controller LUN\n");
      return 1;
    }
    UART_Print("Shut-Down cmd rcvd for controller LUN\n");
    return bmic_flush_dirty_cache_buffers(request);
  }
  (void)sanity_check_logical_unit(request);
  return 1;
}

u32 scsi_ReserveUnit(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  (void)sanity_check_logical_unit(request);
  return 1;
}

u32 scsi_ReleaseUnit(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  (void)sanity_check_logical_unit(request);
  return 1;
}

// Flushes the write caches of the volume's drives once no other host
// request is running. The controller's own write cache keeps its data.
u32 scsi_SynchronizeCache(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  if (!sanity_check_logical_unit(request)) return 1;
  const u32 unit = request->unit;
  quiesce_other_host_requests(request, 0);
  for (u32 drive = 0; drive < 32; ++drive)
    if (drive_in_unit(drive, unit) || drive_in_old_unit(drive, unit)) synchronize_drive_cache(drive, nullptr, 0, 0);
  return 1;
}

// SET DEVICE IDENTIFIER: 68 bytes from the host, a u32 (most significant
// byte first) and the 64-byte label, kept in the configuration.
u32 scsi_MaintenanceOut(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  if (!sanity_check_logical_unit(request)) return 1;
  const u8* cdb = request->cdb;
  if ((cdb[1] & 0x1F) != SA_SET_DEVICE_IDENTIFIER || get_be32(cdb + 6) != IDENTIFIER_PARAMETERS)
    return scsi_illegal_request(request, 0x24);
  u8* head = logical_unit_head(request->unit);
  if (!head) return scsi_illegal_request(request, 0x25);

  u8 parameters[IDENTIFIER_PARAMETERS] = {};
  // A host buffer shorter than the list it announces leaves the identifier
  // as it was.
  if (scsi_host_copy(request, reinterpret_cast<uintptr_t>(parameters), sizeof parameters, 0, SCSI_COPY_FROM_HOST,
                     nullptr) != 0)
    return scsi_illegal_request(request, 0x24);
  // The identifier is kept in the configuration: one that could not be
  // saved now is refused (the console says why), not answered as set.
  if (setting_cannot_be_saved("SET DEVICE IDENTIFIER")) return scsi_illegal_request(request, ASC_COMMAND_SEQUENCE_ERROR);
  put_le32(head + UNIT_HEAD_IDENTIFIER, get_be32(parameters));
  vmk_Memcpy(head + UNIT_HEAD_LABEL, parameters + 4, UNIT_LABEL_BYTES);
  save_ris();
  return 1;
}

// REPORT DEVICE IDENTIFIER: the identifier's length (68), the u32 and the
// label.
u32 scsi_MaintenanceIn(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  if (!sanity_check_logical_unit(request)) return 1;
  const u8* cdb = request->cdb;
  if ((cdb[1] & 0x1F) != SA_REPORT_DEVICE_IDENTIFIER) return scsi_illegal_request(request, 0x24);
  const u8* head = logical_unit_head(request->unit);
  if (!head) return scsi_illegal_request(request, 0x25);

  u8 reply[IDENTIFIER_REPLY] = {};
  put_be32(reply, IDENTIFIER_PARAMETERS);
  put_be32(reply + 4, get_le32(head + UNIT_HEAD_IDENTIFIER));
  vmk_Memcpy(reply + 8, head + UNIT_HEAD_LABEL, UNIT_LABEL_BYTES);
  u32 allocation = get_be32(cdb + 6);
  (void)scsi_send(request, reply, allocation < sizeof reply ? allocation : sizeof reply, 0);
  return 1;
}

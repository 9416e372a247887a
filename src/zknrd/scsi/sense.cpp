// Sense data: the fixed-format sense that failing handlers put in the host
// command's CISS error information, the table that turns a volume's state
// into sense data, the check that a volume exists, and the answer to a
// command the controller does not carry out.
#include "scsi/sense.h"

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "resource/logical_request.h"
#include "scsi/scsi.h"
#include "scsi/volume_access.h"

const vol_state_sense vol_state_to_sense_data[VOL_STATE_SENSE_ROWS] = {
    {VOL_STATE_FAILED, LREQ_ERROR, SENSE_HARDWARE_ERROR, 0x3E, 0x01},
    {VOL_STATE_UNUSED, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x68, 0x00},
    {VOL_STATE_WRONG_REPLACE, LREQ_ERROR, SENSE_HARDWARE_ERROR, 0x67, 0x06},
    {VOL_STATE_LOOSE_CABLE, LREQ_ERROR, SENSE_HARDWARE_ERROR, 0x67, 0x06},
    {VOL_STATE_OVERHEATED, LREQ_ERROR, SENSE_NOT_READY, 0x0B, 0x01},
    {VOL_STATE_NOT_AVAILABLE, LREQ_ERROR, SENSE_NOT_READY, 0x04, 0x04},
    {VOL_STATE_SCSI_ID_CONFLICT, LREQ_ERROR, SENSE_HARDWARE_ERROR, 0x67, 0x06},
    {VOL_STATE_ERASING, LREQ_INVALID, SENSE_NOT_READY, 0x04, 0x04},
    {VOL_STATE_EJECTED, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x68, 0x00},
    {VOL_STATE_RPI_ONGOING, LREQ_INVALID, SENSE_NOT_READY, 0x04, 0x04},
    {VOL_STATE_RPI_PENDING, LREQ_INVALID, SENSE_NOT_READY, 0x04, 0x04},
};

// The firmware codes a SCSI status shifted right by one (1 = CHECK
// CONDITION, as drives' statuses are kept); the record carries the status
// byte itself, which the host driver reads (0x02 = CHECK CONDITION).
void build_sense_data(ErrorInfo_struct* error_info, u8 status, u8 key, u8 asc, u8 ascq) {
  error_info->ScsiStatus = static_cast<u8>(status << 1);
  error_info->SenseLen = status == SCSI_STATUS_CHECK_CONDITION ? FIXED_SENSE_LENGTH : 0;
  u8* sense = error_info->SenseInfo;
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = key;
  sense[3] = sense[4] = sense[5] = sense[6] = 0;  // information
  sense[7] = FIXED_SENSE_LENGTH - 8;              // additional length
  sense[12] = asc;
  sense[13] = ascq;
}

// Only a host command has an error record; the parent of a request the
// firmware issues itself is not one.
ErrorInfo_struct* scsi_error_info(logical_request* request) {
  if (!(request->request_type & REQ_TYPE_HOST) || !request->parent) return nullptr;
  return &static_cast<listbuff*>(request->parent)->error;
}

void scsi_fail_request(logical_request* request, u8 status, u8 key, u8 asc, u8 ascq) {
  request->Status = status;
  if (ErrorInfo_struct* error = scsi_error_info(request)) {
    error->CommandStatus = CMD_TARGET_STATUS;
    build_sense_data(error, SCSI_STATUS_CHECK_CONDITION, key, asc, ascq);
  }
}

u32 scsi_invalid_command(logical_request* request) {
  sob_alert("Invalid command, req_type=0x%08X, cmd=0x%02X, opcode=0x%02X\n", request->request_type,
            request->Command, request->cdb[0]);
  scsi_fail_request(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x20, 0x00);
  return 1;
}

void build_volume_state_specific_sense_data(logical_request* request, u8 state) {
  request->Status = LREQ_ERROR;
  if (!(request->request_type & REQ_TYPE_HOST)) return;
  for (const vol_state_sense& row : vol_state_to_sense_data) {
    if (row.state != state) continue;
    scsi_fail_request(request, row.request_status, row.key, row.asc, row.ascq);
    return;
  }
}

logical_data* sanity_check_logical_unit(logical_request* request) {
  logical_data* volume = get_logical_data(request->unit);
  if (volume && volume->volume_state != VOL_STATE_UNUSED) return volume;
  scsi_fail_request(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x25, 0x00);
  return nullptr;
}

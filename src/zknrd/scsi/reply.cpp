// Replies of the emulated commands: the copy into the host's buffer, the
// allocation length, the underrun, and the common refusals.
#include "scsi/reply.h"

#include "core/host_copy.h"
#include "halapi/ciss.h"
#include "resource/logical_request.h"
#include "scsi/emulation.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"

// Handlers build a reply in controller memory, and it leaves through scsi_send, the one caller of
// the scsi_host_copy pointer here. A whole reply goes through scsi_send_reply; a reply built in
// pieces goes through a stream, which is closed by scsi_stream_end. Both clip to the allocation
// length and report unused room as an underrun.
bool scsi_to_controller(const logical_request* request) {
  return (request->request_type & REQ_TYPE_SCSI_CONTROLLER) != 0;
}

// Summed in 64 bits and capped at 0xFFFFFFFF, so large scatter lists cannot wrap to a small size;
// without a list the result is 0.
u32 scsi_host_buffer_bytes(const logical_request* request) {
  u64 sum = 0;
  for (u32 i = 0; request->sg && i < request->sg_count; ++i) sum += request->sg[i].count;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
}

u32 scsi_send(logical_request* request, const void* data, u32 bytes, u32 offset) {
  if (bytes == 0) return 0;
  return scsi_host_copy(request, reinterpret_cast<uintptr_t>(data), bytes, offset, SCSI_COPY_TO_HOST, nullptr);
}

void scsi_set_underrun(logical_request* request, u32 residual) {
  ErrorInfo_struct* error = scsi_error_info(request);
  if (!error) return;
  error->CommandStatus = CMD_DATA_UNDERRUN;
  error->ResidualCnt = residual;
}

void scsi_send_reply(logical_request* request, const void* data, u32 length, u32 allocation) {
  u32 bytes = length < allocation ? length : allocation;
  (void)scsi_send(request, data, bytes, 0);
  // A 56-byte reply to an allocation of 96 sends 56 bytes and leaves a residual of 40.
  if (length < allocation) scsi_set_underrun(request, allocation - length);
}

// Always returns 1, so a handler can refuse and finish in one return statement.
u32 scsi_illegal_request(logical_request* request, u8 asc) {
  scsi_fail_request(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, asc, 0x00);
  return 1;
}

void scsi_invalid_field(logical_request* request, u32 offset, u32 size, u32 value) {
  if (!scsi_error_info(request)) return;
  BuildInvalidCmdInfo(nullptr, static_cast<listbuff*>(request->parent), offset, size, value);
}

void scsi_stream_put(scsi_reply_stream* stream, const void* data, u32 bytes) {
  scsi_stream_put_at(stream, data, bytes, stream->length);
  // Grows by the full size even when the copy was clipped, so length ends as the size of the whole
  // reply.
  stream->length += bytes;
}

void scsi_stream_put_at(scsi_reply_stream* stream, const void* data, u32 bytes, u32 offset) {
  // Must come before the subtraction, which would wrap for an offset past the allocation.
  if (offset >= stream->allocation) return;
  u32 room = stream->allocation - offset;
  (void)scsi_send(stream->request, data, bytes < room ? bytes : room, offset);
}

void scsi_stream_end(scsi_reply_stream* stream) {
  if (stream->length < stream->allocation) scsi_set_underrun(stream->request, stream->allocation - stream->length);
}

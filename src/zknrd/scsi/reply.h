// Helpers the emulated commands share: the transfer of a reply to the host
// with its allocation length and underrun, and the refusals they report
// (their fields' byte order is core/wire.h's).
#pragma once

#include "core/wire.h"
#include "kernel/types.h"

struct logical_request;
struct logical_data;

// 1 when the request is a SCSI command to the controller LUN.
bool scsi_to_controller(const logical_request* request);
// The bytes the host's scatter-gather list holds.
u32 scsi_host_buffer_bytes(const logical_request* request);
// Copies bytes of a reply into the host's buffer at offset; 0, or error bits.
u32 scsi_send(logical_request* request, const void* data, u32 bytes, u32 offset);
// Reports that `residual` bytes fewer than asked were sent (command status
// 2, data underrun); nothing for a request the firmware issued itself.
void scsi_set_underrun(logical_request* request, u32 residual);
// Sends the smaller of the reply and the allocation length; a reply shorter
// than the allocation length is an underrun of the difference.
void scsi_send_reply(logical_request* request, const void* data, u32 length, u32 allocation);
// Refuses the request with ILLEGAL REQUEST and the ASC given (ASCQ 0),
// status 16. Always 1 (finished).
u32 scsi_illegal_request(logical_request* request, u8 asc);
// Records the offending field of an invalid command in the host command's
// error information (size, offset in the command list, value).
void scsi_invalid_field(logical_request* request, u32 offset, u32 size, u32 value);

// Offset of CDB byte n within a CISS command list.
constexpr u32 cdb_field_offset(u32 n) { return 24 + n; }

// A reply assembled piece by piece straight into the host's buffer: pieces
// beyond the allocation length are counted but not sent.
struct scsi_reply_stream {
  logical_request* request;
  u32 allocation;
  u32 length;  // bytes of the whole reply so far
};
void scsi_stream_put(scsi_reply_stream* stream, const void* data, u32 bytes);
// Sends `bytes` at a fixed offset (a header written last), within the
// allocation length.
void scsi_stream_put_at(scsi_reply_stream* stream, const void* data, u32 bytes, u32 offset);
// Ends the reply: an underrun when it was shorter than the allocation length.
void scsi_stream_end(scsi_reply_stream* stream);

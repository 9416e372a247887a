// Helpers shared by the dispatcher and the completion path.
#pragma once

#include "halapi/ciss.h"
#include "resource/logical_request.h"
#include "tasks/request_type.h"

// The host command a request serves, or null for a request of the firmware's own.
inline listbuff* host_command_of(const logical_request* request) {
  return (request->request_type & RT_HOST) ? static_cast<listbuff*>(request->parent) : nullptr;
}

// Finishes a request with Status 16 and, for a host command, command status
// 1 (target status) with fixed-format sense data.
void refuse_with_sense(logical_request* request, u8 key, u8 asc, u8 ascq);

// Answers a host command: counts it answered and returns it to the host.
void answer_host_command(listbuff* command);

// ORs a driver status into a logical request's Status; a failure clears
// the recovered bit.
inline void fold_status(logical_request* request, u8 driver_status) {
  u8 s = static_cast<u8>(request->Status | driver_status);
  if ((s & (LSTATUS_RECOVERED | LSTATUS_FAILED)) == (LSTATUS_RECOVERED | LSTATUS_FAILED))
    s = static_cast<u8>(s & ~LSTATUS_RECOVERED);
  request->Status = s;
}

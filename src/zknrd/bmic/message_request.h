// MESSAGE_REQ (0x96): CISS messages from the host: logical-unit resets of
// volumes, resets and task management toward drives, rescans.
//
// PARSE task. The outcome goes straight into the host command's CISS
// command status.
#pragma once

#include "kernel/types.h"

struct logical_request;

u32 bmic_MessageRequest(logical_request* request);

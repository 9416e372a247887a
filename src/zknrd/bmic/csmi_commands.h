// Controller command 0x68 (CSMI_PASS_THRU): phy information, link errors
// and SATA signatures from the drive-adapter manager's tables, SMP as a
// SCSI pass-through. The control code is the request's `block`, the host
// buffer's length its `count`; the outcome is the return code in the
// buffer's control header, the host command itself always succeeds.
#pragma once

#include "kernel/types.h"

struct logical_request;

u32 bmic_csmi_pass_thru(logical_request* request);

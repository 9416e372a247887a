// Enclosure and board services reached through the diagnostics table: the
// box records, the SGPIO request and the embedded diagnostics' entry.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 SAS_ENCLOSURE_BOXES = 17;

// Stand-in record until the enclosure model is built.
struct sas_enclosure_box {
  u8 bytes[512];
};
extern sas_enclosure_box sas_enclosure[SAS_ENCLOSURE_BOXES];

// cmd 2 reads, 0x82 writes the SGPIO registers; the driver status when
// waiting, 0 when not, 4 when there is no SGPIO device.
u32 sendsgpio_virtualsmp_request(u8 cmd, void* response, const void* frame, u32 length, u32 wait,
                                 u32 use_led_request);
// The diagnostics entry: 1 when the request is finished, 0 when it
// completes later.
u32 diag_main(logical_request* request, u64* diag_ptrs);

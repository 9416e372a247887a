// Stand-in until the SAS adapter is built: controller command 0x6B is
// answered as by an adapter that has no adapter requests. The adapter layer
// reports the request type it does not carry and completes the request at
// once as failed; the request ends with an error status, which the host
// sees as a failed command (target status with the error sense the
// completion path gives a failed request). The payload is left untouched.
#include "cli/uart.h"
#include "pal_sas/pal_pass_thru.h"
#include "resource/logical_request.h"
#include "scsi/scsi.h"

namespace {
constexpr int kAdapterRequestType = 4;  // an adapter request, as the adapter layer numbers request types
}  // namespace

u32 bmic_pal_pass_thru(logical_request* request) {
  UART_Print("PAL Shim: Unsupported request type %d\n", kAdapterRequestType);
  request->Status = LREQ_ERROR;
  return 1;
}

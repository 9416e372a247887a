// Stand-ins for the diagnostics not built yet: the carrier interface
// refuses every request, and each of their tests leaves a record
// marked invalid.
#include "cli/uart.h"
#include "diag/diag.h"
#include "resource/logical_request.h"

u32 DiagVestaCarrierAPI(logical_request* request) {
  UART_Print("Invalid Vesta Carrier API function: 0x%02X\n", diag_request_byte(request));
  request->Status = 16;
  return 1;
}

void diag_execute_memory_test(u16 subtest, u32) { diag_add_result(DIAG_TEST_MEMORY, DIAG_ERROR_INVALID, subtest); }
void diag_execute_cache_test(u16 subtest, u32) { diag_add_result(DIAG_TEST_CACHE, DIAG_ERROR_INVALID, subtest); }
void diag_execute_data_retention_test(u16 subtest) {
  diag_add_result(DIAG_TEST_DATA_RETENTION, DIAG_ERROR_INVALID, subtest);
}
u32 diag_data_retention_okay_to_test(void) { return 1; }
void diag_execute_SAS_test(u16 subtest, u32) { diag_add_result(DIAG_TEST_SAS, DIAG_ERROR_INVALID, subtest); }
void diag_execute_SAS_pattern_test(u16 subtest, u32) {
  diag_add_result(DIAG_TEST_SAS_PATTERN, DIAG_ERROR_INVALID, subtest);
}

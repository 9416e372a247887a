// Stand-in until the cache's restart and NVRAM handling is built: the error
// is only recorded, neither counted per line nor logged in the NVRAM image.
#include "cache/parity_log.h"

u32 standin_parity_log_calls;
parity_log_call standin_parity_log_last;

void log_parity_error(u32 address, u32 length, u32 type) {
  ++standin_parity_log_calls;
  standin_parity_log_last = {address, length, type};
}

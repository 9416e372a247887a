// Artificial failure of completed drive requests. The completion path calls
// handle_artificial_failure under the global lock for every completed drive
// request while the mode is on.
#include "cache/artificial_failure.h"

#include "cache/cache.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tasks/io_path.h"

// Rewrites the result of one finished drive request so that it reads as a medium error. The
// console side fills a single shared record, and the completion side tests each request against
// it, counts down the skip and then overwrites the status and sense fields. Arming fills the
// record but does not set the mode flag, which the caller must do; a rejected arming or a
// delivered failure clears it.
artificial_failure_record test_artificial_failure;

namespace {

constexpr u8 kFailedWithSense = 4;

bool matches(const physical_request* r) {
  const artificial_failure_record& a = test_artificial_failure;
  // Requests with no logical request behind them never match; this test must come before the unit
  // is read.
  if (!r->logical || r->logical->unit != a.unit) return false;
  u8 op = r->cdb[0];
  if (a.io_mode == 1) return scsi_is_read(op);
  if (a.io_mode == 2) return scsi_is_write(op);
  return false;
}

}  // namespace

u32 set_artificial_schedule(u32 unit, u32 io_mode, u32 skip, u32 fail_count) {
  // A rejected call leaves the previous record unchanged.
  if (unit >= 64 || fail_count >= 3) {
    UART_Print("cli command parameter out of range error.\n");
    IoPathVars.artificial_failure_mode = 0;
    return 0;
  }
  test_artificial_failure.unit = static_cast<u8>(unit);
  test_artificial_failure.io_mode = io_mode;
  // Only the low byte is kept, so a skip of 256 becomes 0 and the first match fails.
  test_artificial_failure.skip = skip & 0xFF;
  test_artificial_failure.fail_count = static_cast<u8>(fail_count);
  UART_Print("artificial_failure set: I/O_mode=%d, unit=0x%X, skip=%d, fail_count=%d. Listenting started.\n",
             static_cast<int>(io_mode), unit, static_cast<int>(test_artificial_failure.skip),
             static_cast<int>(fail_count));
  return 1;
}

void print_artificial_error_params(void) {
  const artificial_failure_record& a = test_artificial_failure;
  UART_Print("artificial failure mode is %s\n", IoPathVars.artificial_failure_mode ? "ON" : "OFF");
  UART_Print("artificial_failure set: I/O_mode=%d, unit=0x%X, skip=%d, fail_count=%d\n", static_cast<int>(a.io_mode),
             static_cast<u32>(a.unit), static_cast<int>(a.skip), static_cast<int>(a.fail_count));
}

void handle_artificial_failure(physical_request* request) {
  if (!matches(request)) return;
  artificial_failure_record& a = test_artificial_failure;
  // Only matching requests count down: with skip 2, two pass and the third fails.
  if (a.skip) {
    --a.skip;
    return;
  }
  bool read = a.io_mode == 1;
  request->iop_error = kFailedWithSense;
  request->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  request->driver_status = 4;
  request->iop_sense_byte_0 = 0xF0;
  request->iop_sense_key = SENSE_MEDIUM_ERROR;
  // In fixed-format sense data this counts the bytes after the first eight, giving 18 in all.
  request->iop_sense_addl_length = 10;
  request->iop_sense_code = read ? ASC_UNRECOVERED_READ_ERROR : ASC_WRITE_FAULT;
  request->iop_sense_qual = 0;
  // The console prints "%08p" as the kernel does; the compiler's check does
  // not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("IO set by artificial_error IO_mode=%d, PR=0x%08p. Op=%02X\n", static_cast<int>(a.io_mode),
             static_cast<void*>(request), request->cdb[0]);
#pragma GCC diagnostic pop
  UART_Print("Artificial_error ended.\n");
  // The record stays, but its skip is now 0.
  IoPathVars.artificial_failure_mode = 0;
}

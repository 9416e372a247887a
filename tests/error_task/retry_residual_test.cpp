// A drive command retried by the error path ends with the retry's outcome
// whole: a SAS disk whose adapter ends a command until the error path
// retries it, and that then answers it short, leaves the first request with
// the retry's underrun and the residual of that underrun, and the data in
// the first request's buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "core/drive_params.h"
#include "core/internal_command.h"
#include "kernel/sched.h"
#include "parse/error_task.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "sas_drives/sas_drives_fixture.h"
#include "support/as_task.h"
#include "support/eventually.h"
#include "tasks/task.h"

namespace {

class RetryResidual : public sasdrives::SasDrivesTest {};

constexpr uint16_t kExtTerminated = 0x004C;  // the adapter's IOC status

TEST_F(RetryResidual, AShortRetryLeavesItsUnderrunAndResidualOnTheFirstRequest) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 1, 48ull << 20)));
  ASSERT_EQ(run("background suspend"), "background suspended\n");
  const int d = drive_of(0);
  ASSERT_GE(d, 0);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return drive_present(static_cast<u32>(d)) != 0; }, 60 * 1000));
  // READ CAPACITY (10) answers 8 bytes: 16 asked leave 8 unmoved.
  constexpr u32 kAsked = 16, kAnswer = 8;
  struct Seen {
    u8 status = 0, error = 0;
    u32 residual = 0;
    u32 last_block = 0, block_bytes = 0;
  } seen;
  EXPECT_TRUE(zktest::run_as_task(
      kernel(), TASK_BKGND,
      [&] {
        physical_request* r = alloc_physical_request();
        auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 512));
        std::memset(buffer, 0, 512);
        // The adapter ends the command itself (terminated outside the
        // device) three times: the completion sends it again twice, then
        // the error path retries it with a copy of its own.
        ioc().fail_with(0, kExtTerminated, 0, 3);
        seen.status = send_internal_command(static_cast<u32>(d), 0x25, 0, 0, buffer, kAsked, r);
        seen.error = r->iop_error;
        seen.residual = r->iop_residual;
        seen.last_block = u32(buffer[0]) << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3];
        seen.block_bytes = u32(buffer[4]) << 24 | buffer[5] << 16 | buffer[6] << 8 | buffer[7];
        __mem_free(MEM_POOL_SHRAM, buffer);
        free_physical_request(r);
      },
      "retry-test"));
  EXPECT_EQ(ioc().bay_status(0).status_faults, 0) << "the adapter ended the command all three times";
  EXPECT_EQ(seen.status, 2) << "recovered by the retry";
  EXPECT_EQ(seen.error, 34) << "the retry's underrun";
  EXPECT_EQ(seen.residual, kAsked - kAnswer) << "with the retry's residual";
  EXPECT_EQ(seen.last_block, (48u << 20) / 512 - 1) << "the retry's data in the first request's buffer";
  EXPECT_EQ(seen.block_bytes, 512u);
}

}  // namespace

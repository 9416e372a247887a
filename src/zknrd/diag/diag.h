// The embedded diagnostics: the pass-through entry, the queue of host test
// lists run by the background task, and the result records the host reads
// back.
//
// `diag_main` runs in the PARSE task, `process_diag_tests` in the background
// task; the queue is touched under the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct PALMgrRecord;

// Command codes of the pass-through.
enum diag_command : u32 {
  DIAG_DEVICE_API = 0x80,
  DIAG_CARRIER_API = 0x81,
  DIAG_SUPPORTED_TESTS = 0xD0,
  DIAG_RUN_TESTS = 0xD1,
  DIAG_GET_RESULTS = 0xD3,
  DIAG_I2C_ACCESS = 0xD4,
  DIAG_VERSION = 0xD7,
  DIAG_BRIDGE_INFO = 0xD8,
  DIAG_ECC_COUNT = 0xEA,
  DIAG_MESSAGE_COUNTERS = 0xEB,
};

// TestIDs of the queued tests.
enum diag_test_id : u8 {
  DIAG_TEST_MEMORY = 1,
  DIAG_TEST_CACHE = 2,
  DIAG_TEST_DATA_RETENTION = 3,
  DIAG_TEST_LED = 5,
  DIAG_TEST_SGPIO = 7,
  DIAG_TEST_SAS = 8,
  DIAG_TEST_SAS_PATTERN = 12,
  DIAG_TEST_ENCLOSURE_LED = 15,
};

constexpr u32 DIAG_RESULT_RECORDS = 16;
constexpr u8 DIAG_VERSION_BYTE = 5;
constexpr u8 DIAG_ERROR_INVALID = 255;

struct diag_result {
  u8 test_id;
  u8 error_code;  // 0 passed, 255 invalid sub-test, else the test's own
  u16 subtest_id;
  u8 data[32];    // address / count at 4, expected at 8, more at 12 (record offsets)
};
static_assert(sizeof(diag_result) == 36);

// A test list entry as the host sends it.
struct diag_test_entry {
  u8 test_id;
  u8 reserved;
  u16 subtest_id;
  u32 iterations;
};
static_assert(sizeof(diag_test_entry) == 8);

extern u16 ApiRevNumber;
extern diag_result result_diag[DIAG_RESULT_RECORDS];
extern u16 diag_result_index;
extern u32 diag_tests_running;
extern u64* DPtr;
extern PALMgrRecord* pPALMGR;

// The CDB fields the diagnostics read (little-endian in the CDB): device
// (bytes 2-3), selector (4-5), request byte (9), length (10-11).
u32 diag_device(const logical_request* r);
u32 diag_selector(const logical_request* r);
u32 diag_request_byte(const logical_request* r);
u32 diag_length(const logical_request* r);

u32 diag_main(logical_request* request, u64* diag_ptrs);
u32 add_diag_test_to_queue(logical_request* request);
void process_diag_tests(void);
void zprintbuf(const char* label, const void* bytes, u32 length);
// Records a data mismatch in the record being filled; returns 1.
u32 CheckAndReportError(u64 address, u32 expected);

// The record a running test fills (a scratch record once the table is
// full), and its entry into the table: the first DIAG_RESULT_RECORDS
// records are kept, a later one is dropped with a console line.
diag_result* diag_current_result(void);
void diag_commit_result(void);
// Appends {test_id, code, subtest} with zero data.
void diag_add_result(u8 test_id, u8 code, u16 subtest);

// The next device index after `start` (0xFFFF: from 0) of the type in the
// flags' low byte (0xFF any) that meets the flags, or 0xFFFF.
u32 FindNextDevice(u32 start, u32 flags, const char* product_id);

// One waited SCSI command (the opcode's flags byte as the internal command
// takes it) with a logical request of its own and the caller's physical
// request (cleared by the caller), or a cleared one of its own when none is
// given: the driver status, an adapter's short-transfer status counting as
// 0; a non-zero status is printed.
u32 internal_command2(u8 opcode, u8 flags, u32 device, physical_request* request, u64 block, void* buffer,
                      u32 length);

// The handlers and runners of the other diagnostics.
u32 DiagDeviceApi(logical_request* request);
// SGPIO register access of the device interface (request 8).
u32 Diag_SGPIO_API(logical_request* request);
u32 DiagVestaCarrierAPI(logical_request* request);
u32 DiagReadWriteI2C(logical_request* request);
void diag_execute_memory_test(u16 subtest, u32 iterations);
void diag_execute_cache_test(u16 subtest, u32 iterations);
void diag_execute_data_retention_test(u16 subtest);
u32 diag_data_retention_okay_to_test(void);
u8 diag_execute_LED_test(u16 subtest, u32 iterations);
void diag_execute_SGPIO_test(u16 subtest);
void diag_execute_SAS_test(u16 subtest, u32 iterations);
void diag_execute_SAS_pattern_test(u16 subtest, u32 iterations);
void diag_execute_enclosure_LED_test(u16 subtest);
// SGPIO through the adapter's virtual SMP device: READ (2) or WRITE (0x82)
// GPIO REGISTER with the eight transmit bytes, the low byte of the
// request's status (16 for another function); the eight drive outputs of
// the mask's bits set to `value`, the others 0; the eight drive-present
// inputs (0 when unavailable).
u32 diag_sendsgpio_virtualsmp_request(u8 function, const u8* tx, u8* response);
void diags_set_SGPIO_drive_leds(u8 mask, u8 value);
u8 diag_SGPIO_enclosure_drive_presentmap(void);
// An I2C transfer in up to five attempts: the length, or 0 after five
// failures.
u32 Diag_I2C_Read_API(u32 device, void* buffer, u32 offset, u32 length);
u32 Diag_I2C_Write_API(u32 device, const void* buffer, u32 offset, u32 length);
// The memory test's moving inversion: mode 0 every word, 1 every fourth.
void diag_memory_moving_inversion_test(u32 mode, u32 iterations, volatile u32* first, volatile u32* end, u32 count);
// The data-retention test's state, its start-up check and its end.
u32 diag_data_retention_testing(void);
u32 diag_data_retention_discarded(void);
void check_for_data_retention_testing(void);
u32 verify_data_retention(void);
void cleanup_data_retention_testing(void);

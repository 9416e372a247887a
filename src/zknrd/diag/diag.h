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
// The most passes a memory or cache test runs: a request for more is
// refused (DIAG_ERROR_INVALID), since the host's command stays open until
// the whole list has run.
constexpr u32 DIAG_MAX_ITERATIONS = 1000;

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

// The record a running test fills, and its entry into the table: the
// first DIAG_RESULT_RECORDS records are kept, a later one is dropped with
// a console line.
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

// The SAS link tests' data: the jitter tolerance pattern, the link
// scrambler's state (x^16 + x^15 + x^13 + x^4 + 1), and one unit of a
// pattern pre-scrambled in the SATA form (8192 bytes, dwords as they are)
// or the SAS form (1024 bytes, each dword's bytes reversed). A buffer
// smaller than the form's unit is left alone.
constexpr u32 JTPAT_DWORDS = 112;
extern const u32 jtpat[JTPAT_DWORDS];
extern u16 scramble;
// Gen_JTPAT flags: the pattern over the whole unit (low half), or after
// its 112 dwords the tail dword scrambled (high half); with neither, the
// 112th data dword repeats.
constexpr u32 GEN_JTPAT_ONLY = 0x00000001;
constexpr u32 GEN_JTPAT_D10_2_TAIL = 0x00010000;
void Gen_JTPAT(u8* buffer, u32 size, u32 sata_form, u32 flags, u32 tail);
// Two dwords alternating (the first in the low half), scrambled or plain.
void Gen_Two_Dword_Pattern(u8* buffer, u32 size, u32 sata_form, u64 dwords, u32 scramble_flag);
// The SAS-form and SATA-form buffers of a pattern sub-test (1, 2, 4, 8 or
// 16): one unit generated and copied over the rest of each buffer.
void fill_pattern_buffers(u32 subtest, u8* sas, u8* sata, u32 size);
// Writes, reads back and compares the pattern sub-test's data over
// `blocks` blocks below the reserved area of every present drive on each
// of its paths, `passes` times, the drives' own data kept and put back:
// 0, or the code of the first failure.
u32 PatternTest(u32 subtest, u32 blocks, u32 passes);

// The carrier interface's outcome of its last call (0 none, 1 carrier not
// present, 2 I2C error, 3 no memory, 4 invalid parameter or region, 6 SEP
// error) and its revision.
extern u8 vc_error_status;
extern const u8 vc_ApiRevNumber;

// The enclosure requests of the device interface and the lookups they are
// built from. A device "with an SES box" is a SEP (type 6) whose box is in
// use and managed by SES; every lookup answers 0 or none for any other.
struct sas_enclosure_box;
struct diag_expander_map {
  u32 expander;
  u64 rate_map;   // phys whose rate lies in the port's limits (and matches the filter)
  u64 drive_map;  // phys attached to a drive
  u64 host_map;   // phys attached to the controller that pass the rate test
};
sas_enclosure_box* diag_ses_box(u32 device);
sas_enclosure_box* GetEnclosureData(u32 device);
u64 BuildDriveMap(u32 device);
// The element count of the instance-th (from 1) header of the type, and in
// *position the descriptors before its overall element (0xFFFF: the type
// is not listed).
u32 GetNumberOfElements(u32 device, u32 instance, u32 type, u32* position);
// The first and second headers' counts together, in 8 bits.
u8 GetTotalNumberOfElements(u32 device, u32 type);
// The first individual control descriptor of the header in the control
// page, and in *count how many of its descriptors the page holds.
u8* GetEnclosureControl(u32 device, u32 instance, u32 type, u32* count);
u32 SendEnclosureControl(u32 device);
// A phy's negotiated rate; device 0xFFFE: the controller's own phy.
u32 DiagGetLinkRate(u32 device, u32 phy);
u64 BuildPhyMap(u32 device);
// The maps of an expander (rate 0xFF: any rate); returns its phy count.
u32 GetExpanderMap(u32 expander, diag_expander_map* out, u32 rate);
u32 diag_ses_received_page(u32 device, u8* buffer, u32 length);
u32 diag_ses_send_page(u32 device, u8* buffer, u32 length);
// Reads the box's status page and copies the instance's individual status
// descriptors (at most out_size bytes); returns the header's count. A read
// that fails leaves its status in *read_status (0 otherwise).
u32 diag_ses_get_status_page(u32 box, u32 instance, u32 type, u8* out, u32 out_size, u32* read_status = nullptr);
// Merges the control values (4 bytes per element, `control_size` bytes)
// into the first and second headers' elements under the mask and sends
// the control page: the send's status, 4 without an SES box.
u32 SetSelectedEnclosureControl(u32 device, u32 type, const u8* control, u32 control_size, const u8* mask);
u32 EnclosureReadWrite(logical_request* request);
u32 DiagGetNumberOfElements(logical_request* request);
u32 GetEnclosurePageStatus(logical_request* request);
u32 DiagSetEnclosureControl(logical_request* request);
u32 GetEnclosureExpanders(logical_request* request);
u32 DiagGetBoxDriveMap(logical_request* request);
// Requests 22, 23 and 24.
u32 diag_expander_rate_map(logical_request* request);
u32 DiagGeIOtModuleInfo(logical_request* request);
u32 diag_device_wwid(logical_request* request);
// Applies one control value to every element of the type in every SES
// enclosure, under the mask.
void SendToAllEnclosure(u8 type, const u8* control, const u8* mask);

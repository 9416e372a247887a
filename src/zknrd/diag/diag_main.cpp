// The diagnostics entry, its short commands and the queue of test lists.
#include "diag/diag.h"

#include <cstddef>
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/host_copy.h"
#include "halapi/bridge.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/version.h"
#include "tasks/complete_task.h"

u16 ApiRevNumber = 2;
diag_result result_diag[DIAG_RESULT_RECORDS];
u16 diag_result_index;
u32 diag_tests_running;
u64* DPtr;
PALMgrRecord* pPALMGR;

namespace {

constexpr u32 kCopyToHost = 0x3;  // by the processor, to the host
constexpr u8 kStatusGood = 0;
constexpr u8 kStatusError = 4;
constexpr u8 kStatusInvalid = 16;

// The service table's slots read here.
constexpr u32 kSlotMemoryModule = 38;
constexpr u32 kSlotPalmgr = 56;
constexpr u32 kSlotCorrectedEcc = 59;
constexpr u32 kSlotBridgeInfo = 66;

// A queued test list.
struct diag_test_node {
  logical_request* request;
  diag_test_entry* list;
  diag_test_node* next;
};

diag_test_node* diag_tests_head;
diag_test_node* diag_tests_tail;

// The record the running test fills. It enters the table only when the
// test commits it: the host may read (and clear) the table meanwhile.
diag_result running_record;

u32* corrected_ecc_count() { return reinterpret_cast<u32*>(static_cast<uintptr_t>(DPtr[kSlotCorrectedEcc])); }

void supported_tests(logical_request* request) {
  u16 entries[32] = {};
  entries[DIAG_TEST_CACHE] = 0x03E0;
  entries[DIAG_TEST_DATA_RETENTION] = static_cast<u32>(DPtr[kSlotMemoryModule]) == 1 ? 0x0003 : 0;
  entries[DIAG_TEST_SAS] = 0x0006;
  entries[DIAG_TEST_SAS_PATTERN] = 0x001F;
  entries[DIAG_TEST_ENCLOSURE_LED] = 0x0051;
  u8 reply[64];
  for (u32 i = 0; i < 32; ++i) {
    if (entries[i]) UART_Print("TestID=0x%02X Supported Tests=0x%04X\n", i, entries[i]);
    put_le16(reply + 2 * i, entries[i]);
  }
  bmic_send(request, reply, sizeof reply);
}

void return_results(logical_request* request) {
  u32 n = diag_result_index;
  UART_Print("returning %u results\n", n);
  for (u32 i = 0; i < n; ++i) {
    const diag_result& r = result_diag[i];
    if (r.error_code == 0)
      UART_Print("Test ID=0x%02X, Subtest ID=0x%04X, Error Code=No Error\n", r.test_id, r.subtest_id);
    else
      UART_Print("Test ID=0x%02X, Subtest ID=0x%04X, Error Code=%u/0x%02X\n", r.test_id, r.subtest_id,
                 r.error_code, r.error_code);
  }
  if (n) bmic_send(request, result_diag, n * static_cast<u32>(sizeof(diag_result)));
  diag_result_index = 0;
}

void version(logical_request* request) {
  const u8 reply[4] = {DIAG_VERSION_BYTE, fw_rev_minor, fw_rev_major, 0};
  UART_Print("EMBEDDED DIAG VERSION %02X %02X %02X\n", fw_rev_major, fw_rev_minor, DIAG_VERSION_BYTE);
  bmic_send(request, reply, sizeof reply);
}

void bridge_info(logical_request* request) {
  using get_info = int (*)(hal_bridge_info*);
  auto call = reinterpret_cast<get_info>(static_cast<uintptr_t>(DPtr[kSlotBridgeInfo]));
  hal_bridge_info info{};
  if (call) call(&info);
  // The 60-byte record as the console shows it, built field by field, so
  // that neither the structure's padding nor its layout reaches the host.
  u8 record[HAL_BRIDGE_RECORD_BYTES];
  hal_bridge_record(info, record);
  u8 reply[36] = {};
  reply[0] = record[24];
  std::memcpy(reply + 2, record + 26, 2);
  std::memcpy(reply + 4, record + 28, 4);
  for (u32 k = 0; k < 3; ++k) {
    std::memcpy(reply + 8 + 8 * k, record + 32 + 8 * k, 2);
    std::memcpy(reply + 10 + 8 * k, record + 34 + 8 * k, 2);
    std::memcpy(reply + 12 + 8 * k, record + 36 + 8 * k, 4);
  }
  std::memcpy(reply + 32, record + 56, 2);
  std::memcpy(reply + 34, record + 58, 2);
  bmic_send(request, reply, sizeof reply);
}

void ecc_count(logical_request* request) {
  u32* count = corrected_ecc_count();
  switch (diag_request_byte(request)) {
    case 0: {
      u8 reply[4];
      put_le32(reply, *count);
      UART_Print("Number of corrected ecc messages = %u\n", *count);
      bmic_send(request, reply, sizeof reply);
      break;
    }
    case 1:
      UART_Print("Resetting number of corrected ecc messages\n");
      *count = 0;
      break;
    default:
      request->Status = kStatusInvalid;
  }
}

void message_counters(logical_request* request) {
  sob_message_counters c;
  std::memset(&c, 0, sizeof c);
  if (get_sob_message_counters(&c)) {
    UART_Print("Unable to retrieve counters\n");
    request->Status = kStatusError;
    return;
  }
  bmic_send(request, &c, sizeof c);
}

// Runs one entry; false when the rest of the list is to be skipped.
bool run_entry(logical_request* request, const diag_test_entry& e) {
  const u32 id = e.test_id, sub = e.subtest_id, iter = e.iterations;
  switch (e.test_id) {
    case DIAG_TEST_MEMORY:
      UART_Print("MEMORY TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      diag_execute_memory_test(e.subtest_id, e.iterations);
      return true;
    case DIAG_TEST_CACHE:
      UART_Print("CACHE TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      diag_execute_cache_test(e.subtest_id, e.iterations);
      return true;
    case DIAG_TEST_DATA_RETENTION:
      if (static_cast<u32>(DPtr[kSlotMemoryModule]) != 1 ||
          (e.subtest_id == 1 && !diag_data_retention_okay_to_test())) {
        UART_Print("The requirements for the Data Retention Test are not met\n");
        UART_Print("Please ensure a fully charged super-cap is attached\n");
        UART_Print("  and flash memory is present");
        request->Status = kStatusInvalid;
        return false;
      }
      UART_Print("DATA RETENTION TEST <TestID=0x%02X SubTestID=0x%04X\n", id, sub);
      diag_execute_data_retention_test(e.subtest_id);
      return true;
    case DIAG_TEST_LED: {
      UART_Print("CONTROLLER/SGPIO LED TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      // The test's one-byte result goes to the start of the host's buffer
      // whatever its direction; it is no reply, so no underrun is reported.
      u8 result = diag_execute_LED_test(e.subtest_id, e.iterations);
      if (bmic_host_bytes(request))
        MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(&result), 1, 0, kCopyToHost, nullptr);
      return true;
    }
    case DIAG_TEST_SGPIO:
      UART_Print("SGPIO TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      diag_execute_SGPIO_test(e.subtest_id);
      return true;
    case DIAG_TEST_SAS:
      UART_Print("SAS TEST <TestID= 0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      diag_execute_SAS_test(e.subtest_id, e.iterations);
      return true;
    case DIAG_TEST_SAS_PATTERN:
      UART_Print("SAS PATTERN TEST <TestID= 0x%02X SubTestID=0x%04X Iter=%u>\n", id, sub, iter);
      diag_execute_SAS_pattern_test(e.subtest_id, e.iterations);
      return true;
    case DIAG_TEST_ENCLOSURE_LED:
      UART_Print("ENCLOSURE LED TEST <TestID=0x%02X SubTestID=0x%04X>\n", id, sub);
      diag_execute_enclosure_LED_test(e.subtest_id);
      return true;
    default:
      UART_Print("Invalid TestID given by application\n");
      diag_add_result(e.test_id, DIAG_ERROR_INVALID, e.test_id);
      request->Status = kStatusInvalid;
      return false;
  }
}

// The head of the queue, unlinked; null (and the queue marked idle) when
// it is empty.
diag_test_node* take_head() {
  OS_global_lock_guard g;
  diag_test_node* n = diag_tests_head;
  if (!n) {
    diag_tests_running = 0;
    return nullptr;
  }
  diag_tests_head = n->next;
  if (!diag_tests_head) diag_tests_tail = nullptr;
  return n;
}

}  // namespace

u32 diag_device(const logical_request* r) { return get_le16(r->cdb + 2); }
u32 diag_selector(const logical_request* r) { return get_le16(r->cdb + 4); }
u32 diag_request_byte(const logical_request* r) { return r->cdb[9]; }
u32 diag_length(const logical_request* r) { return get_le16(r->cdb + 10); }

diag_result* diag_current_result(void) { return &running_record; }

void diag_commit_result(void) {
  if (diag_result_index < DIAG_RESULT_RECORDS)
    result_diag[diag_result_index++] = running_record;
  else
    UART_Print("Diagnostic result table is full: result of TestID 0x%02X dropped\n", running_record.test_id);
  std::memset(&running_record, 0, sizeof running_record);
}

void diag_add_result(u8 test_id, u8 code, u16 subtest) {
  diag_result* r = diag_current_result();
  std::memset(r, 0, sizeof *r);
  r->test_id = test_id;
  r->error_code = code;
  r->subtest_id = subtest;
  diag_commit_result();
}

u32 CheckAndReportError(u64 address, u32 expected) {
  diag_result* r = diag_current_result();
  put_le32(r->data, static_cast<u32>(address));
  put_le32(r->data + 4, expected);
  UART_Print("-----DATA MISMATCH-----\n");
  UART_Print("Expected : 0x%08X \n", expected);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("Address  : 0x%08p \n", reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
#pragma GCC diagnostic pop
  UART_Print("-----------------------\n");
  return 1;
}

void zprintbuf(const char* label, const void* bytes, u32 length) {
  const u8* b = static_cast<const u8*>(bytes);
  UART_Print("<%s>\n", label);
  for (u32 at = 0; at < length; at += 16) {
    char line[96];
    u32 n = 0;
    n += static_cast<u32>(snprintf(line + n, sizeof line - n, "%04X: ", at));
    for (u32 i = 0; i < 16; ++i) {
      if (at + i < length)
        n += static_cast<u32>(snprintf(line + n, sizeof line - n, "%02X ", b[at + i]));
      else
        n += static_cast<u32>(snprintf(line + n, sizeof line - n, "   "));
    }
    for (u32 i = 0; i < 16 && at + i < length; ++i) {
      u8 c = b[at + i];
      line[n++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    line[n] = 0;
    UART_Print("%s\n", line);
  }
}

u32 add_diag_test_to_queue(logical_request* request) {
  auto* node = static_cast<diag_test_node*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(diag_test_node)));
  if (!node) {
    request->Status = kStatusError;
    return 1;
  }
  node->request = request;
  node->next = nullptr;
  // The list is as long as the entries the request byte names, or the
  // host's buffer when that is longer; only what the host sent is copied,
  // the rest stays zero.
  u32 entries = diag_request_byte(request);
  u32 host = bmic_host_bytes(request);
  u32 length = entries * 8 > host ? entries * 8 : host;
  node->list = nullptr;
  if (length) {
    node->list = static_cast<diag_test_entry*>(__mem_alloc(MEM_POOL_LPRAM, 0, length));
    if (!node->list) {
      __mem_free(MEM_POOL_LPRAM, node);
      request->Status = kStatusError;
      return 1;
    }
    bmic_receive(request, node->list, length);
  }
  {
    OS_global_lock_guard g;
    if (diag_tests_tail)
      diag_tests_tail->next = node;
    else
      diag_tests_head = node;
    diag_tests_tail = node;
    if (!diag_tests_running) diag_tests_running = 1;
  }
  return 0;
}

void process_diag_tests(void) {
  if (!diag_tests_running) return;
  for (;;) {
    diag_test_node* node = take_head();
    if (!node) return;
    logical_request* request = node->request;
    u32 entries = diag_request_byte(request);
    for (u32 i = 0; i < entries; ++i) {
      diag_test_entry e;
      std::memcpy(&e, reinterpret_cast<const u8*>(node->list) + 8 * i, sizeof e);
      zprintbuf("Diagnostic Test Command", &e, 8);
      if (!run_entry(request, e)) break;
    }
    if (node->list) __mem_free(MEM_POOL_LPRAM, node->list);
    __mem_free(MEM_POOL_LPRAM, node);
    bool held = OS_interrupt_status_get() == 0;
    if (held) OS_int_global_enable();
    logical_request_complete(request);
    if (held) OS_int_global_disable();
  }
}

u32 diag_main(logical_request* request, u64* diag_ptrs) {
  DPtr = diag_ptrs;
  pPALMGR = reinterpret_cast<PALMgrRecord*>(static_cast<uintptr_t>(DPtr[kSlotPalmgr]));
  request->Status = kStatusGood;
  switch (request->count) {
    case DIAG_DEVICE_API:
      DiagDeviceApi(request);
      break;
    case DIAG_CARRIER_API:
      DiagVestaCarrierAPI(request);
      break;
    case DIAG_SUPPORTED_TESTS:
      supported_tests(request);
      break;
    case DIAG_RUN_TESTS:
      return add_diag_test_to_queue(request);
    case DIAG_GET_RESULTS:
      return_results(request);
      break;
    case DIAG_I2C_ACCESS:
      DiagReadWriteI2C(request);
      break;
    case DIAG_VERSION:
      version(request);
      break;
    case DIAG_BRIDGE_INFO:
      bridge_info(request);
      break;
    case DIAG_ECC_COUNT:
      ecc_count(request);
      break;
    case DIAG_MESSAGE_COUNTERS:
      message_counters(request);
      break;
    default:
      UART_Print("INVALID DIAGS CODE: 0x%02X\n", request->count);
      request->Status = kStatusInvalid;
  }
  return 1;
}

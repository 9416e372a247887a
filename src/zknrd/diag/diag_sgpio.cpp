// SGPIO diagnostics: raw access to the GPIO registers of the adapter's
// virtual SMP device (device interface request 8), the SGPIO outputs and
// drive-present inputs as eight drive bits, and the loop-back test
// (TestID 7) that writes outputs and reads them back as drives present.
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "encl/sgpio.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"

namespace {

constexpr u32 kSlotSgpioRequest = 44;
constexpr u32 kSlotSleep = 45;
constexpr u8 kSgpioStatusInvalid = 16;
constexpr u8 kSgpioDirectionWrite = 0x27;
constexpr u8 kTestLoopMismatch = 160;
constexpr u8 kTestNoDevice = 161;
constexpr u32 kSteps = 64;
constexpr u32 kTries = 30;
constexpr u32 kTryTicks = 10;
constexpr u8 kOutputOn = 8;

using sgpio_request_fn = u32 (*)(u8, void*, const void*, u32, u32, u32);
using sleep_fn = int (*)(u32);

template <class F>
F slot(u32 n) {
  // A table entry of zero becomes a null function pointer, so callers must test the result before
  // calling it.
  return reinterpret_cast<F>(static_cast<uintptr_t>(DPtr[n]));
}

// Byte of the eight transmit or receive bytes that carries drive bit b.
constexpr u8 kByteOfBit[8] = {3, 2, 1, 0, 7, 6, 5, 4};

u32 send_frame(u8 function, void* response, const u8* frame, u32 length) {
  auto send = slot<sgpio_request_fn>(kSlotSgpioRequest);
  // The 4 returned for an empty slot is chosen to fail in every caller: they reject nonzero, above
  // 2, or not below 3.
  return send ? send(function, response, frame, length, 1, 0) : 4;
}

// The read or write frame; for a write the transmit bytes at 8.
void build_frame(u8 function, const u8* tx, u8 frame[16]) {
  // The frame is 16 bytes in both directions; a read leaves the last 8 zero. tx is touched for a
  // write alone, so readers may pass null.
  std::memset(frame, 0, 16);
  frame[0] = 0x40;
  frame[1] = function;
  frame[2] = function == SGPIO_WRITE_GPIO_REGISTER ? SGPIO_GPIO_TX : SGPIO_GPIO_RX;
  frame[3] = 0x00;
  frame[4] = 0x02;
  if (function == SGPIO_WRITE_GPIO_REGISTER) std::memcpy(frame + 8, tx, 8);
}

bool sgpio_device_present() {
  OS_global_lock_guard g;
  for (u32 i = 0; i < PAL_DEVICE_TABLE_ENTRIES; ++i) {
    // The null test is repeated per entry under the lock; without a device table the scan finds
    // nothing.
    const PALDeviceInfo_t* d = pPALMGR && pPALMGR->PALDeviceInfo ? &pPALMGR->PALDeviceInfo[i] : nullptr;
    if (d && d->PALDeviceType == PAL_DEVICE_SGPIO) return true;
  }
  return false;
}

// The drive-bay mask bytes of the connector rows, ORed.
u8 port_bay_mask() {
  if (!pPALMGR) return 0;
  u32 mask = 0;
  for (u32 i = 0; i < pPALMGR->OEIntConnCount && i < PAL_MAX_CONNECTORS; ++i) mask |= pPALMGR->OEIntConn[i].phy_mask;
  for (u32 i = 0; i < pPALMGR->OEExtConnCount && i < PAL_MAX_CONNECTORS; ++i) mask |= pPALMGR->OEExtConn[i].phy_mask;
  // Drops everything above bit 7, because the SGPIO test works on eight drive bits.
  return static_cast<u8>(mask);
}

}  // namespace

u32 diag_sendsgpio_virtualsmp_request(u8 function, const u8* tx, u8* response) {
  if (function != SGPIO_READ_GPIO_REGISTER && function != SGPIO_WRITE_GPIO_REGISTER) return kSgpioStatusInvalid;
  u8 frame[16];
  build_frame(function, tx, frame);
  // This is the size of the response expected, not of the frame, so the caller's response buffer
  // must be at least this large for the function it asks for.
  u32 length = function == SGPIO_WRITE_GPIO_REGISTER ? SGPIO_WRITE_RESPONSE : SGPIO_READ_RESPONSE;
  u32 status = send_frame(function, response, frame, length) & 0xFF;
  if (status) UART_Print("SGPIO STATUS = 0x%08X\n", status);
  return status;
}

u32 Diag_SGPIO_API(logical_request* request) {
  const u8* cdb = request->cdb;
  u8 response[SGPIO_READ_RESPONSE] = {};
  u8 tx[8];
  // The eight transmit bytes are split in the CDB: bytes 2 to 5, then 10 to 13. A read carries
  // them here too, but build_frame ignores them.
  std::memcpy(tx, cdb + 2, 4);
  std::memcpy(tx + 4, cdb + 10, 4);
  u8 function = cdb[0] == kSgpioDirectionWrite ? SGPIO_WRITE_GPIO_REGISTER : SGPIO_READ_GPIO_REGISTER;
  u32 status = diag_sendsgpio_virtualsmp_request(function, tx, response);
  request->Status = static_cast<u8>(status);
  bmic_send(request, response, sizeof response);
  return 1;
}

// Writes all eight outputs at once: drives outside mask get 0, not their previous value. Mask 0x11
// with value 8 sets tx[3] and tx[7] and clears the rest.
void diags_set_SGPIO_drive_leds(u8 mask, u8 value) {
  if (!sgpio_device_present()) return;
  u8 tx[8] = {};
  for (u32 b = 0; b < 8; ++b)
    if (mask & (1u << b)) tx[kByteOfBit[b]] = value;
  u8 frame[16];
  build_frame(SGPIO_WRITE_GPIO_REGISTER, tx, frame);
  u8 response[SGPIO_WRITE_RESPONSE] = {};
  u32 status = send_frame(SGPIO_WRITE_GPIO_REGISTER, response, frame, sizeof response);
  // Statuses 1 and 2 are let through to the check of the response's own result byte.
  if (status > 2)
    sob_alert("update_drive_leds: Error sending internal sgpio write smp request!\n");
  else if (response[2])
    sob_alert("update_drive_leds: Error writing sgpio register! \n");
}

// Returns one bit per drive, set when present. Every failure also returns 0, so a caller cannot
// tell an error from an empty enclosure.
u8 diag_SGPIO_enclosure_drive_presentmap(void) {
  {
    // Scoped so that the lock is released before the allocation and the SMP request.
    OS_global_lock_guard g;
    const PALDeviceInfo_t* t = pPALMGR ? pPALMGR->PALDeviceInfo : nullptr;
    if (!t || t[PAL_SGPIO_INDEX].PALDeviceType != PAL_DEVICE_SGPIO || t[0].External) return 0;
  }
  auto* response = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, SGPIO_READ_RESPONSE));
  if (!response) return 0;
  std::memset(response, 0, SGPIO_READ_RESPONSE);
  u8 frame[16];
  build_frame(SGPIO_READ_GPIO_REGISTER, nullptr, frame);
  u32 status = send_frame(SGPIO_READ_GPIO_REGISTER, response, frame, SGPIO_READ_RESPONSE);
  u8 map = 0;
  // Both checks matter because the input is active low: an untouched, zeroed response would
  // otherwise read as eight drives present. A clear low bit in response[7] sets map bit 0, since
  // bit 0 is carried by byte 3 of the data at offset 4.
  if (status < 3 && response[2] == 0) {
    for (u32 b = 0; b < 8; ++b)
      if (!(response[4 + kByteOfBit[b]] & 1)) map |= static_cast<u8>(1u << b);
  } else {
    UART_Print("sgpio_update_drive_presentmap: Error reading sgpio register!\n");
  }
  __mem_free(MEM_POOL_SHRAM, response);
  return map;
}

void diag_execute_SGPIO_test(u16 subtest) {
  diag_result* rec = diag_current_result();
  std::memset(rec, 0, sizeof *rec);
  rec->test_id = DIAG_TEST_SGPIO;
  rec->subtest_id = subtest;
  const u8 mask = port_bay_mask();
  if (!sgpio_device_present()) {
    rec->error_code = kTestNoDevice;
    UART_Print("SGPIO TEST - No external SGPIO device detected.\n");
    diag_commit_result();
    return;
  }
  auto sleep = slot<sleep_fn>(kSlotSleep);
  // Phase 1 steps through 0x00, 0x11, ... 0xFF; phase 2 walks one bit per
  // group of four: 0x11, 0x22, 0x44, 0x88.
  for (u32 phase = 0; phase < 2; ++phase) {
    u8 p = phase == 0 ? 0x00 : 0x11;
    // Phase 1 has 16 patterns and phase 2 has 4, so 64 steps run them 4 and 16 times over.
    for (u32 step = 0; step < kSteps; ++step) {
      const u8 expected = mask & p;
      diags_set_SGPIO_drive_leds(expected, kOutputOn);
      u8 actual = 0;
      bool seen = false;
      // The output is written again before each read, with a sleep of 10 ticks between: up to 300
      // ticks of waiting before a step fails.
      for (u32 t = 0; t < kTries && !seen; ++t) {
        diags_set_SGPIO_drive_leds(expected, kOutputOn);
        if (sleep) sleep(kTryTicks);
        // Masked with the pattern and not with expected, so bays missing from the connector mask
        // must read as absent. With mask 0x0F and p 0x33, expected is 0x03 and bits 4 and 5 must
        // be clear.
        actual = diag_SGPIO_enclosure_drive_presentmap() & p;
        seen = actual == expected;
      }
      if (!seen) {
        rec->error_code = kTestLoopMismatch;
        put_le32(rec->data, step);
        put_le32(rec->data + 4, expected);
        put_le32(rec->data + 8, actual);
        UART_Print("FAILED: SGPIO test: error code = 0x%02X\n", kTestLoopMismatch);
        UART_Print("exp = 0x%02X  act = 0x%02X\n", p, actual);
        diag_commit_result();
        return;
      }
      // Both patterns need an explicit restart. In phase 2, 0x88 shifted left is 0x110, which a
      // byte would cut to 0x10 and lose the low group's bit.
      if (phase == 0)
        p = p == 0xFF ? 0x00 : static_cast<u8>(p + 0x11);
      else
        p = p == 0x88 ? 0x11 : static_cast<u8>(p << 1);
    }
  }
  // An empty mask writes zero to all eight outputs, so the value passed has no effect.
  diags_set_SGPIO_drive_leds(0, kOutputOn);
  rec->error_code = 0;
  UART_Print("PASSED: SGPIO test\n");
  diag_commit_result();
}

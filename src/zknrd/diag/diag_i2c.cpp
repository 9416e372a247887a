// Raw read and write of the controller's I2C devices for a host tool
// (diagnostics command 0xD4), with the write read back and compared.
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ciss.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "scsi/sense.h"

namespace {

constexpr u32 kSlotGetParams = 10;
constexpr u32 kSlotRead = 11;
constexpr u32 kSlotWrite = 12;
constexpr u32 kSlotBuildSense = 37;
constexpr u32 kAttempts = 5;
constexpr u32 kDevices = 32;
constexpr u8 kStatusError = 4;
constexpr u8 kStatusInvalid = 16;
constexpr u8 kDirectionRead = 0x26;
constexpr u8 kDirectionWrite = 0x27;

using params_fn = int (*)(u32, i2c_device_params*);
using read_fn = int (*)(u32, void*, u32, u32);
using write_fn = int (*)(u32, const void*, u32, u32);
using sense_fn = void (*)(ErrorInfo_struct*, u8, u8, u8, u8);

template <class F>
F slot(u32 n) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(DPtr[n]));
}

bool device_params(u32 device, i2c_device_params* p) {
  std::memset(p, 0, sizeof *p);
  auto get = slot<params_fn>(kSlotGetParams);
  return get && get(device, p) == 0;
}

u8* alloc_buffer(u32 size) { return static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size)); }
void free_buffer(u8* b) {
  if (b) __mem_free(MEM_POOL_SHRAM, b);
}

}  // namespace

u32 Diag_I2C_Read_API(u32 device, void* buffer, u32 offset, u32 length) {
  auto read = slot<read_fn>(kSlotRead);
  for (u32 i = 0; i < kAttempts && read; ++i)
    if (read(device, buffer, offset, length) == static_cast<int>(length)) return length;
  sob_alert("I2C read Failed: I2C device %u\n", device);
  return 0;
}

u32 Diag_I2C_Write_API(u32 device, const void* buffer, u32 offset, u32 length) {
  auto write = slot<write_fn>(kSlotWrite);
  for (u32 i = 0; i < kAttempts && write; ++i)
    if (write(device, buffer, offset, length) == static_cast<int>(length)) return length;
  sob_alert("I2C write Failed: I2C device %u\n", device);
  return 0;
}

u32 DiagReadWriteI2C(logical_request* request) {
  const u32 asked = diag_request_byte(request);
  const u32 offset = diag_device(request);
  const u32 requested = diag_selector(request);
  i2c_device_params p;
  u32 device = kDevices;
  if (asked < kDevices) {
    if (device_params(asked, &p)) device = asked;
  } else {
    for (u32 i = 0; i < kDevices && device == kDevices; ++i)
      if (device_params(i, &p) && p.address == asked) device = i;
  }
  if (device == kDevices) {
    UART_Print("BAD I2C device = %u\n", asked);
    request->Status = kStatusInvalid;
    return 1;
  }
  u32 size = requested ? requested : bmic_host_bytes(request);
  if (!size || size > p.size) size = p.size;
  if (offset < p.size && offset + size > p.size) size = p.size - offset;
  // A write stores only what the host sent, never zeros in its place.
  const u8 direction = request->cdb[0];
  if (direction == kDirectionWrite) {
    u32 sent = bmic_host_bytes(request);
    if (size > sent) size = sent;
  }
  if (offset >= p.size || size == 0) {
    UART_Print("I2C WRITE FAILED (BAD REQUEST):  I2C device = %u, requested size = %u, offset = %u\n", asked,
               requested, offset);
    request->Status = kStatusInvalid;
    return 1;
  }
  if (direction != kDirectionRead && direction != kDirectionWrite) {
    request->Status = kStatusInvalid;
    return 1;
  }
  UART_Print("ACCESSING device %u: I2C address=0x%02X:%u size=%u at Offset %u\n", device, p.address, p.bus, size,
             offset);

  u8* buffer = alloc_buffer(size);
  if (!buffer) {
    UART_Print("MEM ALLOC FAILED\n");
    request->Status = kStatusError;
    return 1;
  }
  if (direction == kDirectionRead) {
    // A failed read sends zeros: neither what the pool held nor the bytes
    // of an attempt that stopped short.
    std::memset(buffer, 0, size);
    const bool read = Diag_I2C_Read_API(device, buffer, offset, size) == size;
    if (read) {
      UART_Print("READ SUCCESS: %u bytes of I2C device %u\n", size, device);
    } else {
      std::memset(buffer, 0, size);
    }
    bmic_send(request, buffer, size);
    // The host hears of the failure whether or not the reply filled its
    // buffer: a target status with the sense data, never a success.
    if (!read) {
      auto sense = slot<sense_fn>(kSlotBuildSense);
      if (ErrorInfo_struct* e = scsi_error_info(request); e && sense) {
        e->CommandStatus = CMD_TARGET_STATUS;
        e->ResidualCnt = 0;
        sense(e, 1, 14, 64, 0);
      }
    }
    free_buffer(buffer);
    return 1;
  }

  // Data that did not come from the host is never written.
  if (bmic_receive(request, buffer, size) != size) {
    free_buffer(buffer);
    request->Status = kStatusError;
    return 1;
  }
  bool good = false;
  if (u8* back = alloc_buffer(size)) {
    std::memset(back, 0, size);
    bool written = Diag_I2C_Write_API(device, buffer, offset, size) == size;
    bool read = written && Diag_I2C_Read_API(device, back, offset, size) == size;
    good = read && std::memcmp(buffer, back, size) == 0;
    if (!good) UART_Print("I2C Write Verify FAILED\n");
    free_buffer(back);
  }
  if (!good) {
    UART_Print("I2CWrite to I2C device %u failed\n", device);
    request->Status = kStatusError;
  }
  free_buffer(buffer);
  return 1;
}

// The non-volatile memory images: bounded transfers by handle, and whole
// images read and written with their checks. A local memory copy that fails
// its check is never taken; the good copy rewrites it.
#include "core/wire.h"
#include "hal_marlow/i2c.h"

#include "cli/uart.h"
#include "hal_marlow/i2c_engine.h"
#include "hal_marlow/i2c_table.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/mem.h"

u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
u8 local_nvram[LOCAL_NVRAM_SIZE];
u8 cache_nvram_contents[CACHE_NVRAM_SIZE];
u8 cache_nvram[CACHE_NVRAM_SIZE];
u8 i2c_init_complete;
u8 cache_nvram_contents_updated;
u8 powerup_nvram_flags;
u8 cache_nvram_load_status;

namespace {

constexpr u32 kSecondCopy = LOCAL_NVRAM_SIZE;
constexpr u32 kHeaderEnd = LOCAL_NVRAM_BODY - 1;  // bytes 1-5

// A device copy that a failed write left different from the device: the
// next write of the same image must not be skipped.
u8 local_copy_stale;
u8 cache_copy_stale;

u8 sum(const u8* p, u32 from, u32 to) {
  u8 s = 0;
  for (u32 i = from; i <= to; ++i) s = static_cast<u8>(s + p[i]);
  return s;
}

bool body_ok(const u8* copy) { return sum(copy, LOCAL_NVRAM_BODY, LOCAL_NVRAM_SIZE - 1) == 0; }

// The check byte that makes bytes from..to (it included) sum to 0.
u8 check_byte(const u8* p, u32 from, u32 to, u32 at) {
  return static_cast<u8>(p[at] - sum(p, from, to));
}

void keep_device_copy(const u8* buffer) {
  OS_global_lock_guard g;
  vmk_Memcpy(local_nvram, buffer, LOCAL_NVRAM_SIZE);
}

bool refuse_index_0(bool write) {
  if (write)
    sob_alert("Detected an attempt to write to I2C index 0\n");
  else
    sob_alert("Detected an attempt to read from I2C index 0\n");
  return true;
}

// Whether a transfer of handle stays inside what the firmware may touch.
bool within_bounds(u32 handle, u32 offset, u32 length, bool write) {
  u64 end = static_cast<u64>(offset) + length;
  switch (handle) {
    case I2C_RESERVED:
      refuse_index_0(write);
      return false;
    case I2C_BOOTSTRAP_NVRAM:
      if (write && offset < BOOTSTRAP_PROTECTED) {
        sob_warning("Attempted to overwrite bootloader\n");
        return false;
      }
      return end <= BOOTSTRAP_NVRAM_SIZE;
    case I2C_HOST_NVRAM:
      return board_has_mfc_nvram() && end <= HOST_NVRAM_SIZE;
    case I2C_CACHE_NVRAM:
      return end <= CACHE_NVRAM_SIZE;
    case I2C_LOCAL_NVRAM:
      return end <= LOCAL_NVRAM_DEVICE_SIZE;
    default:
      return true;
  }
}

// Writes the second copy whole (its byte 0 zero, its header check set) from
// a good image, leaving the caller's buffer as it was.
int write_second_copy(const u8* image) {
  u8* copy = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, LOCAL_NVRAM_SIZE));
  if (!copy) return 0;
  vmk_Memcpy(copy, image, LOCAL_NVRAM_SIZE);
  copy[0] = 0;
  copy[1] = check_byte(copy, 1, kHeaderEnd, 1);
  int n = I2C_Write(I2C_LOCAL_NVRAM, copy, kSecondCopy, LOCAL_NVRAM_SIZE);
  __mem_free(MEM_POOL_LPRAM, copy);
  return n;
}

void report_repair(u32 bad, u32 good, bool rewritten) {
  if (rewritten)
    UART_Print("Local NVRAM copy %d failed its checksum: rewritten from copy %d\n", bad, good);
  else
    UART_Print("Local NVRAM copy %d failed its checksum: could not be rewritten\n", bad);
}

// With copy 1 good: a second copy whose body fails its check is rewritten,
// so that the two never go bad at once. A copy that cannot be read whole is
// left alone (that is the bus, not the copy).
void check_second_copy(const u8* good) {
  u8* copy = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, LOCAL_NVRAM_SIZE));
  if (!copy) return;
  int n = I2C_Read(I2C_LOCAL_NVRAM, copy, kSecondCopy, LOCAL_NVRAM_SIZE);
  bool bad = n == static_cast<int>(LOCAL_NVRAM_SIZE) && !body_ok(copy);
  __mem_free(MEM_POOL_LPRAM, copy);
  if (bad) report_repair(2, 1, write_second_copy(good) == static_cast<int>(LOCAL_NVRAM_SIZE));
}

// The image from a copy that passes its check; false when none does. A
// short read ends the search at once.
bool read_good_copy(u8* buffer) {
  constexpr int kWhole = LOCAL_NVRAM_SIZE;
  // 1. The first copy.
  int n = I2C_Read(I2C_LOCAL_NVRAM, buffer, 0, LOCAL_NVRAM_SIZE);
  keep_device_copy(buffer);
  if (n != kWhole) return false;
  if (body_ok(buffer)) {
    check_second_copy(buffer);
    return true;
  }
  // 2. The second copy's body under the first copy's header.
  u8 head[LOCAL_NVRAM_BODY];
  {
    OS_global_lock_guard g;
    vmk_Memcpy(head, local_nvram, sizeof head);
  }
  n = I2C_Read(I2C_LOCAL_NVRAM, buffer, kSecondCopy, LOCAL_NVRAM_SIZE);
  vmk_Memcpy(buffer, head, sizeof head);
  keep_device_copy(buffer);
  if (n != kWhole) return false;
  if (body_ok(buffer)) {
    int w = I2C_Write(I2C_LOCAL_NVRAM, buffer + LOCAL_NVRAM_BODY, LOCAL_NVRAM_BODY, LOCAL_NVRAM_BODY_SIZE);
    report_repair(1, 2, w == static_cast<int>(LOCAL_NVRAM_BODY_SIZE));
    return true;
  }
  // 3. Both failed: the first copy once more, in case its first read was
  // disturbed. It is taken only when it passes its own check.
  n = I2C_Read(I2C_LOCAL_NVRAM, buffer, 0, LOCAL_NVRAM_SIZE);
  keep_device_copy(buffer);
  if (n != kWhole || !body_ok(buffer)) return false;
  report_repair(2, 1, write_second_copy(buffer) == kWhole);
  return true;
}

int read_local_image(u8* buffer) {
  if (!i2c_may_wait()) {
    // No transfer can run: the last device copy is all there is.
    UART_Print("Recovering cached local i2c\n");
    OS_global_lock_guard g;
    vmk_Memcpy(buffer, local_nvram, LOCAL_NVRAM_SIZE);
    return 0;
  }
  if (read_good_copy(buffer)) return LOCAL_NVRAM_SIZE;
  vmk_Memset(buffer + LOCAL_NVRAM_BODY, 0, LOCAL_NVRAM_BODY_SIZE);
  return 0;
}

int read_cache_image(u8* buffer) {
  if (!i2c_may_wait()) {
    UART_Print("Recovering cached cache i2c\n");
    OS_global_lock_guard g;
    vmk_Memcpy(buffer, cache_nvram, CACHE_NVRAM_SIZE);
    return 0;
  }
  int n = I2C_Read(I2C_CACHE_NVRAM, buffer, 0, CACHE_NVRAM_SIZE);
  {
    OS_global_lock_guard g;
    vmk_Memcpy(cache_nvram, buffer, CACHE_NVRAM_SIZE);
  }
  if (n != static_cast<int>(CACHE_NVRAM_SIZE)) {
    vmk_Memset(buffer, 0, CACHE_NVRAM_SIZE);
    return 0;
  }
  if (sum(buffer, 0, CACHE_NVRAM_WORK_SIZE - 1) != 0) {
    vmk_Memset(buffer, 0, CACHE_NVRAM_WORK_SIZE);
    cache_nvram_load_status |= CACHE_NVRAM_LOAD_BAD_CHECKSUM;
    return 0;
  }
  return CACHE_NVRAM_SIZE;
}

int write_local_image(u8* image) {
  {
    OS_global_lock_guard g;
    if (!local_copy_stale && vmk_Memcmp(image, local_nvram, LOCAL_NVRAM_SIZE) == 0 &&
        !i2c_writes_pending.local_pending)
      return LOCAL_NVRAM_SIZE;
    image[LOCAL_NVRAM_SIZE - 1] = check_byte(image, LOCAL_NVRAM_BODY, LOCAL_NVRAM_SIZE - 1, LOCAL_NVRAM_SIZE - 1);
    vmk_Memcpy(local_nvram, image, LOCAL_NVRAM_SIZE);
  }
  // The first copy's first six bytes are never written.
  int first = I2C_Write(I2C_LOCAL_NVRAM, image + LOCAL_NVRAM_BODY, LOCAL_NVRAM_BODY, LOCAL_NVRAM_BODY_SIZE);
  {
    OS_global_lock_guard g;
    image[0] = 0;
    image[1] = check_byte(image, 1, kHeaderEnd, 1);
    local_nvram[0] = image[0];
    local_nvram[1] = image[1];
  }
  int second = I2C_Write(I2C_LOCAL_NVRAM, image, kSecondCopy, LOCAL_NVRAM_SIZE);
  // Written only when one copy holds the image whole; partial writes of
  // both would leave neither copy good.
  bool written = first == static_cast<int>(LOCAL_NVRAM_BODY_SIZE) || second == static_cast<int>(LOCAL_NVRAM_SIZE);
  local_copy_stale = first != static_cast<int>(LOCAL_NVRAM_BODY_SIZE) || second != static_cast<int>(LOCAL_NVRAM_SIZE);
  return written ? first + second : 0;
}

int write_cache_image(u8* image) {
  {
    OS_global_lock_guard g;
    if (!cache_copy_stale && vmk_Memcmp(image, cache_nvram, CACHE_NVRAM_WORK_SIZE) == 0 &&
        !i2c_writes_pending.cache_pending)
      return CACHE_NVRAM_WORK_SIZE;
    image[CACHE_NVRAM_WORK_SIZE - 1] =
        check_byte(image, 0, CACHE_NVRAM_WORK_SIZE - 1, CACHE_NVRAM_WORK_SIZE - 1);
    vmk_Memcpy(cache_nvram, image, CACHE_NVRAM_WORK_SIZE);
  }
  int n = I2C_Write(I2C_CACHE_NVRAM, image, 0, CACHE_NVRAM_WORK_SIZE);
  cache_copy_stale = n != static_cast<int>(CACHE_NVRAM_WORK_SIZE);
  return n;
}

}  // namespace

u16 local_nvram_id_counter(void) {
  const u8* c = local_nvram_fields()->id_counter;
  return static_cast<u16>(get_le16(c));
}

void set_local_nvram_id_counter(u16 value) {
  u8* c = local_nvram_fields()->id_counter;
  c[0] = static_cast<u8>(value);
  c[1] = static_cast<u8>(value >> 8);
}

int I2C_Read(u32 handle, void* buffer, u32 offset, u32 length) {
  if (!buffer || !within_bounds(handle, offset, length, false)) return 0;
  return HAL_API_I2C_Read(handle, buffer, offset, length);
}

int I2C_Write(u32 handle, const void* data, u32 offset, u32 length) {
  if (!data || !within_bounds(handle, offset, length, true)) return 0;
  return HAL_API_I2C_Write(handle, data, offset, length);
}

u32 I2C_NVRAMSize(u32 handle) {
  switch (handle) {
    case I2C_BOOTSTRAP_NVRAM:
      return BOOTSTRAP_NVRAM_SIZE;
    case I2C_CACHE_NVRAM:
      return CACHE_NVRAM_SIZE;
    case I2C_LOCAL_NVRAM:
      return LOCAL_NVRAM_DEVICE_SIZE;
    case I2C_HD_NVRAM_A1:
    case I2C_HD_NVRAM_A2:
    case I2C_HD_NVRAM_B1:
    case I2C_HD_NVRAM_B2: {
      i2c_device_params p;
      return HAL_API_I2C_GetDeviceParams(handle, &p) == 0 ? p.size : 0;
    }
    default:
      return 0;
  }
}

u32 I2C_IsNVRAM(u32 handle) {
  switch (handle) {
    case I2C_BOOTSTRAP_NVRAM:
    case I2C_CACHE_NVRAM:
    case I2C_LOCAL_NVRAM:
      return 1;
    case I2C_HD_NVRAM_A1:
    case I2C_HD_NVRAM_A2:
    case I2C_HD_NVRAM_B1:
    case I2C_HD_NVRAM_B2:
      return I2C_NVRAMSize(handle) != 0;
    default:
      return 0;
  }
}

int I2C_ReadDevice(u32 handle, void* buffer) {
  if (!buffer) return 0;
  auto* b = static_cast<u8*>(buffer);
  switch (handle) {
    case I2C_RESERVED:
      refuse_index_0(false);
      return 0;
    case I2C_LOCAL_NVRAM:
      return read_local_image(b);
    case I2C_CACHE_NVRAM:
      return read_cache_image(b);
    case I2C_HOST_NVRAM:
      if (board_has_mfc_nvram() && I2C_Read(handle, b, 0, HOST_NVRAM_SIZE) == static_cast<int>(HOST_NVRAM_SIZE))
        return HOST_NVRAM_SIZE;
      vmk_Memset(b, 0, HOST_NVRAM_SIZE);
      return 0;
    case I2C_SPD:
      if (I2C_Read(handle, b, 0, SPD_READ_SIZE) == static_cast<int>(SPD_READ_SIZE)) return SPD_READ_SIZE;
      vmk_Memset(b, 0, SPD_READ_SIZE);
      return 0;
    default:
      return 0;  // the bootstrap memory, the sensors and everything above 7
  }
}

int I2C_WriteDevice(u32 handle, void* image) {
  if (!image) return 0;
  auto* b = static_cast<u8*>(image);
  switch (handle) {
    case I2C_LOCAL_NVRAM:
      return write_local_image(b);
    case I2C_CACHE_NVRAM:
      return write_cache_image(b);
    case I2C_HOST_NVRAM:
      return board_has_mfc_nvram() ? I2C_Write(handle, b, 0, HOST_NVRAM_SIZE) : 0;
    case I2C_BOOTSTRAP_NVRAM:
      sob_warning("Attempted to overwrite bootloader\n");
      return 0;
    case I2C_RESERVED:
      refuse_index_0(true);
      return 0;
    default:
      return I2C_Write(handle, b, 0, HOST_NVRAM_SIZE);
  }
}

int I2C_WriteDevicePolled(u32 handle, void* image) {
  i2c_polled_transfer = 1;
  int n = I2C_WriteDevice(handle, image);
  i2c_polled_transfer = 0;
  // The image is on the device whole: a write deferred earlier is done.
  if (n > 0 && (handle == I2C_LOCAL_NVRAM || handle == I2C_CACHE_NVRAM)) i2c_clear_image_deferral(handle);
  return n;
}

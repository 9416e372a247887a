// I2C requests by handle: the initiators and their operations, one mutex
// each, the writes deferred while the global lock is held, and the I2C
// start-up.
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "hal_marlow/i2c_engine.h"
#include "hal_marlow/i2c_table.h"
#include "halapi/bridge.h"
#include "halapi/fenwick_regs.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal_sas/lsi_shim.h"
#include "zkboard/board_catalogue.h"

u8 i2c_initiator[I2C_HANDLE_COUNT];
i2c_pending_writes i2c_writes_pending;

namespace {

enum i2c_request_kind : u32 { I2C_REQ_READ = 0, I2C_REQ_WRITE = 1 };

int I2C_ReadStub(u32, void*, u32, u32) { return 0; }
int I2C_WriteStub(u32, const void*, u32, u32) { return 0; }
int I2C_GetDeviceParamsStub(u32, i2c_device_params*) { return 1; }
int I2C_ResetBusStub(u32, u32) { return 0; }

constexpr i2c_ops kStubs = {I2C_ReadStub, I2C_WriteStub, I2C_GetDeviceParamsStub, I2C_ResetBusStub};
constexpr i2c_ops kEngine = {fen_i2c_api_read, fen_i2c_api_write, fen_i2c_get_device_params, fen_i2c_reset_bus};

OS_mutex i2c_mutex[I2C_INITIATORS];

// A shared image's deferred write is being made: a transfer that it makes
// itself does not start it again.
u8 image_flush_running[2];
// The thread making each image's deferred write: its own write of the image
// goes through the request path, which must not wait for it.
OS_thread* image_flush_owner[2];

constexpr u32 kFlashWaitSteps = 150;
constexpr u32 kFlashWaitTicks = 11;
constexpr u32 kFlashSettleTicks = 501;
// A caller that may not sleep tries this often for an initiator's mutex: a
// transfer under way ends without the interrupt (its steps' events are in
// the status already) and gives the mutex back.
constexpr u32 kPolledMutexTries = 10000000;
constexpr u32 kSnaMaxData = I2C_SNA_SLOT_DATA - 1;
constexpr u32 kMaxBay = I2C_SNA_SLOTS - 1;
constexpr u32 kCacheWorkArea = 128;

bool take_initiator(u32 who) {
  OS_mutex* m = &i2c_mutex[who];
  if (!m->sem) return true;  // before the mutexes exist only the stubs run
  if (i2c_may_wait()) return OS_mutex_get(m, OS_WAIT_FOREVER) == OS_SUCCESS;
  for (u32 i = 0; i < kPolledMutexTries; ++i) {
    if (OS_mutex_get(m, 0) == OS_SUCCESS) return true;
    cpu_relax();
  }
  UART_Print("i2c_err: initiator %d busy, request dropped\n", who);
  return false;
}

void give_initiator(u32 who) {
  if (i2c_mutex[who].sem) OS_mutex_put(&i2c_mutex[who]);
}

// Passes a request to the handle's initiator under its mutex.
int flush_i2c_request(u32 kind, u32 handle, void* buffer, u32 offset, u32 length) {
  u32 who = i2c_initiator[handle] < I2C_INITIATORS ? i2c_initiator[handle] : 0u;
  const i2c_ops& ops = i2c_functions[who];
  if (kind != I2C_REQ_READ && kind != I2C_REQ_WRITE) {
    UART_Print("Uknown i2c req type: %d\n", kind);
    return 0;
  }
  if (!take_initiator(who)) return 0;
  int n = kind == I2C_REQ_READ ? ops.read(handle, buffer, offset, length) : ops.write(handle, buffer, offset, length);
  give_initiator(who);
  return n;
}

u8* pending_mark(u32 handle) {
  return handle == I2C_LOCAL_NVRAM ? &i2c_writes_pending.local_pending : &i2c_writes_pending.cache_pending;
}

// Writes a shared image whose write was deferred; the mark stays until the
// image is on the device, so that no later request can drop the change. When
// another thread is making it already, waits for that write to end, so that
// whoever asked (a flush, a read of the device, a bus reset) finds the image
// on the device.
void write_deferred_image(u32 handle) {
  u32 slot = handle == I2C_LOCAL_NVRAM ? 0 : 1;
  OS_thread* self = OS_thread_identify();
  for (;;) {
    {
      OS_global_lock_guard g;
      if (image_flush_running[slot] && image_flush_owner[slot] == self) return;
      if (!image_flush_running[slot]) {
        if (!*pending_mark(handle)) return;
        image_flush_running[slot] = 1;
        image_flush_owner[slot] = self;
        break;
      }
    }
    OS_sleep(1);
  }
  u8* image = handle == I2C_LOCAL_NVRAM ? local_nvram_contents : cache_nvram_contents;
  int n = I2C_WriteDevice(handle, image);
  OS_global_lock_guard g;
  if (n > 0 && *pending_mark(handle)) {
    *pending_mark(handle) = 0;
    --i2c_writes_pending.total_count;
  }
  image_flush_running[slot] = 0;
  image_flush_owner[slot] = nullptr;
}

void flush_sna_deferrals() {
  for (u32 i = 0; i < I2C_SNA_SLOTS; ++i) {
    u8 data[I2C_SNA_SLOT_DATA];
    u32 handle, offset, length;
    {
      OS_global_lock_guard g;
      i2c_sna_slot& s = i2c_writes_pending.sna[i];
      if (!s.pending || i2c_params2[s.handle].flash_in_progress) continue;
      handle = s.handle;
      offset = s.offset;
      length = s.length;
      vmk_Memcpy(data, s.data, length);
      if (s.consecutive_defers > s.most_consecutive_defers) s.most_consecutive_defers = s.consecutive_defers;
      s.consecutive_defers = 0;
      s.pending = 0;
      --i2c_writes_pending.sna_count;
      --i2c_writes_pending.total_count;
      UART_Print("processing deferred sna i2c write. index=%d, total_count=%d\n", i, i2c_writes_pending.total_count);
    }
    if (flush_i2c_request(I2C_REQ_WRITE, handle, data, offset, length) != static_cast<int>(length))
      UART_Print("i2c_err: deferred SnA i2c write failed to complete successfully!\n");
  }
}

// With the global lock held: keeps a write for later. The length when it
// was kept, else 0.
int defer_write(u32 handle, const void* data, u32 offset, u32 length) {
  u32 status = 0;
  if (handle == I2C_LOCAL_NVRAM || handle == I2C_CACHE_NVRAM) {
    // The deferred write is made from the shared image later: it must say
    // what this write says.
    const u8* image = handle == I2C_LOCAL_NVRAM ? local_nvram_contents + offset % LOCAL_NVRAM_SIZE
                                                : cache_nvram_contents + offset;
    u32 room = handle == I2C_LOCAL_NVRAM ? LOCAL_NVRAM_SIZE - offset % LOCAL_NVRAM_SIZE
                                         : (offset < kCacheWorkArea ? kCacheWorkArea - offset : 0);
    if (length > room || vmk_Memcmp(image, data, length) != 0) {
      status = 3;
    } else {
      u8* mark = pending_mark(handle);
      if (!*mark) {
        *mark = 1;
        ++i2c_writes_pending.total_count;
      }
      if (handle == I2C_CACHE_NVRAM) cache_nvram_contents_updated = 1;
    }
  } else if (handle >= I2C_FIRST_SNA && handle <= I2C_LAST_SNA) {
    u32 bay = i2c_params2[handle].bay_index;
    i2c_sna_slot* s = bay <= kMaxBay ? &i2c_writes_pending.sna[bay] : nullptr;
    // A slot keeps one write: a newer one to the same place replaces it,
    // one elsewhere would lose it and is refused.
    if (length > kSnaMaxData || !s || (s->pending && (s->handle != handle || s->offset != offset))) {
      status = 2;
    } else {
      if (!s->pending) {
        ++i2c_writes_pending.sna_count;
        ++i2c_writes_pending.total_count;
      }
      s->pending = 1;
      s->handle = handle;
      s->offset = offset;
      s->length = length;
      vmk_Memcpy(s->data, data, length);
      ++s->consecutive_defers;
      UART_Print("SnA Device=0x%x . Index= %d. num_cons_defers= %d\n", i2c_params2[handle].address, bay,
                 s->consecutive_defers);
    }
  } else {
    status = 3;
  }
  if (status) {
    UART_Print("i2c_err: bad deferral. status = %d\n", status);
    return 0;
  }
  UART_Print("deferring i2c write for device %d, total_count=%d\n", handle, i2c_writes_pending.total_count);
  return static_cast<int>(length);
}

// A device being flashed takes only its flashing code's own transfer;
// anyone else waits for the flash to end. False when the request must be
// refused.
bool wait_out_flash(u32 kind, u32 handle, const void* buffer, u32 offset) {
  i2c_device_record* d = &i2c_params2[handle];
  if (!d->flash_in_progress) return true;
  bool own = kind == I2C_REQ_WRITE ? (buffer == d->flash_buffer && offset == d->flash_offset) : offset == d->flash_offset;
  if (own) return true;
  UART_Print("i2c %s request made while pic flash in progress.  Attempting to wait it out...\n",
             kind == I2C_REQ_READ ? "read" : "write");
  for (u32 i = 0; i < kFlashWaitSteps && d->flash_in_progress; ++i) OS_sleep(kFlashWaitTicks);
  if (d->flash_in_progress) {
    // Passing it on now would break into the device's programming.
    UART_Print("Rejecting i2c request because PIC Flash didn't complete within 15 seconds!\n");
    return false;
  }
  OS_sleep(kFlashSettleTicks);
  UART_Print("PIC flash finished, proceeding with read...\n");
  return true;
}

int process_i2c_request(u32 kind, u32 handle, void* buffer, u32 offset, u32 length) {
  if (handle >= I2C_HANDLE_COUNT) {
    if (handle != I2C_HANDLE_NONE) UART_Print("i2c_err: handle %d too large\n", handle);
    return 0;
  }
  if (i2c_may_wait()) {
    flush_sna_deferrals();
    if (handle == I2C_LOCAL_NVRAM || handle == I2C_CACHE_NVRAM) {
      bool pending, running;
      {
        OS_global_lock_guard g;
        running = image_flush_running[handle == I2C_LOCAL_NVRAM ? 0 : 1];
        pending = *pending_mark(handle) && !running;
        if (pending)
          UART_Print("processing deferred i2c write for device %d. total_count=%d\n", handle,
                     i2c_writes_pending.total_count);
      }
      if (pending || running) write_deferred_image(handle);
    }
    if (!wait_out_flash(kind, handle, buffer, offset)) {
      if (kind == I2C_REQ_READ && buffer) vmk_Memset(buffer, 0, length);
      return 0;
    }
    return flush_i2c_request(kind, handle, buffer, offset, length);
  }
  // The lockup path: nothing would ever make a deferred write again.
  if (i2c_polled_transfer && !OS_interrupt_status_get()) return flush_i2c_request(kind, handle, buffer, offset, length);
  if (kind == I2C_REQ_READ) {
    UART_Print("DONT CALL I2C READ WITH INTS DISABLED!\n");
    return 0;
  }
  OS_global_lock_guard g;
  return defer_write(handle, buffer, offset, length);
}

// Handles 9-28 go to the cache module's engine on boards whose backplane
// hangs off the chipset, to the SAS adapter's I2C on SAS boards.
u8 backplane_initiator() {
  const zkboard::BoardInfo* b = zkboard::find_board(GetPCISubsystemID());
  if (b && b->kind == zkboard::BoardKind::Ahci) return I2C_INITIATOR_ENGINE;
  if (b && b->kind == zkboard::BoardKind::Sas) return I2C_INITIATOR_ADAPTER;
  return I2C_INITIATOR_NONE;
}

}  // namespace

u32 discover_pal_i2c_devices(void) {
  UART_Print("Including SnA discovery on LSI:\n");
  u32 found = 0;
  for (u32 h = I2C_FIRST_SNA; h <= I2C_LAST_SNA; ++h) {
    u8 b;
    i2c_params2[h].present = flush_i2c_request(I2C_REQ_READ, h, &b, 0, 1) == 1;
    if (!i2c_params2[h].present) continue;
    ++found;
    // Listed as the engine's discovery lists its devices.
    const i2c_device_record* d = &i2c_params2[h];
    u8 data[255] = {};
    u32 n = d->size < sizeof data ? d->size : static_cast<u32>(sizeof data);
    if (n) flush_i2c_request(I2C_REQ_READ, h, data, 0, n);
    char version[16];
    if (h == I2C_HD_NVRAM_A1 || h == I2C_HD_NVRAM_A2 || h == I2C_HD_NVRAM_B1 || h == I2C_HD_NVRAM_B2)
      vmk_Snprintf(version, sizeof version, "%02d-%02d", data[0], data[1]);
    else
      vmk_Snprintf(version, sizeof version, "%02d-%02d", data[2], data[12]);
    UART_Print("%s Hdl= %02d. Addr= 0x%2x. V= %s. Data= 0x %02x %02x %02x %02x %02x %02x %02x %02x\n", i2c_label(h), h,
               d->address, version, data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7]);
  }
  UART_Print("%d total i2c devices were discovered on PAL i2c bus\n", found);
  return found;
}

namespace {

// The engine's start under its mutex.
int start_engine() {
  if (!take_initiator(I2C_INITIATOR_ENGINE)) return 1;
  int rc = fen_i2c_engine_start();
  give_initiator(I2C_INITIATOR_ENGINE);
  return rc;
}

}  // namespace

i2c_ops i2c_functions[I2C_INITIATORS] = {kStubs, kStubs, kStubs};

int HAL_API_I2C_Init(void) {
  vmk_Memset(i2c_initiator, 0, sizeof i2c_initiator);
  vmk_Memset(&i2c_writes_pending, 0, sizeof i2c_writes_pending);
  i2c_reset_device_table();
  for (auto& row : i2c_functions) row = kStubs;
  if (fenwick_reg[FENWICK_I2C]) i2c_functions[I2C_INITIATOR_ENGINE] = kEngine;
  // Row 2: the SAS adapter's I2C on SAS boards.
  if (backplane_initiator() == I2C_INITIATOR_ADAPTER)
    i2c_functions[I2C_INITIATOR_ADAPTER] = {LSI_shim_I2CRead, LSI_shim_I2CWrite, LSI_shim_I2CGetDeviceParams,
                                            LSI_shim_I2CResetBus};

  static const u32 kModuleHandles[] = {I2C_BOOTSTRAP_NVRAM, I2C_CACHE_NVRAM,   I2C_SPD,           I2C_LOCAL_NVRAM,
                                       I2C_FBWC_REGISTERS,  I2C_DDR_VREF_ASIC, I2C_DDR_VREF_DRAM, I2C_CACHE_SENSOR};
  for (u32 h : kModuleHandles) i2c_initiator[h] = I2C_INITIATOR_ENGINE;
  u8 backplane = backplane_initiator();
  if (backplane == I2C_INITIATOR_NONE) UART_Print("I2C init:  Unrecognized I2C initiator.\n");
  for (u32 h = I2C_FIRST_SNA; h <= I2C_LAST_SNA; ++h) i2c_initiator[h] = backplane;

  for (auto& m : i2c_mutex)
    if (!m.sem && OS_mutex_create(&m, "GEN_I2C") != OS_SUCCESS) UART_Print("I2C initialization failure.\n");

  int rc = start_engine();
  if (rc != 0) {
    UART_Print("I2C initialization failure .. disabling I2C.\n");
    vmk_Memset(i2c_initiator, 0, sizeof i2c_initiator);
  }
  return rc;
}

int HAL_API_I2C_ReInit(void) {
  if (fenwick_reg[FENWICK_I2C]) i2c_functions[I2C_INITIATOR_ENGINE] = kEngine;
  return start_engine();
}

void HAL_API_I2C_ReDiscover(void) {
  if (i2c_functions[I2C_INITIATOR_ENGINE].read == fen_i2c_api_read && take_initiator(I2C_INITIATOR_ENGINE)) {
    discover_fen_i2c_devices();
    give_initiator(I2C_INITIATOR_ENGINE);
  } else if (i2c_initiator[I2C_FIRST_SNA] == I2C_INITIATOR_ADAPTER) {
    discover_pal_i2c_devices();
  }
}

int HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length) {
  return process_i2c_request(I2C_REQ_READ, handle, buffer, offset, length);
}

int HAL_API_I2C_Write(u32 handle, const void* data, u32 offset, u32 length) {
  return process_i2c_request(I2C_REQ_WRITE, handle, const_cast<void*>(data), offset, length);
}

namespace {

// The one handle with this address, or all ones.
u32 handle_by_address(const u8* descriptor) {
  constexpr u32 kAddressByte = 5;
  u32 matches = 0, handle = 0xFFFFFFFFu;
  for (u32 h = 0; h < I2C_HANDLE_COUNT; ++h) {
    if (!i2c_params2[h].address || i2c_params2[h].address != descriptor[kAddressByte]) continue;
    ++matches;
    handle = h;
  }
  if (matches == 1) return handle;
  UART_Print("i2c_err: Found %d matches!!\n", matches);
  return 0xFFFFFFFFu;
}

}  // namespace

int HAL_API_I2C_Direct_Read(const u8* descriptor, u32 offset, u32 length, void* buffer) {
  u32 h = descriptor ? handle_by_address(descriptor) : 0xFFFFFFFFu;
  if (h == 0xFFFFFFFFu) return -1;
  int n = HAL_API_I2C_Read(h, buffer, offset, length);
  return n > 0 ? n : -1;
}

int HAL_API_I2C_Direct_Write(const u8* descriptor, u32 offset, u32 length, const void* data) {
  u32 h = descriptor ? handle_by_address(descriptor) : 0xFFFFFFFFu;
  if (h == 0xFFFFFFFFu) return -1;
  int n = HAL_API_I2C_Write(h, data, offset, length);
  return n > 0 ? n : -1;
}

int HAL_API_I2C_GetDeviceParams(u32 handle, i2c_device_params* params) {
  if (handle >= I2C_HANDLE_COUNT) return 1;
  return i2c_functions[i2c_initiator[handle] < I2C_INITIATORS ? i2c_initiator[handle] : 0].get_device_params(handle,
                                                                                                          params);
}

int HAL_API_I2C_Reset_Bus(u32 bus, u32 time) {
  process_deferred_i2c_writes();
  int rc = 0;
  for (u32 who = 0; who < I2C_INITIATORS; ++who) {
    if (!take_initiator(who)) continue;
    rc |= i2c_functions[who].reset_bus(bus, time);
    give_initiator(who);
  }
  return rc;
}

void I2C_Dev_State_Update(u32 handle, const void* buffer, u32 offset, u32 flag) {
  if (handle >= I2C_HANDLE_COUNT) return;
  i2c_device_record* d = &i2c_params2[handle];
  u8 set = flag ? 1 : 0;
  bool changed;
  {
    OS_global_lock_guard g;
    changed = d->flash_in_progress != set;
    d->flash_in_progress = set;
    d->flash_buffer = set ? buffer : nullptr;
    d->flash_offset = set ? offset : 0;
  }
  if (!changed) return;
  u32 seconds = OS_time_get() / OS_TICKS_PER_SECOND;
  if (set)
    UART_Print("%s Setting flash flag at %dsec.\n", i2c_label(handle), seconds);
  else
    UART_Print("%s Clearing flash flag at %dsec.\n", i2c_label(handle), seconds);
}

void process_deferred_i2c_writes(void) {
  if (!i2c_may_wait()) return;
  if (i2c_writes_pending.local_pending) {
    UART_Print("Background/flush local i2c...\n");
    write_deferred_image(I2C_LOCAL_NVRAM);
  }
  if (i2c_writes_pending.cache_pending) {
    UART_Print("Background/flush cache i2c...\n");
    write_deferred_image(I2C_CACHE_NVRAM);
  }
  flush_sna_deferrals();
}

void i2c_clear_image_deferral(u32 handle) {
  OS_global_lock_guard g;
  u8* mark = pending_mark(handle);
  if (*mark) {
    *mark = 0;
    --i2c_writes_pending.total_count;
  }
}

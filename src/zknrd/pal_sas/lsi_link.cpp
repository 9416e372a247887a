// The SAS adapter's blocking exchanges: a firmware task posts its request,
// suspends on its mailbox and is resumed from the reply path (or by a
// recovery, which it then sees and fails). Here: a phy's link-error
// counters from SAS PHY page 1, cleared on the IOC when asked.
#include "cli/uart.h"
#include "hal_marlow/i2c_api.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

namespace {

constexpr u32 kNoTask = 0xFFFFFFFFu;
// Written into a status field before a request is posted. If it is still there after the wake-up,
// no reply was recorded.
constexpr u16 kNoReply = 0xFFFF;
constexpr u32 kFailed = 4;
constexpr u32 kPhyPageCounters = 12;  // InvalidDwordCount, then the three others

// An adapter number out of range gives null instead of reading past DevExtArray, so callers test
// the pointer before any use.
LsiAdapterExtension* adapter_ext(u8 adapter) { return adapter < PAL_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr; }

// Whether the calling thread may suspend for a reply: a firmware task that
// does not hold the global lock (the reply path takes it).
bool may_suspend(u32 task) { return task != kNoTask && !PAL_API_IsGlobalLockHeld(); }

}  // namespace

// The atomic exchange takes the task out of the slot and empties it in one step, so when a reply
// and a recovery both get here, one resumes the task and the other finds kNoTask and returns. A
// nonzero result from PAL_CO_ResumeTask prints `failure` with the task's id.
void ResumeWaitingTask(LsiAdapterExtension* x, u32 slot, const char* failure) {
  u32 task = __atomic_exchange_n(&x->waiting_task[slot], kNoTask, __ATOMIC_ACQ_REL);
  if (task == kNoTask) return;
  if (PAL_CO_ResumeTask(task)) UART_Print(failure, task);
}

// Reads the page in one suspended exchange and returns 0 with the counters filled, or kFailed with
// the four counters zeroed. `clear` is an input and is left as it was.
u32 LSI_shim_CSMIGetLinkErrors(u8 adapter, u32 phy, void* record) {
  auto* rec = static_cast<LsiLinkErrors*>(record);
  LsiAdapterExtension* x = adapter_ext(adapter);
  // Must come before `fail` can run, because that writes through rec.
  if (!rec) return kFailed;
  auto fail = [&] {
    rec->invalid_dword = rec->disparity = rec->loss_of_sync = rec->reset_problem = 0;
    return kFailed;
  };
  u32 task = PAL_CO_GetCurrentTaskId();
  u8* page = x ? x->page_buffer[static_cast<u32>(LSI_BUF_EXT_FIRST) + LSI_EXT_SAS_PHY_1] : nullptr;
  // Only a task that can wait, one read at a time, on an adapter that runs.
  bool busy = x && __atomic_load_n(&x->waiting_task[LSI_WAIT_LINK], __ATOMIC_ACQUIRE) != kNoTask;
  // The null tests on x come first, since the later terms read its fields. A nonempty wait slot
  // means another task's read is still using this page buffer and status.
  if (!x || !page || !may_suspend(task) || busy || x->recovery_state || x->disabled) {
    UART_Print("PAL Shim GetLinkErrors thread suspend failed (read) - task 0x%x\n", task);
    return fail();
  }
  // Reset before the request goes out, so that a status from an earlier read cannot pass for this
  // one's reply.
  x->phy1_status = kNoReply;
  // The slot is filled before sending, so the reply path finds a task to resume however soon the
  // reply comes.
  x->waiting_task[LSI_WAIT_LINK] = task;
  SendExtendedConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, &x->ext_header[LSI_EXT_SAS_PHY_1], phy, page);
  u32 rc = PAL_CO_SuspendCurrentTask(task);
  // After a failed suspend the task may still be in the slot. Emptying it keeps a late reply from
  // resuming this task at some unrelated wait, and lets the next caller in.
  __atomic_store_n(&x->waiting_task[LSI_WAIT_LINK], kNoTask, __ATOMIC_RELEASE);
  // Resumed by a recovery, not by the reply: nothing came.
  if (rc || x->phy1_status == kNoReply) {
    UART_Print("PAL Shim GetLinkErrors thread suspend failed (read) - task 0x%x\n", task);
    return fail();
  }
  if (x->phy1_status) {
    UART_Print("PAL Shim GetLinkErrors thread PHY Error read failed) - status 0x%x\n", x->phy1_status);
    return fail();
  }
  // The four little-endian counters lie one after the other at page offsets 12, 16, 20 and 24.
  rec->invalid_dword = get_le32(page + kPhyPageCounters);
  rec->disparity = get_le32(page + kPhyPageCounters + 4);
  rec->loss_of_sync = get_le32(page + kPhyPageCounters + 8);
  rec->reset_problem = get_le32(page + kPhyPageCounters + 12);
  // Done after the counters were copied, so the caller gets the values from before the clear. The
  // function returns 0 without learning whether the clear worked.
  if (rec->clear) {
    // Sent on the same SMID; nobody waits for its reply.
    u16 smid = ReservedSmid(x, LSI_SMID_EVENT);
    u8* f = SmidFrame(x, smid);
    vmk_Memset(f, 0, 24);
    f[MPI_IOUNIT_CONTROL_OPERATION] = MPI_SAS_OP_PHY_CLEAR_ERROR_LOG;
    f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
    f[MPI_IOUNIT_CONTROL_PHY_NUM] = static_cast<u8>(phy);
    // The SMID goes in the descriptor's upper 16 bits: SMID 5 gives 0x00050000, or'ed with the
    // type flags.
    PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The backplane's I2C devices on the adapter's own buses (the Toolbox ISTWI
// tool), and the GPIOs that reset those buses (IO Unit page 3).

namespace {

// Offsets in the page held in LSI_BUF_MFG_8: a count byte at 24, then entries of 20 bytes from 28
// on.
constexpr u32 kMfg8Count = 24, kMfg8Entries = 28, kMfg8EntrySize = 20;
constexpr u8 kTypeMemory = 6, kTypeCarrier = 2;
constexpr u8 kIstwiReadWrite = 0x03;
constexpr u8 kIstwiWriteData = 0x10, kIstwiSequence = 0x20;
constexpr u8 kAutoReserveRelease = 0x80;
constexpr u32 kToolDevIndex = 20, kToolAction = 22, kToolFlags = 23, kToolTx = 24, kToolRx = 26, kToolSgl = 48;
constexpr u8 kSgeOffset = 0xD6, kSgeWrite = 0xD7, kSgeRead = 0xD3;
constexpr u32 kMaxI2CBytes = 1024;
// Retries after the first attempt, so an operation is sent at most three times.
constexpr u32 kIstwiRetries = 2;
constexpr u32 kIoUnit3GpioVal = 8;

// The ISTWI status values for which I2CReadWrite sends again; any other nonzero value ends the
// operation at once.
bool retryable(u8 istwi) { return istwi == 1 || istwi == 2 || istwi == 4; }

// One exchange on the I2C slot: `post` sends, the task waits for the reply,
// which sets *status. False (with the message) when the task could not wait
// or a recovery resumed it instead.
template <typename Post>
bool exchange(LsiAdapterExtension* x, u32 task, volatile u16* status, const char* failure, Post post) {
  *status = kNoReply;
  // As with the link slot, the task is recorded before `post` runs, so that the reply has someone
  // to resume.
  x->waiting_task[LSI_WAIT_I2C] = task;
  post();
  u32 rc = PAL_CO_SuspendCurrentTask(task);
  __atomic_store_n(&x->waiting_task[LSI_WAIT_I2C], kNoTask, __ATOMIC_RELEASE);
  if (rc || *status == kNoReply) {
    UART_Print(failure, task);
    return false;
  }
  return true;
}

// Tested once before an operation starts. The slot is shared by reads, writes, GPIO changes and
// the reset delay, so a task waiting in any of them makes this false for the others.
bool can_wait(LsiAdapterExtension* x, u32 task) {
  return may_suspend(task) && !x->recovery_state && !x->disabled &&
         __atomic_load_n(&x->waiting_task[LSI_WAIT_I2C], __ATOMIC_ACQUIRE) == kNoTask;
}

enum { kRead = 0, kWrite = 1 };

// Returns the number of data bytes moved, with 0 for every failure. The DMA buffer holds the
// device offset in its first `width` bytes and the data right behind it, for both directions.
int I2CReadWrite(u32 function, u32 index, u8* buffer, u32 offset, u32 length) {
  LsiAdapterExtension* x = adapter_ext(0);
  u32 task = PAL_CO_GetCurrentTaskId();
  if (!x || !x->i2c_buffer) return 0;
  // page8_index 255 marks a map entry for which BuildI2CMappingTable found no device.
  if (index >= LSI_I2C_MAP_ENTRIES || x->i2c_map[index].page8_index == 255) {
    UART_Print("PAL Shim I2C device 0x%x can't be mapped\n", index);
    return 0;
  }
  const LsiI2CMapEntry& m = x->i2c_map[index];
  if (!m.offset_width) {
    UART_Print("PAL Shim I2C bad Mfg. Page 8 offset for index %d\n", index);
    return 0;
  }
  if (function != kRead && function != kWrite) {
    UART_Print("PAL Shim I2CReadWrite bad function %d\n", function);
    return 0;
  }
  if (!can_wait(x, task)) {
    UART_Print("PAL Shim I2C thread suspend resv/rel failed - task 0x%x\n", task);
    return 0;
  }
  const u32 width = m.offset_width;
  u8* data = x->i2c_buffer;
  // The offset goes out most significant byte first: with width 2, offset 0x1234 becomes 0x12,
  // 0x34.
  for (u32 i = 0; i < width; ++i) data[i] = static_cast<u8>(offset >> (8 * (width - 1 - i)));
  if (function == kWrite) vmk_Memcpy(data + width, buffer, length);
  u16 smid = ReservedSmid(x, LSI_SMID_I2C);
  u8* f = SmidFrame(x, smid);
  for (u32 attempt = 0;; ++attempt) {
    // The frame is rebuilt for each attempt, while the offset and write data in the DMA buffer are
    // kept from the first.
    vmk_Memset(f, 0, x->frame_size);
    f[0] = kIstwiReadWrite;
    f[MPI_MSG_FUNCTION] = MPI_FUNCTION_TOOLBOX;
    put_le16(f + kToolDevIndex, m.page8_index);
    f[kToolFlags] = kAutoReserveRelease;
    u64 phys = PAL_API_VirtToPhys(data);
    if (function == kWrite) {
      f[kToolAction] = kIstwiWriteData;
      // A write is one transfer of offset and data together: width 2 and length 16 send 18 bytes
      // under a single element.
      put_le16(f + kToolTx, static_cast<u16>(width + length));
      put_le32(f + kToolSgl, static_cast<u32>(kSgeWrite) << MPI_SGE_FLAGS_SHIFT | (width + length));
      put_le64(f + kToolSgl + 4, phys);
    } else {
      // A read sends the offset and then receives the data, so it needs two elements: the first
      // covers the offset bytes, the second starts `width` bytes further on and takes `length`
      // bytes.
      f[kToolAction] = kIstwiSequence;
      put_le16(f + kToolTx, static_cast<u16>(width));
      put_le16(f + kToolRx, static_cast<u16>(length));
      put_le32(f + kToolSgl, static_cast<u32>(kSgeOffset) << MPI_SGE_FLAGS_SHIFT | width);
      put_le64(f + kToolSgl + 4, phys);
      put_le32(f + kToolSgl + MPI_SGE_BYTES, static_cast<u32>(kSgeRead) << MPI_SGE_FLAGS_SHIFT | length);
      put_le64(f + kToolSgl + MPI_SGE_BYTES + 4, phys + width);
    }
    if (!exchange(x, task, &x->i2c_ioc_status, "PAL Shim I2C thread suspend resv/rel failed - task 0x%x\n", [&] {
          PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
        }))
      return 0;
    // Both the IOC's status and the bus status must be 0. An IOC error with an ISTWI status that
    // is not retryable gives up immediately.
    if (!x->i2c_ioc_status && !x->istwi_status) break;
    if (!retryable(x->istwi_status) || attempt == kIstwiRetries) return 0;
  }
  // For a write the count includes the offset bytes, which are subtracted below: 18 sent with
  // width 2 returns 16.
  const u32 count = x->istwi_count;
  if (function == kRead) {
    // Never more than was asked for.
    u32 n = count < length ? count : length;
    if (n) vmk_Memcpy(buffer, data + width, n);
    return static_cast<int>(n);
  }
  // Never below 0.
  return count > width ? static_cast<int>(count - width) : 0;
}

// Reads the current page, changes bit 0 of one 16-bit GPIO value and writes the whole page back,
// so the other GPIOs keep the values just read. It takes two exchanges, each with its own wait.
bool GpioRMW(LsiAdapterExtension* x, u32 task, u32 gpio, u32 value) {
  u8* page = x->page_buffer[LSI_BUF_IO_UNIT_3];
  u32 bytes = x->io_unit3_header.PageLength * 4u;
  // Testing the size first keeps the subtraction from wrapping. A PageLength of 4 is 16 bytes,
  // which leaves room for GPIOs 0 to 3.
  if (!page || bytes <= kIoUnit3GpioVal || gpio >= (bytes - kIoUnit3GpioVal) / 2) return false;
  if (!exchange(x, task, &x->gpio_status, "PAL Shim I2C thread GpioRMW suspend1 failed - task 0x%x\n", [&] {
        SendConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, &x->io_unit3_header, 0, page);
      }))
    return false;
  u8* v = page + kIoUnit3GpioVal + gpio * 2;
  v[0] = static_cast<u8>(value ? (v[0] | 1) : (v[0] & ~1));
  return exchange(x, task, &x->gpio_status, "PAL Shim I2C thread GpioRMW suspend2 failed - task 0x%x\n", [&] {
    SendConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, &x->io_unit3_header, 0, page);
  });
}

}  // namespace

// Works in two passes: the first finds the one or two buses that carry memories at 0x50 or 0x51,
// the second gives each known device a fixed index by its type, bus and address. Every entry is
// first marked unmapped, so a missing or short page leaves an empty map.
void BuildI2CMappingTable(LsiAdapterExtension* x) {
  for (LsiI2CMapEntry& e : x->i2c_map) {
    vmk_Memset(&e, 0, sizeof e);
    e.page8_index = 255;
  }
  x->i2c_bus_low = x->i2c_bus_high = 255;
  const u8* p = x->page_buffer[LSI_BUF_MFG_8];
  u32 bytes = x->mfg8_bytes;
  if (!p || bytes <= kMfg8Entries) return;
  // The entry count is bounded by the page.
  u32 room = (bytes - kMfg8Entries) / kMfg8EntrySize;
  u32 count = p[kMfg8Count] < room ? p[kMfg8Count] : room;
  if (!count) return;
  u8 first = 255, second = 255;
  for (u32 i = 0; i < count; ++i) {
    const u8* e = p + kMfg8Entries + i * kMfg8EntrySize;
    if (e[4] != kTypeMemory || (e[6] != 0x50 && e[6] != 0x51)) continue;
    if (first == 255) {
      first = e[5];
    } else if (e[5] != first && second == 255) {
      second = e[5];
    } else if (e[5] != first && e[5] != second) {
      UART_Print("PAL Shim Mfg Page8 > 2 backplane bus numbers\n");
    }
  }
  // The smaller bus number becomes the low bus, whichever was seen first: buses 3 then 1 give low
  // 1 and high 3. With a single bus 3, low is 3 and high stays 255.
  x->i2c_bus_low = first != 255 && (second == 255 || first < second) ? first : second;
  x->i2c_bus_high = x->i2c_bus_low == first ? second : first;
  for (u32 i = 0; i < count; ++i) {
    const u8* e = p + kMfg8Entries + i * kMfg8EntrySize;
    u8 type = e[4], bus = e[5], address = e[6];
    bool low = bus == x->i2c_bus_low, high = bus == x->i2c_bus_high && bus != 255;
    u32 index = 255;
    // On the low bus, carriers 0x68 to 0x6F get indexes 11 to 18, on the high bus 19 to 26.
    // Memories at 0x50 and 0x51 get 9 and 10, or 27 and 28.
    if (type == kTypeCarrier && address >= 0x68 && address <= 0x6F && (low || high))
      index = low ? address - 93u : address - 85u;
    else if (type == kTypeMemory && address == 0x50 && (low || high))
      index = high ? 27 : 9;
    else if (type == kTypeMemory && address == 0x51 && (low || high))
      index = high ? 28 : 10;
    if (index >= LSI_I2C_MAP_ENTRIES) continue;
    // Two page entries that lead to the same index share one slot, and the later one stays.
    LsiI2CMapEntry& m = x->i2c_map[index];
    u32 flags = get_le32(e);
    m.speed = (flags & 0x10) ? 400 : 100;
    m.address = address;
    m.bus = bus;
    m.page8_index = static_cast<u8>(i);
    m.type = type;
    m.offset_width = static_cast<u8>((flags >> 8) & 7);
    if (type == kTypeMemory) {
      u32 params = get_le32(e + 12);
      m.params[0] = static_cast<u8>(params >> 16);
      m.params[1] = static_cast<u8>(params >> 8);
      m.params[2] = static_cast<u8>(params);
    }
  }
}

// The length limit is applied here and in LSI_shim_I2CWrite, before I2CReadWrite copies anything
// through the adapter's buffer.
int LSI_shim_I2CRead(u32 index, void* buffer, u32 offset, u32 length) {
  if (!length || length > kMaxI2CBytes) return 0;
  return I2CReadWrite(kRead, index, static_cast<u8*>(buffer), offset, length);
}

int LSI_shim_I2CWrite(u32 index, const void* buffer, u32 offset, u32 length) {
  if (!length || length > kMaxI2CBytes) return 0;
  return I2CReadWrite(kWrite, index, static_cast<u8*>(const_cast<void*>(buffer)), offset, length);
}

// Sets the bus's reset GPIO, sleeps for hold_ms and clears it again. Returns 1 on failure; 0 means
// done, but also that there is no adapter, no such bus or no GPIO assigned (255).
int LSI_shim_I2CResetBus(u32 bus, u32 hold_ms) {
  LsiAdapterExtension* x = adapter_ext(0);
  if (!x || (bus != 4 && bus != 5)) return 0;
  u8 gpio = x->i2c_reset_gpio[bus - 4];
  if (gpio == 255) return 0;
  u32 task = PAL_CO_GetCurrentTaskId();
  if (!can_wait(x, task) || !x->i2c_reset_timer) {
    UART_Print("PAL Shim I2C thread reset suspend failed - task 0x%x\n", task);
    return 1;
  }
  if (!GpioRMW(x, task, gpio, 1)) return 1;
  // The line is held for the time asked; the timer resumes the task.
  x->waiting_task[LSI_WAIT_I2C] = task;
  // The slot is filled before the timer starts, so that I2CResetDelay finds the task even when the
  // delay is very short.
  PAL_API_RequestTimerCall(x->i2c_reset_timer, hold_ms * 1000);
  u32 rc = PAL_CO_SuspendCurrentTask(task);
  __atomic_store_n(&x->waiting_task[LSI_WAIT_I2C], kNoTask, __ATOMIC_RELEASE);
  if (rc) UART_Print("PAL Shim I2C thread reset suspend failed - task 0x%x\n", task);
  // Tried even when the wait failed, so that the GPIO is not simply left set.
  return GpioRMW(x, task, gpio, 0) ? 0 : 1;
}

// Ends the hold begun in LSI_shim_I2CResetBus by resuming the task in the I2C slot; with an empty
// slot it does nothing.
void I2CResetDelay(u32 argument) {
  LsiAdapterExtension* x = adapter_ext(static_cast<u8>(argument));
  if (x) ResumeWaitingTask(x, LSI_WAIT_I2C, "PAL Shim I2C thread reset resume failed - task 0x%x\n");
}

int LSI_shim_I2CGetDeviceParams(u32 index, i2c_device_params* params) {
  LsiAdapterExtension* x = adapter_ext(0);
  // The map holds 32 devices: index 32 is none of them.
  if (!x || !params || index >= LSI_I2C_MAP_ENTRIES || x->i2c_map[index].page8_index == 255) return 1;
  const LsiI2CMapEntry& m = x->i2c_map[index];
  vmk_Memset(params, 0, sizeof *params);
  params->type = m.type == kTypeMemory ? 2 : 1;
  // The buses are reported as 4 and 5, the numbers LSI_shim_I2CResetBus accepts.
  params->bus = m.bus == x->i2c_bus_low ? 4 : 5;
  // The 7-bit address is moved up to its place in the bus's address byte: 0x50 becomes 0xA0.
  params->address = static_cast<u8>(m.address << 1);
  params->offset_bytes = m.offset_width;
  if (m.type == kTypeMemory) {
    // Each step of the size code doubles the size: 1 is 128, 2 is 256 and 7 is 8192. Code 0 is
    // also taken as 8192, which avoids a shift by -1.
    params->size = m.params[2] ? 128u << (m.params[2] - 1) : 8192;
    params->page_size = m.params[1];
  }
  (void)m.speed;
  return 0;
}

// The non-volatile memory commands and the manufacturing data parser.
#include "bmic/nvram_commands.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "pal/pal.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/ris_services.h"
#include "tasks/dispatch_internal.h"

u8 cache_serial_number[16];
u8 host_i2c_autorev;
u8 cache_i2c_autorev;

namespace {

constexpr u32 kFactorySize = 256;
constexpr u32 kBlock = 128;
constexpr u32 kSerialLength = 15;
constexpr u32 kIdLength = 13;
constexpr u8 kBmicWriteCdb = 0x27;  // the CDB of a controller command that brings host data

// Pass-through devices 0-3 are read-only memories read through the image
// service; 4 and 5 are the backplane memories, each with its alternative.
constexpr u32 kMemoryDevice[4] = {I2C_LOCAL_NVRAM, I2C_HOST_NVRAM, I2C_CACHE_NVRAM, I2C_BOOTSTRAP_NVRAM};

u32 smaller(u32 a, u32 b) { return a < b ? a : b; }

// The backplane memory of device 4 or 5: the first handle, or its
// alternative when a one-byte read of the first fails.
u32 backplane_handle(u32 device) {
  u32 first = device == 4 ? I2C_HD_NVRAM_A1 : I2C_HD_NVRAM_B2;
  u32 other = device == 4 ? I2C_HD_NVRAM_A2 : I2C_HD_NVRAM_B1;
  u8 probe;
  return HAL_API_I2C_Read(first, &probe, 0, 1) == 1 ? first : other;
}

// What one manufacturing block holds.
struct mfg_data {
  u8 sas_address[8];
  u8 serial[16];
  u8 id[kIdLength + 1];
  u8 revision;
  bool have_address;
};

// Parses one 128-byte block; true when its end item is found within the
// block and its bytes sum to 0. An item or sub-item that runs past the
// block fails it.
bool parse_block(const u8* b, mfg_data* out) {
  u32 sum_from = 0;
  u32 pos = 0;
  while (pos < kBlock) {
    u8 tag = b[pos];
    if (tag & 0x80) {
      if (pos + 3 > kBlock) return false;
      u32 length = b[pos + 1] + 256u * b[pos + 2];
      u32 data = pos + 3, end = data + length;
      if (end > kBlock) return false;
      u32 item = tag & 0x7F;
      u32 next = end;
      if (item == 13) {
        for (u32 sp = data; sp < end;) {
          u32 kind = b[sp] & 0x3F;
          if (kind == 0x3B) {
            // The rest of the block is summed from byte 6.
            sum_from = 6;
            next = pos + 6;
            break;
          }
          if (sp + 3 > end) return false;
          u32 sub_length = get_le16(b + sp + 1);
          u32 sub = sp + 3;
          if (sub + sub_length > end) return false;
          if (kind == 0x3C) {
            vmk_Memcpy(out->sas_address, b + sub, smaller(sub_length, 8));
            out->have_address = true;
          } else if (kind == 0x3D) {
            vmk_Memcpy(out->serial, b + sub, smaller(sub_length, kSerialLength));
          }
          sp = sub + sub_length;
        }
      } else if (item == 4) {
        vmk_Memcpy(out->id, b + data, smaller(length, kIdLength));
      }
      pos = next;
      continue;
    }
    u32 type = tag & 0x78;
    if (type == 0x78) {
      u32 sum = 0;
      for (u32 i = sum_from; i <= pos; ++i) sum += b[i];
      return (sum & 0xFF) == 0;
    }
    u32 size = (tag & 7u) + 1;
    if (pos + size > kBlock) return false;
    if (type == 0x70 && size >= 2) out->revision = b[pos + 1] ? b[pos + 1] : (size >= 3 ? b[pos + 2] : 0);
    pos += size;
  }
  return false;
}

}  // namespace

void parse_factory_nvram_data(u32 device, const u8* image) {
  if (!image || (device != I2C_HOST_NVRAM && device != I2C_CACHE_NVRAM)) return;
  bool host = device == I2C_HOST_NVRAM;
  u8* serial = host ? board_serial_number : cache_serial_number;
  vmk_Memset(serial, ' ', kSerialLength);
  serial[kSerialLength] = 0;
  const u32 first = host ? 0 : kBlock;
  for (u32 at = first; at < kFactorySize; at += kBlock) {
    mfg_data d{};
    vmk_Memset(d.serial, ' ', kSerialLength);
    if (!parse_block(image + at, &d)) continue;
    // Only the block that passes gives its values.
    if (d.have_address) vmk_Memcpy(wwid_number, d.sas_address, sizeof d.sas_address);
    vmk_Memcpy(serial, d.serial, kSerialLength);
    serial[kSerialLength] = 0;
    if (host) {
      UART_Print("Board SN=%s\n", reinterpret_cast<const char*>(serial));
      host_i2c_autorev = d.revision;
      UART_Print("PASSED: Mfg NVRAM is valid. Autorev=%u\n", d.revision);
      if (d.id[0] == 'v') UART_Print("  Board build Mfg string %s\n", reinterpret_cast<const char*>(d.id));
    } else {
      UART_Print("DIMM SN=%s\n", reinterpret_cast<const char*>(serial));
      cache_i2c_autorev = d.revision;
      UART_Print("DIMM HW Revision = 0x%X\n", d.revision);
    }
    return;
  }
}

u32 bmic_SenseNVRAM(logical_request* request) {
  u32 handle, length;
  switch (request->Command) {
    case BMIC_SENSE_LOCAL_NVRAM:
      handle = I2C_LOCAL_NVRAM;
      length = LOCAL_NVRAM_DEVICE_SIZE;
      break;
    case BMIC_SENSE_FACTORY_NVRAM:
      handle = I2C_HOST_NVRAM;
      length = kFactorySize;
      break;
    case BMIC_SENSE_CACHE_NVRAM:
      handle = I2C_CACHE_NVRAM;
      length = CACHE_NVRAM_SIZE;
      break;
    default:
      request->Status = BMIC_INVALID;
      return 1;
  }
  // A cleared buffer: what a refused read leaves is zeros, never stale memory.
  void* buffer = bmic_alloc(length);
  I2C_Read(handle, buffer, 0, length);
  bmic_send(request, buffer, length);
  bmic_free(buffer);
  return 1;
}

u32 bmic_SetNVRAM(logical_request* request) {
  if (request->Command != BMIC_SET_FACTORY_NVRAM) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  void* buffer = bmic_alloc(kFactorySize);
  // A shorter image would be written with zeros in place of the rest.
  if (!bmic_receive_all(request, buffer, kFactorySize)) {
    bmic_free(buffer);
    request->Status = BMIC_INVALID;
    return 1;
  }
  // A refused or short write is a failed transfer, not a success.
  if (I2C_Write(I2C_HOST_NVRAM, buffer, 0, kFactorySize) != static_cast<int>(kFactorySize))
    request->Status = BMIC_I2C_FAILED;
  bmic_free(buffer);
  return 1;
}

u32 bmic_i2c_nvram_passthru(logical_request* request) {
  u64 block = request->block;
  u32 offset = static_cast<u32>(block & 0xFFFF);
  u32 write = static_cast<u32>((block >> 16) & 1);
  u32 device = static_cast<u32>((block >> 24) & 0xFF);
  u32 length = smaller(bmic_host_bytes(request), request->count & 0xFFFF);
  UART_Print("i2c_nvram_passthru: block = 0x%016llx block_count = %u\n", static_cast<unsigned long long>(block),
             request->count);
  UART_Print("dev_id  = %u\n", device);
  UART_Print("iswrite = %u\n", write);
  UART_Print("offset  = %u\n", offset);
  UART_Print("length  = %u\n", length);

  u32 handle;
  bool memory = device < 4;
  if (memory) {
    handle = kMemoryDevice[device];
    if (write || !I2C_IsNVRAM(handle)) {
      request->Status = BMIC_INVALID;
      return 1;
    }
  } else if (device == 4 || device == 5) {
    handle = backplane_handle(device);
  } else {
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (length == 0 || offset + length > I2C_NVRAMSize(handle)) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  // A write takes its data from the host: a command that carries none (the
  // read form of the CDB, whose buffer the host only receives into), or
  // less than the count it names, is the host's error and writes nothing.
  const bool host_sends = request->cdb[0] == kBmicWriteCdb;
  if (write && (!host_sends || bmic_host_bytes(request) < (request->count & 0xFFFF))) {
    UART_Print("i2c_nvram_passthru: the host sent %u bytes to write, not %u\n",
               host_sends ? bmic_host_bytes(request) : 0u, request->count & 0xFFFF);
    request->Status = BMIC_INVALID;
    return 1;
  }
  // Likewise a host's read in the write form: its buffer only carries data
  // to the controller, so what was read would reach nobody. (The console's
  // own requests use one buffer both ways.)
  if (!write && host_sends && host_command_of(request)) {
    UART_Print("i2c_nvram_passthru: a read sent with the write form of the command returns nothing\n");
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (write) {
    void* data = bmic_alloc(length);
    bmic_receive(request, data, length);
    if (HAL_API_I2C_Write(handle, data, offset, length) != static_cast<int>(length)) {
      UART_Print("Unable to write to dev_id %u\n", device);
      request->Status = BMIC_I2C_FAILED;
    }
    bmic_free(data);
    return 1;
  }
  auto* data = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, length));
  vmk_Memset(data, 0, length);
  int n = memory ? I2C_Read(handle, data, offset, length) : HAL_API_I2C_Read(handle, data, offset, length);
  if (n != static_cast<int>(length)) {
    UART_Print("Unable to read from dev_id %u\n", device);
    request->Status = BMIC_I2C_FAILED;
  } else {
    bmic_send(request, data, length);
  }
  __mem_free(MEM_POOL_SHRAM, data);
  return 1;
}

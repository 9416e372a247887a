// The console's "vc_test" command: a bench tool for the drive carriers and
// the I2C memories of the backplanes. A carrier is reached by its I2C
// handle, or by drive number: directly over I2C for a drive on the
// controller, through its enclosure processor's pass-through otherwise.
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/carrier_flash.h"
#include "encl/i2c_backplane.h"
#include "encl/tray_data.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/hal_timer.h"
#include "pal/palmgr.h"
#include "resource/cli_break.h"
#include "resource/dump.h"
#include "resource/mem.h"
#include "resource/rom_layout.h"

namespace {

constexpr u32 kDrives = 32;
constexpr u8 kPageRegister = 7, kPassCounterRegister = 3;
constexpr u8 kPassRead = 0x26, kPassWrite = 0x27, kSubRead = 0x21, kSubWrite = 0x20;
constexpr u32 kDriverStatusGood = 3;  // below: the pass-through worked
// The memory test runs over a carrier's memory window, registers 128-255.
constexpr u32 kTestOffset = 128, kTestBytes = 128, kTestPasses = 10000;
constexpr u32 kCopyBytes = 128;
constexpr u32 kCarrierBytes = 256;  // a carrier's register file
constexpr u32 kCarrierImage0 = 16, kCarrierImage1 = 17;

bool is(const char* word, const char* name) { return std::strncmp(word, name, std::strlen(name)) == 0; }

bool carrier_handle(u32 handle) {
  if (handle >= I2C_FIRST_CARRIER && handle <= I2C_LAST_CARRIER) return true;
  UART_Print("   Invalid device handle!\n");
  return false;
}

u8 write_pattern_byte(u32 pattern, u32 offset, u32 i) {
  switch (pattern) {
    case 0: return 0x00;
    case 1: return 0xFF;
    case 2: return static_cast<u8>(offset + i);
    case 3: return static_cast<u8>(~(offset + i));
    case 4: return static_cast<u8>(i);
    default: return static_cast<u8>(~i);
  }
}

u8 test_pattern_byte(u32 pattern, u32 i) {
  switch (pattern) {
    case 0: return 0x00;
    case 1: return 0xFF;
    case 2: return static_cast<u8>(i - 128);
    case 3: return static_cast<u8>(i ^ 0x7F);
    case 4: return static_cast<u8>(i);
    default: return static_cast<u8>(~i);
  }
}

u8* take_buffer(u32 length) {
  u8* b = length ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length)) : nullptr;
  if (b) std::memset(b, 0, length);
  return b;
}

// A transfer stays inside the device: a carrier's 256 bytes, which a
// transfer does not wrap around.
bool range_ok(u32 offset, u32 n) {
  if (offset <= kCarrierBytes && n <= kCarrierBytes - offset) return true;
  UART_Print("   Invalid offset/length! (offset + length at most %u)\n", kCarrierBytes);
  return false;
}

bool write_page(u32 handle) {
  u8 zero = 0;
  if (HAL_API_I2C_Write(handle, &zero, kPageRegister, 1) == 1) return true;
  UART_Print("Error - can not send page value!\n");
  return false;
}

// A read by handle: the page register first, then the bytes.
void read_handle(u32 handle, u32 offset, u32 n) {
  u8* buffer = take_buffer(n);
  if (!buffer) {
    UART_Print("Error - can not allocate buffer space!\n");
    return;
  }
  write_page(handle);
  int got = HAL_API_I2C_Read(handle, buffer, offset, n);
  if (static_cast<u32>(got) != n) UART_Print("   Error! (0x%X)\n", static_cast<u32>(got));
  if (got) dump_hex(buffer, n, DUMP_HEX_INDEX);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

// The drive's record when it is present, else null after saying so.
drive_parms* present_drive(u32 drive) {
  drive_parms* p = drive < kDrives ? drive_record(drive) : nullptr;
  if (p && p->drive_installed) return p;
  UART_Print("   D%03u is not present\n", drive);
  return nullptr;
}

bool direct_attached(u32 drive) { return drive < PALMGR.max_da_devices; }

// The enclosure processor of the drive's box when it announces carrier
// support (bit 2 of its inquiry byte 54), else 0: nothing is sent.
u32 carrier_sep(u32 drive) {
  constexpr u8 kCarrierSupport = 0x04;
  const u32 sep = vc_drive_sep(drive);
  const drive_parms* s = sep ? drive_record(sep) : nullptr;
  return s && (s->inquiry_data[54] & kCarrierSupport) ? sep : 0;
}

// The pass-through CDB to the drive's enclosure processor.
void pass_cdb(u8* cdb, bool write, u32 bay, u32 offset, u32 n) {
  std::memset(cdb, 0, 10);
  cdb[0] = write ? kPassWrite : kPassRead;
  cdb[2] = static_cast<u8>(bay);
  cdb[3] = static_cast<u8>(offset);
  cdb[6] = write ? kSubWrite : kSubRead;
  cdb[7] = static_cast<u8>(n >> 8);
  cdb[8] = static_cast<u8>(n);
}

void read_drive(u32 drive, u32 offset, u32 n) {
  drive_parms* p = present_drive(drive);
  if (!p || !range_ok(offset, n)) return;
  if (direct_attached(drive)) {
    if (carrier_handle(p->i2c_device_id)) read_handle(p->i2c_device_id, offset, n);
    return;
  }
  u32 sep = carrier_sep(drive);
  if (!sep) return;
  u8* buffer = take_buffer(n);
  if (!buffer) {
    UART_Print("Error - can not allocate buffer space!\n");
    return;
  }
  u8 cdb[10];
  pass_cdb(cdb, false, p->phys_bay_in_box, offset, n);
  u32 status = vc_pass_through(sep, cdb, buffer, n);
  if (status < kDriverStatusGood)
    dump_hex(buffer, n, DUMP_HEX_INDEX);
  else
    UART_Print(" status = 0x%02X\n", status);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

u8* pattern_buffer(u32 pattern, u32 offset, u32 n) {
  u8* buffer = take_buffer(n);
  if (!buffer) {
    UART_Print("Error - can not allocate buffer space!\n");
    return nullptr;
  }
  for (u32 i = 0; i < n; ++i) buffer[i] = write_pattern_byte(pattern, offset, i);
  return buffer;
}

bool pattern_ok(u32 pattern) {
  if (pattern <= 5) return true;
  UART_Print("   Bad pattern value!\n");
  return false;
}

void write_handle(u32 handle, u32 offset, u32 n, u32 pattern) {
  if (!carrier_handle(handle) || !pattern_ok(pattern) || !range_ok(offset, n)) return;
  u8* buffer = pattern_buffer(pattern, offset, n);
  if (!buffer) return;
  // A write that stops short of the count is a failure, as a short read is.
  int r = HAL_API_I2C_Write(handle, buffer, offset, n);
  if (r > 0 && static_cast<u32>(r) == n)
    UART_Print("Done. status = %u\n", static_cast<u32>(r));
  else
    UART_Print("   Error! (0x%X)\n", r > 0 ? static_cast<u32>(r) : 0u);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

void write_drive(u32 drive, u32 offset, u32 n, u32 pattern) {
  drive_parms* p = present_drive(drive);
  if (!p || !pattern_ok(pattern) || !range_ok(offset, n)) return;
  const bool direct = direct_attached(drive);
  if (direct && !carrier_handle(p->i2c_device_id)) return;
  u32 sep = direct ? 0 : carrier_sep(drive);
  if (!direct && !sep) return;
  u8* buffer = pattern_buffer(pattern, offset, n);
  if (!buffer) return;
  if (direct) {
    int r = HAL_API_I2C_Write(p->i2c_device_id, buffer, offset, n);
    if (r > 0 && static_cast<u32>(r) == n)
      UART_Print("   OK, status = %u\n", static_cast<u32>(r));
    else
      UART_Print("   Error! (0x%X)\n", r > 0 ? static_cast<u32>(r) : 0u);
  } else {
    u8 cdb[10];
    pass_cdb(cdb, true, p->phys_bay_in_box, offset, n);
    u32 status = vc_pass_through(sep, cdb, buffer, n);
    if (status >= kDriverStatusGood)
      UART_Print("   Error! (0x%X)\n", status);
    else
      UART_Print("Done. sts = %u\n", status);
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
}

void flash(u32 handle, u32 selector, u32 times) {
  if (!carrier_handle(handle)) return;
  if (selector > 1) {
    UART_Print("   Wrong selector!\n");
    return;
  }
  const u32 id = selector ? kCarrierImage1 : kCarrierImage0;
  const u8* image = static_cast<const u8*>(ROM_layout_get_pointer(id));
  if (!image) {
    UART_Print("NULL pointer returned from ROM_layout_get_pointer()\n");
    return;
  }
  const u32 length = ROM_layout_get_size(id);
  for (u32 pass = 1; pass <= times % 256; ++pass)
    UART_Print("flash_status = 0x%02X pass = %u\n", vesta_carrier_flash(handle, image, length, 1), pass);
}

// The whole source is read before anything is written: a source that does
// not answer leaves the other memory as it was.
void copy(u32 direction) {
  const u32 from = direction ? I2C_BP_NVRAM_B2 : I2C_BP_NVRAM_A1;
  const u32 to = direction ? I2C_BP_NVRAM_A1 : I2C_BP_NVRAM_B2;
  u8 bytes[kCopyBytes];
  for (u32 i = 0; i < kCopyBytes; ++i) {
    int got = HAL_API_I2C_Read(from, &bytes[i], i, 1);
    if (got != 1) {
      UART_Print("   Error! (0x%X) reading I2C device %u at offset %u; nothing copied\n", static_cast<u32>(got), from, i);
      return;
    }
  }
  for (u32 i = 0; i < kCopyBytes; ++i) {
    int put = HAL_API_I2C_Write(to, &bytes[i], i, 1);
    if (put != 1) {
      UART_Print("   Error! (0x%X) writing I2C device %u at offset %u\n", static_cast<u32>(put), to, i);
      return;
    }
    UART_Print("   OK\n");
  }
}

void lsi_test(u32 handle) {
  u8* good = take_buffer(kTestBytes);
  if (!good) {
    UART_Print("Error - can not allocate buffer space for buff_good!\n");
    return;
  }
  u8* in = take_buffer(kTestBytes);
  if (!in) {
    UART_Print("Error - can not allocate buffer space for buff_in!\n");
    __mem_free(MEM_POOL_SHRAM, good);
    return;
  }
  if (write_page(handle)) {
    u8 counter = 0;
    u32 good_passes = 0;
    for (u32 pass = 0; pass < kTestPasses; ++pass) {
      std::memset(in, 0, kTestBytes);
      for (u32 i = 0; i < kTestBytes; ++i) good[i] = test_pattern_byte(pass % 6, i);
      HAL_API_I2C_Write(handle, &counter, kPassCounterRegister, 1);
      ++counter;
      // A memory that takes no write or gives no read back ends the test.
      if (static_cast<u32>(HAL_API_I2C_Write(handle, good, kTestOffset, kTestBytes)) != kTestBytes) {
        UART_Print("   Error on write to NVRAM! (0x%X)\n", 0u);
        break;
      }
      HAL_API_I2C_Write(handle, &counter, kPassCounterRegister, 1);
      int got = HAL_API_I2C_Read(handle, in, kTestOffset, kTestBytes);
      if (static_cast<u32>(got) != kTestBytes) {
        UART_Print("   Error on read from NVRAM! (0x%X)\n", static_cast<u32>(got));
        break;
      }
      if (std::memcmp(in, good, kTestBytes) != 0) {
        UART_Print("    Data compare error!!!\n");
        dump_hex(in, kTestBytes, DUMP_HEX_INDEX);
        break;
      }
      if (++good_passes % 10 == 0) {
        UART_Print("cnt = %d\n", static_cast<int>(good_passes));
        // A key at the console, or a break of its output, ends the test.
        if (HAL_API_UART_KBHit() || cli_check_break_requested()) break;
      }
    }
  }
  __mem_free(MEM_POOL_SHRAM, in);
  __mem_free(MEM_POOL_SHRAM, good);
}

void usage(const char* w) {
  UART_Print("   Usage:  %s readh <handle#> <offset>  <#bytes>\n", w);
  UART_Print("   Usage:  %s readd <drive#>  <offset>  <#bytes>\n", w);
  UART_Print("   Usage:  %s writeh <handle#> <offset> <#bytes>  <pattern#>\n", w);
  UART_Print("   Usage:  %s writed <drive#>  <offset> <#bytes>  <pattern#>\n", w);
  UART_Print("   Usage:  %s flash <handle#>  <0 | 1>  <times_to_flash>\n", w);
  UART_Print("   Usage:  %s reset_bus <bus#> <duration_ms>\n", w);
  UART_Print("   Usage:  %s show_tray <drive#>\n", w);
  UART_Print("   Usage:  %s clear_wp <drive#>\n", w);
  UART_Print("   Usage:  %s lsi_test <handle#>\n", w);
}

}  // namespace

void cli_vc_test(int count, char** words, int*) {
  // Every sub-command waits for I2C transfers or an enclosure processor.
  if (count >= 2 && cli_check_invalid_mode()) return;
  // Every number of the line is read first: one that cannot be read, or is
  // wider than 32 bits, runs nothing.
  u32 v[CLI_MAX_WORDS] = {};
  for (int i = 2; i < count && i < static_cast<int>(CLI_MAX_WORDS); ++i)
    v[i] = static_cast<u32>(aton_max(words[i], 0xFFFFFFFFu));
  if (cli_number_refused) {
    usage(words[0]);
    return;
  }
  auto n = [&](int i) { return v[i]; };
  const char* w = count >= 2 ? words[1] : "";
  // A transfer of no bytes is a count the command cannot use.
  const bool transfer = (count == 5 && (is(w, "readh") || is(w, "readd"))) ||
                        (count == 6 && (is(w, "writeh") || is(w, "writed")));
  if (transfer && n(4) == 0) {
    usage(words[0]);
    return;
  }
  if (count == 5 && is(w, "readh")) {
    if (carrier_handle(n(2)) && range_ok(n(3), n(4))) read_handle(n(2), n(3), n(4));
  } else if (count == 5 && is(w, "readd")) {
    read_drive(n(2), n(3), n(4));
  } else if (count == 5 && is(w, "flash")) {
    flash(n(2), n(3), n(4));
  } else if (count == 6 && is(w, "writeh")) {
    write_handle(n(2), n(3), n(4), n(5));
  } else if (count == 6 && is(w, "writed")) {
    write_drive(n(2), n(3), n(4), n(5));
  } else if (count == 4 && is(w, "reset_bus")) {
    UART_Print("Start reset\n");
    HAL_API_I2C_Reset_Bus(n(2) % 256, n(3));
    UART_Print("End reset\n");
  } else if (count == 3 && is(w, "clear_wp")) {
    UART_Print("ret_val = %d\n", static_cast<int>(vesta_carrier_write_protect(n(2), 0)));
  } else if (count == 3 && is(w, "show_tray")) {
    display_tray_data(n(2));
  } else if (count == 3 && is(w, "copy")) {
    copy(n(2));
  } else if (count == 3 && is(w, "lsi_test")) {
    // The test runs over the memory window only a carrier has.
    if (carrier_handle(n(2))) lsi_test(n(2));
  } else {
    usage(words[0]);
  }
}

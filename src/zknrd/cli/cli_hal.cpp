// The console's "hal" command: direct access to the hardware layer of the
// cache module and the board (I2C devices, GPIO lines, LEDs, the backup
// power, the flash backup, the DMA engine); "reg" and "ram" are in
// cli_hal_board.cpp.
#include <cstring>
#include <initializer_list>

#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/cli_hal.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/gpio.h"
#include "hal_marlow/i2c_api.h"
#include "hal_marlow/i2c_table.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "resource/dump.h"
#include "resource/logical_request.h"
#include "resource/mem.h"

namespace {

// Parses a console line and turns it into direct calls on the hardware layer. cli_hal first
// compares the line with hal_forms, so that surplus words are refused before anything is touched,
// then hands it on by its second word. The handlers parse all the numbers of a form first and test
// the shared cli_number_refused once after them, ahead of the hardware call; a new form has to
// keep that order. Results and errors are only printed, and nothing goes back to the caller.
const char* const hal_args[] = {"i2c", "gpio", "leds", "batt", "fbwc", "dma", "reg",
                                "ram", "crypto_test", "kek", "dek", "trng", "prng"};

constexpr u32 kI2cShownHandles = 31;  // rows 0-30 have names
// Size of the stack buffer in the direct_read form, and so the longest read that form takes.
constexpr u32 kDirectReadLimit = 256;
// These are the highest handles accepted, not counts: the tests use >, so a read can name 0 to 11
// and a write 0 to 7.
constexpr u32 kGpioReadHandles = 11, kGpioWriteHandles = 7;

bool eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void cli_hal_i2c_handler_usage() {
  UART_Print("   Usage:  hal i2c show_handles\n");
  UART_Print("   Usage:  hal i2c read  <handle#> <offset> <#bytes>\n");
  UART_Print("   Usage:  hal i2c write <handle#> <offset> <byte>\n");
  UART_Print("   Syntax:  hal i2c direct_read <bus> <addr> <timeout> <offset> <len>\n");
  UART_Print("   Syntax:  hal i2c direct_write <bus> <addr> <timeout> <offset> <data_byte>\n");
  UART_Print("   Syntax:  hal i2c discover\n");
}

// The direct-access descriptor (24 bytes): bus (bytes 0-3), device address
// (byte 5), flags (byte 6), time-out (bytes 8-11), end offset (bytes 12-15).
constexpr u32 kDescriptorSize = 24;
// The bus, address and time-out words are read here; the caller checks
// cli_number_refused before using the descriptor.
void direct_descriptor(u8* d, char** words, u32 end) {
  // Bytes that no field covers (4, 7 and 16-23) stay zero.
  std::memset(d, 0, kDescriptorSize);
  u32 bus = static_cast<u32>(aton_max(words[3], 0xFFFFFFFFu));
  std::memcpy(d, &bus, 4);
  d[5] = static_cast<u8>(aton_max(words[4], 0xFF));
  d[6] = 1;
  u32 timeout = static_cast<u32>(aton_max(words[5], 0xFFFFFFFFu));
  std::memcpy(d + 8, &timeout, 4);
  // A read passes offset + len as the end, a write just its offset: reading 8 bytes at 0x10 stores
  // 0x18, writing at 0x10 stores 0x10.
  std::memcpy(d + 12, &end, 4);
}

void hal_i2c(int count, char** words) {
  if (count < 3) {
    cli_hal_i2c_handler_usage();
    return;
  }
  const char* w = words[2];
  if (eq(w, "show_handles")) {
    for (u32 i = 0; i < kI2cShownHandles; ++i) UART_Print("   [%u] %s\n", i2c_handles[i].handle, i2c_handles[i].name);
    UART_Print("All handles not listed are reserved\n");
  } else if (eq(w, "discover")) {
    HAL_API_I2C_ReDiscover();  // reports nothing: taken as success
    UART_Print("   OK\n");
  } else if (eq(w, "read") && count >= 6) {
    // Kept in 64 bits until the range test below: narrowed first, 0x100000001 would pass as handle
    // 1.
    u64 handle = aton(words[3]);
    u32 offset = static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu));
    u32 n = static_cast<u32>(aton_max(words[5], 0xFFFFFFFFu));
    if (cli_number_refused) {
      cli_hal_i2c_handler_usage();
      return;
    }
    // Handles 0 to 31 pass, one more than show_handles lists. The test must come before
    // i2c_params2 is indexed.
    if (handle > 31) {
      sob_alert("   Invalid device handle!\n");
      return;
    }
    // Only the device's own bytes: a read that runs past its end, or whose
    // offset wraps, is refused as a failed read.
    const u32 size = i2c_params2[handle].size;
    // The offset is tested first so that size - offset cannot wrap. With a size of 256, offset 250
    // allows 6 bytes and refuses 7. A size of 0 in the table skips the check.
    if (size && (offset >= size || n > size - offset)) {
      UART_Print("   Error! (0x%X)\n", 0u);
      return;
    }
    // A length of 0 allocates nothing and ends in the same message as a failed allocation.
    u8* buffer = n ? static_cast<u8*>(__mem_alloc(0, 0, n)) : nullptr;
    if (!buffer) {
      UART_Print("Aborting, unable to allocate memory\n");
      return;
    }
    // Cleared because a short read is still dumped at full length: bytes the call did not fill
    // show as zero.
    std::memset(buffer, 0, n);
    int got = HAL_API_I2C_Read(static_cast<u32>(handle), buffer, offset, n);
    // A short count is printed as the error code, and the dump still follows; only a result of 0
    // skips it. Asking for 16 bytes and getting 10 prints 0xA and then all 16.
    if (static_cast<u32>(got) != n) UART_Print("   Error! (0x%X)\n", static_cast<u32>(got));
    if (got) dump_hex(buffer, n, DUMP_HEX_INDEX);
    __mem_free(0, buffer);
  } else if (eq(w, "write") && count >= 6) {
    u64 handle = aton(words[3]);
    u32 offset = static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu));
    u8 byte = static_cast<u8>(aton_max(words[5], 0xFF));
    if (cli_number_refused) {
      cli_hal_i2c_handler_usage();
      return;
    }
    if (handle > 31) {
      sob_alert("   Invalid device handle!\n");
      return;
    }
    const u32 size = i2c_params2[handle].size;
    // One byte is written, so an offset below the size is enough and there is no length to test.
    if (size && offset >= size) {
      UART_Print("   Error! (0x%X)\n", 0u);
      return;
    }
    int r = HAL_API_I2C_Write(static_cast<u32>(handle), &byte, offset, 1);
    if (r == 1)
      UART_Print("   OK\n");
    else
      UART_Print("   Error! (0x%X)\n", static_cast<u32>(r));
  } else if (eq(w, "direct_read") && count >= 8) {
    u32 offset = static_cast<u32>(aton_max(words[6], 0xFFFFFFFFu));
    u32 len = static_cast<u32>(aton_max(words[7], 0xFFFFFFFFu));
    u8 d[kDescriptorSize];
    // The descriptor is built before the numbers are known to be good; that only fills local
    // memory, and the test that follows returns before the bus is used.
    direct_descriptor(d, words, offset + len);
    if (cli_number_refused) {
      cli_hal_i2c_handler_usage();
      return;
    }
    // Must stay ahead of the read, which is given len but writes into a fixed buffer. Exactly 256
    // still fits.
    if (len > kDirectReadLimit) {
      UART_Print("   Invalid length!\n");
      return;
    }
    u8 buffer[kDirectReadLimit] = {};
    int r = HAL_API_I2C_Direct_Read(d, offset, len, buffer);
    if (static_cast<u32>(r) == len) {
      UART_Print("Successful read of %u bytes: ", len);
      for (u32 i = 0; i < len; ++i) UART_Print("0x%02X ", buffer[i]);
      UART_Print("\n");
    } else {
      UART_Print("I2C read failed (0x%X)\n", static_cast<u32>(r));
    }
  } else if (eq(w, "direct_write") && count >= 8) {
    u32 offset = static_cast<u32>(aton_max(words[6], 0xFFFFFFFFu));
    u8 byte = static_cast<u8>(aton_max(words[7], 0xFF));
    u8 d[kDescriptorSize];
    direct_descriptor(d, words, offset);
    if (cli_number_refused) {
      cli_hal_i2c_handler_usage();
      return;
    }
    int r = HAL_API_I2C_Direct_Write(d, offset, 1, &byte);
    UART_Print("I2C write %s\n", r == 1 ? "Succeeded" : "Failed");
  } else {
    // A known operation with too few words also lands here; it gets the usage alone, without being
    // called unknown.
    if (!eq(w, "read") && !eq(w, "write") && !eq(w, "direct_read") && !eq(w, "direct_write"))
      UART_Print("Unknown command %s\n", w);
    cli_hal_i2c_handler_usage();
  }
}

void gpio_usage(char** words) {
  UART_Print("   Usage:  %s %s show_handles\n", words[0], words[1]);
  UART_Print("   Usage:  %s %s read <handle#>\n", words[0], words[1]);
  UART_Print("   Usage:  %s %s write <handle#> <value>\n", words[0], words[1]);
}

void hal_gpio(int count, char** words) {
  if (count == 3 && eq(words[2], "show_handles")) {
    for (const char* l : {"   [0] cpld (ro)\n", "   [1] batt_enable (wo)\n", "   [2] batt_enabled (ro)\n",
                          "   [3] batt_present_map (ro)\n", "   [4] batt_pic_int (ro)\n", "   [5] W_lumora\n",
                          "   [6] R_lumora\n", "   [7] bbc_pll_en\n", "   [8] R_Backplane_type\n",
                          "   [9] w_cpld (wo)\n", "   [10] r_cpld (ro)\n", "   [11] flash_mem_present (ro)\n"})
      UART_Print("%s", l);
    return;
  }
  // Words that were not typed are not parsed. The zeros standing in for them never reach the
  // hardware, since the count tests below send such a line to the usage.
  const u64 handle = count >= 4 ? aton(words[3]) : 0;
  const u32 value = count >= 5 ? static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu)) : 0;
  if (count >= 4 && !cli_number_refused) {
    // A handle the hardware layer does not know is refused like one past
    // the table: it would read as 0 or take no write, and look answered.
    if (eq(words[2], "read")) {
      // The range test runs first, so the cast to 32 bits loses nothing. The second argument of
      // gpio_request_known is false for a read and true for a write.
      if (handle > kGpioReadHandles || !gpio_request_known(static_cast<u32>(handle), false)) {
        UART_Print("   Invalid device handle!\n");
        return;
      }
      UART_Print("   GPIO read: 0x%X\n", HAL_API_GPIO_Read(static_cast<u32>(handle)));
      return;
    }
    if (eq(words[2], "write") && count >= 5) {
      if (handle > kGpioWriteHandles || !gpio_request_known(static_cast<u32>(handle), true)) {
        UART_Print("   Invalid device handle!\n");
        return;
      }
      HAL_API_GPIO_Write(static_cast<u32>(handle), value);
      UART_Print("   OK\n");
      return;
    }
  }
  // Reached by an unknown operation, by missing words and by a refused number alike.
  gpio_usage(words);
}

void fbwc_usage(char** words) {
  UART_Print("   Usage:  %s %s get_status\n", words[0], words[1]);
  UART_Print("   Usage:  %s %s erase\n", words[0], words[1]);
}

void hal_fbwc(int count, char** words) {
  if (count >= 3 && eq(words[2], "get_status")) {
    hal_fbwc_flash_status s{};
    // Nonzero means failure, and then none of the fields are printed.
    if (HAL_API_FBWC_Flash_GetStatus(&s)) {
      UART_Print("Error calling HAL_API_FBWC_Flash_GetStatus.\n");
      return;
    }
    UART_Print("Data returned from call to HAL_API_FBWC_Flash_GetStatus:\n");
    UART_Print("fbwc_status    = 0x%X\n", s.flash_status);
    UART_Print("restore_time   = 0x%X\n", s.restore_time);
    UART_Print("valid_status   = 0x%X\n", s.flags);
    UART_Print("erase_status   = 0x%X\n", s.erase_status);
    UART_Print("backup_status  = 0x%X\n", s.backup_status);
    UART_Print("restore_status = 0x%X\n", s.restore_status);
  } else if (count >= 3 && eq(words[2], "erase")) {
    // The message reflects this call's return value only; the erase_status field is printed by
    // get_status.
    u32 r = HAL_API_FBWC_Flash_StartErase();
    if (r)
      UART_Print("Error calling HAL_API_FBWC_Flash_StartErase. status = 0x%X\n", r);
    else
      UART_Print("Success calling HAL_API_FBWC_Flash_StartErase.\n");
  } else {
    fbwc_usage(words);
  }
}

// A range the DMA engine may be handed: inside the module memory the
// processor reaches (by its address), or inside a host region (by its
// physical address when `host` is set).
bool dma_range_ok(u64 address, u64 length, bool host) {
  // Compares by subtraction because address + length could wrap in 64 bits. With base 0x1000 and
  // size 0x100, address 0x10F0 leaves 0x10 bytes: a length of 0x10 passes, 0x11 does not. The
  // order matters, as each subtraction relies on the comparison before it.
  auto inside = [&](u64 base, u64 size) { return address >= base && address - base <= size && length <= size - (address - base); };
  if (host) {
    // Bounded by the array size as well as by the recorded count, so a count that is too large
    // cannot index past regions. The whole range has to lie in one region; one that spans two
    // neighbours is refused.
    for (u32 i = 0; i < raid_resource_inf.region_count && i < DRVR_MAX_REGIONS; ++i)
      if (inside(raid_resource_inf.regions[i].phys, raid_resource_inf.regions[i].size)) return true;
    return false;
  }
  // A mapping of 0 means there is no window, and the test keeps low addresses from matching it.
  if (raid_resource_inf.cache_window_mapping &&
      inside(raid_resource_inf.cache_window_mapping, raid_resource_inf.cache_window_mapped_length))
    return true;
  for (u32 i = 0; i < raid_resource_inf.region_count && i < DRVR_MAX_REGIONS; ++i)
    if (inside(raid_resource_inf.regions[i].virt, raid_resource_inf.regions[i].size)) return true;
  return false;
}

void leds_usage(char** words) { UART_Print("   Usage:  %s %s bitmap\n", words[0], words[1]); }
void batt_usage(char** words) { UART_Print("   Usage:  %s %s {on | off}\n", words[0], words[1]); }
// Ignores its argument; it exists to give the I2C usage the signature that hal_form::usage needs.
void i2c_usage(char**) { cli_hal_i2c_handler_usage(); }

// The most words each form takes ("hal" and its words included; an
// operation of null stands for any) and the usage its refusal prints. The
// forms not listed count their words themselves.
struct hal_form {
  const char* device;
  const char* operation;
  u8 most;
  void (*usage)(char** words);
};
// No two rows match the same line: the pairs differ, and a device with a null operation has no
// other row.
const hal_form hal_forms[] = {
    {"i2c", "show_handles", 3, i2c_usage}, {"i2c", "discover", 3, i2c_usage},
    {"i2c", "read", 6, i2c_usage},         {"i2c", "write", 6, i2c_usage},
    {"i2c", "direct_read", 8, i2c_usage},  {"i2c", "direct_write", 8, i2c_usage},
    {"gpio", "show_handles", 3, gpio_usage}, {"gpio", "read", 4, gpio_usage},
    {"gpio", "write", 5, gpio_usage},      {"leds", nullptr, 3, leds_usage},
    {"batt", nullptr, 3, batt_usage},      {"fbwc", "get_status", 3, fbwc_usage},
    {"fbwc", "erase", 3, fbwc_usage},
};

void hal_dma(int count, char** words) {
  // 3 means that no direction matched, so a missing word and an unknown one both end in the usage.
  // The matched values 0 to 2 are also what is added to DMA_WAIT for the engine.
  u32 type = 3;
  if (count >= 3) {
    if (eq(words[2], "local")) type = 0;
    if (eq(words[2], "to_host")) type = 1;
    if (eq(words[2], "from_host")) type = 2;
  }
  // Eight words is the form with a key index and a tweak. It is answered before the general count
  // test, which would print the usage instead.
  if (type < 3 && count == 8) {
    sob_error("ENCRYPTION_SUPPORT is disabled\n");
    return;
  }
  if (type > 2 || count != 6) {
    UART_Print("   Usage:  %s %s <LOCAL|TO_HOST|FROM_HOST> <src> <dest> <count> [DEK_idx, tweak]\n", words[0],
               words[1]);
    return;
  }
  u64 src = aton(words[3]), dest = aton(words[4]);
  u32 n = static_cast<u32>(aton_max(words[5], 0xFFFFFFFFu));
  if (cli_number_refused) {
    UART_Print("   Usage:  %s %s <LOCAL|TO_HOST|FROM_HOST> <src> <dest> <count> [DEK_idx, tweak]\n", words[0],
               words[1]);
    return;
  }
  // Starts zeroed, so the status printed at the end is 0 unless the refusal or the move stores
  // another.
  hal_status_record record{};
  record.sequence_count = 1;
  // Every side must be memory the engine may move: module memory or a host
  // region; anything else is refused with the engine's error status.
  if (!dma_range_ok(src, n, type == 2) || !dma_range_ok(dest, n, type == 1))
    record.status = HAL_STATUS_DMA_ERROR;
  else
    HAL_API_DMA_SimpleMove(type + DMA_WAIT, src, dest, n, as_dma_record(&record));
  // Printed for a refused move too; the status is the only sign of how either path ended.
  UART_Print(" (API return status ignored)  HAL_DMA_status=0x%X\n", record.status);
}

}  // namespace

void cli_hal(int count, char** words, int* lengths) {
  if (count < 2) {
    for (const char* a : hal_args) UART_Print("   %s\n", a);
    return;
  }
  const char* w = words[1];
  // Words the form does not take refuse the line before anything is read or
  // done.
  for (const hal_form& f : hal_forms) {
    // The count is tested before words[2] is looked at. A null operation matches whatever follows
    // the device, even nothing, and the device's own branch then catches the missing value.
    if (!eq(w, f.device) || (f.operation && (count < 3 || !eq(words[2], f.operation)))) continue;
    // For example, "hal gpio read 3 4" has five words where the form takes four, so it prints the
    // usage and no line is read.
    if (cli_more_words_than(count, words, f.most)) {
      f.usage(words);
      return;
    }
  }
  if (eq(w, "i2c")) {
    hal_i2c(count, words);
  } else if (eq(w, "gpio")) {
    hal_gpio(count, words);
  } else if (eq(w, "leds")) {
    if (count < 3) {
      leds_usage(words);
      return;
    }
    u32 v = static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu));
    if (cli_number_refused) {
      leds_usage(words);
      return;
    }
    UART_Print("  Setting LEDs and leds_save to 0x%02X\n", v);
    // Saved together with the hardware write so that leds_save and the LEDs are given the same
    // value.
    leds_save = v;
    HAL_API_LEDs_Write(v);
  } else if (eq(w, "batt")) {
    if (count < 3) {
      batt_usage(words);
      return;
    }
    u32 v = static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu));
    if (cli_number_refused) {
      batt_usage(words);
      return;
    }
    HAL_API_Batt_Set(v);
    UART_Print("   Battery state set to 0x%X\n\n", v);
  } else if (eq(w, "fbwc")) {
    hal_fbwc(count, words);
  } else if (eq(w, "dma")) {
    hal_dma(count, words);
  } else if (eq(w, "reg")) {
    // The register and memory handlers have no row in hal_forms; they test for an exact word count
    // themselves.
    cli_marlow_hal_reg_handler(count, words, lengths);
  } else if (eq(w, "ram")) {
    cli_marlow_hal_ram_handler(count, words, lengths);
  } else {
    UART_Print("   Unrecognized %s parameter, %s\n", words[0], w);
  }
}

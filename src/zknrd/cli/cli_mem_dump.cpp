// The console's memory dumps: firmware memory (with a walk along a linked
// list) and host memory (with a search). Addresses are what the user typed,
// so every read goes through a probe that cannot fault.
#include "cli/cli.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "halapi/hal_dma_callback.h"
#include "kernel/probe.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "resource/dump.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kLine = 16;
constexpr u32 kHostPiece = 64;
constexpr u32 kGrepMax = 64;
constexpr u32 kHostRead = 6;
// A list that does not come back to its first node (a loop further on)
// still ends: no firmware list holds more nodes than the largest request
// pool has records.
constexpr u32 kMaxListNodes = PHYSICAL_REQUEST_COUNT;

void not_readable(u64 address) {
  UART_Print("   Address 0x%llX not readable\n", static_cast<unsigned long long>(address));
}

// Dumps len bytes at address line by line; false when it stopped early (an
// unreadable line or a break).
bool dump_firmware(u64 address, u64 len, u32 flags) {
  u8 probe[kLine];
  for (u64 at = 0; at < len; at += kLine) {
    u32 n = len - at < kLine ? static_cast<u32>(len - at) : kLine;
    const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(address + at));
    if (probe_kernel_read(probe, p, n) != 0) {
      not_readable(address + at);
      return false;
    }
    dump_hex(p, n, flags);
    if (cli_output_stopped) return false;
  }
  return true;
}

void lower(char* text, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// Reads n bytes of host memory at the physical address into buffer.
bool read_host(u64 address, void* buffer, u32 n) {
  void* virt = OS_phys_to_virt(address);
  if (!virt || probe_kernel_read(buffer, virt, n) != 0) {
    not_readable(address);
    return false;
  }
  HAL_API_Bridge_HostXfer(kHostRead, buffer, virt, n);
  return true;
}

void host_dump(u64 address, u32 len, u32 flags) {
  u8 buffer[kHostPiece];
  for (u32 at = 0; at < len; at += kHostPiece) {
    u32 n = len - at < kHostPiece ? len - at : kHostPiece;
    if (!read_host(address + at, buffer, n)) return;
    dump_hex(buffer, n, flags | DUMP_HEX_BASE | at << 8);
    if (cli_check_break_requested()) return;
  }
}

void host_search(u64 address, u32 len, char* word, u32 flags) {
  u32 wl = static_cast<u32>(strlen(word));
  if (wl > len) {
    UART_Print("   Search length must be >= grep string length\n");
    return;
  }
  char buffer[kGrepMax];
  for (u32 at = 0; at <= len - wl; ++at) {
    if (!read_host(address + at, buffer, wl)) return;
    lower(buffer, wl);
    if (vmk_Memcmp(buffer, word, wl) == 0) dump_hex(buffer, wl, flags | DUMP_HEX_BASE | at << 8);
    if (at % kHostPiece == kHostPiece - 1 && cli_check_break_requested()) return;
  }
  UART_Print("Search complete\n");
}

}  // namespace

void cli_mem_dump(int count, char** words, int*) {
  if (count < 3 || cli_more_words_than(count, words, 4)) {
    UART_Print("   Usage:  %s <addr> <len> [next_ptr_offset]\n  (use next_ptr_offset to dump an entire linked list)\n",
               words[0]);
    return;
  }
  u32 flags = DUMP_HEX_ADDRESS;
  if (vmk_Strcmp(words[0], "mem_dump_dw") == 0) flags |= DUMP_HEX_WORDS;
  u64 first = aton(words[1]);
  u64 len = aton(words[2]);
  u64 offset = count >= 4 ? aton(words[3]) : 0;
  // An address, length or offset that could not be read dumps nothing.
  if (cli_number_refused) {
    UART_Print("   Usage:  %s <addr> <len> [next_ptr_offset]\n  (use next_ptr_offset to dump an entire linked list)\n",
               words[0]);
    return;
  }
  if (!dump_firmware(first, len, flags) || count < 4) return;

  UART_Print("  Transversing linked list using next_ptr at spec'd offset 0x%X\n", static_cast<u32>(offset));
  u64 node = first;
  for (u32 number = 1; number <= kMaxListNodes && !cli_check_break_requested(); ++number) {
    u64 next = 0;
    if (probe_kernel_read(&next, reinterpret_cast<const void*>(static_cast<uintptr_t>(node + offset)), sizeof next) != 0) {
      not_readable(node + offset);
      return;
    }
    if (next == 0 || next == first || next % 4 != 0) {
      UART_Print("   END OF LIST (maybe)\n");
      return;
    }
    UART_Print("   (#%u) NextPtr=0x%p (+0x%X)\n", number, reinterpret_cast<void*>(static_cast<uintptr_t>(next)),
               static_cast<u32>(next - node));
    node = next;
    if (!dump_firmware(node, len, flags)) return;
  }
}

void cli_host_mem_dump(int count, char** words, int*) {
  u32 flags = 0;
  if (vmk_Strcmp(words[0], "host_mem_dump_dw") == 0) flags |= DUMP_HEX_WORDS;
  char word[256];
  word[0] = 0;
  // A word after the search word is refused with the usage, not ignored.
  bool usable = count >= 3 && !cli_more_words_than(count, words, 4);
  if (usable && count == 4) {
    const char* arg = words[3];
    usable = vmk_Strncmp(arg, "grep=", 5) == 0 && strlen(arg) >= 6;
    if (usable) {
      vmk_Strncpy(word, arg + 5, sizeof word - 1);
      word[sizeof word - 1] = 0;
      char* w = word;
      if (w[0] == '"') {
        ++w;
        size_t n = strlen(w);
        if (n) w[n - 1] = 0;
      }
      lower(w, static_cast<u32>(strlen(w)));
      // Cut short, a longer word would report places where only its start
      // matches.
      if (strlen(w) > kGrepMax) {
        UART_Print("   Search word longer than %u characters\n", kGrepMax);
        return;
      }
      memmove(word, w, strlen(w) + 1);
      usable = word[0] != 0;
    }
  }
  u64 address = usable ? aton(words[1]) : 0;
  u32 len = usable ? static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu)) : 0;
  // A physical address of 0 is never host memory the console may read.
  if (!usable || address == 0 || cli_number_refused) {
    UART_Print("   Usage:  %s <addr64> <len> [grep=word]\n", words[0]);
    return;
  }
  if (flags & DUMP_HEX_WORDS) address &= ~3ull;
  if (count == 4)
    host_search(address, len, word, flags);
  else
    host_dump(address, len, flags);
}

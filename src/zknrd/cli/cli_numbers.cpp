// Numbers and named globals as every console command reads them, the on/off
// keywords, the tables of globals, and task-state names.
#include "bkgnd/housekeeping.h"
#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "parse/recover_internal.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/mapper.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/ris.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

// Turns the words of a console line into 64-bit values for the commands. aton tries a fixed order
// of forms: the address of a global, the value of a global, a random number, then hexadecimal or
// decimal digits. Text that yields no number prints a message, gives 0 and sets
// cli_number_refused, so a caller tells a typed 0 from a refusal by that flag and not by the
// result. cli_parse_command clears the flag before a line runs, and nothing here clears it, so a
// command can read several numbers and check once.
u64 cli_calc_result;
u8 cli_number_refused;
// Both scratch variables are ordinary entries of global_variables: "scratch0" reads the value and
// "&scratch0" gives its address.
u64 cli_scratch_variable_0;
u64 cli_scratch_variable_1;

// The table below states sizes by hand and read_variable picks its load width from them. These
// checks stop the build if one of the objects named here changes width, which would otherwise read
// neighbouring bytes or drop the upper ones.
static_assert(sizeof(PerformantMode) == 1 && sizeof(leds_save) == 4 && sizeof(IoPathVars.diags_options) == 4);
static_assert(sizeof(IoPathVars.cmds) == 4 && sizeof(event_notify_request) == 8 && sizeof(IoPathVars.driver_disabled) == 1);
static_assert(sizeof(IoPathVars.pms_running) == 1 && sizeof(max_drive_queue_depth) == 2);
static_assert(sizeof(IoPathVars.artificial_failure_mode) == 1 && sizeof(locked_stripes) == 4);

// Names must be lower case, because the parser lowers unquoted words and the lookup compares
// exactly. Keep CLI_GLOBAL_VARIABLES equal to the number of rows: a larger bound would leave
// entries with a null name for variable_named to compare.
const cli_global_variable global_variables[CLI_GLOBAL_VARIABLES] = {
    {"performant_mode", &PerformantMode, 1},
    {"leds_save", &leds_save, 4},
    {"diags_options", &IoPathVars.diags_options, 4},
    {"lockup_code", &current_lockup_code, 4},
    {"lockup_detail", &current_lockup_detail, 4},
    {"cmds", &IoPathVars.cmds, 4},
    {"logical_io_submitted", &IoPathVars.logical_io_submitted, 4},
    {"logical_io_completed", &IoPathVars.logical_io_completed, 4},
    {"event_notify_request", &event_notify_request, 8},
    {"active_host_read_count", &IoPathVars.active_host_read_count, 4},
    {"active_write_thru_count", &IoPathVars.active_write_thru_count, 4},
    {"physicals_outstanding", &IoPathVars.physicals_outstanding, 4},
    {"driver_disabled", &IoPathVars.driver_disabled, 1},
    {"locked_stripes", &locked_stripes, 4},
    {"locked_stripe_waiting", &locked_stripe_waiting, 4},
    {"stripe_lock_fairness_c1", &stripe_lock_fairness_counter1, 4},
    {"stripe_lock_fairness_c2", &stripe_lock_fairness_counter2, 4},
    {"stripe_lock_structures", &stripe_lock_structures, 4},
    {"recover_requests_total", &recover_requests_total, 4},
    {"total_logical_retries", &total_logical_retries, 4},
    {"pms_running", &IoPathVars.pms_running, 1},
    {"parity_mapper_requests", &parity_mapper_requests, 4},
    {"par-degrad-rd-opt-hits", &parity_degraded_read_optimization_hits, 4},
    {"priority_lpr_lock_wait", &prioritized_lp_reqs_lock_wait, 4},
    {"priority_lpr_ca_retry", &prioritized_lp_reqs_cache_retry, 4},
    {"total_flush_lgcl_retries", &total_flush_logical_retries, 4},
    {"alloc_xrram_stall_cnt", &alloc_xrram_stall_cnt, 4},
    {"alloc_physical_stall_cnt", &alloc_physical_stall_cnt, 4},
    {"alloc_logical_stall_cnt", &alloc_logical_stall_cnt, 4},
    {"alloc_logical_stall_c2", &alloc_logical_stall_c2, 4},
    {"alloc_mem_stall_cnt", &alloc_mem_stall_cnt, 4},
    {"max_drive_queue_depth", &max_drive_queue_depth, 2},
    {"artificial_failure_mode", &IoPathVars.artificial_failure_mode, 1},
    {"result", &cli_calc_result, 8},
    {"scratch0", &cli_scratch_variable_0, 8},
    {"scratch1", &cli_scratch_variable_1, 8},
};

// Sizes are the objects' own in this build, so that a dump of a whole object
// reads no further than the object.
const cli_global_pointer global_pointers[CLI_GLOBAL_POINTERS] = {
    {"global_ris", &global_ris, sizeof(ris_image), 1, {}},
    {"system_memory", &System_Memory, sizeof(System_Memory), 0, {}},
    {"shared_memory", &SHRAM_FreeBuf, sizeof(shram_descriptor), 1, {}},
    {"palmgr", &PALMGR, sizeof(PALMGR), 0, {}},
    {"cache", &cache, sizeof(cache), 0, {}},
    {"drive_params", &drive_params, sizeof(drive_parms), 1, {}},
    {"logical_pool", &IoPathVars.logical_pool, sizeof(logical_request), 1, {}},
    {"physical_pool", &IoPathVars.physical_pool, sizeof(physical_request), 1, {}},
    {"last_failed_request", &last_failed_request, sizeof(physical_request), 1, {}},
    {"cfg_table", &HAL_cfg_table, sizeof(ciss_cfg_tbl_struct), 1, {}},
};

namespace {

// The largest 64-bit value is this limit times 10 plus 5, so at exactly the limit the digits 0 to
// 5 still fit and 6 to 9 do not.
constexpr u64 kDecimalLimit = 1844674407370955161ull;  // above it, a further digit overflows
// The four bits that a shift by one hex digit would push out of the value.
constexpr u64 kTopHexDigit = 0xFull << 60;

const cli_global_variable* variable_named(const char* name) {
  for (const cli_global_variable& v : global_variables)
    if (vmk_Strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

const cli_global_pointer* pointer_named(const char* name) {
  for (const cli_global_pointer& p : global_pointers)
    if (vmk_Strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

// The result is zero-extended, so a byte of 0xFF reads as 255. A size other than 1, 2 or 8 is read
// as four bytes.
u64 read_variable(const cli_global_variable& v) {
  switch (v.size) {
    case 1:
      return *static_cast<const u8*>(v.address);
    case 2:
      return *static_cast<const u16*>(v.address);
    case 8:
      return *static_cast<const u64*>(v.address);
    default:
      return *static_cast<const u32*>(v.address);
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }
// Lower case only: the parser has already lowered unquoted words.
bool hex_letter(char c) { return c >= 'a' && c <= 'f'; }

u64 not_hex(const char* text) {
  UART_Print("(hex value '%s' treated as 0)\n", text);
  cli_number_refused = 1;
  return 0;
}

// Hexadecimal digits from `from` up to NUL or a closing "h"; `text` names
// the number in the messages. A text with no digit ("0x", "h") or with
// anything after its "h" is no number: it would act on 0, or on less than
// was typed.
u64 parse_hex(const char* text, const char* from) {
  u64 value = 0;
  const char* p = from;
  // For "1fh" the value goes 1, then 1 x 16 + 15 = 31, and the "h" ends the loop.
  for (; *p && *p != 'h'; ++p) {
    u32 d;
    if (digit(*p)) {
      d = static_cast<u32>(*p - '0');
    } else if (hex_letter(*p)) {
      d = static_cast<u32>(*p - 'a' + 10);
    } else {
      return not_hex(text);
    }
    // Tested before the shift, while the bits are still there. Sixteen significant digits fit and
    // a seventeenth is refused; leading zeros do not count.
    if (value & kTopHexDigit) {
      UART_Print("(hex value '%s' too large, treating as 0)\n", text);
      cli_number_refused = 1;
      return 0;
    }
    value = value << 4 | d;
  }
  if (p == from || (*p == 'h' && p[1])) return not_hex(text);
  return value;
}

u64 invalid(const char* text) {
  UART_Print("(invalid numeric value '%s' treated as 0)\n", text);
  cli_number_refused = 1;
  return 0;
}

// Decimal digits, or the whole text again as hexadecimal once a letter a-f
// turns up after them.
u64 parse_decimal(const char* text) {
  u64 value = 0;
  for (const char* p = text; *p; ++p) {
    // Starts over from the first character, since the digits so far were weighted by ten: "12ab"
    // has reached 12 here but becomes 0x12AB, 4779.
    if (hex_letter(*p)) return parse_hex(text, text);
    if (!digit(*p)) return invalid(text);
    u32 d = static_cast<u32>(*p - '0');
    // value x 10 + digit must stay within 64 bits.
    if (value > kDecimalLimit || (value == kDecimalLimit && d > 5)) {
      UART_Print("(decimal value '%s' too large, treating as 0)\n", text);
      cli_number_refused = 1;
      return 0;
    }
    value = value * 10 + d;
  }
  return value;
}

// The caller must know that p holds at least n characters; aton checks the length first.
bool all_digits(const char* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (!digit(p[i])) return false;
  return true;
}

}  // namespace

u64 aton(char* text) {
  // For an entry of global_pointers this is the address of the listed object itself, even when
  // that object is a pointer.
  if (text[0] == '&') {
    const char* name = text + 1;
    if (const cli_global_variable* v = variable_named(name)) return reinterpret_cast<uintptr_t>(v->address);
    if (const cli_global_pointer* p = pointer_named(name)) return reinterpret_cast<uintptr_t>(p->address);
    UART_Print("(unrecognized global '%s', treated as 0)", name);
    cli_number_refused = 1;
    return 0;
  }
  size_t n = strlen(text);
  // Must come before the hex rules, or drive "d012" would read as 0xD012 (53266) instead of 12. A
  // hex number of that shape has to be typed as "0xd012" or "d012h".
  if ((n == 4 && text[0] == 'd' && all_digits(text + 1, 3)) || (n == 3 && text[0] == 'u' && all_digits(text + 1, 2))) {
    ++text;
    // Kept in step with text, because the test for a closing "h" below indexes with n.
    --n;
    UART_Print("(drive & unit numbers don't require leading D/U, treating as %s)", text);
  }
  // Names go before the number forms: "max_drive_queue_depth" ends in "h" and would otherwise be
  // refused as bad hex.
  if (const cli_global_variable* v = variable_named(text)) return read_variable(*v);
  if (const cli_global_pointer* p = pointer_named(text)) {
    // A variable that holds a pointer is read whole; another object gives
    // its first 32-bit word.
    if (p->indirect) return reinterpret_cast<uintptr_t>(*static_cast<void* const*>(p->address));
    return *static_cast<const u32*>(p->address);
  }
  if (vmk_Strncmp(text, "rand", 4) == 0) {
    if (text[4] == 0) return rand64();
    if (text[4] == '%') {
      // The modulus may itself be any form aton reads: "rand%10h" gives 0 to 15. A modulus of 0 is
      // not divided by; the text falls through to the number forms, which refuse it.
      u64 modulus = aton(text + 5);
      if (modulus) return rand64() % modulus;
    }
  }
  // Tested before the "0x" prefix, so a number takes one mark or the other: "0x10h" is refused at
  // its "x".
  if (n && text[n - 1] == 'h') return parse_hex(text, text);
  if (text[0] == '0' && text[1] == 'x') return parse_hex(text, text + 2);
  // An empty text (a "name=" with nothing after it) names no value either.
  if (n == 0) return invalid(text);
  if (digit(text[0])) return parse_decimal(text);
  // Bare hex needs no mark when it starts with a letter: "ff" is 255.
  if (hex_letter(text[0])) return parse_hex(text, text);
  return invalid(text);
}

// Digits are hex without any mark, so "10" gives 16 where aton gives 10. Global names and a "0x"
// prefix are refused.
u64 atoh(char* text) { return parse_hex(text, text); }

namespace {

// Refuses instead of cutting the value down: 0x100000000 stored in a 32-bit field would silently
// become 0. A number already refused arrives as 0 and passes without a second message.
u64 within(char* text, u64 value, u64 max) {
  if (value <= max) return value;
  UART_Print("(value '%s' too large for its field, at most 0x%llX)\n", text, static_cast<unsigned long long>(max));
  cli_number_refused = 1;
  return 0;
}

}  // namespace

u64 aton_max(char* text, u64 max) { return within(text, aton(text), max); }
u64 atoh_max(char* text, u64 max) { return within(text, atoh(text), max); }

// The limit counts the command word too, so with most = 4 the first word too many is words[4]. The
// caller still has to print its usage and return.
bool cli_more_words_than(int count, char** words, int most) {
  if (count <= most) return false;
  cli_word_not_taken(words[most]);
  return true;
}

void cli_word_not_taken(const char* word) { UART_Print("(unexpected word '%s')\n", word); }

// Returns 255 for a word that is no keyword, which callers must test before using the value.
// Different words share values: "on" and "byte" both give 1.
u32 cli_arg_to_keyword_num(const char* word) {
  static const struct {
    const char* keyword;
    u32 value;
  } cli_keywords[] = {{"off", 0},      {"on", 1},      {"false", 0}, {"true", 1}, {"no", 0},
                      {"yes", 1},      {"disabled", 0}, {"enabled", 1}, {"0", 0},   {"1", 1},
                      {"byte", 1},     {"hword", 2},   {"dword", 4}};
  for (const auto& k : cli_keywords)
    if (vmk_Strcmp(k.keyword, word) == 0) return k.value;
  return 255;
}

// The state is the index into the names, so their order must not change: 4 is "SLEEP", and 14 or
// above gives "UNKNOWN".
const char* task_state_ascii(u32 state) {
  static const char* const kNames[] = {"READY",        "COMPLETED",  "TERMINATED",    "SUSPENDED", "SLEEP",
                                       "QUEUE_SUSP",   "SEMAPHORE_SUSP", "EVENT_FLAG", "BLOCK_MEMORY", "BYTE_MEMORY",
                                       "IO_DRIVER",    "FILE",       "TCP_IP",        "MUTEX_SUSP"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "UNKNOWN";
}

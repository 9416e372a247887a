// The console's "bmic", "bmic_hex", "ciss" and "ciss_hex" commands.
//
// A command line becomes one logical request, built as the host's parsing
// would build it, with a 48 KiB buffer of the controller's own as its one
// scatter-gather entry. The entry holds the buffer's address as the
// firmware sees it, as every request of the firmware's own does: handlers
// copy to it by the processor, and the drive adapters turn it into a bus
// address (the buffer of a read or write comes from the memory shared with
// the host, which they reach). The PARSE task runs the request; the
// console's task sleeps until it completes.
#include "cli/cli_bmic.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic.h"
#include "cli/cli.h"
#include "cli/cli_bmic_decoders.h"
#include "cli/cli_commands.h"
#include "cli/uart.h"
#include "bmic/fault_injection.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "scsi/scsi.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

// The parent of every console request. The request carries no host bit, so
// completion wakes the console's task instead of answering a host; the
// record is there for handlers that look at their request's parent.
listbuff cli_bmic_ParentCmd;

const cli_bmic_row cli_bmic_info[CLI_BMIC_INFO_ROWS] = {
    {0x10, idu_fields, 0},
    {0x11, idc_fields, 0},
    {0x12, sus_fields, 0},
    {0x15, idp_fields, 0},
    {0x16, blink_fields, 0},
    {0x17, blink_fields, 0},
    {0x50, sc_fields, 0},
    {0x51, sc_fields, 0},
    {0x54, sc_fields, 0},
    {0x55, sc_fields, 0},
    {0x5E, sc_fields, 0},
    {0x60, delay_field, 0},
    {0x62, delay_field, 0},
    {0x63, scp_fields, 0},
    {0x64, scp_fields, 0},
    {0x70, ss_fields, 0},
    {0x94, reset_device_fields, 0},
    {0xA0, cli_mp_ext_fields, 512},
    {0xA6, cli_errlog_fields, 0},
    {0xA8, pms_fields, 3072},
    {0xC0, scb_fields, 0},
    {0xC1, scb_fields, 0},
    {0xC2, flush_fields, 0},
    {0xE4, erase_fields, 0},
    {0xE5, erase_fields, 0},
    {0xF0, nullptr, 0},  // reserved: refused before any answer
    {0xF1, fail_drive_fields, 0},
    {0xF9, mbb_fields, 0},
    {0xFA, inj_fault_fields, 0},
};

namespace {

constexpr u32 kNotFound = 256;  // of the name lookups
constexpr u8 kNoUnit = 64;
constexpr u32 kDirectionIn = 0x2;   // data to the host
constexpr u32 kDirectionOut = 0x4;  // data from the host
constexpr u8 kCdbBmicRead = 0x26, kCdbBmicWrite = 0x27;
constexpr u8 kInquiryLength = 56;
constexpr u32 kFailedStatus = 3;  // a status above it is a failure
constexpr u32 kRequestTypeBmic = RT_WAITED;
constexpr u32 kRequestTypeController = RT_SCSI_INVALID | RT_WAITED;
constexpr u32 kRequestTypeVolume = RT_SCSI | RT_WAITED;
constexpr u32 kTextMax = 64;  // a name or index typed on the line
static_assert(kRequestTypeBmic == 0x10000 && kRequestTypeController == 0x1010000 && kRequestTypeVolume == 0x2010000);

// Commands that act on the drive (and block) their buffer or CDB names.
// The console's buffer, CDB and block start zeroed, so a line that did not
// name them would act on drive 0, block 0: such a line is refused. A
// command names its drive in one of three places: fields of its buffer;
// bits 24-31 of its block (the CDB's block field on the host's path, whose
// byte 9 holds the bits above; the console takes the block from "block=");
// or, for the pass-through, a byte of its CDB.
constexpr int kNoCdbByte = -1;
constexpr u32 kPalPassThrough = 0x6B;
constexpr u32 kFailDrive = 0xF1;
constexpr u32 kMarkBadSector = 0xF9;
constexpr u32 kComponentFlash = 0x6C;
constexpr u8 kComponentCarrier = 1;  // COMPONENT_FLASH's CDB byte 3 naming a drive's carrier
struct command_target {
  u32 command;
  const char* fields[2];  // the buffer fields that name it, null when fewer
  int cdb_byte;           // the CDB byte that names the device, or kNoCdbByte
  bool block;             // the drive is in the block
};
const command_target command_targets[] = {
    {0x15, {nullptr, nullptr}, kNoCdbByte, true},  // ID_PHYS_DRIVE
    {0x26, {nullptr, nullptr}, kNoCdbByte, true},  // READ_DRIVE_FW_UPDATE
    {0x36, {nullptr, nullptr}, kNoCdbByte, true},  // WRITE_DRIVE_FW_UPDATE
    {0x37, {nullptr, nullptr}, kNoCdbByte, true},  // SET_DRIVE_FW_STATUS
    {kComponentFlash, {nullptr, nullptr}, kNoCdbByte, true},  // a carrier's only
    {0x94, {"drive", nullptr}, kNoCdbByte, false},
    {0xA4, {nullptr, nullptr}, kNoCdbByte, true},  // MP_PARAM_CTL
    // From the block only when the host sends no bytes.
    {kFailDrive, {"drive", nullptr}, kNoCdbByte, false},
    {0xF3, {nullptr, nullptr}, kNoCdbByte, true},  // SET_MP_VALUES
    {0xF9, {"drive", "pblock"}, kNoCdbByte, false},
    {kPalPassThrough, {nullptr, nullptr}, 11, false},  // the device table's index
};
constexpr u32 kCdbLengthBytes = 1u << 7 | 1u << 8;  // a controller command's buffer length

// The buffer fields the line's parameters named (top level), in order, and
// the CDB bytes it typed (a bit each).
const field_desc* named_fields[CLI_MAX_WORDS];
u32 named_field_count;
u32 typed_cdb_bytes;

const char kFormatError[] =
    "   Parameter format is: field_name=value, or field.subfield=value, or array[index]=value\n";

// One command of the line, as the four words name it.
struct variant {
  const char* word;  // the first word, as typed
  bool scsi;         // "ciss" and "ciss_hex"
  bool hex;          // "bmic_hex" and "ciss_hex"
};

u32 supported(const variant& v, u32 code) {
  return v.scsi ? scsi_target_opcode_supported(code) : bmic_command_supported(code);
}
u32 direction(const variant& v, u32 code) {
  return v.scsi ? scsi_opcode_to_data_direction(code) : bmic_command_to_data_direction(code);
}
const char* name_of(const variant& v, u32 code) {
  return v.scsi ? scsi_opcode_to_ascii(code) : bmic_command_to_ascii(code);
}
bool read_or_write(const variant& v, u32 code) {
  return v.scsi ? scsi_opcode_is_read_or_write(code) != 0 : bmic_command_is_read_or_write(code) != 0;
}

const cli_bmic_row* info_of(u32 code) {
  for (const cli_bmic_row& r : cli_bmic_info)
    if (r.command == code) return &r;
  return nullptr;
}

// A controller command's field table; SCSI answers have none.
const field_desc* fields_of(const variant& v, u32 code) {
  const cli_bmic_row* r = v.scsi ? nullptr : info_of(code);
  return r ? r->fields : nullptr;
}

void usage(const variant& v) {
  UART_Print("   Usage:  %s <cmd_code> [field_name=<value>]...\n", v.word);
  UART_Print("     cmd codes include (or use #):\n");
  for (u32 code = 0; code < 256; ++code)
    if (supported(v, code)) UART_Print("       (0x%02X) %s\n", code, name_of(v, code));
  UART_Print("     logical request field names include:\n");
  for (const field_desc* f = logical_request_fields; f->name && f->size; ++f) UART_Print("       %s\n", f->name);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How the typed text names `name`: 0 not at all, 1 as a prefix, 2 whole.
u32 match(const char* name, const char* typed, u32 typed_length) {
  for (u32 i = 0; i < typed_length; ++i)
    if (!name[i] || lower(name[i]) != lower(typed[i])) return 0;
  return name[typed_length] ? 1 : 2;
}

struct found_field {
  const field_desc* row = nullptr;
  u8* base = nullptr;  // what the row's offset counts from
};

// Looks the typed name up in both tables (the second may be null). A name
// typed in full wins; otherwise it must begin exactly one name.
bool find_field(const char* typed, u32 length, const field_desc* first, u8* first_base, const field_desc* second,
                u8* second_base, found_field* out) {
  u32 prefixes = 0;
  found_field prefix, exact;
  const field_desc* tables[2] = {first, second};
  u8* bases[2] = {first_base, second_base};
  for (u32 t = 0; t < 2; ++t) {
    for (const field_desc* f = tables[t]; f && f->name && f->size; ++f) {
      u32 m = match(f->name, typed, length);
      if (m == 2 && !exact.row) exact = {f, bases[t]};
      if (m) {
        ++prefixes;
        prefix = {f, bases[t]};
      }
    }
  }
  char text[kTextMax + 1];
  u32 n = length < kTextMax ? length : kTextMax;
  vmk_Memcpy(text, typed, n);
  text[n] = 0;
  if (exact.row) {
    *out = exact;
    return true;
  }
  if (prefixes == 1) {
    *out = prefix;
    return true;
  }
  if (prefixes > 1)
    UART_Print("   Ambiguous field name abbreviation, %s\n", text);
  else
    UART_Print("   Unrecognized field name, %s\n", text);
  return false;
}

void store(u8* at, u64 value, u32 size) {
  for (u32 i = 0; i < size; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

// Applies "name...=value" (from `text` on) to the fields of the tables.
// `word` is the whole parameter, for messages.
bool apply(const char* word, const char* text, const field_desc* first, u8* first_base, const field_desc* second,
           u8* second_base) {
  if (!text[0] || text[0] == '.' || text[0] == '=' || text[0] == '[') {
    UART_Print(kFormatError);
    return false;
  }
  u32 name_length = 0;
  while (text[name_length] && text[name_length] != '=' && text[name_length] != '.' && text[name_length] != '[')
    ++name_length;
  if (!text[name_length]) {
    UART_Print(kFormatError);
    return false;
  }
  found_field f;
  if (!find_field(text, name_length, first, first_base, second, second_base, &f)) return false;
  if (text == word && named_field_count < CLI_MAX_WORDS) named_fields[named_field_count++] = f.row;
  const field_desc& row = *f.row;
  u8* at = f.base + row.offset;
  const char* rest = text + name_length;
  const bool request_cdb = first == logical_request_fields && f.base == first_base && vmk_Strcmp(row.name, "cdb") == 0;

  if (*rest == '.') {
    if (!row.nested) {
      UART_Print(kFormatError);
      return false;
    }
    return apply(word, rest + 1, row.nested, at, nullptr, nullptr);
  }
  u32 bytes = row.count * row.size;
  if (*rest == '[') {
    const char* close = rest + 1;
    while (*close && *close != ']') ++close;
    if (*close != ']' || close[1] != '=' || close - rest - 1 > static_cast<long>(kTextMax)) {
      UART_Print("   Error parsing index in parameter '%s'\n", word);
      return false;
    }
    char index_text[kTextMax + 1];
    u32 n = static_cast<u32>(close - rest - 1);
    vmk_Memcpy(index_text, rest + 1, n);
    index_text[n] = 0;
    u64 index = aton(index_text);
    if (cli_number_refused) {
      UART_Print("   Error parsing index in parameter '%s'\n", word);
      return false;
    }
    if (index >= row.count) {
      UART_Print("   Index out of bounds in parameter '%s'\n", word);
      return false;
    }
    at += index * row.size;
    bytes = row.size;
    rest = close + 1;
  }
  const char* value = rest + 1;  // after the '='
  u32 value_length = static_cast<u32>(strlen(value));
  const bool quoted = value_length >= 1 && value[0] == '"';
  if (quoted && !(row.flags & FIELD_TEXT)) {
    // The characters of a text would be stored as the number's bytes (and
    // an empty one as 0): a field that holds a number takes only a number.
    UART_Print("   Field %s holds a number, not text, in parameter '%s'\n", row.name, word);
    return false;
  }
  if (quoted && (value_length < 2 || value[value_length - 1] != '"')) {
    UART_Print(kFormatError);
    return false;
  }
  if (request_cdb) typed_cdb_bytes |= 1u << static_cast<u32>((at - (f.base + row.offset)) / row.size);
  if (quoted) {
    // Text fills the field from its start; what the text does not cover is
    // cleared, so no tail of the earlier text is left behind it.
    u32 n = value_length - 2 < bytes ? value_length - 2 : bytes;
    vmk_Memset(at, 0, bytes);
    vmk_Memcpy(at, value + 1, n);
    return true;
  }
  if (row.size != 1 && row.size != 2 && row.size != 4 && row.size != 8) {
    sob_alert("Unsupported field length for field %s\n", row.name);
    return false;
  }
  // A number is read from the whole of its word: one longer than the
  // console keeps would be read from its first characters only, a value
  // the line never typed.
  if (value_length > kTextMax) {
    UART_Print("   Value longer than %u characters in parameter '%s'\n", kTextMax, word);
    return false;
  }
  char number[kTextMax + 1];
  vmk_Memcpy(number, value, value_length);
  number[value_length] = 0;
  // A value that cannot be read, or is wider than the field, is not stored
  // (the number's message says why) and the command does not run.
  const u64 v = aton_max(number, row.size == 8 ? ~0ull : (1ull << (8 * row.size)) - 1);
  if (cli_number_refused) return false;
  store(at, v, row.size);
  return true;
}

// Takes the data buffer of a command: shared memory for a read or write,
// general memory otherwise; null when none is free.
u8* take_buffer(bool shared) {
  void* p = __mem_alloc(shared ? MEM_POOL_SHRAM : MEM_POOL_LPRAM, 0, CLI_BMIC_BUFFER_BYTES);
  if (p) vmk_Memset(p, 0, CLI_BMIC_BUFFER_BYTES);
  return static_cast<u8*>(p);
}

struct data_buffer {
  u8* bytes = nullptr;
  bool shared = false;
  void release() {
    if (bytes) __mem_free(shared ? MEM_POOL_SHRAM : MEM_POOL_LPRAM, bytes);
    bytes = nullptr;
  }
};

void put_address(sg_descriptor& d, u64 address) {
  d.address_low = static_cast<u32>(address);
  d.address_high = static_cast<u32>(address >> 32);
}

// Hands the request to the PARSE task and sleeps until it completes.
void run_in_parse(logical_request* r) {
  r->wake_id = static_cast<u16>(current_task_id());
  background_waiting_for_cli_bmic = 1;
  {
    OS_global_lock_guard g;
    background_logical_queued_for_parse = r;
  }
  wake_parse_task();
  suspend_until_complete();
  background_waiting_for_cli_bmic = 0;
}

u32 last_non_zero_end(const u8* p, u32 length) {
  while (length && !p[length - 1]) --length;
  return length;
}

// A controller command's CDB length (bytes 7 and 8, big-endian).
u32 cdb_length(const logical_request* r) { return get_be16(r->cdb + 7); }

bool named(const field_desc* row) {
  for (u32 i = 0; i < named_field_count; ++i)
    if (named_fields[i] == row) return true;
  return false;
}

const field_desc* row_named(const field_desc* table, const char* name) {
  while (table && table->name && vmk_Strcmp(table->name, name) != 0) ++table;
  return table;
}

// Whether the line named the target of command `code` where the command
// takes it from, with `host_bytes` bytes of buffer; says what it did not.
bool targets_named(const variant& v, u32 code, const logical_request* r, u32 host_bytes) {
  if (v.scsi) return true;
  const field_desc* table = fields_of(v, code);
  for (const command_target& t : command_targets) {
    if (t.command != code) continue;
    // Only a carrier's flash goes to a drive; the other components name none.
    if (code == kComponentFlash && r->cdb[3] != kComponentCarrier) return true;
    if (t.block || (code == kFailDrive && host_bytes == 0)) {
      if (!named(row_named(logical_request_fields, "block"))) {
        UART_Print("   Command 0x%02X%s takes its drive from bits 24-31 of its block: give block=<value>\n", code,
                   t.block ? "" : " with a length of 0");
        return false;
      }
      return true;
    }
    for (const char* name : t.fields) {
      if (!name) continue;
      const field_desc* row = row_named(table, name);
      if (!named(row)) {
        UART_Print("   Command 0x%02X takes its target from its buffer: give %s=<value>\n", code, name);
        return false;
      }
      // A length that stops before the field leaves the handler a target
      // the line did not give.
      if (row->offset + row->count * row->size > host_bytes) {
        UART_Print("   Command 0x%02X takes its target from its buffer: a length of 0x%X leaves out %s\n", code,
                   host_bytes, name);
        return false;
      }
    }
    if (t.cdb_byte != kNoCdbByte && !(typed_cdb_bytes >> t.cdb_byte & 1)) {
      UART_Print("   Command 0x%02X takes its target from its CDB: give cdb[%d]=<device>\n", code, t.cdb_byte);
      return false;
    }
  }
  return true;
}

// Whether a bad-block mark names a block its command carries and its drive
// has: without bit 24 of the request's block (CDB byte 2 bit 0 on the
// host's path) the command takes only the low 32 bits of pblock, so a
// wider value would mark another block. Says why not.
bool mark_within_drive(const logical_request* r, const u8* buffer) {
  const u64 pblock = get_le64(buffer + MBB_PBLOCK);
  if ((pblock >> 32) && !((r->block >> 24) & 1)) {
    UART_Print("   Command 0xF9 carries 32 bits of pblock unless block=0x1000000 is given: 0x%llX is wider\n",
               static_cast<unsigned long long>(pblock));
    return false;
  }
  const u32 drive = buffer[MBB_DRIVE];
  const drive_parms* p = drive_record(drive);
  if (p && p->capacity && pblock >= p->capacity) {
    UART_Print("   Command 0xF9: block 0x%llX is past the end of D%03u (0x%llX blocks)\n",
               static_cast<unsigned long long>(pblock), drive, static_cast<unsigned long long>(p->capacity));
    return false;
  }
  return true;
}

// Whether the line may run as typed: a write names the blocks it writes,
// a pass-through moves no more than the buffer holds, and a bad-block mark
// names a block of its drive. Says why not.
bool line_complete(const variant& v, u32 code, const logical_request* r, const u8* buffer) {
  if (read_or_write(v, code) && (direction(v, code) & kDirectionOut) &&
      !named(row_named(logical_request_fields, "block"))) {
    UART_Print("   Command 0x%02X writes at its block: give block=<value>\n", code);
    return false;
  }
  if (!v.scsi && code == kMarkBadSector && !mark_within_drive(r, buffer)) return false;
  u32 blocks = 0;
  if (!v.scsi && code == kPalPassThrough && scsi_rw_blocks(r->cdb, &blocks) &&
      static_cast<u64>(blocks) * BLOCK_BYTES > CLI_BMIC_BUFFER_BYTES) {
    UART_Print("   Command 0x6B's CDB moves 0x%X blocks, more than the console's buffer holds (0x%X)\n", blocks,
               CLI_BMIC_MAX_BLOCKS);
    return false;
  }
  return true;
}

// Builds, runs and prints one command. A sense run (the first half of a
// read-modify-write) fills the buffer and prints its status only. The
// buffer is taken when `buffer` has none and is kept for the caller, who
// frees it. False when the command did not run or failed.
bool run_one(const variant& v, u32 code, u32 parameters_of, int count, char** words, int* lengths,
             data_buffer* buffer, bool sense_run) {
  const u32 dir = direction(v, code);
  const bool rw = read_or_write(v, code);
  logical_request* r = alloc_logical_request();
  vmk_Memset(r, 0, sizeof *r);
  r->parent = &cli_bmic_ParentCmd;
  r->unit = kNoUnit;
  if (!v.scsi) {
    const cli_bmic_row* info = info_of(code);
    const u32 size = info ? info->buffer_size : 0;
    r->Command = static_cast<u8>(code);
    r->cdb[0] = (dir & kDirectionOut) ? kCdbBmicWrite : kCdbBmicRead;
    r->cdb[6] = static_cast<u8>(code);
    r->cdb[7] = static_cast<u8>(size >> 8);
    r->cdb[8] = static_cast<u8>(size);
  } else {
    r->Command = rw ? ((dir & kDirectionOut) ? LCMD_WRITE : LCMD_READ) : LCMD_SCSI;
    r->cdb[0] = static_cast<u8>(code);
    if (code == OP_INQUIRY) r->cdb[4] = kInquiryLength;
    if (code == 0xC2 || code == 0xC3) {
      r->cdb[6] = 0;
      r->cdb[7] = 0;
      r->cdb[8] = static_cast<u8>(CLI_BMIC_BUFFER_BYTES >> 8);
      r->cdb[9] = static_cast<u8>(CLI_BMIC_BUFFER_BYTES);
    }
  }
  if (!buffer->bytes) {
    // A buffer a drive adapter moves (a read or write's, a pass-through's)
    // comes from the memory it reaches.
    buffer->shared = rw || (!v.scsi && code == kPalPassThrough);
    buffer->bytes = take_buffer(buffer->shared);
    if (!buffer->bytes) {
      UART_Print("  MEMORY ALLOCATION FAILED\n");
      free_logical_request(r);
      return false;
    }
  }
  r->sg = r->simple_array;
  r->sg_count = 1;
  r->simple_array[0].count = CLI_BMIC_BUFFER_BYTES;
  put_address(r->simple_array[0], reinterpret_cast<uintptr_t>(buffer->bytes));
  if (cli_parse_params(count, words, lengths, r, buffer->bytes, fields_of(v, parameters_of))) {
    free_logical_request(r);
    return false;
  }
  // A controller command's CDB length is the length of the host's buffer:
  // a line that types it gets a buffer of that length, so a length shorter
  // than the command's record (0 too) is refused as it is from a host.
  // Otherwise the whole buffer is the command's. A pass-through's CDB is
  // the device's own, whose bytes 7 and 8 are no buffer length.
  if (!v.scsi && !rw && code != kPalPassThrough && (typed_cdb_bytes & kCdbLengthBytes)) {
    if (cdb_length(r) > CLI_BMIC_BUFFER_BYTES) {
      UART_Print("   CDB length 0x%X is longer than the console's buffer (0x%X bytes)\n", cdb_length(r),
                 CLI_BMIC_BUFFER_BYTES);
      free_logical_request(r);
      return false;
    }
    r->simple_array[0].count = cdb_length(r);
  }
  // The command the line names decides, before its sense run: a line that
  // would not run is refused before anything is sent.
  if (!targets_named(v, parameters_of, r, r->simple_array[0].count) || !line_complete(v, parameters_of, r, buffer->bytes)) {
    free_logical_request(r);
    return false;
  }
  if (!v.scsi) {
    r->request_type = kRequestTypeBmic;
  } else if (r->unit < kNoUnit) {
    r->request_type = kRequestTypeVolume;
  } else {
    r->unit = 0;
    r->request_type = kRequestTypeController;
  }
  if (rw) {
    if (static_cast<u64>(r->count) * 512 <= CLI_BMIC_BUFFER_BYTES)
      r->simple_array[0].count = r->count * 512;
    else
      r->count = CLI_BMIC_MAX_BLOCKS;
  }

  run_in_parse(r);

  const u8 status = r->Status;
  UART_Print("   Command=0x%02X opcode=0x%02X U%02u block=0x%llX count=0x%X status=0x%02X\n", r->Command, r->cdb[0],
             r->unit, static_cast<unsigned long long>(r->block), r->count, status);
  if (status > kFailedStatus) {
    UART_Print("   Command 0x%X FAILED!\n", r->Command);
  } else if ((dir & kDirectionIn) && !sense_run) {
    const u32 length = rw ? r->count * 512 : last_non_zero_end(buffer->bytes, CLI_BMIC_BUFFER_BYTES);
    const field_desc* fields = cli_bmic_reply_fields(fields_of(v, code), buffer->bytes);
    if (v.hex || !fields) {
      UART_Print("   Data buffer:\n");
      if (length) dump_hex(buffer->bytes, length, DUMP_HEX_INDEX);
    } else {
      dump_data_struct(buffer->bytes, CLI_BMIC_BUFFER_BYTES, fields, 0, 0);
    }
  }
  free_logical_request(r);
  return status <= kFailedStatus;
}

// A command of the line; a controller command that has a sense command is
// read, changed by the parameters and written back.
void run_command(const variant& v, u32 code, int count, char** words, int* lengths) {
  data_buffer buffer;
  const u32 sense = v.scsi ? kNotFound : bmic_matching_sense_command(code);
  // A failed read leaves nothing to change: what would be written back is
  // not what the controller holds.
  if (sense == kNotFound || run_one(v, sense, code, count, words, lengths, &buffer, true))
    run_one(v, code, code, count, words, lengths, &buffer, false);
  buffer.release();
}

}  // namespace

u32 cli_parse_params(int count, char** words, int*, logical_request* request, u8* buffer, const field_desc* fields) {
  // The parameters' own numbers decide (the command's was checked before).
  cli_number_refused = 0;
  named_field_count = 0;
  typed_cdb_bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (!apply(words[i], words[i], logical_request_fields, reinterpret_cast<u8*>(request), fields, buffer))
      return 1;
  }
  return 0;
}

void cli_bmic(int count, char** words, int* lengths) {
  variant v{words[0], words[0][0] == 'c', vmk_Strcmp(words[0], "bmic_hex") == 0 || vmk_Strcmp(words[0], "ciss_hex") == 0};
  if (count < 2) {
    usage(v);
    return;
  }
  if (vmk_Strcmp(words[1], "all") == 0) {
    for (u32 code = 0; code < 256; ++code) {
      const u32 dir = direction(v, code);
      if (!supported(v, code) || !(dir & kDirectionIn) || (dir & kDirectionOut)) continue;
      if (!v.scsi && code == LCMD_NOTIFY_ON_EVENT) continue;
      if (cli_check_break_requested()) return;
      UART_Print("\n### '%s %s' ###\n", v.word, name_of(v, code));
      run_command(v, code, 0, nullptr, nullptr);
    }
    return;
  }
  u32 code = v.scsi ? scsi_ascii_to_opcode(words[1]) : bmic_ascii_to_command(words[1]);
  if (code == kNotFound) {
    u64 number = aton(words[1]);
    code = number < 256 && !cli_number_refused ? static_cast<u32>(number) : kNotFound;
  }
  if (code >= 256 || !supported(v, code)) {
    UART_Print("   Unknown %s command %s\n", v.word, words[1]);
    return;
  }
  // NOTIFY ON EVENT answers only when a controller event comes: the
  // console's task, and the background work it runs in, would wait for it.
  if (!v.scsi && code == LCMD_NOTIFY_ON_EVENT) {
    UART_Print("   %s command %s waits for a controller event and is not run from the console\n", v.word, words[1]);
    return;
  }
  run_command(v, code, count - 2, words + 2, lengths + 2);
}

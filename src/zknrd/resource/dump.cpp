// Console dumps: records through their field tables, values by size, and raw
// bytes.
#include "resource/dump.h"

#include "cli/uart.h"
#include "kernel/vmk.h"
#include "resource/cli_break.h"

namespace {

constexpr u32 kBytesPerLine = 16;
constexpr u32 kMaxIndentLevels = 32;  // deeper nesting prints at this indent
constexpr u32 kStringPiece = 80;

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Width for the "%*s" that prints an empty string as blanks: level 5 gives 10, and level 40 is
// held at 64.
int indent_width(u32 indent) { return static_cast<int>((indent < kMaxIndentLevels ? indent : kMaxIndentLevels) * 2); }

// The size bounds the loop, so the field needs no terminating zero. Text beyond 80 characters is
// cut, and the extra byte of the array holds the terminator.
void print_text(const char* name, const u8* text, u32 size, u32 indent) {
  char shown[kStringPiece + 1];
  u32 n = 0;
  for (; n < size && n < kStringPiece && text[n]; ++n)
    shown[n] = text[n] >= 0x20 && text[n] <= 0x7E ? static_cast<char>(text[n]) : '.';
  shown[n] = 0;
  UART_Print("%*s  %-33s= \"%s\"\n", indent_width(indent), "", name, shown);
}

// Returns false when a console break stopped the walk, so that every level
// above stops too (the check consumes the request).
bool walk(const u8* record, u32 length, const field_desc* table, u32 indent, u32 swap) {
  for (const field_desc* row = table; row->name && row->size; ++row) {
    for (u32 i = 0; i < row->count; ++i) {
      // Computed in 64 bits so that a large offset or index cannot wrap round and pass the length
      // check below.
      u64 start = static_cast<u64>(row->offset) + static_cast<u64>(i) * row->size;
      const bool past = start + row->size > length;
      // Elements left out cost no break check: each check may give a tick
      // away, and a table of long, mostly empty arrays would take seconds.
      if (!past && (row->nested || row->count >= 2) && all_zero(record + start, row->size)) continue;
      if (cli_check_break_requested()) return false;
      if (past) {
        UART_Print("**End of buffer**\n");
        // Leaves only this row, since later elements lie further out still. The next row is tried
        // because rows may come in any order and its offset may be lower.
        break;
      }
      const u8* element = record + start;
      if (row->nested) {
        if (row->count < 2)
          UART_Print("%*s  %s:\n", indent_width(indent), "", row->name);
        else
          UART_Print("%*s  %s index 0x%X (%u):\n", indent_width(indent), "", row->name, i, i);
        // Offsets in the nested table count from the element, and the element's size becomes the
        // length limit, so a nested row cannot read into the neighbouring element.
        if (!walk(element, row->size, row->nested, indent + 1, swap)) return false;
      } else if (row->flags & FIELD_TEXT) {
        print_text(row->name, element, row->size, indent);
      } else if (row->count < 2) {
        UART_Print("%*s  %-33s= ", indent_width(indent), "", row->name);
        dump_data_field(element, row->size, 0, swap);
      } else {
        // 27 characters of name, five of index and a blank put the equals sign in the same column
        // as the 33-character name of a single value.
        UART_Print("%*s  %-27s[%3u] = ", indent_width(indent), "", row->name, i);
        dump_data_field(element, row->size, 0, swap);
      }
    }
  }
  return true;
}

}  // namespace

void dump_data_struct(const void* record, u32 length, const field_desc* table, u32 indent, u32 swap) {
  if (!record || !table) return;
  walk(static_cast<const u8*>(record), length, table, indent, swap);
}

// Finishes the line that walk has begun with the field's name, so each case must end with a
// newline. A size without its own case is shown as raw bytes, and swap does not touch it.
void dump_data_field(const void* field, u32 size, u32, u32 swap) {
  switch (size) {
    case 1: {
      u8 v = *static_cast<const u8*>(field);
      UART_Print("0x%02X       = %u\n", v, v);
      return;
    }
    case 2: {
      u16 v;
      // Copied rather than read through a cast pointer, because a table may place a field at an
      // offset that is not aligned for its type.
      vmk_Memcpy(&v, field, sizeof v);
      if (swap) v = __builtin_bswap16(v);
      UART_Print("0x%04X     = %u\n", v, v);
      return;
    }
    case 4: {
      u32 v;
      vmk_Memcpy(&v, field, sizeof v);
      if (swap) v = __builtin_bswap32(v);
      UART_Print("0x%08X = %u\n", v, v);
      return;
    }
    case 8: {
      u64 v;
      vmk_Memcpy(&v, field, sizeof v);
      if (swap) v = __builtin_bswap64(v);
      UART_Print("0x%016llX = %llu\n", static_cast<unsigned long long>(v), static_cast<unsigned long long>(v));
      return;
    }
    default:
      // A value of no printable size ends its "name = " line either way.
      if (size > 16 || size == 0) UART_Print("\n");
      // Up to 16 bytes fit on one dump line, which follows the name directly; larger fields start
      // on the line below it. For size 0 this call prints nothing.
      dump_hex(field, size, 0);
      return;
  }
}

void dump_hex(const void* bytes, u32 length, u32 flags) {
  const u8* p = static_cast<const u8*>(bytes);
  if (!p) return;
  const bool words = flags & DUMP_HEX_WORDS;
  const bool chars = !(flags & (DUMP_HEX_WORDS | DUMP_HEX_NO_CHARS));
  for (u32 line = 0; line < length; line += kBytesPerLine) {
    // The longest line needs 80 bytes: 13 of prefix with an eight-digit offset, 48 of hex, 17 of
    // characters with their leading blank, the newline and the terminator. Recount this before
    // widening a line.
    char text[160];
    int n = 0;
    const u32 count = length - line < kBytesPerLine ? length - line : kBytesPerLine;
    if (flags & (DUMP_HEX_ADDRESS | DUMP_HEX_INDEX | DUMP_HEX_BASE)) {
      u32 offset = line;
      if (flags & DUMP_HEX_ADDRESS)
        offset = static_cast<u32>(reinterpret_cast<uintptr_t>(p + line));
      else if (flags & DUMP_HEX_BASE)
        offset = (flags >> 8) + line;
      n += vmk_Snprintf(text + n, sizeof text - n, " 0x%04X: ", offset);
    }
    if (words) {
      for (u32 i = 0; i < count; i += 4) {
        // A last word shorter than four bytes reads only the bytes there.
        u32 w = 0;
        // The word is shown in the processor's own byte order, so on a little-endian one the bytes
        // 01 02 03 04 print as 04030201. Bytes missing from a short last word stay zero.
        vmk_Memcpy(&w, p + line + i, count - i < 4 ? count - i : 4);
        n += vmk_Snprintf(text + n, sizeof text - n, "%08X ", w);
      }
    } else {
      for (u32 i = 0; i < count; ++i) n += vmk_Snprintf(text + n, sizeof text - n, "%02X ", p[line + i]);
    }
    if (chars) {
      // Three blanks stand for each missing byte, so that the characters of a short last line stay
      // in their column. A line of 5 bytes gets 33.
      for (u32 i = count; i < kBytesPerLine; ++i) n += vmk_Snprintf(text + n, sizeof text - n, "   ");
      text[n++] = ' ';
      for (u32 i = 0; i < count; ++i) {
        u8 c = p[line + i];
        text[n++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
      }
    }
    text[n++] = '\n';
    text[n] = '\0';
    UART_Print("%s", text);
    if (cli_check_break_requested()) return;
  }
}

// Has no break check, so it prints to the end whatever the length. Length 0 still prints the
// closing blank line, while a null pointer prints nothing.
void memdump(const void* bytes, u32 length) {
  const u8* p = static_cast<const u8*>(bytes);
  if (!p) return;
  for (u32 line = 0; line < length; line += kBytesPerLine) {
    char text[80];
    int n = vmk_Snprintf(text, sizeof text, "%08X:", static_cast<u32>(reinterpret_cast<uintptr_t>(p + line)));
    for (u32 i = line; i < length && i < line + kBytesPerLine; ++i)
      n += vmk_Snprintf(text + n, sizeof text - n, " %02X", p[i]);
    UART_Print("%s\n", text);
  }
  UART_Print("\n");
}

void dump_string(const char* text, u32 length) {
  if (!text) return;
  for (u32 off = 0; off < length; off += kStringPiece) {
    u32 piece = length - off < kStringPiece ? length - off : kStringPiece;
    // The precision limits how far each piece is read, so the text needs no terminator: 200
    // characters go out as 80, 80 and 40. Unlike print_text, this passes unprintable characters on
    // unchanged and adds no newline.
    UART_Print("%.*s", static_cast<int>(piece), text + off);
    if (cli_check_break_requested()) return;
  }
}

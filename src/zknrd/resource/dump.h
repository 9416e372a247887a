// Dumps of records through their field tables, and of raw bytes, on the
// console.
#pragma once

#include "kernel/types.h"

// One row of a field table: a record's field by name, element count,
// element size and offset, and, for a field that is itself a record, the
// table of its elements. A row whose name is null or whose size is 0 ends
// the table. Rows list what the console shows, in any order.
struct field_desc {
  const char* name;
  u32 count;
  u32 size;
  u32 offset;
  const field_desc* nested = nullptr;
  u32 flags = 0;  // field_desc_flags
};

enum field_desc_flags : u32 {
  FIELD_TEXT = 0x1,  // characters: printed as text rather than as a number
};

// Prints the record field by field from its table, two blanks of indent per
// level; all-zero array elements and nested records are left out. A field
// that would end past record + length prints "**End of buffer**" and ends
// its row. `swap` byte-swaps 2-, 4- and 8-byte values before printing. A
// text field prints its characters in quotes up to the first zero, with '.'
// for those that cannot be shown.
void dump_data_struct(const void* record, u32 length, const field_desc* table, u32 indent, u32 swap);

// Prints one value as hex and decimal by its size (1, 2, 4, 8); other sizes
// go to dump_hex. `flag` is accepted for callers and changes nothing.
void dump_data_field(const void* field, u32 size, u32 flag, u32 swap);

// dump_hex flags. Any of the first three prefixes each line with an offset:
// the address, else (flags >> 8) + index, else the index.
enum dump_hex_flags : u32 {
  DUMP_HEX_ADDRESS = 0x01,
  DUMP_HEX_INDEX = 0x02,
  DUMP_HEX_BASE = 0x04,   // offsets count from flags >> 8
  DUMP_HEX_WORDS = 0x08,  // 32-bit words instead of bytes, no characters
  DUMP_HEX_NO_CHARS = 0x10,
};

// 16 bytes to a line, with the bytes as characters unless words or
// DUMP_HEX_NO_CHARS are asked for. A console break stops it after a line.
void dump_hex(const void* bytes, u32 length, u32 flags);

// Lines of the address and 16 bytes, then a blank line.
void memdump(const void* bytes, u32 length);

// Prints `length` characters of text in pieces of at most 80; a console
// break stops it between pieces.
void dump_string(const char* text, u32 length);

// Dumps of records through their field tables, and of raw bytes.
#pragma once

#include "kernel/types.h"

// One row of a field table: a record's field by name, element count,
// element size and offset.
struct field_desc {
  const char* name;
  u32 count;
  u32 size;
  u32 offset;
};

void dump_data_struct(const void* record, u32 length, const field_desc* table, u32 indent, u32 swap);
void dump_hex(const void* bytes, u32 length, u32 flags);

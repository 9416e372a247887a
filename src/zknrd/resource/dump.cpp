// Stand-in until the dumps are built: nothing is printed.
#include "resource/dump.h"

void dump_data_struct(const void*, u32, const field_desc*, u32, u32) {}
void dump_hex(const void*, u32, u32) {}

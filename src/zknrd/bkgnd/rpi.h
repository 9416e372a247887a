// Rapid parity initialisation: a new parity unit is made consistent by
// writing zeros (or unmapping) over every member's data area. Per drive an
// entry says which unit it serves and how far it got; commands are chained
// from the completion path, the background task refills the queues, keeps a
// checkpoint in the unit record and ends the units.
//
// The entries are changed under the global lock; the completion path runs in
// the CMPLT task, the rest in the BKGND task and the configuration commands.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct physical_request;

constexpr u32 RPI_ENTRIES = 255;
constexpr u32 RPI_DRIVES = 32;
constexpr u32 RPI_NO_UNIT = 64;
constexpr u32 RPI_MAX_DEPTH = 4;

enum rpi_flag_bits : u8 {
  RPI_FLAG_SATA = 0x01,
  RPI_FLAG_WRITE_SAME = 0x02,
  RPI_FLAG_UNMAP = 0x04,
  RPI_FLAG_HALTED = 0x08,
  RPI_FLAG_FAIL = 0x10,
};

struct rpi_entry {
  u32 unit;         // RPI_NO_UNIT: none
  u8 depth;         // commands allowed in flight
  u8 outstanding;   // commands in flight
  u8 flags;         // rpi_flag_bits
  u8 fail_reason;   // for fail_drive when RPI_FLAG_FAIL is set
  u64 start;
  u64 end;
  u64 current;      // next block to write
};
static_assert(sizeof(rpi_entry) == 32);

extern rpi_entry RPI_info[RPI_ENTRIES];
extern u32 RPI_unit_cmplt_later[64];
extern u8 rpi_initialized;
extern u8 rpi_global_halt;
// Per drive, the first block of each command in flight (all ones: a free slot).
extern u64 rpi_in_flight[RPI_DRIVES][RPI_MAX_DEPTH];

// The drive-model qualification tables: a model-name prefix and the lowest
// 4-character firmware revision that may use the command.
struct rpi_qualified_model {
  const char* model_prefix;
  const char* min_revision;
};
// 1 when a row of the table (ended by a null prefix) names the model and the
// revision is equal or higher.
u32 rpi_model_qualified(const rpi_qualified_model* table, const char* model, u32 model_length,
                        const char* revision);
extern rpi_qualified_model rpi_unmap_models[10];
extern rpi_qualified_model rpi_write_same_models[120];

// The command a drive gets next for [block, block + blocks left): its CDB in
// the request, its count returned; `unmap_list` receives the 24-byte UNMAP
// parameter list. block_size is the drive's logical block size.
u32 rpi_build_command(physical_request* r, u8 flags, u64 capacity, u32 block_size, u64 block, u64 left,
                      u8* unmap_list);
// The checkpoint of a unit under way: per member the start of its oldest
// command in flight (its current when none), the least of these, never
// below the start.
u64 rpi_checkpoint_of(const logical_data* ld, u32 unit);

u32 RPI_check_unit_capability(u32 unit);
void RPI_init_unit(u32 unit);
u32 RPI_check_complete(u32 unit);
void RPI_save_progress(void);
void RPI_complete_unit(u32 unit);
void RPI_show_status(void);
int cli_show_RPI_info(int argc, char** argv, int* lengths);

// The parity mapper's walk over a logical request (its position, the stripe
// row it is in and where that row's strips lie), the chains of physical
// requests it builds for one row, and the ways each row is mapped: plain
// reads and writes, the degraded read of a whole row, read-modify-write and
// the writes that compute parity from every data strip of the row.
//
// Internal to the parity mapper; everything runs in the task that executes
// the request, with the global lock held.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;
struct xrram_descriptor;

// Where the mapper stands.
struct parity_walk {
  logical_request* request;
  logical_data* unit;
  // Layout: n drives of a group (one copy of a RAID 5+1 unit), p parity
  // strips a row, d data strips a row, df blocks a strip, G groups.
  u32 n, p, d, df, shift, groups;
  u64 bpr;
  u8 lock;      // wait behind held stripe locks
  u8 expand;    // take a stripe lock for the chain
  u8 degraded;  // volume_state is not OK
  u8 is_read;
  u8 alternate;              // writes may read-modify-write
  u32 alternate_threshold;   // blocks a row pass may write by read-modify-write
  u32 requests;  // physical requests built so far
  // Position.
  u64 block;         // next logical block
  u32 left;          // blocks still to map
  u32 data_offset;   // blocks of the request's data before `block`
  // The row `block` lies in.
  u64 global_row;
  u32 group;
  u64 row;           // row within the group
  u64 base;          // first drive block of the row, relative to drive_offset
  u64 row_start;     // first logical block of the row
  u32 parity;        // P: parity position within the group
  u32 in_row;        // offset of `block` in the row
  u32 strip;         // data strip index of `block`
  u32 in_strip;      // offset of `block` in its strip
};

// The requests of one row, in the order they are linked.
struct parity_chain {
  physical_request* first;
  physical_request* last;
  u32 count;
};

void walk_locate(parity_walk* w);
// The drive at a position of the walk's group, of data strip i, of the parity strip.
u8 group_drive(const parity_walk* w, u32 position);
u8 data_drive(const parity_walk* w, u32 strip);
u8 parity_drive(const parity_walk* w);
// Blocks from `block` to the end of the row, and the blocks this row pass
// may cover of the request.
u32 row_left(const parity_walk* w);
u32 row_span(const parity_walk* w);

// A request of the row on `drive` for the in-strip range [start, start +
// blocks): `stripe` and `stripe_length` name the row (the chain's lock).
physical_request* row_request(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u8 opcode,
                              u32 flags);
// The same with the host's data at `data_offset` blocks into the request.
physical_request* host_read(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset);
physical_request* host_write(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset);
// A read into a transfer buffer of its own that is XOR-ed into `target`
// (which holds the in-strip range from target_start) when it completes.
physical_request* xor_read(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u8* target,
                           u32 target_start);
// A write of the host's data from a transfer buffer that sg_xor fills, the
// data XOR-ed into `target` on the way.
physical_request* xor_write(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset,
                            u8* target, u32 target_start);
// A zeroed transfer buffer of `blocks`.
u8* zeroed_buffer(u32 blocks, xrram_descriptor** descriptor);

void chain_append(parity_chain* chain, physical_request* request);
// Schedules one row (after the walk has moved past it): `members` (reads) first; `head` (with `writes` behind
// it) when they are all done. Either may be empty. The first request
// scheduled takes the row's stripe lock when `take_lock` is set, and the
// head, which is the last to finish, gives it back. Counts the requests
// (the RAID 5+1 copies included) and closes the request's count when the
// walk is over.
void schedule_row(parity_walk* w, parity_chain* members, physical_request* head, parity_chain* writes, u8 take_lock);
// Schedules a request alone (a plain read or write of the piece at
// piece_block); its stripe lock covers the piece.
void schedule_piece(parity_walk* w, physical_request* request, u64 piece_block);
// Moves the walk past `blocks` blocks. Callers move the walk before they
// schedule what they built, so that the last chain closes the count.
void walk_advance(parity_walk* w, u32 blocks);

// The ways a row is mapped; each returns after moving the walk.
void map_parity_read(parity_walk* w);
bool map_degraded_row_read(parity_walk* w);  // false: the row is read piece by piece
void map_parity_write(parity_walk* w);
// A write that keeps the row's parity: read-modify-write, or parity from
// every data strip of the row.
void map_parity_row_write(parity_walk* w);

// Whether a member (list position of the group) can be read or written.
bool position_usable(const parity_walk* w, u32 position);

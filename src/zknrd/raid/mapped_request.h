// What the mappers of every RAID level share: the split of a logical range
// over a striped unit's data drives (the mapped request), the building of
// one physical request and its scatter-gather list from a piece of it, the
// copy of a physical request for a further drive, and the two flags that go
// with every request a mapper schedules.
//
// The mappers run in the task that executes the logical request (PARSE, the
// cache and background tasks) with the global lock held; the allocators
// give it back while they wait for a free request or transfer buffer.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "raid/raid_api.h"

struct logical_request;
struct logical_data;
struct physical_request;
struct xrram_descriptor;

constexpr u32 MAPPED_DRIVES = 32;

// One drive's part of a mapped range.
struct mapped_drive {
  u32 drive;                 // data position 0 .. primary_drive_count - 1
  u64 block_address;         // drive block, relative to the unit's drive_offset
  u32 block_count;
  u32 sg_offset;             // blocks from the start of the request's data
  u32 initial_strip_offset;  // blocks of the entry's first piece (later entries: the strip)
};

struct mapped_request {
  u32 drive_count;  // entries in use
  u32 one_stripe;   // 1: inside one stripe row, each entry one contiguous piece of the host data
  mapped_drive drive_data[MAPPED_DRIVES];
};

// The per-drive map of raid_api slot 0, by drive number.
struct raid_drive_map {
  u64 first[RAID_MAP_DRIVES];  // first drive block, drive_offset included
  u32 count[RAID_MAP_DRIVES];  // blocks
};
static_assert(sizeof(raid_drive_map) == RAID_MAP_BYTES);
static_assert(offsetof(raid_drive_map, count) == RAID_MAP_DRIVES * sizeof(u64));
// A zeroed map from pool 0 (the caller frees it), or null.
raid_drive_map* new_drive_map(void);

// Splits [block, block + count) of a striped unit into at most
// primary_drive_count entries; sg_offset is the request's data offset (in
// blocks) of `block`.
void map_logical_request(mapped_request* mapped, u64 block, u32 count, u32 sg_offset, const logical_data* unit);
void print_mapped_request(const mapped_request* mapped);

// A zeroed physical request for the entry: host I/O, a disk operation on
// drive_list[entry drive], `stripe` = block (the piece's logical block),
// `block` = entry block + drive_offset, stripe_length = entry count; its
// `sequence` is itself when the expand flag is set. Waits for a free record.
physical_request* build_physical_request(const mapped_drive* entry, u64 block, const logical_data* unit,
                                         logical_request* request, u8 expand);
// The request's part of the host data: one descriptor of its own when the
// entry is one piece of a host buffer described by one descriptor, else the
// slice of the host list, striding over the strips of the other drives.
void build_physical_sgl(physical_request* preq, const mapped_drive* entry, const logical_data* unit,
                        logical_request* request, u32 one_stripe);
// A transfer of `blocks` in transfer memory at `buffer` (the request's only
// descriptor); `descriptor` is the buffer it frees when it completes (none
// when another request frees it).
void set_transfer_buffer(physical_request* preq, void* buffer, u32 blocks, xrram_descriptor* descriptor);
// One more user of a shared transfer buffer.
void share_transfer_buffer(xrram_descriptor* descriptor);

// A copy of `source` for another drive: the same transfer (a shared
// transfer buffer and a shared external list gain a user), none of the
// source's links, counts or adapter state; `sequence` as the caller sets it.
physical_request* clone_physical_request(const physical_request* source, u8 drive);
// The copy itself, into a record the caller has: the source's transfer
// (nothing shared is counted), none of its links, counts or adapter state.
void copy_request_for_drive(physical_request* copy, const physical_request* source, u8 drive);

// A striped unit the split can walk: 1 to 32 data drives, all listed, a
// strip that is a power of two and rows of that many strips.
bool striped_layout_usable(const logical_data* unit);

// The two flags of every scheduled chain: the lock flag (the second
// argument of schedule_drive_request: wait behind held stripe locks) and
// the expand flag (stripe_operation of a chain's first request: take one).
bool request_takes_no_lock(const logical_request* request);
u8 striped_lock_flag(const logical_request* request);  // RAID 0 and direct units
u8 expand_flag_for(const logical_request* request, u8 lock);

// Counting of the physical requests of a logical request mapped in several
// pieces: the count starts at all ones so that completions racing with the
// mapping cannot reach zero, and the total (plus the one) is added once
// the last piece is built, before it is scheduled.
void begin_piecewise_count(logical_request* request);
void end_piecewise_count(logical_request* request, u32 requests);

// A request that maps to nothing (no blocks, or a range the unit cannot
// hold) completes at once with the given status.
u32 complete_unmapped(logical_request* request, u8 status);

// Host request type bits the mappers test.
constexpr u32 RT_MAP_NO_STRIPE_LOCK = 0x8000;      // bit 15: the issuer holds its stripe locks itself
constexpr u32 RT_MAP_HOST_PHYSICAL = 0x82006;      // host addresses are bus addresses
constexpr u32 RT_MAP_DIRECT_PHYSICAL = 0x82004;    // the same for direct units, with bit 1
constexpr u32 RT_MAP_HOST_BY_PROCESSOR = 0x2;      // bit 1: a host command
constexpr u32 RT_MAP_NO_ALTERNATE_WRITE = 0x2008;  // no read-modify-write

// diags_options bits of the read balancing and the degraded paths.
constexpr u32 DIAGS_READ_FIRST_COPY = 1u << 23;
constexpr u32 DIAGS_READ_SECOND_COPY = 1u << 24;
constexpr u32 DIAGS_ANY_DRIVE_STATE = 1u << 29;

// Logical request commands and drive opcodes.
constexpr u8 MAP_COMMAND_READ = 0x20;
constexpr u8 MAP_COMMAND_WRITE = 0x30;
constexpr u8 DRIVE_READ = 0x28;
constexpr u8 DRIVE_WRITE = 0x2A;

// physical_transfer.flags of the parity transfers.
constexpr u32 XFER_DATA_WRITE = 1;
constexpr u32 XFER_DATA_READ = 2;
constexpr u32 XFER_READ_TO_BUFFER = 6;
// The staged read of a degraded row: its buffer is XOR-ed into the row's
// target and delivered to the host's part of the request as well. The
// mark lives in the transfer's flags, which the adapters read only for the
// direction; the scatter-gather flags say how the adapters must read the
// addresses, and the staging buffer's is no bus address.
constexpr u32 XFER_ALSO_TO_HOST = 0x8000;
constexpr u32 XFER_READ_XOR_TO_BUFFER = XFER_ALSO_TO_HOST | XFER_DATA_READ;  // 32770

// Blocks of a mirror or striped chunk: d x 1024, and the tails merged into it.
constexpr u32 CHUNK_BLOCKS_PER_DRIVE = 1024;
constexpr u32 CHUNK_FIRST_TAIL = 16;
constexpr u32 CHUNK_TAIL_PER_DRIVE = 16;
// The next chunk of a request cut in chunks of `chunk` blocks: a whole
// chunk, or all that remains when that is at most a chunk and `tail` more
// (a small tail is merged rather than sent alone).
u32 next_chunk(u32 remaining, u32 chunk, u32 tail);

// Blocks from `sg_offset` (blocks into the request's data), at most
// `blocks`, whose data one drive request carries in no more descriptors
// than the drive adapter takes; at least 1.
u32 blocks_within_adapter(const logical_request* request, u32 sg_offset, u32 blocks);

// One chunk of a request being mapped, as its scheduler gets it.
struct map_chunk {
  mapped_request mapped;
  u64 block;      // first logical block of the chunk
  u32 count;
  u32 sg_offset;  // blocks of the request's data before the chunk
  bool last;      // the request's last chunk: its scheduler closes the request's count
  u32 counted;    // requests built for the chunks before it
};
// Builds and schedules one chunk's requests; returns how many it built.
using chunk_scheduler = u32 (*)(const map_chunk* chunk, logical_request* request, logical_data* unit,
                                const void* how);
// Maps a striped unit's request chunk by chunk: `first` blocks, then
// chunks of the same size while more than that and d x 16 blocks remain,
// then the rest; each chunk is split over the data drives and handed to
// `schedule` with `how`.
void map_chunks(logical_request* request, logical_data* unit, u32 first, chunk_scheduler schedule, const void* how);

// The CDB and scatter-gather list of a drive transfer: build_cdb writes the
// READ or WRITE CDB, build_sg cuts the slice of the logical request's host
// list that belongs to one drive into the physical request's own list, with
// data the host does not want (the bit bucket) read into one shared buffer.
//
// Called by the mappers and the pass-through paths under the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Host descriptors whose two address words are both all ones carry data the
// host discards.
constexpr u32 SG_BIT_BUCKET_WORD = 0xFFFFFFFFu;
constexpr u32 BIT_BUCKET_SECTORS = 128;
constexpr u32 BIT_BUCKET_BYTES = BIT_BUCKET_SECTORS * 512;  // one descriptor never covers more of it

// The shared buffer of bit-bucket data (taken once at start-up).
extern u8* bit_bucket;
extern u64 bit_bucket_physical;

// physical_transfer.flags bits that build_cdb adds.
constexpr u32 TRANSFER_TO_DRIVE = 0x1;
constexpr u32 TRANSFER_FROM_DRIVE = 0x2;

// READ or WRITE CDB for commands 0x20, 0x28 (read) and 0x2A, 0x30, 0x31
// (write): the 10-byte form when LBA and LBA + count fit in 32 bits and the
// count in 16, else the 16-byte form. Any other command is refused with an
// alert and marks the request failed (driver_status 4).
void build_cdb(u8 command, physical_request* request, u64 lba, u32 count, u32 flags);

// Cuts the slice [sg_offset, sg_offset + bytes_to_transfer) of the logical
// request's host list into the request's list. With gap 0 the slice is
// contiguous; else `first` blocks are taken, `gap` bytes skipped, then
// `strip` blocks, and so on. 1 when the last piece came from host memory.
u32 build_sg(physical_request* request, u32 first, u32 strip, u32 gap);
// The next piece of the slice (after build_sg began it): 1 a host piece,
// 0 a bit-bucket piece or nothing left (next_length 0).
u32 next_scatter_gather(physical_request* request, u32 strip, u32 gap);
// The descriptors build_sg would write for that slice (sg_offset and bytes
// as in the request's transfer block, first/strip/gap as build_sg takes
// them), without writing any: the mappers size their pieces by it so that
// no drive request needs more than its adapter takes.
u32 count_sg_descriptors(const logical_request* request, u32 sg_offset, u32 bytes, u32 first, u32 strip, u32 gap);
// 1 when any descriptor but the last has a length that is not a multiple of 512.
u32 any_sg_element_misaligned(const logical_request* request);
void sg_init(void);

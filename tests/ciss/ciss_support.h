// Host-side helpers of the CISS tests: command blocks of the host driver
// (outside its pool: no adapter, tagged by their own address) with their
// 272-byte error records in the simulated host's memory, and the PARSE
// task's pop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "halapi/ciss.h"
#include "os/os.h"
#include "tasks/io_path.h"
#include "zk_nrd/zknrd.h"
#include "zkplat/arena.h"

namespace cisstest {

constexpr u8 kHostFill = 0xEE;  // what the host left in its error record

struct HostCommand {
  CommandList_struct* cl;
  ErrorInfo_struct* err;  // the host's record, where the error descriptor points
  u8* data;               // one 512-byte data buffer (descriptor 0)

  u64 tag() const { return (static_cast<u64>(cl->TagUpper) << 32) | cl->TagLower; }
  bool error_bit() const { return cl->TagLower & CISS_TAG_ERROR_BIT; }
  const u8* err_bytes() const { return reinterpret_cast<const u8*>(err); }
};

inline HostCommand make_command(zkplat::Arena& arena, const std::vector<u8>& cdb = {0x12, 0, 0, 0, 36, 0},
                                u8 direction = CISS_XFER_READ, u32 err_len = CISS_ERROR_INFO_SIZE) {
  auto& pool = arena.host_pool();
  uint64_t cl_phys = *pool.alloc(sizeof(zknrd_command_block), 32);
  uint64_t err_phys = *pool.alloc(CISS_ERROR_INFO_SIZE, 16);
  uint64_t data_phys = *pool.alloc(512, 16);
  HostCommand h{static_cast<CommandList_struct*>(arena.ptr(cl_phys)), static_cast<ErrorInfo_struct*>(arena.ptr(err_phys)),
                static_cast<u8*>(arena.ptr(data_phys))};
  auto* block = reinterpret_cast<zknrd_command_block*>(h.cl);
  std::memset(block, 0, sizeof *block);
  block->err_info = h.err;
  block->cmdindex = ZKNRD_NOT_IN_POOL;
  block->buf_vaddr[0] = h.data;
  std::memset(h.err, kHostFill, CISS_ERROR_INFO_SIZE);
  std::memset(h.data, 0x5A, 512);
  auto self = static_cast<u64>(reinterpret_cast<uintptr_t>(h.cl));
  h.cl->TagLower = static_cast<u32>(self);
  h.cl->TagUpper = static_cast<u32>(self >> 32);
  h.cl->SGList = 1;
  h.cl->SGTotal = 1;
  h.cl->CDBLen = static_cast<u8>(cdb.size());
  std::memcpy(h.cl->CDB, cdb.data(), cdb.size());
  h.cl->Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, direction);
  h.cl->ErrDescAddr = err_phys;
  h.cl->ErrDescLen = err_len;
  h.cl->SG[0] = {data_phys, 512, 0};
  return h;
}

// Takes the head of the host-request queue as the PARSE task does; on an
// empty queue clears the PARSE wake flag.
inline listbuff* pop_host_request() {
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  listbuff* r = IoPathVars.host_queue_head;
  if (r)
    IoPathVars.host_queue_head = r->next;
  else
    IoPathVars.parse_wake = 0;
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  return r;
}

inline u32 queue_length() {
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  u32 n = 0;
  for (listbuff* r = IoPathVars.host_queue_head; r; r = r->next) ++n;
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  return n;
}

inline u16 host_status(const HostCommand& h) { return h.err->CommandStatus; }

}  // namespace cisstest

// Drives whose blocks live in memory, for tests that take drive commands
// through the test adapter: every READ or WRITE the adapter is sent moves
// its data through the request's scatter-gather list as a drive's DMA
// would (bus addresses through the arena, firmware addresses as they are),
// and is logged as the drive saw it.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "resource/physical_request.h"
#include "zkplat/kernel.h"

namespace zktest {

constexpr u32 kMediaBlock = 512;

// What a drive was sent, as the drive saw it.
struct DriveCommand {
  u8 drive;
  bool write;
  u64 lba;
  u32 blocks;
};

// The drives' blocks, in memory. Blocks never written read as zeros.
class DriveMedia {
 public:
  explicit DriveMedia(zkplat::Kernel& kernel) : kernel_(kernel) {}

  // Carries out a READ or WRITE the adapter was sent (under the global lock).
  void transfer(physical_request* r) {
    const u8* c = r->cdb;
    u64 lba;
    u32 blocks;
    bool write;
    switch (c[0]) {
      case 0x28:
      case 0x2A:
        lba = be(c + 2, 4);
        blocks = static_cast<u32>(be(c + 7, 2));
        write = c[0] == 0x2A;
        break;
      case 0x88:
      case 0x8A:
        lba = be(c + 2, 8);
        blocks = static_cast<u32>(be(c + 10, 4));
        write = c[0] == 0x8A;
        break;
      default:
        return;
    }
    u8 drive = static_cast<u8>(r->actual_drive);
    {
      std::lock_guard lk(mu_);
      log_.push_back({drive, write, lba, blocks});
    }
    const physical_transfer_block& t = r->physical_transfer;
    u64 at = lba * kMediaBlock;
    u64 end = at + static_cast<u64>(blocks) * kMediaBlock;
    for (u32 i = 0; i < t.sg_count && at < end; ++i) {
      sg_descriptor e = entry(t, i);
      u64 address = static_cast<u64>(e.address_high) << 32 | e.address_low;
      bool bus = (t.host_sg_flags >> (i < 64 ? i : 63)) & 1;
      u32 n = static_cast<u32>(std::min<u64>(e.count, end - at));
      // A device moves data only where the bus lets it (host memory that
      // is really there); elsewhere the transfer goes nowhere.
      if (!bus || kernel_.arena().dma_ok(address, n))
        move(drive, at, bus ? static_cast<u8*>(kernel_.arena().ptr(address)) : reinterpret_cast<u8*>(address), n,
             write);
      at += n;
    }
  }

  void read(u8 drive, u64 block, u32 blocks, u8* out) { move(drive, block * kMediaBlock, out, blocks * kMediaBlock, false); }
  void write(u8 drive, u64 block, u32 blocks, const u8* in) {
    move(drive, block * kMediaBlock, const_cast<u8*>(in), blocks * kMediaBlock, true);
  }
  std::vector<u8> strip(u8 drive, u64 block, u32 blocks) {
    std::vector<u8> v(static_cast<size_t>(blocks) * kMediaBlock);
    read(drive, block, blocks, v.data());
    return v;
  }

  std::vector<DriveCommand> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

 private:
  static u64 be(const u8* p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  static sg_descriptor entry(const physical_transfer_block& t, u32 i) {
    if (i < SG_INLINE_COUNT) return t.sg[i];
    sg_descriptor d;
    std::memcpy(&d, reinterpret_cast<const u8*>(t.sg_ptr) + 4 + (i - SG_INLINE_COUNT) * sizeof d, sizeof d);
    return d;
  }
  void move(u8 drive, u64 byte, u8* p, u32 n, bool write) {
    std::lock_guard lk(mu_);
    while (n) {
      u64 block = byte / kMediaBlock;
      u32 in = static_cast<u32>(byte % kMediaBlock);
      u32 piece = std::min<u32>(n, kMediaBlock - in);
      auto& b = blocks_[{drive, block}];
      if (write)
        std::memcpy(b.data() + in, p, piece);
      else
        std::memcpy(p, b.data() + in, piece);
      byte += piece;
      p += piece;
      n -= piece;
    }
  }

  zkplat::Kernel& kernel_;
  std::mutex mu_;
  std::map<std::pair<u8, u64>, std::array<u8, kMediaBlock>> blocks_;
  std::vector<DriveCommand> log_;
};

}  // namespace zktest

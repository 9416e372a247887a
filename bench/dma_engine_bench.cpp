// Moves of 64 KiB and 1 MiB between host memory and the cache module's
// memory through the DMA/XOR engine (CDB built, chained, run by the engine
// model, completion taken from the queue), against memcpy of the same bytes
// between the same buffers in the same run. Prints both rates and their
// ratio (engine / memcpy).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.cache = true;
  o.machine.drives = 0;
  o.machine.data_dir.clear();
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !wcxc_ram_size) {
    std::printf("dma engine: the machine or its cache module did not come up\n");
    return 1;
  }
  constexpr uint32_t kMax = 1u << 20;
  auto* host = static_cast<uint8_t*>(__mem_alloc(MEM_POOL_SHRAM, 1, kMax));
  auto* module = static_cast<uint8_t*>(sim->kernel().arena().ptr(wcxc_ram_start + (8u << 20)));
  memset(host, 0x5A, kMax);
  const uint64_t module_bus = wcxc_ram_start + (8u << 20);

  for (uint32_t size : {64u << 10, 1u << 20}) {
    const int reps = size == kMax ? 100 : 1600;
    // Warm both paths once.
    hal_status_record r{};
    r.sequence_count = 1;
    HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, reinterpret_cast<uintptr_t>(host), module_bus, size,
                           as_dma_record(&r));
    memcpy(module, host, size);

    // Rounds of each in turn; the best round of each counts, so that what
    // else the machine runs weighs on neither alone.
    double engine = 1e9, reference = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      auto t = Clock::now();
      for (int i = 0; i < reps; ++i) {
        hal_status_record rec{};
        rec.sequence_count = 1;
        u32 flags = (i & 1) ? DMA_SRC_MODULE : DMA_DEST_MODULE;
        u64 src = (i & 1) ? module_bus : reinterpret_cast<uintptr_t>(host);
        u64 dst = (i & 1) ? reinterpret_cast<uintptr_t>(host) : module_bus;
        HAL_API_DMA_SimpleMove(flags | DMA_WAIT, src, dst, size, as_dma_record(&rec));
        if (rec.status) {
          std::printf("dma engine: a move failed (status 0x%x)\n", rec.status);
          return 1;
        }
      }
      engine = std::min(engine, seconds_since(t));

      t = Clock::now();
      for (int i = 0; i < reps; ++i) {
        if (i & 1)
          memcpy(host, module, size);
        else
          memcpy(module, host, size);
        __asm__ volatile("" ::: "memory");
      }
      reference = std::min(reference, seconds_since(t));
    }

    double mib = static_cast<double>(size) * reps / (1 << 20);
    std::printf("dma engine %4u KiB moves: engine %8.1f MiB/s, memcpy %8.1f MiB/s, ratio %.2f\n", size >> 10,
                mib / engine, mib / reference, reference / engine);
  }
  __mem_free(MEM_POOL_SHRAM, host);
  std::ostringstream bye;
  return sim->shutdown(bye);
}

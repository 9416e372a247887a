// Costs of the platform's hot paths: the clock, completions, the heap.
#include <benchmark/benchmark.h>

#include "kernel/completion.h"
#include "kernel/slab.h"
#include "kernel/timer.h"
#include "zkplat/kernel.h"

// Each benchmark builds its own kernel before the timed loop, so the figures leave out its
// construction and cover only the calls made per iteration.
static void BM_Jiffies(benchmark::State& state) {
  zkplat::Kernel k;
  for (auto _ : state) benchmark::DoNotOptimize(get_jiffies());
}
BENCHMARK(BM_Jiffies);

static void BM_CompleteThenWait(benchmark::State& state) {
  zkplat::Kernel k;
  completion c;
  init_completion(&c);
  for (auto _ : state) {
    // Signalled first because one thread plays both sides: the wait consumes this signal and
    // returns, where the reverse order would block for good.
    complete(&c);
    wait_for_completion(&c);
  }
}
BENCHMARK(BM_CompleteThenWait);

static void BM_KmallocKfree(benchmark::State& state) {
  zkplat::Kernel k;
  for (auto _ : state) {
    void* p = kmalloc(static_cast<size_t>(state.range(0)), GFP_KERNEL);
    benchmark::DoNotOptimize(p);
    kfree(p);
  }
}
BENCHMARK(BM_KmallocKfree)->Arg(64)->Arg(4096);

static int g_fired;
static void count_fire(unsigned long) { ++g_fired; }

static void BM_SkipThroughTicks(benchmark::State& state) {
  zkplat::KernelConfig cfg;
  cfg.scale = 1e-6;
  zkplat::Kernel k(cfg);
  timer_list t[8];
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      setup_timer(&t[i], count_fire, 0);
      // Deadlines are relative to the current tick, so each pass arms afresh: i = 0 is due one
      // tick ahead, i = 7 eight.
      mod_timer(&t[i], jiffies + 1 + i);
    }
    k.skip(100);
  }
}
BENCHMARK(BM_SkipThroughTicks);

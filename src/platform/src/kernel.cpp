#include "zkplat/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernel/proc_fs.h"
#include "zkplat/module_loader.h"

#if defined(ZK_SANITIZE) || defined(__SANITIZE_ADDRESS__)
// Allocation and free stacks fifteen frames deep instead of thirty: a boot
// makes many thousands of allocations, and recording their stacks was a
// good part of every test's time; fifteen frames still reach from the
// allocation through the firmware's caller to the task or command that
// made it. ASAN_OPTIONS given to a run still override this.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "malloc_context_size=15"; }
#endif

namespace zkplat {

void forget_io_maps();

// Stops a kernel's interrupt delivery, clock and threads. True when threads
// were left running (after a fatal stop): the kernel then no longer counts
// as the running one, those threads park at their next kernel call, and an
// owner they may still reach through it keeps it instead of destroying it.
// The destructor does the same first.
bool retire_kernel(Kernel& k);

namespace {
std::atomic<Kernel*> g_running{nullptr};
// Objects a fatal stop leaves in use by parked threads: kept reachable.
std::vector<void*>* g_kept = nullptr;
// Set once a kernel has been torn down with threads left running (after a
// fatal stop): such a thread may still reach for the kernel on its way.
std::atomic<bool> g_left_threads{false};
const std::thread::id g_main_thread = std::this_thread::get_id();
// The running kernel's number, counted from 1, and the number of the kernel
// a platform thread (a task, the timer or interrupt delivery) serves.
std::atomic<uint64_t> g_generation{0};
thread_local uint64_t t_generation = 0;
}  // namespace

// A platform thread serves the kernel it first ran under: once that kernel
// is retired or another has started, it has nothing left to do and must not
// go on into the next machine of the process (whose firmware starts afresh
// from its image, locks and all).
bool left_behind() {
  // The machine's own fibers belong to the running kernel: those of a
  // retired one never run again.
  if (Kernel* k = g_running.load(); k && k->sched().on_fiber()) return false;
  if (Threads::context() == Context::Other) return false;
  uint64_t now = g_generation.load();
  if (!t_generation) t_generation = now;
  return t_generation != now || !g_running.load();
}

void FatalStop::record(const std::string& message) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    if (happened_) {
      message_ += message;
    } else {
      happened_ = true;
      message_ = message;
      hook = hook_;
    }
  }
  cv_.notify_all();
  if (hook) hook(message);
}

bool FatalStop::happened() const {
  std::lock_guard lk(mu_);
  return happened_;
}

std::string FatalStop::message() const {
  std::lock_guard lk(mu_);
  return message_;
}

bool FatalStop::wait(std::chrono::milliseconds timeout) const {
  IdleWait idle;  // the machine runs on to the stop meanwhile
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return happened_; });
}

void FatalStop::set_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

Kernel::Kernel(const KernelConfig& cfg) : cfg_(cfg), random_(cfg.seed), klog_(cfg.klog_capacity) {
  Kernel* expected = nullptr;
  if (!g_running.compare_exchange_strong(expected, this)) {
    fprintf(stderr, "zkplat: a second kernel was started in this process\n");
    abort();
  }
  ++g_generation;
  // A new machine: the module starts from its image, and nothing of an
  // earlier kernel's mappings is left.
  ModuleImage::fresh();
  forget_io_maps();
  Scheduler::Options so;
  so.name = "machine";
  // The pace is taken into range before the machine thread can look at it.
  so.scale = Clock::valid_scale(cfg.scale);
  so.background_time = cfg.background_time;
  sched_ = std::make_unique<Scheduler>(so);
  arena_ = std::make_unique<Arena>();
  clock_ = std::make_unique<Clock>(*sched_, cfg.scale);
  clock_->set_abandon([this] { return fatal_.happened(); });
  klog_.set_time_source([c = clock_.get()] { return c->now_ns(); });
  // The time of day at boot is the seed's too, so that what the firmware
  // stamps with it is the same from run to run.
  constexpr int64_t kTodFirst = 1'577'836'800;    // 2020-01-01
  constexpr int64_t kTodSpan = 10 * 31'536'000;  // some ten years
  clock_->set_time_of_day_base(cfg.time_of_day ? cfg.time_of_day
                                               : kTodFirst + static_cast<int64_t>(random_.below(kTodSpan)));
  threads_ = std::make_unique<Threads>();
  threads_->adopt(sched_->irq_actor(), Context::Interrupt);
  threads_->adopt(sched_->timer_actor(), Context::Timer);
  irq_ = std::make_unique<IrqController>(sched_.get());
  pci_ = std::make_unique<PciBus>(*arena_, *irq_);
  proc_root_driver = procfs_.driver_root();
}

bool retire_kernel(Kernel& k) {
  {
    // Nothing of the machine runs while it is taken apart.
    Scheduler::Inside in(k.sched());
    k.irq().stop();
    k.sched().retire();
  }
  k.clock().stop();
  k.threads().shutdown();
  bool left = k.fatal().happened() || k.threads().alive();
  if (left) {
    // Threads left behind park at their next kernel call from now on.
    g_left_threads = true;
    Kernel* self = &k;
    g_running.compare_exchange_strong(self, nullptr);
  }
  return left;
}

Kernel::~Kernel() {
  bool left = retire_kernel(*this);
  pci_.reset();
  if (left) {
    // Parked threads may still hold pointers into these: keep them. The
    // machine thread goes, since it reads this kernel's fatal-stop state.
    sched_->stop_machine_thread();
    if (!g_kept) g_kept = new std::vector<void*>();
    g_kept->push_back(arena_.release());
    g_kept->push_back(clock_.release());
    g_kept->push_back(irq_.release());
    g_kept->push_back(threads_.release());
    g_kept->push_back(sched_.release());
    g_left_threads = true;
  } else {
    irq_.reset();
    threads_.reset();
    klog_.set_time_source(nullptr);
    clock_.reset();
    arena_.reset();
    sched_.reset();
  }
  proc_root_driver = nullptr;
  Kernel* self = this;
  g_running.compare_exchange_strong(self, nullptr);
}

Kernel& Kernel::get() {
  park_if_delivery_stopped();
  Kernel* k = g_running.load();
  if (!k) {
    // A thread the torn-down kernel left behind (a timer callback or a task
    // still serving a stopped firmware) has nothing left to do: it waits
    // for the process to end instead of ending it.
    if (g_left_threads.load() && std::this_thread::get_id() != g_main_thread) park_forever();
    fprintf(stderr, "zkplat: a kernel call was made with no kernel running\n");
    abort();
  }
  return *k;
}

Kernel* Kernel::running() { return g_running.load(); }

void Kernel::sleep(int64_t firmware_ms) {
  // To a whole jiffy, as a kernel timer would, and never past the clock's end.
  const int64_t ticks = (ms_to_ns(firmware_ms) + Clock::kNsPerJiffy - 1) / Clock::kNsPerJiffy;
  const int64_t last_jiffy = Clock::kMaxNs / Clock::kNsPerJiffy;
  const int64_t jiffy = std::min(static_cast<int64_t>(clock_->jiffies()) + ticks, last_jiffy);
  const int64_t target = std::min(jiffy * Clock::kNsPerJiffy, Clock::kMaxNs);
  // After a fatal stop the machine may be held for good: give up then,
  // after letting the stopped firmware's console run a moment of real time
  // (a caller polling it loops on such sleeps).
  if (fatal_.happened()) {
    IdleWait idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  Scheduler::Inside in(*sched_);
  while (clock_->now_ns() < target && !fatal_.happened() && !sched_->retired()) sched_->sleep_until(target);
  // What is due at the time the sleep ends runs before the caller looks, as
  // after a skip: otherwise the machine thread would run it beside the
  // caller, and what the caller saw would depend on the host.
  if (!sched_->on_fiber()) sched_->settle();
}

void park_forever() {
  Threads::self().parked = true;
  if (Kernel* k = Kernel::running()) {
    Scheduler& s = k->sched();
    if (s.on_fiber() || s.holding()) s.park();
  }
  auto* mu = new std::mutex;
  auto* cv = new std::condition_variable;
  std::unique_lock lk(*mu);
  for (;;) cv->wait(lk);
}

}  // namespace zkplat

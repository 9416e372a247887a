#include "zkplat/threads.h"
#include "zkplat/pci_bus.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/atomic.h"
#include "kernel/errno.h"
#include "kernel/spinlock.h"
#include "kernel/timer.h"
#include "zkplat/clock.h"
#include "zkplat/kernel.h"

namespace zkplat {
namespace {

// Processor numbers are handed out process-wide: host threads may outlive a
// kernel, and a processor number must never be shared by two live threads.
std::mutex g_cpu_mu;
unsigned long long g_cpu_used[2] = {0, 0};

int take_cpu() {
  std::lock_guard lk(g_cpu_mu);
  for (int i = 0; i < 128; ++i) {
    if (!(g_cpu_used[i / 64] & (1ull << (i % 64)))) {
      g_cpu_used[i / 64] |= 1ull << (i % 64);
      return i;
    }
  }
  fprintf(stderr, "zkplat: more than 128 threads run kernel code\n");
  abort();
}

void give_cpu(int cpu) {
  if (cpu < 0) return;
  std::lock_guard lk(g_cpu_mu);
  g_cpu_used[cpu / 64] &= ~(1ull << (cpu % 64));
}

// Host threads get a record of their own, released when the thread ends.
struct HostRecord {
  ThreadRecord rec;
  HostRecord() {
    rec.cpu = take_cpu();
    rec.ctx = Context::Other;
    rec.ts.plat = &rec;
    snprintf(rec.ts.comm, sizeof rec.ts.comm, "host");
    rec.holder.rename("host thread on processor " + std::to_string(rec.cpu));
  }
  ~HostRecord() { give_cpu(rec.cpu); }
};

thread_local ThreadRecord* tls_record = nullptr;

// Pre-emption: a count of what the thread holds, and the wakes it has held
// back meanwhile.
thread_local int tls_preempt = 0;
thread_local std::vector<std::condition_variable*> tls_deferred;

void defer(std::condition_variable* cv) {
  for (auto* c : tls_deferred)
    if (c == cv) return;
  tls_deferred.push_back(cv);
}

}  // namespace

void flush_deferred_wakes() {
  // Two buffers that trade places keep their room: a wake held back
  // allocates nothing once the thread has held back as many before.
  thread_local std::vector<std::condition_variable*> now;
  while (!tls_deferred.empty()) {
    now.swap(tls_deferred);
    for (auto* cv : now) cv->notify_all();
    now.clear();
  }
}

void notify_soon(std::condition_variable& cv) {
  if (tls_preempt > 0)
    defer(&cv);
  else
    cv.notify_all();
}

void count_locked(ThreadRecord& r);
void uncount_locked(ThreadRecord& r);

namespace {

// Records of threads that could not be joined (parked or stuck); kept
// reachable so that they are neither freed under the thread nor reported.
std::vector<std::unique_ptr<ThreadRecord>>* g_graveyard = nullptr;

}  // namespace

ThreadRecord& Threads::self() {
  if (!tls_record) {
    thread_local HostRecord host;
    tls_record = &host.rec;
  }
  return *tls_record;
}

Context Threads::context() { return self().ctx; }
void Threads::set_context(Context ctx) { self().ctx = ctx; }

Threads::Threads() = default;
Threads::~Threads() { shutdown(); }

int Threads::alloc_cpu() { return take_cpu(); }
void Threads::free_cpu(int cpu) { give_cpu(cpu); }

ThreadRecord* Threads::create_kthread(int (*fn)(void*), void* data, const std::string& name) {
  auto rec = std::make_unique<ThreadRecord>();
  ThreadRecord* r = rec.get();
  r->fn = fn;
  r->data = data;
  r->ctx = Context::Task;
  r->ts.plat = r;
  r->ts.state = TASK_UNINTERRUPTIBLE;
  snprintf(r->ts.comm, sizeof r->ts.comm, "%s", name.c_str());
  {
    std::lock_guard lk(mu_);
    r->ts.pid = next_pid_++;
    records_.push_back(std::move(rec));
  }
  r->holder.rename("task " + std::to_string(r->ts.pid) + " (" + name + ")");
  r->cpu = take_cpu();
  r->thread = std::thread([r] {
    tls_record = r;
    {
      std::unique_lock lk(r->mu);
      r->cv.wait(lk, [r] { return r->started; });
    }
    if (r->fn) r->fn(r->data);
    {
      std::lock_guard lk(r->mu);
      uncount_locked(*r);  // an ended thread keeps nothing still
    }
    give_cpu(r->cpu);
    r->cpu = -1;
    r->exited = true;
  });
  return r;
}

void Threads::start(ThreadRecord* r) {
  {
    std::lock_guard lk(r->mu);
    if (r->started) return;
    r->started = true;
    __atomic_store_n(&r->ts.state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    count_locked(*r);
  }
  r->cv.notify_all();
}

void Threads::shutdown() {
  std::vector<std::unique_ptr<ThreadRecord>> recs;
  {
    std::lock_guard lk(mu_);
    recs.swap(records_);
  }
  for (auto& r : recs) {
    if (!r->started) {
      // Never woken: let it end without running its function.
      std::lock_guard lk(r->mu);
      r->fn = nullptr;
      r->started = true;
    }
    r->cv.notify_all();
  }
  for (auto& r : recs) {
    // A thread still running after its kernel stops is parked or stuck:
    // leave it be, and keep its record alive for it.
    for (int i = 0; i < 50 && !r->exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (r->exited) {
      if (r->thread.joinable()) r->thread.join();
    } else {
      if (r->thread.joinable()) r->thread.detach();
      if (!g_graveyard) g_graveyard = new std::vector<std::unique_ptr<ThreadRecord>>();
      g_graveyard->push_back(std::move(r));
    }
  }
}

std::vector<std::string> Threads::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& r : records_) out.emplace_back(r->ts.comm);
  return out;
}

size_t Threads::alive() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& r : records_)
    if (r->started && !r->exited) ++n;
  return n;
}

static bool participates(const ThreadRecord& r) { return r.ctx == Context::Task || r.entry_depth > 0; }

void count_locked(ThreadRecord& r) {
  if (r.counted_on) return;
  Kernel* k = Kernel::running();
  if (!k) return;
  r.counted_on = &k->clock();
  r.counted_on->hold(&r.holder);
}

void uncount_locked(ThreadRecord& r) {
  if (!r.counted_on) return;
  r.counted_on->release(&r.holder);
  r.counted_on = nullptr;
}

// The waker counts the thread it makes runnable, before the thread has a
// processor: the work a wake sets going costs no firmware time.
static bool try_wake(ThreadRecord* rec, unsigned mode) {
  std::lock_guard lk(rec->mu);
  long st = __atomic_load_n(&rec->ts.state, __ATOMIC_SEQ_CST);
  if (st == TASK_RUNNING || !(st & static_cast<long>(mode))) return false;
  __atomic_store_n(&rec->ts.state, TASK_RUNNING, __ATOMIC_SEQ_CST);
  if (participates(*rec)) count_locked(*rec);
  if (tls_preempt > 0)
    defer(&rec->cv);
  else
    rec->cv.notify_all();
  return true;
}

bool wake_record(ThreadRecord* rec) { return try_wake(rec, TASK_NORMAL); }

static void assert_may_sleep(const char* what) {
  Context c = Threads::context();
  if (c == Context::Timer || c == Context::Interrupt) {
    fprintf(stderr, "zkplat: BUG: %s in %s context\n", what, c == Context::Timer ? "timer" : "interrupt");
    if (Kernel* k = Kernel::running())
      k->klog().write(std::string("BUG: scheduling while atomic: ") + what + "\n");
    abort();
  }
}

void sleep_self() {
  ThreadRecord& r = Threads::self();
  assert_may_sleep("schedule()");
  flush_deferred_wakes();
  std::unique_lock lk(r.mu);
  auto running = [&] { return __atomic_load_n(&r.ts.state, __ATOMIC_SEQ_CST) == TASK_RUNNING; };
  if (running()) return;  // woken before it slept: it never stopped being runnable
  uncount_locked(r);
  r.cv.wait(lk, running);
  if (participates(r)) count_locked(r);  // the waker has, unless it could not
}

KernelEntry::KernelEntry() {
  ThreadRecord& r = Threads::self();
  if (r.ctx != Context::Other) return;
  std::lock_guard lk(r.mu);
  if (r.entry_depth++ == 0) count_locked(r);
}

KernelEntry::~KernelEntry() {
  ThreadRecord& r = Threads::self();
  if (r.ctx != Context::Other) return;
  std::lock_guard lk(r.mu);
  if (--r.entry_depth == 0) uncount_locked(r);
}

IdleWait::IdleWait() {
  ThreadRecord& r = Threads::self();
  std::lock_guard lk(r.mu);
  was_counted_ = r.counted_on != nullptr;
  uncount_locked(r);
}

IdleWait::~IdleWait() {
  if (!was_counted_) return;
  ThreadRecord& r = Threads::self();
  std::lock_guard lk(r.mu);
  count_locked(r);
}

int try_wake_mode(ThreadRecord* rec, unsigned mode) { return try_wake(rec, mode) ? 1 : 0; }

}  // namespace zkplat

using zkplat::Kernel;
using zkplat::ThreadRecord;
using zkplat::Threads;

// ---------------------------------------------------------------------------
// Threads and sleeping

struct task_struct* get_current(void) { return &Threads::self().ts; }
struct task_struct* vmklnx_GetCurrent(void) { return get_current(); }

struct task_struct* vmklnx_kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("kthread_create")) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
  char name[64];
  va_list ap;
  va_start(ap, namefmt);
  vsnprintf(name, sizeof name, namefmt, ap);
  va_end(ap);
  return &k.threads().create_kthread(threadfn, data, name)->ts;
}

int wake_up_process(struct task_struct* task) {
  auto* rec = static_cast<ThreadRecord*>(task->plat);
  if (!rec->started) {
    Kernel::get().threads().start(rec);
    return 1;
  }
  return zkplat::try_wake_mode(rec, TASK_NORMAL);
}

void set_current_state_fn(long state) {
  __atomic_store_n(&Threads::self().ts.state, state, __ATOMIC_SEQ_CST);
}

void schedule(void) { zkplat::sleep_self(); }

namespace {

long sleep_jiffies(long timeout, bool yield) {
  if (timeout == static_cast<long>(MAX_SCHEDULE_TIMEOUT)) {
    schedule();
    return timeout;
  }
  if (timeout < 0) timeout = 0;
  ThreadRecord* self = &Threads::self();
  auto& clock = Kernel::get().clock();
  uint64_t expire = clock.jiffies() + static_cast<uint64_t>(timeout);
  auto wake = [self] { zkplat::try_wake_mode(self, TASK_NORMAL); };
  if (yield) {
    const uint64_t last_jiffy = static_cast<uint64_t>(zkplat::Clock::kMaxNs / zkplat::Clock::kNsPerJiffy);
    clock.arm_yield_ns(&self->ts, static_cast<int64_t>(std::min(expire, last_jiffy)) * zkplat::Clock::kNsPerJiffy,
                       wake);
  } else {
    clock.arm(&self->ts, expire, wake);
  }
  schedule();
  clock.cancel_sync(&self->ts);
  long left = static_cast<long>(expire - clock.jiffies());
  return left < 0 ? 0 : left;
}

}  // namespace

long schedule_timeout(long timeout) { return sleep_jiffies(timeout, false); }

long schedule_timeout_yield(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return sleep_jiffies(timeout, true);
}

long schedule_timeout_interruptible(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned int msecs) {
  long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
  while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
  while (timeout) timeout = schedule_timeout_interruptible(timeout);
  return 0;
}

// A busy wait moves firmware time on by its own length, at once, as a
// processor spinning would: it waits for nothing, so it can neither wait for
// a timer callback that waits for a lock the spinning thread holds (the
// heartbeat wants the firmware's global lock) nor end before the time it
// asked for has passed. Entries it passes fire late, in order. Models
// answer a register polled between such waits from the time it reads.
void vmk_DelayUsecs(u32 usecs) {
  zkplat::flush_deferred_wakes();
  Kernel::get().clock().advance(static_cast<int64_t>(usecs) * 1000);
}
void udelay(unsigned long usecs) { vmk_DelayUsecs(static_cast<u32>(usecs)); }
void mdelay(unsigned long msecs) { vmk_DelayUsecs(static_cast<u32>(msecs * 1000)); }

void preempt_disable(void) { ++zkplat::tls_preempt; }

void preempt_enable(void) {
  if (zkplat::tls_preempt > 0 && --zkplat::tls_preempt == 0) zkplat::flush_deferred_wakes();
}

int in_irq(void) { return Threads::context() == zkplat::Context::Interrupt; }
int in_softirq(void) { return Threads::context() == zkplat::Context::Timer; }
int in_interrupt(void) { return in_irq() || in_softirq(); }
int signal_pending(struct task_struct*) { return 0; }
int raw_smp_processor_id(void) { return Threads::self().cpu; }
int smp_num_cpus_get(void) { return Kernel::get().cpus(); }
void yield(void) { std::this_thread::yield(); }

// ---------------------------------------------------------------------------
// Spinlocks: a three-state futex lock (free, held, held with sleepers).

static void futex_wait(int* addr, int val) {
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
}
static void futex_wake(int* addr, int n) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

void spin_lock_init(spinlock_t* lock) {
  __atomic_store_n(&lock->word, 0, __ATOMIC_SEQ_CST);
  lock->owner_cpu = -1;
}

void spin_lock(spinlock_t* lock) {
  preempt_disable();
  int c = 0;
  if (__atomic_compare_exchange_n(&lock->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) goto got;
  for (int spin = 0; spin < 200; ++spin) {
    __builtin_ia32_pause();
    c = 0;
    if (__atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&lock->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      goto got;
  }
  c = __atomic_exchange_n(&lock->word, 2, __ATOMIC_ACQUIRE);
  while (c != 0) {
    futex_wait(&lock->word, 2);
    c = __atomic_exchange_n(&lock->word, 2, __ATOMIC_ACQUIRE);
  }
got:
  lock->owner_cpu = Threads::self().cpu;
}

void spin_unlock(spinlock_t* lock) {
  lock->owner_cpu = -1;
  if (__atomic_fetch_sub(&lock->word, 1, __ATOMIC_RELEASE) != 1) {
    __atomic_store_n(&lock->word, 0, __ATOMIC_RELEASE);
    futex_wake(&lock->word, 1);
  }
  preempt_enable();
}

int spin_trylock(spinlock_t* lock) {
  int c = 0;
  if (__atomic_compare_exchange_n(&lock->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    preempt_disable();
    lock->owner_cpu = Threads::self().cpu;
    return 1;
  }
  return 0;
}

int spin_is_locked(spinlock_t* lock) { return __atomic_load_n(&lock->word, __ATOMIC_RELAXED) != 0; }

// Busy-waits yield now and then, and a long one sleeps a little, so that a
// thread spinning on something that will not come soon does not starve the
// processor.
void cpu_relax(void) {
  zkplat::park_if_delivery_stopped();
  thread_local unsigned n = 0;
  __builtin_ia32_pause();
  ++n;
  // A spinning thread has nothing better to do than deliver what it held back.
  if ((n & 63) == 0) zkplat::flush_deferred_wakes();
  if ((n & 4095) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  else if ((n & 63) == 0)
    std::this_thread::yield();
}

unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size) {
  for (unsigned long i = 0; i < size; i += BITS_PER_LONG) {
    unsigned long w = __atomic_load_n(addr + i / BITS_PER_LONG, __ATOMIC_SEQ_CST);
    if (w != ~0ul) {
      unsigned long bit = i + static_cast<unsigned long>(__builtin_ctzl(~w));
      return bit < size ? bit : size;
    }
  }
  return size;
}

#include "zkplat/threads.h"
#include "zkplat/pci_bus.h"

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
#include "zkplat/scheduler.h"
#include <thread>

namespace zkplat {
namespace {

// Processor numbers are handed out process-wide: host threads may outlive a
// kernel, and a processor number must never be shared by two live actors.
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
  fprintf(stderr, "zkplat: more than 128 actors run kernel code\n");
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
  }
  ~HostRecord() { give_cpu(rec.cpu); }
};

// Host code only: a fiber may resume on another host thread, so nothing on
// a fiber's path reads a thread_local.
ThreadRecord& host_record() {
  thread_local HostRecord host;
  return host.rec;
}

Scheduler* sched_of_running() {
  Kernel* k = Kernel::running();
  return k ? &k->sched() : nullptr;
}

}  // namespace

ThreadRecord& Threads::self() {
  if (Scheduler* s = sched_of_running()) {
    if (s->on_fiber()) {
      Actor* a = s->current();
      if (a->user) return *static_cast<ThreadRecord*>(a->user);
    }
  }
  return host_record();
}

Context Threads::context() { return self().ctx; }
void Threads::set_context(Context ctx) { host_record().ctx = ctx; }

Threads::Threads() = default;
Threads::~Threads() { shutdown(); }

int Threads::alloc_cpu() { return take_cpu(); }
void Threads::free_cpu(int cpu) { give_cpu(cpu); }

ThreadRecord* Threads::create_fiber(const std::string& name, Context ctx, std::function<void()> body) {
  auto rec = std::make_unique<ThreadRecord>();
  ThreadRecord* r = rec.get();
  r->ctx = ctx;
  r->ts.plat = r;
  r->ts.state = TASK_UNINTERRUPTIBLE;
  snprintf(r->ts.comm, sizeof r->ts.comm, "%s", name.c_str());
  {
    std::lock_guard lk(mu_);
    r->ts.pid = next_pid_++;
    records_.push_back(std::move(rec));
  }
  r->actor = Kernel::get().sched().spawn(name, ctx, std::move(body));
  r->actor->user = r;
  r->cpu = r->actor->cpu;
  return r;
}

void Threads::adopt(Actor* actor, Context ctx) {
  auto rec = std::make_unique<ThreadRecord>();
  ThreadRecord* r = rec.get();
  r->ctx = ctx;
  r->ts.plat = r;
  r->ts.state = TASK_RUNNING;
  r->started = true;
  snprintf(r->ts.comm, sizeof r->ts.comm, "%s", actor->name.c_str());
  r->actor = actor;
  r->cpu = actor->cpu;
  actor->user = r;
  std::lock_guard lk(mu_);
  r->ts.pid = next_pid_++;
  records_.push_back(std::move(rec));
}

ThreadRecord* Threads::create_kthread(int (*fn)(void*), void* data, const std::string& name) {
  ThreadRecord* r = nullptr;
  r = create_fiber(name, Context::Task, [this, fn, data, name] {
    (void)this;
    (void)name;
    fn(data);
  });
  r->fn = fn;
  r->data = data;
  return r;
}

void Threads::start(ThreadRecord* r) {
  if (r->started) return;
  r->started = true;
  __atomic_store_n(&r->ts.state, TASK_RUNNING, __ATOMIC_SEQ_CST);
  Kernel::get().sched().wake(r->actor);
}

void Threads::shutdown() {
  // Fibers are never torn down under their frames: the scheduler keeps the
  // stacks of those that did not end.
}

std::vector<std::string> Threads::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& r : records_)
    if (r->ctx == Context::Task) out.emplace_back(r->ts.comm);
  return out;
}

size_t Threads::alive() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& r : records_)
    if (r->ctx == Context::Task && r->started && r->actor && r->actor->state != Actor::State::Done) ++n;
  return n;
}

// The waker makes the woken actor runnable at the back of the queue.
static bool try_wake(ThreadRecord* rec, unsigned mode) {
  long st = __atomic_load_n(&rec->ts.state, __ATOMIC_SEQ_CST);
  if (st == TASK_RUNNING || !(st & static_cast<long>(mode))) return false;
  __atomic_store_n(&rec->ts.state, TASK_RUNNING, __ATOMIC_SEQ_CST);
  if (Actor* a = rec->actor) {
    if (Kernel* k = Kernel::running()) {
      if (a->owner == &k->sched()) k->sched().wake(a);
    }
  }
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

void sleep_until_asked(ThreadRecord* task, std::unique_lock<std::mutex>& lk) {
  __atomic_store_n(&task->ts.state, TASK_UNINTERRUPTIBLE, __ATOMIC_SEQ_CST);
  lk.unlock();
  sleep_self();
  lk.lock();
}

void sleep_self() {
  ThreadRecord& r = Threads::self();
  assert_may_sleep("schedule()");
  auto running = [&] { return __atomic_load_n(&r.ts.state, __ATOMIC_SEQ_CST) == TASK_RUNNING; };
  if (running()) return;  // woken before it slept: it never stopped being runnable
  Scheduler& s = Kernel::get().sched();
  Scheduler::Inside in(s);
  if (!s.on_fiber()) r.actor = s.current();  // a host thread: its actor while it sleeps
  while (!running()) {
    if (s.retired()) park_forever();
    s.sleep();
  }
}

KernelEntry::KernelEntry() {
  if (Kernel* k = Kernel::running()) {
    if (!k->sched().holding()) entry_ = new Scheduler::Entry(k->sched());
  }
}

KernelEntry::~KernelEntry() { delete static_cast<Scheduler::Entry*>(entry_); }

IdleWait::IdleWait() {
  if (Kernel* k = Kernel::running()) {
    if (k->sched().on_fiber())
      detach_ = new Scheduler::Detach(k->sched());
    else if (k->sched().holding())
      pause_ = new Scheduler::Pause(k->sched());
  }
}

IdleWait::~IdleWait() {
  delete static_cast<Scheduler::Detach*>(detach_);
  delete static_cast<Scheduler::Pause*>(pause_);
}

int try_wake_mode(ThreadRecord* rec, unsigned mode) { return try_wake(rec, mode) ? 1 : 0; }

// A spin: on the machine the others get a turn; a thread outside it lets
// the host run the machine's thread.
void relax_here() {
  Kernel* k = Kernel::running();
  if (k && k->sched().holding()) {
    k->sched().relax();
    return;
  }
  std::this_thread::yield();
}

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
  clock.cancel(&self->ts);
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
  Kernel& k = Kernel::get();
  k.clock().advance(static_cast<int64_t>(usecs) * 1000);
  zkplat::relax_here();
}
void udelay(unsigned long usecs) { vmk_DelayUsecs(static_cast<u32>(usecs)); }
void mdelay(unsigned long msecs) { vmk_DelayUsecs(static_cast<u32>(msecs * 1000)); }

// A host thread outside the machine that takes a lock (or otherwise may not
// be pre-empted) is in the kernel until it lets go: it holds the machine
// meanwhile, so what it wakes runs once it lets go, as on a kernel where the
// woken thread cannot take the holder's processor.
void preempt_disable(void) {
  ThreadRecord& r = Threads::self();
  if (r.preempt++ == 0) {
    if (Kernel* k = Kernel::running()) {
      zkplat::Scheduler& s = k->sched();
      if (!s.on_fiber() && !s.holding() && !s.retired()) r.implicit = new zkplat::Scheduler::Inside(s);
    }
  }
}

void preempt_enable(void) {
  ThreadRecord& r = Threads::self();
  if (r.preempt > 0 && --r.preempt == 0 && r.implicit) {
    delete static_cast<zkplat::Scheduler::Inside*>(r.implicit);
    r.implicit = nullptr;
  }
}

int in_irq(void) { return Threads::context() == zkplat::Context::Interrupt; }
int in_softirq(void) { return Threads::context() == zkplat::Context::Timer; }
int in_interrupt(void) { return in_irq() || in_softirq(); }
int signal_pending(struct task_struct*) { return 0; }
int raw_smp_processor_id(void) { return Threads::self().cpu; }
int smp_num_cpus_get(void) { return Kernel::get().cpus(); }
void yield(void) { zkplat::relax_here(); }

// ---------------------------------------------------------------------------
// Spinlocks: a flag taken by compare-and-swap. A fiber that finds it held
// gives the others a turn (the holder among them) until it is free; a host
// thread outside the machine yields its processor. No futex: on the
// machine's one thread a holder can only be another fiber, which must run
// for the lock to go. Taking a lock the caller holds already is a bug.

void spin_lock_init(spinlock_t* lock) {
  __atomic_store_n(&lock->word, 0, __ATOMIC_SEQ_CST);
  lock->owner_cpu = -1;
}

void spin_lock(spinlock_t* lock) {
  preempt_disable();
  const int me = Threads::self().cpu;
  for (;;) {
    int c = 0;
    if (__atomic_compare_exchange_n(&lock->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    if (__atomic_load_n(&lock->owner_cpu, __ATOMIC_RELAXED) == me) {
      fprintf(stderr, "zkplat: BUG: spinlock taken again by its holder (processor %d)\n", me);
      abort();
    }
    zkplat::park_if_delivery_stopped();
    zkplat::relax_here();
  }
  __atomic_store_n(&lock->owner_cpu, me, __ATOMIC_RELAXED);
}

void spin_unlock(spinlock_t* lock) {
  __atomic_store_n(&lock->owner_cpu, -1, __ATOMIC_RELAXED);
  __atomic_store_n(&lock->word, 0, __ATOMIC_RELEASE);
  preempt_enable();
}

int spin_trylock(spinlock_t* lock) {
  int c = 0;
  if (__atomic_compare_exchange_n(&lock->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    preempt_disable();
    __atomic_store_n(&lock->owner_cpu, Threads::self().cpu, __ATOMIC_RELAXED);
    return 1;
  }
  return 0;
}

int spin_is_locked(spinlock_t* lock) { return __atomic_load_n(&lock->word, __ATOMIC_RELAXED) != 0; }

// Busy-waits give the others a turn: on one thread of control the thing
// waited for can only come from another actor.
void cpu_relax(void) {
  zkplat::park_if_delivery_stopped();
  zkplat::relax_here();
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

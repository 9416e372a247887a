#include "zkplat/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zkplat/threads.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZK_SCHED_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_SCHED_LSAN 1
#endif
#endif
#ifdef ZK_SCHED_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zkplat {
namespace {

std::atomic<uint64_t> g_next_id{1};

// A host thread's actor for each scheduler it has entered. Host code only
// (never read on a fiber's stack).
struct HostActors {
  std::vector<std::unique_ptr<Actor>> list;
  ~HostActors() {
    for (auto& a : list) Threads::free_cpu(a->cpu);
  }
};
thread_local HostActors t_hosts;

const char* context_name(Context c) {
  switch (c) {
    case Context::Timer: return "timer";
    case Context::Interrupt: return "interrupt";
    case Context::Task: return "task";
    default: return "other";
  }
}

}  // namespace

// Stacks of fibers that never ended (parked, or asleep when their machine
// went): kept mapped, and scanned for the leak checker, until the process
// ends.
void Scheduler::kept_alive(std::unique_ptr<Fiber> f, bool rooted) {
  static auto* kept = new std::vector<std::unique_ptr<Fiber>>();
  static std::mutex mu;
  f->keep_stack();
  (void)rooted;  // the fiber's stack is a root region of the leak check from its start
  std::lock_guard lk(mu);
  kept->push_back(std::move(f));
}

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)), id_(g_next_id++) {
  fiber_overflow_guard_install();
  heap_.reserve(1024);
  irq_ = spawn(opts_.name + " interrupts", Context::Interrupt, [this] { irq_main(); });
  timer_ = spawn(opts_.name + " timers", Context::Timer, [this] { timer_main(); });
  // Picked by their work, ahead of the queue, not woken into it.
  irq_->state = Actor::State::Sleeping;
  timer_->state = Actor::State::Sleeping;
  if (opts_.machine_thread) {
    machine_ = std::make_unique<Actor>();
    machine_->name = opts_.name + " thread";
    machine_->ctx = Context::Other;
    machine_->host = true;
    machine_->cpu = Threads::alloc_cpu();
    machine_->owner = this;
    machine_->owner_id = id_;
    machine_->state = Actor::State::Outside;
    machine_thread_ = std::thread([this] { machine_main(); });
  }
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (machine_thread_.joinable()) machine_thread_.join();
  // A fiber back from a wait on the host is being queued: let that end.
  while (returning_.load()) std::this_thread::yield();
  if (machine_) Threads::free_cpu(machine_->cpu);
  for (auto& a : actors_) {
    // A fiber stopped in the middle of its work keeps its stack: its frames
    // may hold what others still point to. The interrupt and timer fibers
    // hold nothing between turns (only in the middle of a handler).
    const bool between_turns = (a.get() == irq_ || a.get() == timer_) && a->state == Actor::State::Sleeping;
    if (a->fiber && !between_turns && a->state != Actor::State::Created && a->state != Actor::State::Done)
      kept_alive(std::move(a->fiber), a->lsan_root);
    Threads::free_cpu(a->cpu);
  }
}

Actor* Scheduler::spawn(std::string name, Context ctx, std::function<void()> body, size_t stack) {
  auto a = std::make_unique<Actor>();
  a->name = std::move(name);
  a->ctx = ctx;
  a->cpu = Threads::alloc_cpu();
  a->owner = this;
  a->owner_id = id_;
  a->body = std::move(body);
  a->fiber = std::make_unique<Fiber>(a->name, &Scheduler::fiber_main, a.get(), stack);
  Actor* r = a.get();
  actors_.push_back(std::move(a));
  return r;
}

Context Scheduler::context() const {
  Actor* c = current();
  return c ? c->ctx : Context::Other;
}
int Scheduler::cpu() const {
  Actor* c = current();
  return c ? c->cpu : -1;
}

// ---------------------------------------------------------------------------
// The run queue

void Scheduler::push(Actor* a) {
  a->state = Actor::State::Ready;
  a->ready_seq = ++ready_seq_;
  a->next = nullptr;
  if (tail_)
    tail_->next = a;
  else
    head_ = a;
  tail_ = a;
}

Actor* Scheduler::pick() {
  std::lock_guard lk(qmu_);
  if (irq_head_ && irq_->state == Actor::State::Sleeping) return irq_;
  if (due() && timer_->state == Actor::State::Sleeping) return timer_;
  Actor* a = head_;
  if (!a) return nullptr;
  head_ = a->next;
  if (!head_) tail_ = nullptr;
  a->next = nullptr;
  return a;
}

bool Scheduler::idle_now() const {
  if (arrived_.load()) return false;
  std::lock_guard lk(qmu_);
  return !head_ && !irq_head_ && !due();
}

void Scheduler::take_arrivals() {
  if (!arrived_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(mu_);
  std::lock_guard qlk(qmu_);
  for (Actor* a : arrivals_) push(a);
  arrivals_.clear();
  arrived_ = false;
}

bool Scheduler::wake(Actor* a) {
  if (a == irq_ || a == timer_) return false;
  {
    std::lock_guard lk(qmu_);
    if (a->state == Actor::State::Running) a->wake_pending = true;
    if (a->state != Actor::State::Sleeping && a->state != Actor::State::Created) return false;
    push(a);
  }
  notify_idle_machine();
  return true;
}

// Work made runnable by a thread that does not hold the machine: the
// machine thread runs it if nobody else does.
void Scheduler::notify_idle_machine() {
  if (on_fiber() || holder_.load() || !machine_) return;
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool Scheduler::on_fiber() const {
  Actor* c = current();
  if (!c || !c->fiber) return false;
  char here;
  auto* lo = static_cast<const char*>(c->fiber->point().stack_bottom);
  return &here >= lo && &here < lo + c->fiber->point().stack_size;
}

bool Scheduler::holding() const {
  if (on_fiber()) return true;
  Actor* h = holder_.load();
  if (!h || !h->host) return false;
  for (auto& a : t_hosts.list)
    if (a.get() == h) return true;
  return h == machine_.get() && std::this_thread::get_id() == machine_thread_.get_id();
}

// ---------------------------------------------------------------------------
// Switching

void Scheduler::fiber_main(void* p) {
  auto* a = static_cast<Actor*>(p);
  a->body();
  a->body = nullptr;
  a->state = Actor::State::Done;
  Scheduler* s = a->owner;
  s->switches_.fetch_add(1, std::memory_order_relaxed);
  Fiber::switch_final(s->holder_.load()->native);
}

void Scheduler::run_fiber(Actor* me, Actor* f) {
  current_ = f;
  f->state = Actor::State::Running;
  switches_.fetch_add(1, std::memory_order_relaxed);
  Fiber::switch_to(me->native, f->fiber->point());
  current_ = me;
  if (f->state == Actor::State::Done) f->fiber.reset();
  if (f->state == Actor::State::Detached) start_detached(f);
}

void Scheduler::switch_out(Actor* self) {
  switches_.fetch_add(1, std::memory_order_relaxed);
  // holder_ is the host thread whose stack runs the dispatch: this fiber
  // may come back on another one.
  Fiber::switch_to(self->fiber->point(), holder_.load()->native);
}

void Scheduler::hand(Actor* me, Actor* to, bool wait) {
  {
    std::lock_guard lk(mu_);
    holder_ = to;
    auto it = std::find(inside_.begin(), inside_.end(), to);
    if (it != inside_.end()) inside_.erase(it);
    if (wait && !me->given_up.load()) inside_.push_back(me);
  }
  current_ = to;
  to->state = Actor::State::Running;
  to->go.release();
  if (wait) me->go.acquire();
}

void Scheduler::dispatch(Actor* me, Mode mode) {
  // An entry's end waits for what it set going, but not for a spin that
  // will not end by itself (a lock a stopped firmware holds for good, a
  // task polling for the host): the machine thread runs that on.
  int64_t quiesce_turns = 0;
  for (;;) {
    if (mode == Mode::Quiesce && (++quiesce_turns > 100'000 || (abandoned_ && abandoned_()))) return;
    if (retired_.load()) {
      if (mode == Mode::Machine) {
        std::lock_guard lk(mu_);
        let_go_locked();
      }
      return;
    }
    if (mode == Mode::UntilPicked && abandoned_ && abandoned_() && [this, me] {
          std::lock_guard lk(mu_);
          if (arrived_.load() || !inside_.empty()) return false;
          // An arrival already taken into the run queue waits as well.
          std::lock_guard qlk(qmu_);
          for (Actor* a = head_; a; a = a->next)
            if (a->host && a != me) return false;
          return true;
        }()) {
      // After a fatal stop a host thread's timed wake may never fire (the
      // timer fiber may be the one stopped, serving the console for good):
      // its wait gives up, as every host wait on the clock does then, and
      // the stopped firmware runs on when the thread leaves. While another
      // host thread waits for the machine (an arrival, or one inside whose
      // own wait must end) this one runs the machine on for it instead.
      std::lock_guard lk(qmu_);
      if (me->state == Actor::State::Sleeping) {
        me->state = Actor::State::Running;
        current_ = me;
        return;
      }
    }
    take_arrivals();
    if (Actor* n = pick()) {
      take_step();
      if (n == me) {
        me->state = Actor::State::Running;
        current_ = me;
        return;
      }
      if (n->host) {
        if (mode != Mode::UntilPicked) {
          hand(me, n, false);
          return;
        }
        hand(me, n, true);
        // Back: picked, or only given the machine to run (and wait) on.
        if (me->state == Actor::State::Running) return;
        continue;
      }
      run_fiber(me, n);
      continue;
    }
    if (mode == Mode::Quiesce) return;
    std::unique_lock lk(mu_);
    if (arrived_.load()) continue;
    if (mode == Mode::Machine) {
      bool timed;
      {
        std::lock_guard qlk(qmu_);
        timed = !heap_.empty();
      }
      // After a fatal stop idle time passes with real time on the machine
      // thread too, so the stopped firmware's console polls by itself.
      const bool jump = std::isinf(opts_.scale) && !(abandoned_ && abandoned_());
      if (stop_ || (jump && (!timed || !opts_.background_time))) {
        let_go_locked();
        return;
      }
      advance_idle(me, lk);
      continue;
    }
    if (me->given_up.load()) {
      // Nobody waits for this thread: it moves no time. The machine goes
      // to a thread that waits for it, or to nobody, and comes back when
      // this thread is woken and picked.
      let_go_locked();
      lk.unlock();
      cv_.notify_all();
      me->go.acquire();
      if (me->state == Actor::State::Running) return;
      continue;
    }
    if (advance_idle(me, lk)) continue;
    // Nothing runnable and nothing timed: only another thread can change
    // that (an entry, or a wake from outside).
    cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return arrived_.load() || stop_ || retired_.load(); });
    if (stop_) return;
  }
}

void Scheduler::take_step() {
  const int64_t t = now_ns();
  if (t != step_ns_) {
    step_ns_ = t;
    step_index_ = 0;
  } else {
    ++step_index_;
  }
  if (StepWatch fn = step_watch_.load(std::memory_order_acquire))
    fn(step_watch_arg_.load(std::memory_order_relaxed), Step{step_ns_, step_index_});
}

void Scheduler::set_step_watch(StepWatch fn, void* arg) {
  if (!fn) step_watch_.store(nullptr, std::memory_order_release);
  step_watch_arg_.store(arg, std::memory_order_relaxed);
  step_watch_.store(fn, std::memory_order_release);
}

Scheduler::Step Scheduler::next_step() const {
  const int64_t t = now_ns();
  return t == step_ns_ ? Step{t, step_index_ + 1} : Step{t, 0};
}

bool Scheduler::enter_if_free() {
  Actor* me = host_actor();
  if (me->depth > 0) return false;
  fiber_overflow_guard_install();
  std::lock_guard lk(mu_);
  if (holder_.load()) return false;
  me->depth = 1;
  holder_ = me;
  current_ = me;
  me->state = Actor::State::Running;
  return true;
}

void Scheduler::leave_entry() { leave(host_actor(), false); }

bool Scheduler::advance_idle(Actor*, std::unique_lock<std::mutex>& lk) {
  int64_t target = -1;
  {
    std::lock_guard qlk(qmu_);
    if (!heap_.empty()) target = heap_[0]->at;
  }
  // After a fatal stop idle time passes with real time, whatever the pace,
  // so the stopped firmware's console polls at its own pace.
  const bool abandoned = abandoned_ && abandoned_();
  const bool jump = !abandoned && (std::isinf(opts_.scale) || (yields_ && yields_->load() > 0));
  // At the jump there is nothing to move to; at a pace time passes anyway.
  if (target < 0) {
    if (jump) return false;
    target = INT64_MAX / 4;
  }
  const int64_t now = now_ns();
  if (target <= now) return true;
  const auto held = [&] { return holds_ && holds_->load() > 0 && !abandoned; };
  if (held()) {
    cv_.wait_for(lk, std::chrono::milliseconds(1));
    return true;
  }
  if (jump) {
    // The holds are read again with the queue locked: a hold taken since is
    // either seen here or waits (hold_taken) until time has moved.
    std::lock_guard qlk(qmu_);
    if (!held()) set_now(heap_.empty() ? target : std::min(target, heap_[0]->at));
    return true;
  }
  // At a pace: time passes with real time, until the entry or an arrival.
  const double scale = abandoned && std::isinf(opts_.scale) ? 1.0 : opts_.scale;
  auto start = std::chrono::steady_clock::now();
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(std::min(static_cast<double>(target - now) / scale, 1e12)));
  wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
  bool interrupted = cv_.wait_for(lk, wait, [&] { return arrived_.load() || stop_; });
  auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  int64_t moved = static_cast<int64_t>(std::min(static_cast<double>(real) * scale, 4e18));
  // Never past an entry armed meanwhile from outside the machine (a test's
  // timer): its due time is the limit, taken with the queue locked so that
  // an arm reading the time cannot fall between. A hold taken meanwhile
  // keeps time where it stood; it is read with the queue locked too, so a
  // hold counted after this reading waits (hold_taken) for the move.
  std::lock_guard qlk(qmu_);
  if (held()) return true;
  const int64_t limit = heap_.empty() ? target : std::min(target, heap_[0]->at);
  set_now(std::min(limit, now + std::max<int64_t>(moved, interrupted ? 0 : 1)));
  // A wake from outside may have come meanwhile: look again.
  return true;
}

void Scheduler::set_now(int64_t ns) {
  if (ns > now_.load(std::memory_order_relaxed)) now_.store(ns, std::memory_order_release);
}

double Scheduler::scale() const {
  std::lock_guard lk(mu_);
  return opts_.scale;
}

void Scheduler::set_scale(double scale) {
  {
    std::lock_guard lk(mu_);
    opts_.scale = scale;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// What the running actor does

void Scheduler::sleep() {
  Actor* self = current();
  if (self->ctx == Context::Timer || self->ctx == Context::Interrupt) {
    fprintf(stderr, "zkplat: BUG: sleeping in %s context (%s)\n", context_name(self->ctx), self->name.c_str());
    abort();
  }
  {
    std::lock_guard lk(qmu_);
    if (self->wake_pending) {
      self->wake_pending = false;
      return;
    }
    self->state = Actor::State::Sleeping;
  }
  if (self->host)
    dispatch(self, Mode::UntilPicked);
  else
    switch_out(self);
}

bool Scheduler::sleep_until(int64_t at_ns) {
  Actor* self = current();
  self->timed_out = false;
  self->timeout.fn = [](void* p) {
    auto* a = static_cast<Actor*>(p);
    a->timed_out = true;
    a->owner->wake(a);
  };
  self->timeout.arg = self;
  arm(&self->timeout, at_ns);
  sleep();
  cancel(&self->timeout);
  return !self->timed_out;
}

void Scheduler::relax() {
  Actor* self = current();
  if (abandoned_) abandoned_tick();
  {
    std::lock_guard lk(qmu_);
    push(self);
  }
  if (self->host)
    dispatch(self, Mode::UntilPicked);
  else
    switch_out(self);
}

void Scheduler::busy_wait(int64_t ns) {
  advance_time(ns);
  relax();
}

void Scheduler::advance_time(int64_t ns) { set_now(now_ns() + std::max<int64_t>(ns, 0)); }

void Scheduler::set_abandon(std::function<bool()> abandoned) {
  abandoned_ = std::move(abandoned);
  abandoned_real_ = std::chrono::steady_clock::now();
}

void Scheduler::hold_taken() const { std::lock_guard qlk(qmu_); }

void Scheduler::set_time_gate(const std::atomic<int>* holds, const std::atomic<int>* yields) {
  holds_ = holds;
  yields_ = yields;
}

std::vector<std::string> Scheduler::runnable_names() const {
  std::vector<std::string> out;
  std::lock_guard lk(qmu_);
  if (Actor* c = current(); c && !c->host) out.push_back(c->name);
  for (Actor* a = head_; a; a = a->next) out.push_back(a->name);
  return out;
}

void Scheduler::abandoned_tick() {
  if (!abandoned_()) return;
  auto real = std::chrono::steady_clock::now();
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(real - abandoned_real_).count();
  if (d < 1'000'000) return;
  abandoned_real_ = real;
  set_now(now_ns() + d);
}

void Scheduler::park() {
  Actor* self = current();
  self->state = Actor::State::Parked;
  if (!self->host) {
    switch_out(self);
    abort();  // never resumed
  }
  // A host thread: it gives the machine up and waits for good.
  {
    std::lock_guard lk(mu_);
    let_go_locked();
  }
  cv_.notify_all();
  for (;;) self->go.acquire();
}

void Scheduler::retire() {
  if (retired_.exchange(true)) return;
  cv_.notify_all();
}

void Scheduler::stop_machine_thread() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (machine_thread_.joinable() && std::this_thread::get_id() != machine_thread_.get_id()) machine_thread_.join();
}

// ---------------------------------------------------------------------------
// Interrupts and timers

void Scheduler::raise(IrqNode* n) {
  {
    std::lock_guard lk(qmu_);
    if (n->queued) return;
    n->queued = true;
    n->next = nullptr;
    if (irq_tail_)
      irq_tail_->next = n;
    else
      irq_head_ = n;
    irq_tail_ = n;
  }
  notify_idle_machine();
}

void Scheduler::irq_main() {
  for (;;) {
    for (;;) {
      IrqNode* n;
      {
        std::lock_guard lk(qmu_);
        n = irq_head_;
        if (!n) {
          irq_->state = Actor::State::Sleeping;
          break;
        }
        irq_head_ = n->next;
        if (!irq_head_) irq_tail_ = nullptr;
        n->next = nullptr;
        n->queued = false;  // a raise from here on runs the handler again
      }
      n->fn(n->arg);
    }
    switch_out(irq_);
  }
}

void Scheduler::timer_main() {
  for (;;) {
    if (TimerNode* t = pop_due()) t->fn(t->arg);
    {
      std::lock_guard lk(qmu_);
      timer_->state = Actor::State::Sleeping;
    }
    switch_out(timer_);
  }
}

bool Scheduler::due() const { return !heap_.empty() && heap_[0]->at <= now_ns(); }

bool Scheduler::heap_less(int a, int b) const {
  const TimerNode* x = heap_[a];
  const TimerNode* y = heap_[b];
  return x->at != y->at ? x->at < y->at : x->seq < y->seq;
}

void Scheduler::heap_up(int i) {
  while (i > 0) {
    int p = (i - 1) / 2;
    if (!heap_less(i, p)) break;
    std::swap(heap_[i], heap_[p]);
    heap_[i]->index = i;
    heap_[p]->index = p;
    i = p;
  }
}

void Scheduler::heap_down(int i) {
  const int n = static_cast<int>(heap_.size());
  for (;;) {
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && heap_less(l, m)) m = l;
    if (r < n && heap_less(r, m)) m = r;
    if (m == i) break;
    std::swap(heap_[i], heap_[m]);
    heap_[i]->index = i;
    heap_[m]->index = m;
    i = m;
  }
}

void Scheduler::arm(TimerNode* t, int64_t at_ns) {
  {
    std::lock_guard lk(qmu_);
    cancel_locked(t);
    t->at = std::max(at_ns, now_ns());
    t->seq = ++seq_;
    t->index = static_cast<int>(heap_.size());
    heap_.push_back(t);
    heap_up(t->index);
  }
  notify_idle_machine();
}

bool Scheduler::cancel(TimerNode* t) {
  std::lock_guard lk(qmu_);
  if (t->index < 0) return false;
  cancel_locked(t);
  return true;
}

void Scheduler::cancel_locked(TimerNode* t) {
  if (t->index < 0) return;
  const int i = t->index;
  const int last = static_cast<int>(heap_.size()) - 1;
  if (i != last) {
    heap_[i] = heap_[last];
    heap_[i]->index = i;
  }
  heap_.pop_back();
  t->index = -1;
  if (i != last) {
    TimerNode* moved = heap_[i];
    heap_up(i);
    heap_down(moved->index);
  }
}

TimerNode* Scheduler::pop_due() {
  std::lock_guard lk(qmu_);
  if (!due()) return nullptr;
  TimerNode* t = heap_[0];
  cancel_locked(t);
  return t;
}

// ---------------------------------------------------------------------------
// Host threads

Actor* Scheduler::host_actor() {
  for (auto& a : t_hosts.list)
    if (a->owner == this && a->owner_id == id_) return a.get();
  // An actor of a scheduler gone is taken for this one.
  for (auto& a : t_hosts.list) {
    if (a->depth == 0 && a->owner_id != id_ &&
        (a->state == Actor::State::Outside || a->state == Actor::State::Created)) {
      a->owner = this;
      a->owner_id = id_;
      a->state = Actor::State::Outside;
      return a.get();
    }
  }
  auto a = std::make_unique<Actor>();
  a->ctx = Context::Other;
  a->host = true;
  a->cpu = Threads::alloc_cpu();
  a->name = "host thread on processor " + std::to_string(a->cpu);
  a->owner = this;
  a->owner_id = id_;
  a->state = Actor::State::Outside;
  t_hosts.list.push_back(std::move(a));
  return t_hosts.list.back().get();
}

void Scheduler::enter(Actor* me) {
  if (me->depth++ > 0) return;
  fiber_overflow_guard_install();
  std::unique_lock lk(mu_);
  if (!holder_.load()) {
    holder_ = me;
    current_ = me;
    me->state = Actor::State::Running;
    return;
  }
  me->state = Actor::State::Ready;
  arrivals_.push_back(me);
  arrived_ = true;
  lk.unlock();
  cv_.notify_all();
  me->go.acquire();  // handed the machine: holder_ and current_ are this thread
}

void Scheduler::give_up(Actor* a) {
  std::lock_guard lk(mu_);
  a->given_up = true;
  auto it = std::find(inside_.begin(), inside_.end(), a);
  if (it != inside_.end()) inside_.erase(it);
}

void Scheduler::leave(Actor* me, bool quiesce) {
  if (--me->depth > 0) return;
  me->given_up = false;
  // What this entry set going runs before it ends.
  if (quiesce && !retired_.load()) {
    dispatch(me, Mode::Quiesce);
    if (holder_.load() != me) {  // another entry was picked and has the machine
      me->state = Actor::State::Outside;
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    me->state = Actor::State::Outside;
    let_go_locked();
  }
  cv_.notify_all();
}

// The holder gives the machine up: to the first thread that arrived, else
// to a host thread inside that waits for something (it runs the machine,
// and moves time, meanwhile), else to nobody (the machine thread looks).
void Scheduler::let_go_locked() {
  Actor* next = nullptr;
  if (!arrivals_.empty()) {
    next = arrivals_.front();
    arrivals_.erase(arrivals_.begin());
    arrived_ = !arrivals_.empty();
    next->state = Actor::State::Running;
  } else if (!inside_.empty()) {
    next = inside_.front();
    inside_.erase(inside_.begin());
  } else {
    // A host thread made runnable in the queue (an arrival taken in, or one
    // woken inside): it runs the machine from here, ahead of the fibers
    // queued before it, since the thread that held the machine may be
    // kept on the host (a fiber waiting there) for good.
    std::lock_guard qlk(qmu_);
    Actor* prev = nullptr;
    for (Actor* a = head_; a; prev = a, a = a->next) {
      if (!a->host) continue;
      (prev ? prev->next : head_) = a->next;
      if (tail_ == a) tail_ = prev;
      a->next = nullptr;
      a->state = Actor::State::Running;
      next = a;
      break;
    }
  }
  holder_ = next;
  current_ = next;
  if (next) next->go.release();
}

Scheduler::Entry::Entry(Scheduler& s) : Entry(s, true) {}

Scheduler::Entry::Entry(Scheduler& s, bool quiesce) : s_(s), quiesce_(quiesce) {
  // The machine's own code (a fiber) is inside already.
  if (s_.on_fiber()) {
    on_fiber_ = true;
    return;
  }
  s_.enter(s_.host_actor());
}

Scheduler::Entry::~Entry() {
  if (!on_fiber_) s_.leave(s_.host_actor(), quiesce_);
}

Scheduler::Inside::Inside(Scheduler& s) {
  if (s.holding()) return;
  s_ = &s;
  s.enter(s.host_actor());
}

Scheduler::Inside::~Inside() {
  if (s_) s_->leave(s_->host_actor(), false);
}

Scheduler::Pause::Pause(Scheduler& s) {
  if (s.on_fiber() || !s.holding()) return;
  Actor* me = s.host_actor();
  if (me->depth == 0) return;  // the machine thread's own stack
  s_ = &s;
  me_ = me;
  depth_ = me->depth;
  me->depth = 1;
  s.leave(me, false);
}

Scheduler::Pause::~Pause() {
  if (!s_) return;
  s_->enter(me_);
  me_->depth = depth_;
}

// A fiber that waits on the host leaves the machine's thread: it switches
// back to the thread that runs it (which goes on with the machine), and a
// host thread of its own takes it up and makes the wait. When the wait is
// over it switches back to that thread, which queues it for the machine
// again; it then resumes on whichever thread holds the machine.
Scheduler::Detach::Detach(Scheduler& s) : s_(s) {
  if (!s_.on_fiber()) return;
  fiber_ = s_.current();
  fiber_->state = Actor::State::Detached;
  s_.switch_out(fiber_);
  // On the fiber's own host thread now.
}

Scheduler::Detach::~Detach() {
  if (!fiber_) return;
  Fiber::switch_to(fiber_->fiber->point(), *fiber_->detached_host);
  // Resumed by the machine.
}

void Scheduler::start_detached(Actor* f) {
  returning_.fetch_add(1);
  std::thread([this, f] {
    fiber_overflow_guard_install();
    SwitchPoint native;
    f->detached_host = &native;
    returning_.fetch_sub(1);
    Fiber::switch_to(native, f->fiber->point());
    // The wait is over and the fiber's registers are saved: it queues for
    // the machine as a woken fiber does.
    returning_.fetch_add(1);
    f->detached_host = nullptr;
    {
      std::lock_guard lk(qmu_);
      push(f);
    }
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    returning_.fetch_sub(1);
  }).detach();
}

bool Scheduler::join(Actor* a) {
  Inside in(*this);
  return run_until([&] { return a->state == Actor::State::Done; });
}

bool Scheduler::run_until(const std::function<bool()>& pred) {
  Actor* me = current();
  while (!pred()) {
    if (retired_.load()) return false;
    if (idle_now()) {
      std::unique_lock lk(mu_);
      if (arrived_.load()) continue;
      if (!advance_idle(me, lk)) {
        // Only a wake from outside could still come.
        cv_.wait_for(lk, std::chrono::milliseconds(10));
        if (idle_now() && !arrived_.load()) {
          std::lock_guard qlk(qmu_);
          if (heap_.empty()) return pred();
        }
      }
      continue;
    }
    relax();
  }
  return true;
}

void Scheduler::settle() {
  for (int turns = 0; turns < 100'000 && !idle_now() && !other_host_waiting() && !retired_.load() &&
                      !(abandoned_ && abandoned_());
       ++turns)
    relax();
}

// Another host thread waits for the machine: at the door, or runnable in the
// queue. A settle stops there, as an entry's end does: two threads settling
// would otherwise hand the machine to each other turn after turn.
bool Scheduler::other_host_waiting() const {
  if (arrived_.load()) return true;
  const Actor* self = current_;
  std::lock_guard lk(qmu_);
  for (const Actor* a = head_; a; a = a->next)
    if (a->host && a != self) return true;
  return false;
}

void Scheduler::machine_main() {
  Actor* me = machine_.get();
  fiber_overflow_guard_install();
  std::unique_lock lk(mu_);
  while (!stop_) {
    const bool moving =
        (!std::isinf(opts_.scale) || opts_.background_time || (abandoned_ && abandoned_())) && !retired_.load();
    bool runnable, timed;
    {
      std::lock_guard qlk(qmu_);
      runnable = head_ || irq_head_ || due();
      timed = !heap_.empty();
    }
    const bool pacing = !std::isinf(opts_.scale);
    if (!holder_.load() && !retired_.load() && (runnable || (timed && moving) || pacing)) {
      holder_ = me;
      current_ = me;
      lk.unlock();
      dispatch(me, Mode::Machine);
      lk.lock();
      continue;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

}  // namespace zkplat

// The scheduler's rules: one actor runs at a time, in a fixed order
// (interrupts, then one timer callback, then tasks and host threads first
// in, first out), on the thread of the host that is inside; time moves only
// when nothing is runnable; sleeping in timer or interrupt context aborts;
// host threads enter in arrival order; a parked fiber never runs again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkplat/scheduler.h"
#include "zkplat/threads.h"

namespace {

using zkplat::Actor;
using zkplat::Context;
using zkplat::IrqNode;
using zkplat::Scheduler;
using zkplat::TimerNode;

Scheduler::Options quiet() {
  Scheduler::Options o;
  o.machine_thread = false;
  return o;
}

// What ran, in order, as the machine saw it.
struct Trace {
  std::vector<std::string> steps;
  void add(const std::string& s) { steps.push_back(s); }
  std::string str() const {
    std::string out;
    for (auto& s : steps) out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

struct Callback {
  Trace* trace;
  std::string name;
  Scheduler* s = nullptr;
  Actor* to_wake = nullptr;
  static void run(void* p) {
    auto* c = static_cast<Callback*>(p);
    c->trace->add(c->name);
    if (c->to_wake) c->s->wake(c->to_wake);
  }
};

// Each case wakes tasks, raises interrupts and arms timers from inside an
// entry, in the listed order, then lets the machine run; the trace is the
// order in which they ran.
struct OrderCase {
  const char* name;
  const char* script;  // tN: wake task N; iN: raise irq N; cN@T: arm callback N at T ms
  const char* expected;
};

const OrderCase kOrderCases[] = {
    {"tasks run in the order woken", "t1 t2 t3", "t1 t2 t3"},
    {"tasks woken in another order", "t3 t1 t2", "t3 t1 t2"},
    {"an interrupt goes before tasks woken earlier", "t1 t2 i1", "i1 t1 t2"},
    {"a due timer callback goes before tasks", "t1 c1@0", "c1 t1"},
    {"interrupts before timer callbacks", "c1@0 i1 t1", "i1 c1 t1"},
    {"callbacks due together run in the order armed", "c2@5 c1@5 c3@5", "c2 c1 c3"},
    {"callbacks run in due order", "c1@7 c2@3 c3@5", "c2 c3 c1"},
    {"a raise while queued runs the handler once", "i1 i1 i2", "i1 i2"},
    {"tasks run before time moves to a callback", "c1@1 t1 t2", "t1 t2 c1"},
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, FollowsTheFixedRule) {
  const OrderCase& c = GetParam();
  Scheduler s(quiet());
  Trace trace;
  std::vector<Actor*> tasks;
  for (int i = 1; i <= 3; ++i)
    tasks.push_back(s.spawn("t" + std::to_string(i), Context::Task, [&trace, i] { trace.add("t" + std::to_string(i)); }));
  std::vector<std::unique_ptr<Callback>> cbs;
  std::vector<std::unique_ptr<IrqNode>> irqs(4);
  std::vector<std::unique_ptr<TimerNode>> timers(4);
  for (int i = 1; i <= 3; ++i) {
    cbs.push_back(std::make_unique<Callback>(Callback{&trace, "i" + std::to_string(i)}));
    irqs[i] = std::make_unique<IrqNode>();
    irqs[i]->fn = &Callback::run;
    irqs[i]->arg = cbs.back().get();
    cbs.push_back(std::make_unique<Callback>(Callback{&trace, "c" + std::to_string(i)}));
    timers[i] = std::make_unique<TimerNode>();
    timers[i]->fn = &Callback::run;
    timers[i]->arg = cbs.back().get();
  }
  {
    Scheduler::Entry in(s);
    std::string script = c.script;
    size_t pos = 0;
    while (pos < script.size()) {
      size_t end = script.find(' ', pos);
      std::string w = script.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? script.size() : end + 1;
      int n = w[1] - '0';
      if (w[0] == 't') s.wake(tasks[n - 1]);
      if (w[0] == 'i') s.raise(irqs[n].get());
      if (w[0] == 'c') s.arm(timers[n].get(), std::stoll(w.substr(3)) * 1'000'000);
    }
    EXPECT_TRUE(s.run_until([&] {
      for (auto& t : timers)
        if (t && s.armed(t.get())) return false;
      return true;
    }));
    s.settle();
  }
  EXPECT_EQ(trace.str(), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Order, ::testing::ValuesIn(kOrderCases));

// What may sleep where: a task and a host thread may; a timer callback and
// an interrupt handler may not, and the process stops naming the context.
enum class Where { Task, Host, Timer, Interrupt };
struct SleepCase {
  Where where;
  bool allowed;
  const char* message;
};

const SleepCase kSleepCases[] = {
    {Where::Task, true, ""},
    {Where::Host, true, ""},
    {Where::Timer, false, "sleeping in timer context"},
    {Where::Interrupt, false, "sleeping in interrupt context"},
};

void sleep_in(Where where) {
  Scheduler s(quiet());
  Scheduler::Entry in(s);
  bool done = false;
  struct Ctx {
    Scheduler* s;
    bool* done;
  } ctx{&s, &done};
  auto sleep_a_tick = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->s->sleep_until(c->s->now_ns() + 10'000'000);
    *c->done = true;
  };
  TimerNode t{sleep_a_tick, &ctx};
  IrqNode irq{sleep_a_tick, &ctx};
  switch (where) {
    case Where::Task:
      s.wake(s.spawn("sleeper", Context::Task, [&] { sleep_a_tick(&ctx); }));
      break;
    case Where::Host:
      sleep_a_tick(&ctx);
      break;
    case Where::Timer:
      s.arm(&t, 0);
      break;
    case Where::Interrupt:
      s.raise(&irq);
      break;
  }
  s.run_until([&] { return done; });
  if (!done) abort();
}

class SleepRules : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepRules, SleepOnlyWhereAllowed) {
  const SleepCase& c = GetParam();
  if (c.allowed) {
    sleep_in(c.where);
  } else {
    EXPECT_DEATH(sleep_in(c.where), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepRules, ::testing::ValuesIn(kSleepCases));

// Threads under one big mutex would run each task on a thread of its own:
// here every task, callback and handler runs on the thread of the host that
// is inside, and only one of them at a time.
TEST(OneThread, TheEnteringThreadRunsTheMachine) {
  Scheduler s(quiet());
  std::vector<std::thread::id> seen;
  std::atomic<int> running{0};
  int most = 0;
  auto step = [&] {
    most = std::max(most, ++running);
    seen.push_back(std::this_thread::get_id());
    --running;
  };
  std::vector<Actor*> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(s.spawn("task" + std::to_string(i), Context::Task, [&] {
      for (int n = 0; n < 5; ++n) {
        step();
        s.relax();
      }
    }));
  struct Cb {
    decltype(step)* f;
  } cb{&step};
  auto call = [](void* p) { (*static_cast<Cb*>(p)->f)(); };
  TimerNode t1{call, &cb}, t2{call, &cb};
  IrqNode irq{call, &cb};
  for (int round = 0; round < 3; ++round) {
    std::thread host([&] {
      Scheduler::Entry in(s);
      if (round == 0)
        for (Actor* a : tasks) s.wake(a);
      s.arm(&t1, s.now_ns() + 1'000'000);
      s.arm(&t2, s.now_ns() + 2'000'000);
      s.raise(&irq);
      s.run_until([&] { return !s.armed(&t1) && !s.armed(&t2); });
      for (auto id : seen) EXPECT_EQ(id, std::this_thread::get_id());
      seen.clear();
    });
    host.join();
  }
  EXPECT_EQ(most, 1);
}

// Each fiber has a processor number of its own (below 128) and a context.
TEST(OneThread, EachFiberHasItsOwnProcessorAndContext) {
  Scheduler s(quiet());
  std::vector<int> cpus;
  std::vector<Context> ctxs;
  std::vector<Actor*> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(s.spawn("t", Context::Task, [&] {
      cpus.push_back(s.cpu());
      ctxs.push_back(s.context());
    }));
  struct Cb {
    Scheduler* s;
    std::vector<int>* cpus;
    std::vector<Context>* ctxs;
  } cb{&s, &cpus, &ctxs};
  auto note = [](void* p) {
    auto* c = static_cast<Cb*>(p);
    c->cpus->push_back(c->s->cpu());
    c->ctxs->push_back(c->s->context());
  };
  TimerNode t{note, &cb};
  IrqNode irq{note, &cb};
  {
    Scheduler::Entry in(s);
    for (Actor* a : tasks) s.wake(a);
    s.arm(&t, 0);
    s.raise(&irq);
    s.settle();
    cpus.push_back(s.cpu());
    ctxs.push_back(s.context());
  }
  ASSERT_EQ(cpus.size(), 6u);
  std::vector<Context> want = {Context::Interrupt, Context::Timer, Context::Task,
                               Context::Task,      Context::Task,  Context::Other};
  EXPECT_EQ(ctxs, want);
  std::vector<int> sorted = cpus;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a processor number shared";
  for (int c : cpus) EXPECT_TRUE(c >= 0 && c < 128);
}

// A spin on a lock lets the holder run: the spin switches fibers, so the
// holder's busy wait ends and the lock is let go.
TEST(Spins, ASpinLetsTheHolderRun) {
  Scheduler s(quiet());
  bool locked = false;
  Trace trace;
  Actor* holder = s.spawn("holder", Context::Task, [&] {
    locked = true;
    trace.add("holder-takes");
    for (int i = 0; i < 5; ++i) s.busy_wait(10'000'000);  // spins holding it
    trace.add("holder-lets-go");
    locked = false;
  });
  Actor* spinner = s.spawn("spinner", Context::Task, [&] {
    while (locked) s.relax();
    trace.add("spinner-gets-it");
  });
  Scheduler::Entry in(s);
  s.wake(holder);
  s.wake(spinner);
  int64_t start = s.now_ns();
  s.run_until([&] { return trace.steps.size() == 3; });
  EXPECT_EQ(trace.str(), "holder-takes holder-lets-go spinner-gets-it");
  EXPECT_EQ(s.now_ns() - start, 50'000'000) << "only the busy wait moves time";
}

// A busy wait moves time at once; a timer it passes fires late, in order,
// before the waiter goes on.
TEST(Spins, ABusyWaitMovesTimeAndPassedTimersFire) {
  Scheduler s(quiet());
  Trace trace;
  Callback a{&trace, "c1"}, b{&trace, "c2"};
  TimerNode t1{&Callback::run, &a}, t2{&Callback::run, &b};
  Actor* waiter = s.spawn("waiter", Context::Task, [&] {
    s.busy_wait(5'000'000);
    trace.add("waited@" + std::to_string(s.now_ns() / 1'000'000));
  });
  Scheduler::Entry in(s);
  s.arm(&t2, 3'000'000);
  s.arm(&t1, 1'000'000);
  s.wake(waiter);
  s.settle();
  EXPECT_EQ(trace.str(), "c1 c2 waited@5");
}

// Host threads that arrive while one is inside wait, and enter one after
// another in the order they came, each handed the machine once.
TEST(Entries, QueuedEntriesRunInArrivalOrder) {
  Scheduler s(quiet());
  std::vector<int> order;
  std::vector<std::thread> hosts;
  {
    Scheduler::Entry first(s);
    for (int i = 0; i < 4; ++i) {
      hosts.emplace_back([&, i] {
        Scheduler::Entry in(s);
        order.push_back(i);
      });
      // The next one comes only once this one waits at the door.
      while (s.arrivals_count() != static_cast<size_t>(i + 1)) std::this_thread::yield();
    }
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A host thread asleep inside waits for a task another host thread wakes;
// the machine goes from one to the other and back, with time still.
TEST(Entries, AWaitInsideIsWokenFromAnotherEntry) {
  Scheduler s(quiet());
  bool answered = false;
  Actor* waiter_actor = nullptr;
  Actor* task = s.spawn("answer", Context::Task, [&] {
    answered = true;
    if (waiter_actor) s.wake(waiter_actor);
  });
  std::atomic<bool> inside{false};
  std::thread waiter([&] {
    Scheduler::Entry in(s);
    waiter_actor = s.current();
    inside = true;
    while (!answered) s.sleep();
  });
  while (!inside.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    Scheduler::Entry in(s);
    s.wake(task);
  }
  waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(s.now_ns(), 0);
}

// A host thread inside that nobody waits for any more (a call given up on)
// moves no time by itself: its timed sleep fires only once a host thread
// that is waited for moves time, however long the host takes meanwhile.
TEST(Entries, AGivenUpThreadMovesNoTimeByItself) {
  Scheduler s(quiet());
  std::atomic<Actor*> actor{nullptr};
  std::atomic<bool> asleep{false}, woke{false};
  std::thread call;
  {
    Scheduler::Entry in(s);
    call = std::thread([&] {
      actor = s.host_self();
      Scheduler::Entry call_in(s);
      asleep = true;
      s.sleep_until(10'000'000'000);
      woke = true;
    });
    while (!s.arrival_waiting()) std::this_thread::yield();
    s.give_up(actor.load());
  }
  while (!asleep.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.now_ns(), 0);
  EXPECT_FALSE(woke.load());
  {
    Scheduler::Entry in(s);
    EXPECT_TRUE(s.run_until([&] { return woke.load(); }));
  }
  call.join();
  EXPECT_EQ(s.now_ns(), 10'000'000'000);
}

// An entry ends once what it set going has run: the next one starts from
// a machine at rest, whatever the host did in between.
TEST(Entries, AnEntryEndsWithTheMachineAtRest) {
  Scheduler s(quiet());
  int steps = 0;
  Actor* worker = s.spawn("worker", Context::Task, [&] {
    for (int i = 0; i < 10; ++i) {
      ++steps;
      s.relax();
    }
  });
  {
    Scheduler::Entry in(s);
    s.wake(worker);
  }
  EXPECT_EQ(steps, 10);
}

// A fatal stop parks the fiber: woken again, it never runs; the machine
// goes on without it, and goes away with it parked (an unload) without
// running it.
TEST(Stops, AParkedFiberNeverRunsAgain) {
  int after = 0;
  Actor* parked = nullptr;
  {
    Scheduler s(quiet());
    parked = s.spawn("stopped", Context::Task, [&] {
      std::string held = "a string on the parked stack, kept with it";
      s.park();
      ++after;
    });
    int others = 0;
    Actor* other = s.spawn("other", Context::Task, [&] { ++others; });
    Scheduler::Entry in(s);
    s.wake(parked);
    s.settle();
    EXPECT_FALSE(s.wake(parked));
    s.wake(other);
    s.settle();
    EXPECT_EQ(others, 1);
  }
  EXPECT_EQ(after, 0);
}

TEST(Stops, ARetiredMachineRunsNoFiber) {
  Scheduler s(quiet());
  int ran = 0;
  Actor* a = s.spawn("a", Context::Task, [&] { ++ran; });
  Actor* stopper = s.spawn("stopper", Context::Task, [&] {
    s.retire();
    s.park();
  });
  {
    Scheduler::Entry in(s);
    s.wake(stopper);
    s.wake(a);
    s.settle();
  }
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(s.retired());
}

// A fiber that runs off its stack stops the process naming it.
void recurse(volatile char* p, int depth) {
  volatile char buf[1024];
  buf[0] = static_cast<char>(depth);
  if (p) p[0] = buf[0];
  if (depth < 1'000'000'000) recurse(buf, depth + 1);
}

TEST(Stacks, AnOverflowNamesTheFiber) {
  EXPECT_DEATH(
      {
        Scheduler s(quiet());
        Actor* a = s.spawn("deep-task", Context::Task, [] { recurse(nullptr, 0); }, 64 * 1024);
        Scheduler::Entry in(s);
        s.wake(a);
        s.settle();
      },
      "stack overflow in fiber 'deep-task'");
}

// The same work twice gives the same order, whatever the host does.
TEST(Replay, TheSameScriptRunsInTheSameOrder) {
  auto run = [] {
    Scheduler s(quiet());
    Trace trace;
    std::vector<Actor*> tasks;
    for (int i = 0; i < 5; ++i)
      tasks.push_back(s.spawn("t" + std::to_string(i), Context::Task, [&, i] {
        for (int n = 0; n < 4; ++n) {
          trace.add(std::to_string(i) + "@" + std::to_string(s.now_ns() / 1'000'000));
          if ((i + n) % 2)
            s.sleep_until(s.now_ns() + (i + 1) * 1'000'000);
          else
            s.relax();
        }
      }));
    std::thread host([&] {
      Scheduler::Entry in(s);
      for (int i = 4; i >= 0; --i) s.wake(tasks[i]);
      s.run_until([&] { return trace.steps.size() == 20; });
    });
    host.join();
    return trace.str();
  };
  std::string first = run();
  EXPECT_EQ(first, run());
  EXPECT_EQ(first, run());
}

}  // namespace

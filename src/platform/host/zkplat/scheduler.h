// One thread of control for a machine: every piece of work (a task, a timer
// callback, an interrupt handler, a model's round, a host thread's call into
// the kernel) runs as an actor of one scheduler, and at any moment exactly
// one actor runs. Tasks, the timer callbacks and the interrupt handlers run
// on fibers (zkplat/fiber.h); a host thread runs on its own stack, and while
// it is inside (`Entry`) it is the machine's thread: it runs the other
// actors itself whenever it waits, so a call that needs a task's answer
// crosses no thread.
//
// The order is fixed: a pending interrupt first, then one due timer
// callback, then tasks and host threads first in, first out, in the order
// they became runnable; never by the host's scheduler. Firmware time moves
// only when nothing is runnable, and then only while a host thread inside
// waits for it (it jumps to the next due timer), or, at a pace, on the
// scheduler's own machine thread at `scale` firmware seconds per real
// second. An entry ends only once nothing is runnable at the time it
// stands at, so what one call set going has run before the next begins and
// a run is a function of its script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "zkplat/fiber.h"

namespace zkplat {

enum class Context;
class Scheduler;

// A timed callback, kept by its owner: arming allocates nothing once the
// scheduler's heap has grown to the number of armed entries.
struct TimerNode {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  int64_t at = 0;
  uint64_t seq = 0;
  int index = -1;  // place in the heap; -1 when not armed
};

// An interrupt line's pending work, kept by its owner: raised once until
// its handler has run, whatever the number of raises meanwhile.
struct IrqNode {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool queued = false;
  IrqNode* next = nullptr;
};

// Something the scheduler runs: a fiber, or a host thread on its own stack.
struct Actor {
  enum class State { Created, Ready, Running, Sleeping, Done, Parked, Outside, Detached };
  std::string name;
  Context ctx;
  int cpu = -1;
  State state = State::Created;
  bool host = false;
  std::unique_ptr<Fiber> fiber;  // null for a host thread
  SwitchPoint native;            // a host thread's own stack
  std::function<void()> body;
  Actor* next = nullptr;         // the run queue's link
  uint64_t ready_seq = 0;        // when it last became runnable
  TimerNode timeout;             // its own timed wake
  bool timed_out = false;
  bool wake_pending = false;
  bool lsan_root = false;        // its stack is scanned for the leak check     // woken while running: its next sleep returns at once
  int preempt = 0;               // preempt_disable depth
  // A host thread: handed the machine through this, once per hand-over.
  std::binary_semaphore go{0};
  int depth = 0;                 // entries under way on this thread
  Scheduler* owner = nullptr;
  uint64_t owner_id = 0;
  void* user = nullptr;          // the kernel's record of it
  SwitchPoint* detached_host = nullptr;  // the host thread of its wait on the host
  // A host thread inside that nobody waits for any more (a call given up
  // on): it runs when woken, but never moves idle time by itself.
  std::atomic<bool> given_up{false};

  SwitchPoint& point() { return fiber ? fiber->point() : native; }
};

class Scheduler {
 public:
  static constexpr double kJump = std::numeric_limits<double>::infinity();

  struct Options {
    std::string name = "machine";
    double scale = kJump;       // firmware seconds per real second when idle
    bool machine_thread = true;  // runs the machine with no host inside
    // Whether the machine thread also moves idle time at the jump (the
    // machine then runs on by itself between host calls, as it would at a
    // pace), or leaves time to the host threads that wait inside.
    bool background_time = false;
  };
  Scheduler();
  explicit Scheduler(Options opts);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A fiber actor, asleep until its first wake; it ends when body returns.
  Actor* spawn(std::string name, Context ctx, std::function<void()> body, size_t stack = Fiber::kDefaultStack);

  // Makes an actor runnable at the back of the queue. True when it slept
  // (or had not started); a runnable actor is left as it is, and a running
  // one's next sleep returns at once (a wake from another thread may come
  // between its last look and its sleep).
  bool wake(Actor* a);
  // The running actor sleeps until woken. Sleeping in timer or interrupt
  // context is a platform bug and aborts the process.
  void sleep();
  // Sleeps until woken or until firmware time `at_ns`; true when woken first.
  bool sleep_until(int64_t at_ns);
  // Gives every other runnable actor a turn; the caller stays runnable (a
  // spin, cpu_relax).
  void relax();
  // A busy wait: time moves on by ns at once (entries passed fire late, in
  // order), and the others get a turn.
  void busy_wait(int64_t ns);
  // The running fiber never runs again; its stack is kept for good.
  [[noreturn]] void park();

  Actor* current() const { return current_.load(std::memory_order_relaxed); }
  // Whether the calling code runs on the fiber that is current (and so
  // holds the machine).
  bool on_fiber() const;
  // Whether the calling thread holds the machine (a fiber, or a host thread
  // inside).
  bool holding() const;
  Actor* irq_actor() const { return irq_; }
  Actor* timer_actor() const { return timer_; }
  // Runs the machine from the calling host thread until the actor has ended
  // (false when the machine was retired first).
  bool join(Actor* a);
  // Moves time on by ns at once, as a busy wait does, without a turn for
  // the others.
  void advance_time(int64_t ns);
  // After a fatal stop nothing may ever let go: while this says so, time
  // passes with real time whatever is runnable, so the stopped firmware's
  // console still polls.
  void set_abandon(std::function<bool()> abandoned);
  // Holds from outside (Clock::hold): while the count is above zero idle
  // time does not move. Yields pending: idle time jumps at any pace.
  void set_time_gate(const std::atomic<int>* holds, const std::atomic<int>* yields);
  // Called once a hold is counted: returns when no idle advance that looked
  // at the holds before it can still move time (an advance looks and moves
  // with the queue locked), so time stands from the return on.
  void hold_taken() const;
  // The names of what is runnable now (the watchdog's report).
  std::vector<std::string> runnable_names() const;
  bool idle() const { return idle_now(); }
  // The calling host thread's actor (made on first use); it need not hold
  // the machine.
  Actor* host_self() { return host_actor(); }
  // A host thread inside whose caller no longer waits for it (a host call
  // given up on after a bounded wait) still runs what it is woken for, but
  // its waits no longer move idle time: time moves only while a host thread
  // somebody waits for waits inside, so what the abandoned call does cannot
  // race the next host call in real time. Ends with its entry.
  void give_up(Actor* a);
  // Whether a host thread waits at the door for the machine another holds.
  bool arrival_waiting() const { return arrived_.load(); }
  // How many host threads wait at the door, in arrival order behind the
  // holder.
  size_t arrivals_count() const {
    std::lock_guard lk(mu_);
    return arrivals_.size();
  }
  Context context() const;
  int cpu() const;

  // Interrupts: the handler runs on the interrupt fiber, ahead of all else.
  void raise(IrqNode* n);
  // Timer callbacks run on the timer fiber, one per turn, in due order
  // (ties in the order armed). Re-arming moves the entry.
  void arm(TimerNode* t, int64_t at_ns);
  bool cancel(TimerNode* t);
  bool armed(const TimerNode* t) const { return t->index >= 0; }

  int64_t now_ns() const { return now_.load(std::memory_order_acquire); }
  double scale() const;
  void set_scale(double scale);
  // Fiber switches made so far (a measure of what an idle tick costs).
  uint64_t switches() const { return switches_.load(std::memory_order_relaxed); }

  // The machine's steps: each time the thread running the machine picks the
  // next actor to run is one. A step is named by the firmware time it was
  // taken at and its number among the steps taken at that time (0 the
  // first), so a run of one script and seed takes the same steps.
  struct Step {
    int64_t ns = 0;
    uint64_t index = 0;
  };
  // Called at every step on the thread that runs the machine, before the
  // picked actor runs: nothing of the machine runs meanwhile (a power cut
  // lands there). Null: none.
  using StepWatch = void (*)(void* arg, const Step& step);
  void set_step_watch(StepWatch fn, void* arg);
  // The step the machine takes next if it takes one now. Read by the
  // thread that holds the machine.
  Step next_step() const;
  // The calling host thread enters only when nobody holds the machine (it
  // neither waits nor arrives, which would change what the holder does
  // next); true when it did. It leaves with leave_entry().
  bool enter_if_free();
  void leave_entry();

  // A host thread inside the machine: it is the machine's thread until the
  // entry ends, waits in arrival order behind one inside already, and
  // leaves once nothing is runnable at the time it stands at. Nests.
  class Entry {
   public:
    explicit Entry(Scheduler& s);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // quiesce: the entry ends only once nothing is runnable (explicit
    // entries); an implicit one leaves what it set going to the machine.
    Entry(Scheduler& s, bool quiesce);

   private:
    Scheduler& s_;
    bool quiesce_ = true;
    bool on_fiber_ = false;  // made by the machine's own code: nothing to do
  };
  // A call made outside an entry enters for its length, unless the calling
  // thread holds the machine already.
  class Inside {
   public:
    explicit Inside(Scheduler& s);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    Scheduler* s_ = nullptr;
  };
  // A host thread inside that waits on the host (a real-time wait, another
  // thread) gives the machine up meanwhile, and enters again after.
  class Pause {
   public:
    explicit Pause(Scheduler& s);
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Scheduler* s_ = nullptr;
    Actor* me_ = nullptr;
    int depth_ = 0;
  };
  // A fiber that waits on the host (a test's own primitive) leaves the
  // machine meanwhile: the wait runs on a host thread of its own, never on
  // the thread that runs the machine, and the fiber then queues for the
  // machine again as a woken fiber does.
  class Detach {
   public:
    explicit Detach(Scheduler& s);
    ~Detach();
    Detach(const Detach&) = delete;
    Detach& operator=(const Detach&) = delete;

   private:
    Scheduler& s_;
    Actor* fiber_ = nullptr;
  };
  // Inside an entry: runs the machine until pred() holds, moving firmware
  // time when nothing is runnable. False when nothing could ever make it
  // hold (nothing runnable, nothing timed, no other host thread inside).
  bool run_until(const std::function<bool()>& pred);
  // Inside an entry: runs what is runnable now, without moving time, until
  // nothing is, or another host thread waits for the machine.
  void settle();

  // No fiber runs again: the scheduler's work after a fatal stop. Fibers
  // and their stacks are kept until the process ends.
  void retire();
  // Ends the machine thread: a retired scheduler kept past its kernel (its
  // fibers' stacks may still be pointed to) must not look at the kernel's
  // state from that thread once the kernel is gone.
  void stop_machine_thread();
  bool retired() const { return retired_.load(); }

 private:
  enum class Mode { UntilPicked, Quiesce, Machine };

  Actor* host_actor();
  void enter(Actor* me);
  void leave(Actor* me, bool quiesce);
  void let_go_locked();
  void start_detached(Actor* f);
  void notify_idle_machine();
  void cancel_locked(TimerNode* t);
  void abandoned_tick();
  // Runs the machine on the calling host thread's stack.
  void dispatch(Actor* me, Mode mode);
  Actor* pick();
  void push(Actor* a);
  void take_arrivals();
  void run_fiber(Actor* me, Actor* f);
  // A fiber gives the processor back to the host thread running it.
  void switch_out(Actor* self);
  void hand(Actor* me, Actor* to, bool wait);
  bool idle_now() const;
  bool other_host_waiting() const;
  // Moves time to the next timer entry when idle; false when there is none.
  bool advance_idle(Actor* me, std::unique_lock<std::mutex>& lk);
  void set_now(int64_t ns);
  static void fiber_main(void* actor);
  void irq_main();
  void timer_main();
  void machine_main();
  bool due() const;
  void heap_up(int i);
  void heap_down(int i);
  bool heap_less(int a, int b) const;
  TimerNode* pop_due();

  static void kept_alive(std::unique_ptr<Fiber> f, bool rooted);

  Options opts_;
  uint64_t id_;
  mutable std::mutex mu_;           // arrivals, holder, scale
  std::condition_variable cv_;      // arrivals and hand-backs for idle waiters
  std::atomic<Actor*> holder_{nullptr};  // whose thread runs the machine
  // The run queue, the interrupts and the timers: foreign threads (a test,
  // a model called from one) wake, raise and arm too.
  mutable std::mutex qmu_;
  std::function<bool()> abandoned_;
  const std::atomic<int>* holds_ = nullptr;
  const std::atomic<int>* yields_ = nullptr;
  std::chrono::steady_clock::time_point abandoned_real_{};
  std::vector<Actor*> arrivals_;    // entries waiting, in arrival order
  std::atomic<bool> arrived_{false};
  std::vector<Actor*> inside_;      // host threads in an entry (not holding)
  std::atomic<Actor*> current_{nullptr};
  Actor* head_ = nullptr;           // the run queue
  Actor* tail_ = nullptr;
  IrqNode* irq_head_ = nullptr;
  IrqNode* irq_tail_ = nullptr;
  std::vector<TimerNode*> heap_;
  uint64_t seq_ = 0;
  uint64_t ready_seq_ = 0;
  std::atomic<int64_t> now_{0};
  std::atomic<uint64_t> switches_{0};
  int64_t step_ns_ = -1;             // the last step (holder only)
  uint64_t step_index_ = 0;
  std::atomic<StepWatch> step_watch_{nullptr};
  std::atomic<void*> step_watch_arg_{nullptr};
  void take_step();
  std::atomic<bool> retired_{false};
  std::atomic<int> returning_{0};   // fibers' host threads at work on the scheduler
  bool stop_ = false;
  std::vector<std::unique_ptr<Actor>> actors_;
  Actor* irq_ = nullptr;
  Actor* timer_ = nullptr;
  std::unique_ptr<Actor> machine_;
  std::thread machine_thread_;
};

}  // namespace zkplat

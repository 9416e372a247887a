// The platform's record of every thread that runs kernel code.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/sched.h"
#include "zkplat/clock.h"

namespace zkplat {

enum class Context { Other, Task, Timer, Interrupt };

struct Actor;

// What the kernel keeps of every actor that runs kernel code: a task, the
// timer and interrupt fibers, a model's fiber, or a host thread.
struct ThreadRecord {
  task_struct ts{};
  Context ctx = Context::Other;
  int cpu = -1;
  Actor* actor = nullptr;     // a fiber's actor (for a host thread: while it sleeps)
  bool started = false;       // kthreads run only after the first wake
  bool parked = false;        // stopped for good by a fatal stop
  int preempt = 0;            // preempt_disable depth
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
  void* implicit = nullptr;   // a host thread: the entry its held locks made
};

class Threads {
 public:
  Threads();
  ~Threads();

  // The record of the running fiber, or of the calling host thread (made
  // on first use).
  static ThreadRecord& self();
  static Context context();
  // Marks the calling host thread as running in the given context.
  static void set_context(Context ctx);

  ThreadRecord* create_kthread(int (*fn)(void*), void* data, const std::string& name);
  // A fiber of the platform or a model, in the given context; asleep until
  // woken (Scheduler::wake on its actor).
  ThreadRecord* create_fiber(const std::string& name, Context ctx, std::function<void()> body);
  // A record for one of the scheduler's own fibers (timers, interrupts).
  void adopt(Actor* actor, Context ctx);
  void start(ThreadRecord* rec);
  // Fibers of the kernel never run again.
  void shutdown();
  std::vector<std::string> names() const;
  size_t alive() const;

  static int alloc_cpu();
  static void free_cpu(int cpu);

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ThreadRecord>> records_;
  int next_pid_ = 100;
};

// Wakes a record: sets TASK_RUNNING and makes it runnable. True when it was
// sleeping.
bool wake_record(ThreadRecord* rec);
// Sleeps the calling actor until its state is TASK_RUNNING again.
void sleep_self();
// A model's fiber with nothing asked of it: marks `task` asleep while it
// still holds `lk` (a wake from here on finds it sleeping, or makes it look
// again), lets go of the lock, sleeps, and takes the lock back.
void sleep_until_asked(ThreadRecord* task, std::unique_lock<std::mutex>& lk);

// Kept for callers of the threaded platform: wakes need no holding back on
// one thread of control.
inline void flush_deferred_wakes() {}

// A host thread calling into the kernel (a SCSI command, an ioctl, a proc
// entry, the module's load): it holds the machine while inside, waits in
// arrival order behind a thread inside already, and leaves once what it set
// going has run. Nests; does nothing on the machine's own fibers.
class KernelEntry {
 public:
  KernelEntry();
  ~KernelEntry();
  KernelEntry(const KernelEntry&) = delete;
  KernelEntry& operator=(const KernelEntry&) = delete;

 private:
  void* entry_ = nullptr;
};

// A wait on the host (a test's own primitive, real time, another thread):
// the machine runs on without the waiter meanwhile, whether a fiber or a
// host thread inside.
class IdleWait {
 public:
  IdleWait();
  ~IdleWait();
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

 private:
  void* detach_ = nullptr;
  void* pause_ = nullptr;
};

}  // namespace zkplat

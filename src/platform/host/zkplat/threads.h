// The platform's record of every thread that runs kernel code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sched.h"
#include "zkplat/clock.h"

namespace zkplat {

enum class Context { Other, Task, Timer, Interrupt };

struct ThreadRecord {
  task_struct ts{};
  Context ctx = Context::Other;
  int cpu = -1;
  std::mutex mu;              // guards ts.state transitions and the sleep
  std::condition_variable cv;
  std::thread thread;
  bool started = false;       // kthreads run only after the first wake
  std::atomic<bool> exited{false};
  bool parked = false;        // stopped for good by a fatal stop
  // Runnable threads keep firmware time still (guarded by mu): a task from
  // its start or wake until it sleeps again or ends, a host thread while it
  // is inside a kernel entry and not asleep. The waker counts the thread it
  // wakes, so that no idle moment falls between the wake and the run.
  Clock::Holder holder;
  Clock* counted_on = nullptr;
  int entry_depth = 0;        // host threads: kernel entries under way
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
};

class Threads {
 public:
  Threads();
  ~Threads();

  // The record of the calling thread, created on first use for host threads.
  static ThreadRecord& self();
  static Context context();
  // Marks the calling thread as running in the given context.
  static void set_context(Context ctx);

  ThreadRecord* create_kthread(int (*fn)(void*), void* data, const std::string& name);
  void start(ThreadRecord* rec);
  // Joins threads that have ended; detaches the rest when leak is set.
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

// Wakes a record: sets TASK_RUNNING and signals. True when it was sleeping.
bool wake_record(ThreadRecord* rec);
// Sleeps the calling thread until its state is TASK_RUNNING again.
void sleep_self();

// Wakes made while the calling thread may not be pre-empted (it holds a
// spinlock or the firmware's global lock) reach their threads only when it
// may be again, as on a kernel where the woken thread cannot take the
// holder's processor: the woken thread then does not start only to spin on
// the lock its waker still holds. The woken thread counts as runnable from
// the wake itself, so no idle moment falls between. A condition variable
// given to notify_soon is notified (all waiters) at the same point.
void notify_soon(std::condition_variable& cv);
// Delivers what the calling thread has held back (before it sleeps, spins
// for long, or stops for good).
void flush_deferred_wakes();

// A host thread calling into the kernel (a SCSI command, an ioctl, a proc
// entry, the module's load): while it is inside, and not asleep, firmware
// time stands still as for any other runnable thread. Nests; does nothing
// on kernel threads, which count from their start.
class KernelEntry {
 public:
  KernelEntry();
  ~KernelEntry();
  KernelEntry(const KernelEntry&) = delete;
  KernelEntry& operator=(const KernelEntry&) = delete;
};

// A host-side wait for firmware time (a sleep or a skip): the calling
// thread is not runnable while it lasts, even inside a kernel entry.
class IdleWait {
 public:
  IdleWait();
  ~IdleWait();
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

 private:
  bool was_counted_ = false;
};

}  // namespace zkplat

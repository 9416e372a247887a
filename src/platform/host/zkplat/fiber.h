// A fiber: a stack of its own and a saved register set, switched to and from
// explicitly. The scheduler (zkplat/scheduler.h) runs every fiber; nothing
// else switches them.
//
// The stack is mapped with a guard page below it: a fiber that runs off its
// stack faults on the guard, and the process aborts naming the fiber. On
// x86-64 a switch is a few instructions (callee-saved registers, the stack
// pointer and the floating-point control words); elsewhere it falls back on
// ucontext, which makes a system call per switch. Under AddressSanitizer
// every switch is announced, so the sanitizer follows the stacks.
//
// Code that runs on a fiber must not keep the address of a thread_local
// variable across a switch: a fiber may resume on another host thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkplat {

class Fiber;

// Where a switch comes back to: a fiber's or a host thread's own stack.
struct SwitchPoint {
  void* sp = nullptr;          // the saved stack pointer (x86-64)
  void* uctx = nullptr;        // the saved ucontext (the fallback)
  // The stack's bounds, for the sanitizer (null for a host thread's own
  // stack until it first switches away and learns them).
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
  void* fake_stack = nullptr;  // the sanitizer's record of the stack left
  SwitchPoint* resumed_from = nullptr;  // who switched here last
};

class Fiber {
 public:
  static constexpr size_t kDefaultStack = 256 * 1024;

  // The fiber runs entry(arg) at its first switch; when entry returns the
  // fiber must not be switched to again. entry must end by switching away
  // for good (`switch_final`), never by returning.
  Fiber(std::string name, void (*entry)(void*), void* arg, size_t stack_size = kDefaultStack);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  const std::string& name() const { return name_; }
  SwitchPoint& point() { return point_; }
  size_t stack_size() const { return size_; }

  // Saves the running context in `from` and resumes `to`. Returns when
  // something switches back to `from`.
  static void switch_to(SwitchPoint& from, SwitchPoint& to);
  // Leaves the running fiber for good (its stack is never resumed) for `to`.
  [[noreturn]] static void switch_final(SwitchPoint& to);

  // Keeps the stack mapped until the process ends (a parked fiber's frames
  // may still be referred to); the Fiber object may then go.
  void keep_stack();

 private:
  static void start(void* self);

  std::string name_;
  void (*entry_)(void*);
  void* arg_;
  void* map_ = nullptr;  // guard page + stack
  size_t map_size_ = 0;
  size_t size_ = 0;
  bool kept_ = false;
  int guard_slot_ = -1;
  SwitchPoint point_;
};

// Installs the handler that names a fiber whose stack overflowed, and an
// alternate signal stack for the calling thread (idempotent per thread).
void fiber_overflow_guard_install();

}  // namespace zkplat

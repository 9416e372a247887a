#include "zkplat/fiber.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) && !defined(ZK_FIBER_UCONTEXT)
#define ZK_FIBER_ASM 1
#else
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_FIBER_ASAN 1
#endif
#endif

#ifdef ZK_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#ifdef ZK_FIBER_ASM
// zk_fiber_swap(save, load): pushes the callee-saved registers and the
// floating-point control words on the running stack, stores the stack
// pointer in *save, loads `load` and pops the same from there.
// zk_fiber_entry: where a new fiber's first switch returns to; calls
// r13(r12) and must never come back.
asm(R"(
  .text
  .globl zk_fiber_swap
  .type zk_fiber_swap,@function
  .p2align 4
zk_fiber_swap:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size zk_fiber_swap,.-zk_fiber_swap

  .globl zk_fiber_entry
  .type zk_fiber_entry,@function
  .p2align 4
zk_fiber_entry:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size zk_fiber_entry,.-zk_fiber_entry
)");
extern "C" void zk_fiber_swap(void** save, void* load);
extern "C" void zk_fiber_entry();
#endif

namespace zkplat {
namespace {

// Guard pages of live fibers, for the overflow handler: read in a signal
// handler, so plain atomics, no lock.
constexpr size_t kGuardSlots = 4096;
struct GuardSlot {
  std::atomic<uintptr_t> lo{0};
  std::atomic<uintptr_t> hi{0};
  std::atomic<const char*> name{nullptr};
};
GuardSlot g_guards[kGuardSlots];
std::mutex g_guard_mu;  // serialises registration (not the handler)

int guard_register(uintptr_t lo, uintptr_t hi, const char* name) {
  std::lock_guard lk(g_guard_mu);
  for (size_t i = 0; i < kGuardSlots; ++i) {
    if (g_guards[i].lo.load(std::memory_order_relaxed) == 0) {
      g_guards[i].name.store(name, std::memory_order_relaxed);
      g_guards[i].hi.store(hi, std::memory_order_relaxed);
      g_guards[i].lo.store(lo, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;  // not named on overflow; the guard still stops it
}

void guard_unregister(int slot) {
  if (slot < 0) return;
  std::lock_guard lk(g_guard_mu);
  g_guards[slot].lo.store(0, std::memory_order_release);
  g_guards[slot].hi.store(0, std::memory_order_relaxed);
  g_guards[slot].name.store(nullptr, std::memory_order_relaxed);
}

struct sigaction g_old_segv, g_old_bus;
std::once_flag g_handler_once;

void write_all(const char* s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void overflow_handler(int sig, siginfo_t* info, void* uctx) {
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (auto& g : g_guards) {
    uintptr_t lo = g.lo.load(std::memory_order_acquire);
    if (lo == 0 || addr < lo || addr >= g.hi.load(std::memory_order_relaxed)) continue;
    const char* name = g.name.load(std::memory_order_relaxed);
    write_all("zkplat: stack overflow in fiber '");
    write_all(name ? name : "?");
    write_all("'\n");
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  // Not a fiber's guard: whoever handled the signal before decides.
  struct sigaction& old = sig == SIGBUS ? g_old_bus : g_old_segv;
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) {
      old.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    return;
  }
  // The default: let the fault happen again without us.
  signal(sig, SIG_DFL);
}

struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(mem);
  }
};

size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

}  // namespace

void fiber_overflow_guard_install() {
  std::call_once(g_handler_once, [] {
    struct sigaction sa{};
    sa.sa_sigaction = overflow_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_old_segv);
    sigaction(SIGBUS, &sa, &g_old_bus);
  });
  // A handler for an overflowed stack needs a stack of its own.
  thread_local bool installed = false;
  if (installed) return;
  installed = true;
  thread_local AltStack alt;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) && !alt.mem) {
    const size_t size = 64 * 1024;
    alt.mem = malloc(size);
    stack_t st{};
    st.ss_sp = alt.mem;
    st.ss_size = size;
    if (sigaltstack(&st, nullptr) != 0) {
      free(alt.mem);
      alt.mem = nullptr;
    }
  }
}

Fiber::Fiber(std::string name, void (*entry)(void*), void* arg, size_t stack_size)
    : name_(std::move(name)), entry_(entry), arg_(arg) {
  const size_t page = page_size();
  size_ = (stack_size + page - 1) / page * page;
  map_size_ = size_ + page;
  map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map_ == MAP_FAILED) {
    fprintf(stderr, "zkplat: no memory for the stack of fiber '%s'\n", name_.c_str());
    abort();
  }
  auto* base = static_cast<char*>(map_);
  mprotect(base, page, PROT_NONE);  // the guard, below the stack
  guard_slot_ = guard_register(reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base + page),
                               name_.c_str());
  char* bottom = base + page;
  char* top = bottom + size_;
  point_.stack_bottom = bottom;
  point_.stack_size = size_;
#ifdef ZK_FIBER_ASAN
  // The leak check scans thread stacks, not this one: what a suspended
  // fiber's frames point to must count as reachable.
  __lsan_register_root_region(bottom, size_);
#endif
#ifdef ZK_FIBER_ASM
  // The first switch pops this frame and returns into zk_fiber_entry with
  // the stack 16-byte aligned, as a call expects.
  auto* sp = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15});
  *--sp = reinterpret_cast<uint64_t>(&zk_fiber_entry);  // return address
  *--sp = 0;                                             // rbp: the end of the frame chain
  *--sp = 0;                                             // rbx
  *--sp = reinterpret_cast<uint64_t>(this);              // r12: start's argument
  *--sp = reinterpret_cast<uint64_t>(&Fiber::start);     // r13: what to call
  *--sp = 0;                                             // r14
  *--sp = 0;                                             // r15
  *--sp = 0x037F'00001F80ull;                            // mxcsr, x87 control word
  point_.sp = sp;
#else
  auto* uc = new ucontext_t;
  getcontext(uc);
  uc->uc_stack.ss_sp = bottom;
  uc->uc_stack.ss_size = size_;
  uc->uc_link = nullptr;
  // makecontext passes int arguments: the pointer goes in two halves.
  auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(uc, reinterpret_cast<void (*)()>(+[](unsigned hi, unsigned lo) {
                Fiber::start(reinterpret_cast<void*>((uintptr_t{hi} << 32) | lo));
              }),
              2, static_cast<unsigned>(p >> 32), static_cast<unsigned>(p & 0xffffffffu));
  point_.uctx = uc;
#endif
}

Fiber::~Fiber() {
#ifndef ZK_FIBER_ASM
  delete static_cast<ucontext_t*>(point_.uctx);
#endif
  if (kept_) return;
  guard_unregister(guard_slot_);
#ifdef ZK_FIBER_ASAN
  __lsan_unregister_root_region(point_.stack_bottom, size_);
  // Frames left on the stack keep their red zones poisoned: memory mapped
  // here later must not inherit them.
  __asan_unpoison_memory_region(point_.stack_bottom, size_);
#endif
  munmap(map_, map_size_);
}

void Fiber::keep_stack() {
  if (kept_) return;
  kept_ = true;
  // The name the guard reports must outlive this object.
  guard_unregister(guard_slot_);
  auto* base = static_cast<char*>(map_);
  const char* name = strdup(name_.c_str());
  guard_slot_ = guard_register(reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base + page_size()), name);
}

void Fiber::start(void* self) {
  auto* f = static_cast<Fiber*>(self);
#ifdef ZK_FIBER_ASAN
  SwitchPoint* src = f->point_.resumed_from;
  __sanitizer_finish_switch_fiber(nullptr, src ? &src->stack_bottom : nullptr, src ? &src->stack_size : nullptr);
#endif
  f->entry_(f->arg_);
  fprintf(stderr, "zkplat: fiber '%s' returned from its entry\n", f->name_.c_str());
  abort();
}

static void raw_switch(SwitchPoint& from, SwitchPoint& to) {
#ifdef ZK_FIBER_ASM
  zk_fiber_swap(&from.sp, to.sp);
#else
  if (!from.uctx) from.uctx = new ucontext_t;  // a host thread's own stack
  swapcontext(static_cast<ucontext_t*>(from.uctx), static_cast<ucontext_t*>(to.uctx));
#endif
}

void Fiber::switch_to(SwitchPoint& from, SwitchPoint& to) {
  to.resumed_from = &from;
#ifdef ZK_FIBER_ASAN
  __sanitizer_start_switch_fiber(&from.fake_stack, to.stack_bottom, to.stack_size);
#endif
  raw_switch(from, to);
#ifdef ZK_FIBER_ASAN
  SwitchPoint* src = from.resumed_from;
  __sanitizer_finish_switch_fiber(from.fake_stack, src ? &src->stack_bottom : nullptr,
                                  src ? &src->stack_size : nullptr);
#endif
}

void Fiber::switch_final(SwitchPoint& to) {
  SwitchPoint dead;
  to.resumed_from = &dead;
#ifdef ZK_FIBER_ASAN
  // Null: the stack left is never resumed, so its fake frames go.
  __sanitizer_start_switch_fiber(nullptr, to.stack_bottom, to.stack_size);
#endif
#ifdef ZK_FIBER_ASM
  raw_switch(dead, to);
#else
  setcontext(static_cast<ucontext_t*>(to.uctx));
#endif
  abort();
}

}  // namespace zkplat

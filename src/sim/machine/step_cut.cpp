/*
 * Calls a cut's callback at a chosen step of the scheduler, at most once in the object's life. The
 * scheduler calls watch() with each step, which compares it with the armed moment or takes it at
 * once when at_next_step() has asked; now() does the latter without waiting for a step. All of
 * them settle the matter through landed_ under mu_, while the atomic flags let steps with nothing
 * pending pass without the lock.
 */
#include "machine/step_cut.h"

#include <algorithm>
#include <cstdio>

namespace zksim {

StepCut::StepCut(zkplat::Kernel& kernel) : kernel_(kernel) { kernel_.sched().set_step_watch(&StepCut::watch, this); }

// The scheduler holds a bare pointer to this object, so the watch must be taken back before it
// goes. After an earlier detach() the kernel is not touched again.
StepCut::~StepCut() { detach(); }

void StepCut::detach() {
  if (detached_) return;
  detached_ = true;
  kernel_.sched().set_step_watch(nullptr, nullptr);
}

void StepCut::arm(const Step& at, Cut cut) {
  std::lock_guard lk(mu_);
  at_ = at;
  relative_ = false;
  counting_ = false;
  count_ = 0;
  cut_at_ = std::move(cut);
  armed_.store(true, std::memory_order_release);
}

void StepCut::arm_from_now(int64_t ns, uint64_t steps, Cut cut) {
  // A negative time counts as 0. arm() clears relative_, so it is set afterwards, and the machine
  // must not take a step in between.
  arm(Step{kernel_.sched().now_ns() + std::max<int64_t>(ns, 0), steps}, std::move(cut));
  std::lock_guard lk(mu_);
  relative_ = true;
}

bool StepCut::waiting(Step* at) const {
  if (!armed_.load(std::memory_order_acquire) || landed_.load()) return false;
  *at = at_;
  return true;
}

void StepCut::at_next_step(Cut cut) {
  {
    std::lock_guard lk(mu_);
    cut_next_ = std::move(cut);
  }
  // Raised only after the callback is stored, so whoever sees the flag finds the cut.
  next_.store(true, std::memory_order_release);
}

void StepCut::now() {
  if (!next_.load(std::memory_order_acquire)) return;
  std::unique_lock lk(mu_);
  if (landed_.exchange(true)) return;
  land(cut_next_, kernel_.sched().next_step());
}

std::string StepCut::seconds(int64_t ns) {
  char text[32];
  snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
           static_cast<long long>(ns % 1'000'000'000));
  return text;
}

std::string StepCut::describe(const Step& s) { return seconds(s.ns) + " s, step " + std::to_string(s.index); }

void StepCut::watch(void* p, const Step& step) {
  auto* self = static_cast<StepCut*>(p);
  const bool next = self->next_.load(std::memory_order_acquire);
  if (!next && !self->armed_.load(std::memory_order_acquire)) return;
  std::unique_lock lk(self->mu_);
  if (self->landed_.load()) return;
  // A cut for the next step goes before an armed moment, whatever its time.
  if (next) {
    self->landed_ = true;
    self->land(self->cut_next_, step);
    return;
  }
  // For an absolute moment of 1000 ns, step 2: step 1 at 1000 ns passes, step 2 lands, and so does
  // any step at 1001 ns if that one never came.
  if (step.ns < self->at_.ns) return;
  if (self->relative_) {
    // Counted from the first step at or after the time.
    if (self->counting_) ++self->count_;
    self->counting_ = true;
    // With a count of 2, the first step in time leaves count_ at 0, the second makes it 1, and the
    // third lands.
    if (self->count_ < self->at_.index) return;
  } else if (step.ns == self->at_.ns && step.index < self->at_.index) {
    return;
  }
  self->landed_ = true;
  self->armed_ = false;
  self->land(self->cut_at_, step);
}

// Runs with mu_ held, so a callback must not call arm() or at_next_step(), which take the same
// lock.
void StepCut::land(const Cut& cut, const Step& step) {
  // Held to the end: the cut ends the process, and nothing cuts twice.
  if (cut) cut(step);
}

}  // namespace zksim

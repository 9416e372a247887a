// A power cut that lands at a step of the machine (zkplat::Scheduler::Step):
// between two actors, on the thread that runs the machine, so no firmware
// code is caught in the middle of a line and nothing of the machine runs
// after it. A signal's cut takes the next step, whatever it is; a cut
// armed for a moment takes the step a run of the same script and seed
// would reach there, so a cut a signal made is made again by naming the
// step it landed at.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "zkplat/kernel.h"

namespace zksim {

class Machine;

class StepCut {
 public:
  using Step = zkplat::Scheduler::Step;
  // What the cut does where it lands (cuts the power with
  // Machine::power_loss, says so, and ends the process); given the step.
  using Cut = std::function<void(const Step&)>;

  explicit StepCut(zkplat::Kernel& kernel);
  ~StepCut();
  // No step looks here from now on (the machine is going).
  void detach();
  StepCut(const StepCut&) = delete;
  StepCut& operator=(const StepCut&) = delete;

  // At step `at.index` of firmware time `at.ns` (as a signal's cut names
  // the step it landed at), or at the first step after it when the machine
  // takes no such step. Replaces a cut armed before. From the thread that
  // holds the machine.
  void arm(const Step& at, Cut cut);
  // `steps` steps after the first step the machine takes at or after
  // `ns` of firmware time from now (none: from the next step on).
  void arm_from_now(int64_t ns, uint64_t steps, Cut cut);
  // The moment of a cut armed that has not landed, as armed (for
  // arm_from_now, the time it counts from); false when none waits.
  bool waiting(Step* at) const;
  // At the machine's next step, whatever it is (a signal: from any thread).
  // The thread that asks then enters the machine and calls now() once in:
  // the cut lands at whichever comes first.
  void at_next_step(Cut cut);
  // Cuts at once, when a cut waits (at_next_step) and none has landed, at
  // the step the machine would take next; for a thread that holds the
  // machine. Returns only when there was nothing to cut or another thread's
  // cut is under way (which ends the process).
  void now();

  // "12.345678901 s, step 3", as scripts name a moment; the time alone,
  // "12.345678901".
  static std::string describe(const Step& s);
  static std::string seconds(int64_t ns);

 private:
  static void watch(void* self, const Step& step);
  void land(const Cut& cut, const Step& step);

  zkplat::Kernel& kernel_;
  std::mutex mu_;                    // the armed cut; taken while it lands
  std::atomic<bool> armed_{false};   // a moment is armed
  std::atomic<bool> next_{false};    // a cut waits for the next step
  Step at_{};
  bool relative_ = false;  // count at_.index steps from the first at or after at_.ns
  bool counting_ = false;
  uint64_t count_ = 0;
  Cut cut_at_, cut_next_;
  std::atomic<bool> landed_{false};
  bool detached_ = false;
};

}  // namespace zksim

/*
 * Wraps a device model in one lock and a list of injected failures. execute() and
 * execute_in_place() first try the rules, and pass the command to the derived class's run() or
 * run_in_place() when none applies. The public methods here take mu_ themselves and the hooks with
 * a _locked suffix run under it. std::mutex is not recursive, so code running under mu_ must not
 * call a public method that locks.
 */
#include "sata/sata_device.h"

#include <algorithm>

namespace zksim {

namespace {

// Applies the first rule that matches the command (counting it down, once
// the commands it lets through first have passed); false when none does.
// A rule over a block range matches only reads, verifies and writes of the
// medium (`medium` set, `lba` their first block): IDENTIFY, a log read and the
// like carry other things in their task-file block.
bool take_rule(std::vector<FailRule>& rules, const SataCommand& c, ata::Registers* regs, const Plan& plan,
               bool medium, uint64_t lba) {
  const uint8_t command = c.tf.command;
  // A command that does not address the medium reports its own task-file LBA in the failure
  // registers.
  if (!medium) lba = c.tf.lba;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->command >= 0 && it->command != command) continue;
    if (it->packet_opcode >= 0 && (!plan.packet || c.packet[0] != it->packet_opcode)) continue;
    // Subtracting after the lower bound check avoids an overflow of lba + lba_count. A rule at 100
    // with count 8 matches first blocks 100-107.
    if (it->lba_count && (!medium || lba < it->lba || lba - it->lba >= it->lba_count)) continue;
    if ((it->direction == 1 && !plan.data_in()) || (it->direction == 2 && !plan.data_out())) continue;
    // Reached once the other conditions match, so unrelated commands do not use up the skip. A
    // later rule may still fail the command skipped here.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    *regs = {it->status, it->error, lba, 0, 0x40};
    // A count of -1 is not decremented and the rule stays. erase() invalidates the iterator, so
    // the function must return without continuing the loop.
    if (it->count > 0 && --it->count == 0) rules.erase(it);
    return true;
  }
  return false;
}

}  // namespace

bool SataDevice::take_rule_locked(const SataCommand& c, ata::Registers* regs) {
  if (rules_.empty()) return false;
  uint64_t lba = 0;
  bool medium = medium_block(c, &lba);
  return take_rule(rules_, c, regs, plan(c), medium, lba);
}

ata::Registers SataDevice::accept_queued(const SataCommand& c) {
  std::lock_guard lk(mu_);
  return accept_queued_locked(c);
}

Result SataDevice::execute(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in) {
  std::lock_guard lk(mu_);
  Result r;
  if (take_rule_locked(c, &r.regs)) return r;
  return run(c, out, in);
}

Result SataDevice::execute_in_place(const SataCommand& c, Pieces data, uint64_t* in_bytes) {
  std::lock_guard lk(mu_);
  *in_bytes = 0;
  Result r;
  if (take_rule_locked(c, &r.regs)) return r;
  return run_in_place(c, data, in_bytes);
}

void SataDevice::queue_failed(int tag, const ata::Registers& regs, bool non_queued) {
  std::lock_guard lk(mu_);
  queue_failed_locked(tag, regs, non_queued);
}

void SataDevice::reset() {
  std::lock_guard lk(mu_);
  // An armed hang and the failure rules survive a reset; clear_faults() removes them.
  hung_ = false;
  if (DriveMechanism* m = mechanism()) m->reset();
  reset_locked();
}

void SataDevice::hang() {
  std::lock_guard lk(mu_);
  hang_armed_ = true;
}

bool SataDevice::hangs_on_receipt() {
  std::lock_guard lk(mu_);
  // Arming is used up by the next delivered command, while hung_ stays set until reset().
  if (hang_armed_) {
    hang_armed_ = false;
    hung_ = true;
  }
  return hung_;
}

bool SataDevice::hung() const {
  std::lock_guard lk(mu_);
  return hung_;
}

bool SataDevice::hang_armed() const {
  std::lock_guard lk(mu_);
  return hang_armed_;
}

void SataDevice::fail(const FailRule& rule) {
  std::lock_guard lk(mu_);
  // A rule with count 0 would never be counted down by take_rule() and so would fail commands for
  // good.
  if (rule.count != 0) rules_.push_back(rule);
}

void SataDevice::clear_faults() {
  std::lock_guard lk(mu_);
  hang_armed_ = false;
  rules_.clear();
  clear_faults_locked();
}

void SataDevice::set_latency(int64_t firmware_ns) {
  std::lock_guard lk(mu_);
  latency_ns_ = std::max<int64_t>(firmware_ns, 0);
}

int64_t SataDevice::latency() const {
  std::lock_guard lk(mu_);
  return latency_ns_;
}

// Must be called without mu_ held, because latency() takes it. The outputs of blocks_moved() are
// read only when it returns true.
int64_t SataDevice::due_ns(int64_t now, const SataCommand& c) {
  int64_t at = now;
  uint64_t lba, count;
  uint32_t block_size;
  DriveMechanism* m = mechanism();
  if (m && blocks_moved(c, &lba, &count, &block_size)) at = m->finish(now, lba, count, block_size);
  return at + latency();
}

bool SataDevice::timed() const {
  if (latency() != 0) return true;
  // mechanism() is not const; the cast is used just to ask whether the mechanism is instant.
  const DriveMechanism* m = const_cast<SataDevice*>(this)->mechanism();
  return m && !m->instant();
}

}  // namespace zksim

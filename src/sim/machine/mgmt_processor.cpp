/*
 * Plays the management side of a mailbox in host memory, with at most one sampling command
 * outstanding. A send fills in the command, clears the reply space and flips the ownership word; a
 * clock entry then polls that word until its low half holds kId again, and the reply is copied out
 * and parsed. Tool calls and clock callbacks share the state under mu_, which send_locked,
 * arm_poll and answered_locked expect to be held already.
 */
#include "machine/mgmt_processor.h"

#include <cstdio>
#include <cstring>

#include "zkplat/kernel.h"

namespace zksim {

namespace {

constexpr int64_t kPollNs = 10'000'000;  // looks at the mailbox every 10 ms while it waits
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr uint8_t kBmicRead = 0x26, kSamplingCommand = 0x1A;
constexpr uint8_t kTypeReadSimple = 0xA0;  // command, simple attribute, data to the host
constexpr uint16_t kUnderrun = 2;

// Little-endian whatever the host; bits above 15 are dropped, which put32 relies on for its low
// half.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
// The top byte is widened before its shift because 0x80 or more would not fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

ManagementProcessor::ManagementProcessor(zkplat::Kernel& kernel, uint64_t area_phys, uint32_t control)
    : kernel_(kernel), area_phys_(area_phys), control_(control) {
  // The mailbox starts as the management processor's.
  set_owner_word(kId);
}

ManagementProcessor::~ManagementProcessor() {
  {
    // The flag comes before the cancels: a periodic send already running could otherwise arm
    // poll_key_ again after its cancel. The lock is released first because the callbacks take it
    // themselves.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  kernel_.clock().cancel_sync(&poll_key_);
  kernel_.clock().cancel_sync(&every_key_);
  kernel_.clock().cancel_sync(&hold_key_);
}

uint8_t* ManagementProcessor::area() { return static_cast<uint8_t*>(kernel_.arena().ptr(area_phys_)); }

// Atomic because the controller's side changes this word without holding mu_.
uint32_t ManagementProcessor::owner_word() {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(area() + kMailbox + kOwnership), __ATOMIC_SEQ_CST);
}
void ManagementProcessor::set_owner_word(uint32_t w) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(area() + kMailbox + kOwnership), w, __ATOMIC_SEQ_CST);
}

bool ManagementProcessor::send(uint32_t mask, std::string* why) {
  std::lock_guard<std::mutex> g(mu_);
  return send_locked(mask, why);
}

bool ManagementProcessor::send_locked(uint32_t mask, std::string* why) {
  uint32_t owner = owner_word() & 0xFFFF;
  // Both tests are needed: once the controller answers, the word reads kId, but waiting_ stays set
  // until poll has collected the reply, which a new command would wipe.
  if (owner != kId || waiting_) {
    char b[96];
    snprintf(b, sizeof b, "mailbox held by 0x%04X", owner);
    if (why) *why = b;
    return false;
  }
  // With control_ at 0x0100, a mask of 0x400000 becomes 0x400100; a mask with any low bit set
  // keeps its own interval.
  if (!(mask & 0xFFFF)) mask |= control_ & 0xFFFF;
  uint8_t* box = area() + kMailbox;
  uint8_t* c = box;
  memset(c, 0, kErrorInfo);
  c[1] = 1;        // one descriptor in the list
  put16(c + 2, 1);
  put32(c + 4, ++tag_ << 2);
  c[20] = 10;
  c[21] = kTypeReadSimple;
  uint8_t* cdb = c + 24;
  cdb[0] = kBmicRead;
  // Unlike the header fields, the CDB is big-endian: mask 0x400100 becomes 00 40 01 00, and the
  // length 12436 becomes 30 94.
  cdb[2] = uint8_t(mask >> 24);
  cdb[3] = uint8_t(mask >> 16);
  cdb[4] = uint8_t(mask >> 8);
  cdb[5] = uint8_t(mask);
  cdb[6] = kSamplingCommand;
  cdb[7] = uint8_t(kBufferBytes >> 8);
  cdb[8] = uint8_t(kBufferBytes);
  put64(c + 40, area_phys_ + kMailbox + kErrorInfo);
  put32(c + 48, st_.error_length);
  put64(c + 52, area_phys_ + kBuffer);
  put32(c + 60, kBufferBytes);
  // The error information (its ownership word aside) and the reply buffer.
  memset(box + kErrorInfo, 0, kOwnership - kErrorInfo);
  // Resumes after the ownership word, so that it still reads kId while the mailbox is being
  // prepared: 260 of the 272 bytes are left.
  memset(box + kOwnership + 4, 0, kErrorRoom - (kOwnership + 4 - kErrorInfo));
  memset(area() + kBuffer, 0, kBufferBytes);
  ++st_.sent;
  waiting_ = true;
  // Must come last, since the controller may read the command as soon as it finds its slot here.
  // The low half names the owner: slot 0x0300 gives 0x00FF0300.
  set_owner_word(uint32_t(kId) << 16 | st_.slot);
  arm_poll();
  return true;
}

void ManagementProcessor::arm_poll() {
  if (stopping_) return;
  auto& clock = kernel_.clock();
  clock.arm_ns(&poll_key_, clock.now_ns() + kPollNs, [this] { poll(); });
}

void ManagementProcessor::poll() {
  std::lock_guard<std::mutex> g(mu_);
  if (!waiting_) return;
  if ((owner_word() & 0xFFFF) == kId) {
    answered_locked();
    return;
  }
  arm_poll();
}

void ManagementProcessor::answered_locked() {
  waiting_ = false;
  ++st_.answered;
  const uint8_t* e = area() + kMailbox + kErrorInfo;
  uint16_t status = uint16_t(e[2] | e[3] << 8);
  uint32_t residual = get32(e + 4);
  // A reply shorter than the buffer is an answer like any other.
  st_.last_status = status == kUnderrun ? 0 : status;
  // An underrun with residual 12000 leaves 436 bytes. A residual larger than the buffer, or any
  // other error status, gives an empty reply.
  st_.last_reply = status == kUnderrun && residual <= kBufferBytes ? kBufferBytes - residual
                   : status == 0                                   ? kBufferBytes
                                                                   : 0;
  const uint8_t* b = area() + kBuffer;
  reply_.assign(b, b + st_.last_reply);
  // The black box follows the version, the mask and four sections.
  st_.black_box = 0;
  size_t at = 8;
  // Each section starts with its own length, that word included: four sections of 16 bytes move
  // `at` from 8 to 72. A length running past the reply ends the walk, and black_box stays 0.
  for (int s = 0; s < 4 && at + 4 <= reply_.size(); ++s) {
    uint32_t len = get32(reply_.data() + at);
    if (len < 4) return;  // a malformed section: no black box to name
    at += len;
  }
  if (at + 4 <= reply_.size()) st_.black_box = get32(reply_.data() + at);
}

void ManagementProcessor::every(uint32_t seconds, uint32_t mask) {
  auto& clock = kernel_.clock();
  std::lock_guard<std::mutex> g(mu_);
  // Cleared as well as cancelled, so that a tick already waiting for mu_ returns without sending.
  every_on_ = seconds != 0;
  if (!seconds) {
    clock.cancel(&every_key_);
    return;
  }
  every_mask_ = mask;
  struct Tick {
    ManagementProcessor* mp;
    int64_t period;
    void operator()() const {
      std::lock_guard<std::mutex> g(mp->mu_);
      if (mp->stopping_ || !mp->every_on_) return;
      // A mailbox still busy only costs this tick its command; the next one is armed regardless.
      mp->send_locked(mp->every_mask_, nullptr);
      auto& c = mp->kernel_.clock();
      c.arm_ns(&mp->every_key_, c.now_ns() + period, *this);
    }
  };
  Tick t{this, int64_t(seconds) * kSecondNs};
  // The first command goes out after one full period, not at once.
  clock.arm_ns(&every_key_, clock.now_ns() + t.period, t);
}

void ManagementProcessor::hold(uint32_t seconds, uint16_t owner) {
  std::lock_guard<std::mutex> g(mu_);
  set_owner_word(owner);
  auto& clock = kernel_.clock();
  // Calling again before the time is up arms the same key with a new deadline.
  clock.arm_ns(&hold_key_, clock.now_ns() + int64_t(seconds) * kSecondNs, [this] {
    std::lock_guard<std::mutex> g(mu_);
    set_owner_word(kId);
  });
}

void ManagementProcessor::set_error_length(uint32_t length) {
  std::lock_guard<std::mutex> g(mu_);
  st_.error_length = length;
  // The command the controller may fetch again carries it too.
  put32(area() + kMailbox + 48, length);
}

void ManagementProcessor::set_slot(uint16_t slot) {
  std::lock_guard<std::mutex> g(mu_);
  st_.slot = slot;
}

ManagementProcessor::Status ManagementProcessor::status() {
  std::lock_guard<std::mutex> g(mu_);
  Status s = st_;
  // Read from the mailbox at each call, as the controller can change it between polls.
  s.owner = uint16_t(owner_word() & 0xFFFF);
  return s;
}

std::vector<uint8_t> ManagementProcessor::last_reply() {
  std::lock_guard<std::mutex> g(mu_);
  return reply_;
}

}  // namespace zksim

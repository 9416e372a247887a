/*
 * Models a SAS host adapter as its driver sees it: a register block, a doorbell handshake, and
 * request and reply queues in host memory. The host writes registers through mmio_write, brings
 * the adapter from Ready to Operational with an init message passed word by word through the
 * doorbell, and then posts request descriptors. work_locked fetches each request frame by DMA,
 * dispatches it by function code, and turns the results into reply descriptors and interrupts.
 * These rounds run either in the register write that caused them or on the model's own fiber. mu_
 * guards the shared state, methods ending in _locked expect it held, and it is dropped while
 * interrupts are raised.
 */
#include "sas/sas_ioc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "kernel/pci.h"
#include "sas/sas_defs.h"
#include "zkplat/kernel.h"

namespace zksim {

using namespace mpi;

namespace {

// Plain and extended pages share one map, so the type goes above the low 8 bits and the number
// within them: type 0x10, number 1 gives 0x1001. For an extended page the type is its extended
// type, as config_locked looks it up.
constexpr uint32_t page_key(uint8_t type, uint8_t number) { return static_cast<uint32_t>(type) << 8 | number; }

// A restarting IOC stays in RESET this long before it is READY.
constexpr int64_t kRestartNs = 100'000'000;
// Once this many accesses are logged, later ones are answered but not recorded, so the log keeps
// the earliest.
constexpr size_t kConfigLogMax = 4096;
constexpr uint8_t kWhoInitHostDriver = 0x04;

}  // namespace

// The pages, starting state and topology are set before the fiber is created, because run() may
// use them as soon as it is woken.
SasIoc::SasIoc(zkplat::Kernel& kernel, zkplat::PciFunction& function, const SasIocConfig& config,
               const SasPciIdentity& identity, int phys)
    : kernel_(kernel), function_(function), config_(config), phys_(phys) {
  build_pages(identity);
  phy_errors_.resize(static_cast<size_t>(std::max(phys, 0)));
  hold_ = config_.faults.hold_reset;
  if (config_.faults.operational_at_load) {
    state_ = State::Operational;  // an earlier driver's init, whose queues are gone
  } else {
    // A held adapter starts in Reset and stays there until hold_reset(false), since state_locked
    // does not leave Reset while hold_ is set.
    state_ = hold_ ? State::Reset : State::Ready;
  }
  doorbell_used_ = config_.faults.doorbell_used_at_load;
  const SasTopologyConfig& t = config_.topology;
  sgpio_ = t.sgpio;
  // Every position there, none holding a drive.
  sgpio_registers_.fill(0x01);
  // With an expander the bay count comes from the topology; without one each phy has its own bay.
  bays_.resize(static_cast<size_t>(t.expander ? std::max(t.bays, 0) : phys_));
  if (t.expander) {
    expander_.present = true;
    expander_.address = t.expander_address;
    expander_.info = kDevEdgeExpander | kDevSmpTarget | kDevDirectAttach;
    expander_.phy = 0;
    expander_.handle = new_handle_locked();
    char serial[24];
    // The low 40 bits of the address print as ten hex digits, so the serial is 16 characters and
    // fits the buffer with its terminator.
    snprintf(serial, sizeof serial, "ZKSEXP%010llx", static_cast<unsigned long long>(t.expander_address & 0xFFFFFFFFFFull));
    enclosure_.target = std::make_shared<EnclosureTarget>(serial, t.expander_address, static_cast<int>(bays_.size()));
    enclosure_.present = t.enclosure;
    enclosure_.address = t.expander_address + 0x3E;
    enclosure_.info = kDevEndDevice | kDevSspTarget | kDevSep;
    // The enclosure's phy number follows the bays after an offset of 8, so 24 bays put it at phy
    // 32.
    enclosure_.phy = static_cast<uint8_t>(8 + bays_.size());
    if (t.enclosure) enclosure_.handle = new_handle_locked();
  }
  fiber_ = kernel.threads().create_fiber("SAS adapter model", zkplat::Context::Other, [this] { run(); });
  kernel.sched().wake(fiber_->actor);
}

// The timer is cancelled first, then the fiber is told to stop. The inner scope releases mu_
// before the join, because run() needs that lock to see stop_ and return.
SasIoc::~SasIoc() {
  kernel_.clock().cancel_sync(&busy_);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    zkplat::wake_record(fiber_);
  }
  kernel_.sched().join(fiber_->actor);
}

const char* SasIoc::state_name(State s) {
  switch (s) {
    case State::Reset: return "reset";
    case State::Ready: return "ready";
    case State::Operational: return "operational";
    case State::Fault: return "fault";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Registers

SasIoc::State SasIoc::state_locked() {
  // No timer ends a reset: the move to Ready happens when somebody asks after ready_at_ns_ has
  // passed. Code that decides on the state should therefore call this rather than read state_,
  // which may still say Reset.
  if (state_ == State::Reset && !hold_ && kernel_.clock().now_ns() >= ready_at_ns_) state_ = State::Ready;
  return state_;
}

// The state code sits in the high bits, and the low bits carry either the current handshake word
// or the fault code. Reading does not consume a handshake word; the host's write to the interrupt
// status register does.
uint32_t SasIoc::doorbell_locked() {
  uint32_t code = 0;
  switch (state_locked()) {
    case State::Reset: code = kStateReset; break;
    case State::Ready: code = kStateReady; break;
    case State::Operational: code = kStateOperational; break;
    case State::Fault: code = kStateFault; break;
  }
  uint32_t v = code << kStateShift;
  if (doorbell_used_) v |= kDoorbellUsed;
  if (hs_ == Hs::Reply && hs_pos_ < hs_reply_.size())
    v |= hs_reply_[hs_pos_];
  else if (state_ == State::Fault)
    v |= fault_code_;
  return v;
}

// The reply bit is derived from the queue indices on every read, so it clears by itself once the
// host's index catches up with the IOC's in every queue. The inited_ test matters because the
// index vectors are empty before an init.
uint32_t SasIoc::interrupt_status_locked() {
  uint32_t v = ioc2sys_ ? kIoc2SysDb : 0;
  for (uint32_t q = 0; inited_ && q < queues_; ++q)
    if (post_ioc_[q] != post_host_[q]) v |= kReplyInterrupt;
  return v;
}

uint64_t SasIoc::mmio_read(uint64_t offset, unsigned size) {
  std::lock_guard lk(mu_);
  ++stats_.register_reads;
  uint32_t v = 0;
  switch (offset & ~3ull) {
    case kDoorbell: v = doorbell_locked(); break;
    case kWriteSequence: v = 0; break;
    // Write enable is not stored in diag_; it follows from the whole key sequence having been
    // entered.
    case kHostDiagnostic: v = diag_ | (key_pos_ == 6 ? kDiagWriteEnable : 0); break;
    case kHostInterruptStatus: v = interrupt_status_locked(); break;
    case kHostInterruptMask: v = mask_; break;
    case kReplyFreeHostIndex: v = free_host_; break;
    case kReplyPostHostIndex: v = post_host_.empty() ? 0 : post_host_[0]; break;
    case kHCBSize: v = hcb_size_; break;
    default: v = 0; break;
  }
  // A narrow read picks its bytes out of the dword: one byte at offset 2 of 0x12345678 shifts by
  // 16 and masks with 0xFF, giving 0x34. The size test also keeps the mask's shift below 32 bits.
  if (size < 4) v = (v >> (8 * (offset & 3))) & ((1u << (8 * size)) - 1);
  return v;
}

void SasIoc::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  // A unique_lock is needed because round_locked may release mu_ while it raises interrupts.
  std::unique_lock lk(mu_);
  if (size < 4 || (offset & 3)) return;  // the system registers take dwords
  uint32_t v = static_cast<uint32_t>(value);
  switch (offset) {
    case kDoorbell:
      write_doorbell_locked(v);
      break;
    case kWriteSequence:
      write_sequence_locked(v);
      break;
    case kHostDiagnostic:
      write_diagnostic_locked(v);
      break;
    case kHostInterruptStatus:
      clear_interrupt_status_locked();
      break;
    case kHostInterruptMask: {
      // Only the change from masked to unmasked asks for a round. Queues that got replies
      // meanwhile are still marked in irq_owed_, and the fiber raises them.
      bool unmasked = (mask_ & kMaskReply) && !(v & kMaskReply);
      mask_ = v;
      if (unmasked) round_locked(lk, false);  // interrupts the mask held back
      break;
    }
    case kReplyFreeHostIndex:
      if (inited_) {
        // The index wraps at the queue depth, so with 64 entries a write of 64 means 0. New free
        // frames may unblock replies waiting in pending_, hence the round.
        free_host_ = free_depth_ ? v % free_depth_ : 0;
        if (!pending_.empty()) round_locked(lk, true);
      }
      break;
    case kReplyPostHostIndex:
      if (inited_) {
        // With several queues the top byte selects the queue and the low 24 bits hold the index:
        // 0x02000010 moves queue 2 to index 16. With one queue the top byte is ignored.
        uint32_t q = queues_ > 1 ? v >> 24 : 0;
        if (q < queues_) post_host_[q] = (v & 0xFFFFFF) % (post_depth_ ? post_depth_ : 1);
        if (!pending_.empty()) round_locked(lk, true);
      }
      break;
    case kHCBSize:
      hcb_size_ = v;
      break;
    case kRequestDescriptorPostLow:
      // The low half is only latched. The write of the high half submits the descriptor, so the
      // host must write low first and keep the pair together.
      desc_low_ = v;
      break;
    case kRequestDescriptorPostHigh:
      // Only an operational IOC takes requests; anything else is dropped.
      if (state_locked() == State::Operational && inited_) {
        requests_.emplace_back(desc_low_, v);
        // The round runs in this write, so the request is processed before the write returns,
        // though its reply may still wait for queue space.
        round_locked(lk, true);
      }
      break;
    default:
      break;
  }
}

void SasIoc::write_doorbell_locked(uint32_t v) {
  // This test comes before any decoding: while a message is being received, every doorbell write
  // is a data word, whatever function its high bits would name.
  if (hs_ == Hs::Receive) {
    hs_request_.push_back(v);
    if (hs_request_.size() >= hs_expect_) handshake_locked();
    return;
  }
  State s = state_locked();
  switch (v >> kFunctionShift) {
    case kFnHandshake:
      if (s != State::Ready && s != State::Operational) return;  // nobody answers
      hs_expect_ = (v >> kDwordsShift) & 0xFF;
      hs_request_.clear();
      hs_reply_.clear();
      hs_pos_ = 0;
      hs_ = Hs::Receive;
      doorbell_used_ = true;
      ioc2sys_ = true;
      // A message of zero dwords has nothing to wait for and is answered at once, with the reply
      // for an unknown function.
      if (hs_expect_ == 0) handshake_locked();
      return;
    case kFnMessageUnitReset:
    case kFnIoUnitReset:
      if (s != State::Ready && s != State::Operational) return;
      ++stats_.message_unit_resets;
      // The mask is recorded before the reset, because reset_locked overwrites mask_.
      stats_.mask_at_message_unit_reset = mask_;
      reset_locked(false, 0);
      return;
    default:
      return;
  }
}

// The value written does not matter; the write itself acknowledges and steps the handshake. In
// Reply each one consumes a word and raises the interrupt for the next. After the last word the
// interrupt is raised once more for Final, whose acknowledgement returns to Idle. A 20-byte reply
// is 10 words and so takes 11 acknowledgements.
void SasIoc::clear_interrupt_status_locked() {
  ioc2sys_ = false;
  switch (hs_) {
    case Hs::Reply:
      if (++hs_pos_ >= hs_reply_.size()) {
        hs_ = Hs::Final;
        doorbell_used_ = false;
      }
      ioc2sys_ = true;
      break;
    case Hs::Final:
      hs_ = Hs::Idle;
      break;
    default:
      break;
  }
}

// Only the low four bits count. A wrong value restarts the sequence, except that a value equal to
// the first key counts as its first step. Once all six are in, a further write drops write enable
// again.
void SasIoc::write_sequence_locked(uint32_t v) {
  v &= 0xF;
  if (key_pos_ < 6 && v == kWriteKey[key_pos_])
    ++key_pos_;
  else
    key_pos_ = (v == kWriteKey[0]) ? 1 : 0;
}

void SasIoc::write_diagnostic_locked(uint32_t v) {
  if (key_pos_ != 6) return;  // diagnostic writes are not enabled
  constexpr uint32_t kWritable = kDiagHoldIocReset | kDiagResetHistory | kDiagHcbMode | 0x1800;
  // Bits outside kWritable keep their old value whatever the host writes.
  diag_ = (diag_ & ~kWritable) | (v & kWritable);
  if (v & kDiagResetAdapter) {
    ++stats_.hard_resets;
    reset_locked(true, 0);
  }
}

// Shared by init, reset and fault. Afterwards the index vectors are empty, so anything that
// indexes them by queue must test inited_ first.
void SasIoc::forget_queues_locked() {
  inited_ = false;
  // Requests a device held are gone with the queues; the reset ends the
  // hang, and handles of departed devices are free again.
  held_.clear();
  busy_.clear();
  arm_busy_locked();
  departed_.clear();
  for (Device& d : bays_)
    if (!d.hang_forever) d.hang_armed = false;
  requests_.clear();
  pending_.clear();
  events_.clear();
  post_ioc_.clear();
  post_host_.clear();
  irq_owed_.clear();
  free_host_ = free_ioc_ = 0;
  // Zero means the host has not asked for events; none are sent until it issues a new event
  // notification request.
  event_smid_ = 0;
  // The host's diagnostic buffers are the IOC's no more.
  for (DiagBuffer& b : diag_buffers_) b.posted = false;
}

// A hard reset goes through Reset even with no delay, and state_locked then makes it Ready at the
// next look. A soft reset with a delay also waits in Reset, while one without goes straight to
// Ready. The host has to send a new init in each case, because the queues are forgotten.
void SasIoc::reset_locked(bool hard, int64_t ready_delay_ns) {
  forget_queues_locked();
  hs_ = Hs::Idle;
  doorbell_used_ = false;
  ioc2sys_ = false;
  // All three interrupt sources come back masked, so the host must unmask them after every reset.
  mask_ = kMaskReset | kMaskReply | kMaskDoorbell;
  fault_code_ = 0;
  if (hard) {
    diag_ |= kDiagResetHistory;
    state_ = State::Reset;
    ready_at_ns_ = kernel_.clock().now_ns() + ready_delay_ns;
  } else if (ready_delay_ns > 0) {
    state_ = State::Reset;
    ready_at_ns_ = kernel_.clock().now_ns() + ready_delay_ns;
  } else {
    state_ = State::Ready;
  }
  // This catches the soft reset without a delay, which would otherwise slip past a hold.
  if (hold_ && state_ == State::Ready) state_ = State::Reset;
}

// ---------------------------------------------------------------------------
// The handshake

void SasIoc::reply_words_locked(const std::vector<uint8_t>& bytes) {
  hs_reply_.clear();
  // The doorbell carries 16 bits of data at a time, so the reply is split into half-dwords, lowest
  // bytes first.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) hs_reply_.push_back(get<uint16_t>(bytes, i));
  hs_pos_ = 0;
  hs_ = Hs::Reply;
  ioc2sys_ = true;
}

void SasIoc::handshake_locked() {
  std::vector<uint8_t> req(hs_request_.size() * 4);
  if (!req.empty()) std::memcpy(req.data(), hs_request_.data(), req.size());
  // The function code is byte 3 of the message. A message too short to have one gets 0xFF and
  // falls to the default reply.
  uint8_t function = req.size() > 3 ? req[3] : 0xFF;
  std::vector<uint8_t> reply;
  switch (function) {
    case kFuncIocFacts: reply = ioc_facts_locked(); break;
    case kFuncPortFacts: reply = port_facts_locked(req.size() > 6 ? req[6] : 0); break;
    case kFuncIocInit: reply = ioc_init_locked(req); break;
    default: reply = reply_header(function, 5, kStatusInvalidFunction); break;
  }
  reply_words_locked(reply);
}

// Byte 2 holds the reply length in dwords, byte 3 the function, and bytes 14 and 15 the status, so
// dwords must be at least 4. All other bytes start as zero for the caller to fill.
std::vector<uint8_t> SasIoc::reply_header(uint8_t function, uint8_t dwords, uint16_t status) const {
  std::vector<uint8_t> r(static_cast<size_t>(dwords) * 4, 0);
  r[2] = dwords;
  r[3] = function;
  put<uint16_t>(r, 14, status);
  return r;
}

std::vector<uint8_t> SasIoc::ioc_facts_locked() {
  const SasIocFacts& f = config_.facts;
  std::vector<uint8_t> r = reply_header(kFuncIocFacts, 16, kStatusSuccess);
  put<uint16_t>(r, 0, 0x0200);  // MsgVersion
  put<uint16_t>(r, 4, 0x1500);  // HeaderVersion
  r[20] = f.max_chain_depth;
  r[21] = inited_ ? kWhoInitHostDriver : 0;
  r[22] = f.number_of_ports;
  r[23] = f.max_msix_vectors;
  put<uint16_t>(r, 24, f.request_credit);
  put<uint32_t>(r, 28, f.capabilities);
  put<uint32_t>(r, 32, f.fw_version);
  put<uint16_t>(r, 36, f.request_frame_dwords);
  put<uint16_t>(r, 42, f.max_targets);
  put<uint16_t>(r, 44, f.max_sas_expanders);
  put<uint16_t>(r, 46, f.max_enclosures);
  put<uint16_t>(r, 48, f.protocol_flags);
  put<uint16_t>(r, 52, f.max_reply_post_depth);
  r[54] = f.reply_frame_dwords;
  put<uint16_t>(r, 58, f.max_persistent_entries);
  return r;
}

std::vector<uint8_t> SasIoc::port_facts_locked(uint8_t port) {
  // A port out of range still gets a reply of full length; the status tells the host it was
  // refused.
  bool ok = port < config_.facts.number_of_ports;
  std::vector<uint8_t> r = reply_header(kFuncPortFacts, 7, ok ? kStatusSuccess : kStatusInvalidField);
  r[6] = port;
  r[21] = 0x30;  // SAS port
  put<uint16_t>(r, 24, config_.facts.request_credit);
  return r;
}

// Everything is checked before anything changes, so a refused init leaves the state and queues as
// they were. It is accepted only in Ready, which means an operational adapter must be reset before
// it can be initialised again. Both depths must be nonzero multiples of 16: 96 passes, 100 does
// not.
std::vector<uint8_t> SasIoc::ioc_init_locked(const std::vector<uint8_t>& q) {
  const SasIocFacts& f = config_.facts;
  uint16_t status = kStatusSuccess;
  uint8_t vectors = get<uint8_t>(q, 23);
  uint16_t frame = get<uint16_t>(q, 26);
  uint16_t post = get<uint16_t>(q, 28);
  uint16_t free = get<uint16_t>(q, 30);
  if (state_locked() != State::Ready)
    status = kStatusInvalidState;
  else if (config_.faults.refuse_ioc_init || q.size() < 72 || frame != f.request_frame_dwords || !post || !free ||
           post % 16 || free % 16 || post > f.max_reply_post_depth || vectors > f.max_msix_vectors)
    status = kStatusInvalidField;
  if (status != kStatusSuccess) {
    ++stats_.refused_inits;
    return reply_header(kFuncIocInit, 5, status);
  }
  // The old queue state must go before the new is set, since this call clears inited_ and empties
  // the index vectors filled below.
  forget_queues_locked();
  inited_ = true;
  // The host gives the frame size in dwords: 32 becomes 128 bytes, the stride do_request_locked
  // uses to find a frame.
  frame_bytes_ = frame * 4u;
  post_depth_ = post;
  free_depth_ = free;
  // An init that names no vectors still gets one reply queue.
  queues_ = vectors ? vectors : 1;
  sense_high_ = get<uint32_t>(q, 32);
  reply_high_ = get<uint32_t>(q, 36);
  request_base_ = get<uint64_t>(q, 40);
  post_base_ = get<uint64_t>(q, 48);
  free_base_ = get<uint64_t>(q, 56);
  post_ioc_.assign(queues_, 0);
  post_host_.assign(queues_, 0);
  irq_owed_.assign(queues_, false);
  state_ = State::Operational;
  ++stats_.ioc_inits;
  stats_.reply_post_depth = post;
  stats_.reply_free_depth = free;
  stats_.host_msix_vectors = vectors;
  stats_.frame_dwords = frame;
  return reply_header(kFuncIocInit, 5, kStatusSuccess);
}

// ---------------------------------------------------------------------------
// Pages

void SasIoc::build_pages(const SasPciIdentity& id) {
  // Creates or replaces a page of zeroes and returns its bytes, so only nonzero fields need
  // setting below. The first bytes are left alone because config_locked writes the header into
  // each copy it hands out.
  auto page = [&](uint8_t type, uint8_t number, size_t bytes, bool extended = false) -> std::vector<uint8_t>& {
    Page& p = pages_[page_key(type, number)];
    p.extended = extended;
    p.bytes.assign(bytes, 0);
    return p.bytes;
  };
  auto& ioc0 = page(kPageIoc, 0, 28);
  put<uint16_t>(ioc0, 12, id.vendor);
  put<uint16_t>(ioc0, 14, id.device);
  ioc0[16] = id.revision;
  put<uint32_t>(ioc0, 20, id.class_code);
  put<uint16_t>(ioc0, 24, id.ss_vendor);
  put<uint16_t>(ioc0, 26, id.ss_device);
  page(kPageIoc, 1, 24)[13] = config_.pci_slot;
  auto& ioc8 = page(kPageIoc, 8, 24);
  put<uint16_t>(ioc8, 8, config_.facts.max_persistent_entries);
  put<uint16_t>(ioc8, 12, 0x0002);  // enclosure/slot mapping
  page(kPageIoUnit, 1, 8)[4] = 0x20;  // task-set-full handling disabled until the host enables it
  auto& iou3 = page(kPageIoUnit, 3, 24);
  iou3[4] = 8;
  auto& bios3 = page(kPageBios, 3, 16);
  put<uint32_t>(bios3, 8, config_.bios_version);
  auto& mfg0 = page(kPageManufacturing, 0, 76);
  std::memcpy(mfg0.data() + 4, "SAS2 IOC", 8);
  std::memcpy(mfg0.data() + 60, config_.board_tracer, 16);
  auto& mfg5 = page(kPageManufacturing, 5, 16 + 16 * static_cast<size_t>(phys_));
  mfg5[4] = static_cast<uint8_t>(phys_);
  // Each phy has a 16-byte entry starting at offset 16, and its address is the adapter's plus the
  // phy number.
  for (int i = 0; i < phys_; ++i) put<uint64_t>(mfg5, 16 + 16 * static_cast<size_t>(i), config_.sas_address + i);
  // GPIO functions: entries whose first byte is 3 name the GPIOs that reset
  // the two I2C buses (their fourth byte).
  auto& mfg6 = page(kPageManufacturing, 6, 16 + 8 * 8);
  mfg6[4] = 4;
  const uint8_t entries[4][4] = {{1, 0, 0, 2}, {3, 0, 0, 5}, {3, 0, 0, 6}, {3, 0, 0, 7}};
  for (size_t i = 0; i < 4; ++i) std::memcpy(mfg6.data() + 16 + 8 * i, entries[i], 4);
  page(kPageManufacturing, 8, 64)[4] = 0;
  page(kPageManufacturing, 240, 60);
  // Both IO unit pages grow by 12 bytes a phy: 8 phys give 16 + 96 = 112 bytes, or 28 dwords.
  page(kExtSasIoUnit, 0, 16 + 12 * static_cast<size_t>(phys_), true)[4] = static_cast<uint8_t>(phys_);
  page(kExtSasIoUnit, 1, 16 + 12 * static_cast<size_t>(phys_), true)[4] = static_cast<uint8_t>(phys_);
  // The device pages and phy page 1 stay zero here. They give config_locked a version and a length
  // to report, while the contents are built for each request.
  page(kExtSasDevice, 0, 72, true);
  page(kExtSasDevice, 1, 48, true);
  page(kExtSasPhy, 0, 36, true);
  page(kExtSasPhy, 1, 28, true);
  page(kExtEnclosure, 0, 36, true);
}

SasIoc::Page* SasIoc::find_page(uint8_t type, uint8_t number) {
  auto it = pages_.find(page_key(type, number));
  return it == pages_.end() ? nullptr : &it->second;
}

void SasIoc::set_page(uint8_t type, uint8_t number, const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(mu_);
  Page& p = pages_[page_key(type, number)];
  p.extended = type >= kExtSasIoUnit;
  p.bytes = bytes;
  // Page lengths are reported in dwords, so the bytes are padded with zeroes to a multiple of
  // four: 9 bytes become 12.
  p.bytes.resize((p.bytes.size() + 3) & ~size_t{3});
}

// Answers a page request in three steps: find the page and decide whether the address names
// something that exists, describe it in the reply, then move the data by DMA. Each path ends in
// one reply, and the status says whether it worked. Hosts usually ask for the header first to
// learn the length, then read or write.
void SasIoc::config_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint8_t action = f[0];
  uint8_t ext_type = f[6];
  uint8_t number = f[22];
  uint8_t type = f[23] & 0x0F;
  uint32_t address = get<uint32_t>(f, 24);
  uint32_t sge_flags_length = get<uint32_t>(f, 28);
  uint64_t buffer = get<uint64_t>(f, 32);
  uint32_t length = sge_flags_length & 0xFFFFFF;
  bool extended = type == kPageExtended;
  uint8_t key_type = extended ? ext_type : type;

  ConfigAccess access{action, type, number, ext_type, address, buffer, length, {}};
  std::vector<uint8_t> r = reply_header(kFuncConfig, 6, kStatusSuccess);
  r[0] = action;
  Page* p = find_page(key_type, number);
  // Pages addressed by a device handle find no device: no topology yet.
  bool by_handle = extended && (ext_type == kExtSasDevice || ext_type == kExtEnclosure) && action != kActionPageHeader;
  bool by_phy = extended && ext_type == kExtSasPhy && action != kActionPageHeader;
  uint16_t status = kStatusSuccess;
  std::vector<uint8_t> device_bytes;
  bool device_page = p && extended && ext_type == kExtSasDevice && action != kActionPageHeader;
  // A device page is built from the address in the request. If no device matches, by_handle stays
  // true and the page is reported as invalid.
  if (device_page) by_handle = !device_page_locked(number, address, &device_bytes);
  bool phy_page = p && by_phy && number == 1 && (address & 0xFF) < static_cast<uint32_t>(phys_);
  if (phy_page && refused_phy_pages_.count(static_cast<int>(address & 0xFF))) {
    phy_page = false;
    by_handle = true;  // answered as a page that does not exist
  }
  if (phy_page) {
    device_page = true;  // built for the request, never written
    phy_page_locked(address & 0xFF, &device_bytes);
  }
  if (!p)
    status = kStatusConfigInvalidPage;
  else if (by_handle || (by_phy && (address & 0xFF) >= static_cast<uint32_t>(phys_)))
    status = kStatusConfigInvalidPage;
  // The length and type are filled in even when the address was refused, as long as the page
  // itself is known.
  if (p) {
    uint32_t dwords = static_cast<uint32_t>(p->bytes.size() / 4);
    r[20] = p->version;
    r[22] = number;
    if (extended) {
      r[21] = 0;
      r[23] = kPageExtended;
      // Extended pages have a 16-bit length at bytes 4 and 5, while plain pages must fit theirs
      // into the single byte 21.
      put<uint16_t>(r, 4, static_cast<uint16_t>(dwords));
      r[6] = ext_type;
    } else {
      r[21] = static_cast<uint8_t>(dwords);
      r[23] = type;
    }
  }
  if (status == kStatusSuccess) {
    // The work is done on a copy, so writing the header does not touch the stored page.
    std::vector<uint8_t> bytes = device_page ? device_bytes : p->bytes;
    // The page's own header.
    bytes[0] = p->version;
    bytes[2] = number;
    if (extended) {
      bytes[1] = 0;
      bytes[3] = kPageExtended;
      put<uint16_t>(bytes, 4, static_cast<uint16_t>(bytes.size() / 4));
      bytes[6] = ext_type;
    } else {
      bytes[1] = static_cast<uint8_t>(bytes.size() / 4);
      bytes[3] = type;
    }
    // The shorter of the host's buffer and the page decides, so neither side is overrun.
    size_t n = std::min<size_t>(length, bytes.size());
    switch (action) {
      case kActionPageHeader:
        break;
      case kActionReadCurrent:
      // Current and NVRAM reads return the same bytes, and writes of both kinds change the same
      // stored page.
      case kActionReadNvram:
        if (!dma_write(buffer, bytes.data(), n)) status = kStatusInvalidField;
        break;
      case kActionWriteCurrent:
      case kActionWriteNvram: {
        if (device_page) {
          status = kStatusConfigInvalidAction;
          break;
        }
        std::vector<uint8_t> in(n);
        // The host must mark the buffer as host-to-IOC, otherwise the write is refused before any
        // DMA.
        if (!(sge_flags_length >> 24 & kSgeHostToIoc) || !dma_read(buffer, in.data(), n)) {
          status = kStatusInvalidField;
          break;
        }
        // The header stays the IOC's; the rest is taken.
        for (size_t i = extended ? 8 : 4; i < n; ++i) p->bytes[i] = in[i];
        access.written = in;
        ++stats_.pages_written;
        // Writing this page changes GPIO lines, so the new contents are acted on after they are
        // stored.
        if (!extended && type == kPageIoUnit && number == 3) gpio_written_locked();
        break;
      }
      default:
        status = kStatusConfigInvalidAction;
        break;
    }
  }
  put<uint16_t>(r, 14, status);
  if (config_log_.size() < kConfigLogMax) config_log_.push_back(std::move(access));
  queue_reply_locked(smid, 0, std::move(r));
}

// ---------------------------------------------------------------------------
// Requests and replies

bool SasIoc::dma_read(uint64_t addr, void* buf, size_t len) {
  // As on real PCI, the device can reach memory only while bus mastering is enabled, and the arena
  // must accept the whole range. On failure nothing is copied or counted.
  if (!(function_.command() & PCI_COMMAND_MASTER) || !kernel_.arena().dma_ok(addr, len)) return false;
  std::memcpy(buf, kernel_.arena().ptr(addr), len);
  ++stats_.dma;
  return true;
}

bool SasIoc::dma_write(uint64_t addr, const void* buf, size_t len) {
  if (!(function_.command() & PCI_COMMAND_MASTER) || !kernel_.arena().dma_ok(addr, len)) return false;
  std::memcpy(kernel_.arena().ptr(addr), buf, len);
  ++stats_.dma;
  return true;
}

void SasIoc::queue_reply_locked(uint16_t smid, uint8_t queue, std::vector<uint8_t> frame) {
  Reply r;
  r.smid = smid;
  // A queue number the host did not configure falls back to queue 0, which keeps
  // flush_replies_locked within its index vectors.
  r.queue = queue < queues_ ? queue : 0;
  r.frame = std::move(frame);
  pending_.push_back(std::move(r));
}

// The low dword packs the descriptor kind in bits 0 to 7, the reply queue in 8 to 15 and the smid
// in 16 to 31, so 0x00050200 is kind 0, queue 2, smid 5. Smid 0 is dropped without a reply, as is
// a request whose frame cannot be read.
void SasIoc::do_request_locked(uint32_t low, uint32_t high) {
  ++stats_.requests;
  uint8_t kind = static_cast<uint8_t>(low);
  uint8_t msix = static_cast<uint8_t>(low >> 8);
  uint16_t smid = static_cast<uint16_t>(low >> 16);
  (void)high;
  if (!smid) return;
  std::vector<uint8_t> f(frame_bytes_);
  // Frames lie in an array indexed by smid: smid 5 with 128-byte frames is 640 bytes past the
  // base.
  if (!dma_read(request_base_ + static_cast<uint64_t>(smid) * frame_bytes_, f.data(), f.size())) return;
  uint8_t function = f[3];
  // Only SCSI IO descriptors choose a reply queue; other requests are answered on queue 0.
  uint8_t queue = kind == kDescScsiIo ? msix : 0;
  trace_locked(function, smid);
  switch (function) {
    case kFuncIocFacts:
      queue_reply_locked(smid, 0, ioc_facts_locked());
      return;
    case kFuncToolbox:
      toolbox_locked(smid, f);
      return;
    case kFuncFwDownload:
      fw_download_locked(smid, f);
      return;
    case kFuncFwUpload:
      fw_upload_locked(smid, f);
      return;
    case kFuncDiagBufferPost:
      diag_post_locked(smid, f);
      return;
    case kFuncDiagRelease:
      diag_release_locked(smid, f);
      return;
    case kFuncConfig:
      config_locked(smid, f);
      return;
    case kFuncEventNotification: {
      // The smid is kept because later events are sent as further replies to this one request. It
      // is stored even when the fault setting suppresses the first reply.
      event_smid_ = smid;
      if (config_.faults.no_event_change) return;
      std::vector<uint8_t> r = reply_header(kFuncEventNotification, 7, kStatusSuccess);
      put<uint16_t>(r, 20, kEventChange);
      put<uint32_t>(r, 24, ++event_context_);
      queue_reply_locked(smid, 0, std::move(r));
      return;
    }
    case kFuncEventAck:
      ++stats_.event_acks;
      if (withhold_acks_) return;
      queue_reply_locked(smid, 0, reply_header(kFuncEventAck, 5, kStatusSuccess));
      return;
    case kFuncPortEnable:
      if (config_.faults.silent_port_enable) return;
      queue_reply_locked(smid, 0,
                         reply_header(kFuncPortEnable, 5,
                                      config_.faults.refuse_port_enable ? kStatusInternalError : kStatusSuccess));
      // The devices behind the port are announced once it is enabled.
      if (!config_.faults.refuse_port_enable) announce_all_locked();
      return;
    case kFuncTaskMgmt:
      task_mgmt_locked(smid, f);
      return;
    case kFuncScsiIo:
      scsi_io_locked(smid, queue, f);
      return;
    case kFuncSasIoUnitControl:
      io_unit_control_locked(smid, f);
      return;
    case kFuncSataPassthrough:
      sata_passthrough_locked(smid, f);
      return;
    case kFuncSmpPassthrough:
      smp_passthrough_locked(smid, f);
      return;
    default:
      // An unknown function gets an error reply rather than silence, so the host does not wait for
      // a timeout.
      queue_reply_locked(smid, 0, reply_header(function, 5, kStatusInvalidFunction));
      return;
  }
}

// Moves pending replies into reply frames and reply-post queues while there
// is room; marks the queues that got one.
bool SasIoc::flush_replies_locked(std::vector<bool>* posted) {
  bool any = false;
  // Replies leave in order. If the first one has no free slot or frame, the loop stops and those
  // behind it wait too, even for other queues. A later index write from the host tries again.
  while (!pending_.empty() && inited_) {
    Reply& r = pending_.front();
    uint32_t q = r.queue;
    // The queues lie one after another with 8 bytes a slot: queue 1, depth 128, index 3 is (128 +
    // 3) * 8 = 1048 bytes past the base.
    uint64_t slot = post_base_ + (static_cast<uint64_t>(q) * post_depth_ + post_ioc_[q]) * 8;
    uint64_t desc = 0;
    if (!dma_read(slot, &desc, 8)) {
      pending_.pop_front();  // a queue the host did not give: the reply is lost
      continue;
    }
    // All ones marks a slot as empty, so the host must write that value back after consuming a
    // descriptor.
    if (desc != ~0ull) break;  // the host has not consumed that slot yet
    // A raw descriptor goes out exactly as given and uses no reply frame.
    if (r.raw) {
      dma_write(slot, &*r.raw, 8);
      post_ioc_[q] = (post_ioc_[q] + 1) % post_depth_;
      (*posted)[q] = true;
      any = true;
      pending_.pop_front();
      continue;
    }
    // A reply without an address needs no frame: the descriptor itself carries the smid and task
    // tag, so it can go out even when the free queue is empty.
    if (!r.address) {
      desc = static_cast<uint64_t>(kReplyScsiIoSuccess) | static_cast<uint64_t>(q) << 8 |
             static_cast<uint64_t>(r.smid) << 16 | static_cast<uint64_t>(r.task_tag) << 32;
      dma_write(slot, &desc, 8);
      post_ioc_[q] = (post_ioc_[q] + 1) % post_depth_;
      (*posted)[q] = true;
      ++stats_.replies;
      any = true;
      pending_.pop_front();
      continue;
    }
    // Equal indices mean the host has given no unused frame.
    if (free_ioc_ == free_host_) break;  // no reply frame to write into
    uint32_t frame_low = 0;
    if (!dma_read(free_base_ + static_cast<uint64_t>(free_ioc_) * 4, &frame_low, 4)) break;
    uint64_t frame = static_cast<uint64_t>(reply_high_) << 32 | frame_low;
    size_t n = std::min<size_t>(r.frame.size(), static_cast<size_t>(config_.facts.reply_frame_dwords) * 4);
    // The frame is written before its descriptor, so a host polling the slot cannot see a
    // descriptor whose frame is not there yet. If the write fails the reply is lost, but the free
    // index stays, and the next reply tries the same entry.
    if (!dma_write(frame, r.frame.data(), n)) {
      pending_.pop_front();
      continue;
    }
    free_ioc_ = (free_ioc_ + 1) % free_depth_;
    desc = static_cast<uint64_t>(kReplyAddress) | static_cast<uint64_t>(q) << 8 |
           static_cast<uint64_t>(r.smid) << 16 | static_cast<uint64_t>(frame_low) << 32;
    dma_write(slot, &desc, 8);
    post_ioc_[q] = (post_ioc_[q] + 1) % post_depth_;
    (*posted)[q] = true;
    ++stats_.replies;
    any = true;
    pending_.pop_front();
  }
  return any;
}

// One round, in order: work that has come due, new requests, events, replies, interrupts. Replies
// made by the earlier steps can therefore go out in the same round. The queues to interrupt are
// returned in raise because the caller must release mu_ first.
void SasIoc::work_locked(std::vector<int>* raise) {
  run_due_locked();
  while (!requests_.empty()) {
    auto [low, high] = requests_.front();
    requests_.pop_front();
    if (state_ == State::Operational && inited_) do_request_locked(low, high);
  }
  // Events wait in the queue until the host has asked for them.
  while (!events_.empty() && inited_ && event_smid_) {
    Event e = std::move(events_.front());
    events_.pop_front();
    // The length counts 28 fixed bytes plus the data, rounded up to dwords: 5 data bytes give 36 /
    // 4 = 9. A length given with the event overrides this.
    uint8_t dwords = e.length_dwords ? e.length_dwords : static_cast<uint8_t>((28 + e.data.size() + 3) / 4);
    std::vector<uint8_t> r = reply_header(kFuncEventNotification, 7, kStatusSuccess);
    r[2] = dwords;
    r[6] = e.ack ? 1 : 0;
    put<uint16_t>(r, 0, static_cast<uint16_t>((e.data.size() + 3) / 4));
    put<uint16_t>(r, 20, e.event);
    put<uint32_t>(r, 24, ++event_context_);
    r.resize(28);
    r.insert(r.end(), e.data.begin(), e.data.end());
    queue_reply_locked(event_smid_, 0, std::move(r));
  }
  if (!inited_) return;
  std::vector<bool> posted(queues_, false);
  flush_replies_locked(&posted);
  for (uint32_t q = 0; q < queues_; ++q)
    if (posted[q]) irq_owed_[q] = true;
  // While replies are masked the owed marks stay set, so the interrupt is delayed until the host
  // unmasks and not lost.
  if (mask_ & kMaskReply) return;
  for (uint32_t q = 0; q < queues_; ++q)
    if (irq_owed_[q]) {
      irq_owed_[q] = false;
      raise->push_back(static_cast<int>(q));
    }
}

// Gives the model a round: one the caller waits for runs at once, in the
// caller (a register write that needs it); the others on the model's fiber.
void SasIoc::round_locked(std::unique_lock<std::mutex>& lk, bool wait) {
  // Rounds are counted rather than flagged; the fiber has work while this is ahead of work_done_.
  ++work_requested_;
  if (wait) {
    round_now_locked(lk);
    return;
  }
  zkplat::wake_record(fiber_);
}

void SasIoc::round_now_locked(std::unique_lock<std::mutex>& lk) {
  // The target is taken before the work. Rounds asked for while mu_ is released below push
  // work_requested_ past it, so the fiber still sees them as outstanding.
  uint64_t target = work_requested_;
  std::vector<int> raise;
  work_locked(&raise);
  work_done_ = std::max(work_done_, target);
  if (!raise.empty()) {
    stats_.interrupts += raise.size();
    // An interrupt handler may read a register, which takes mu_, so the lock must be free while
    // the interrupt is raised. Callers must expect shared state to have changed when this returns.
    lk.unlock();
    for (int q : raise) function_.raise_irq(q);
    lk.lock();
  }
}

void SasIoc::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Rounds already run inside a register write have advanced work_done_, so the fiber does not
    // repeat them.
    if (work_requested_ == work_done_) {
      zkplat::sleep_until_asked(fiber_, lk);
      continue;
    }
    round_now_locked(lk);
  }
}

// ---------------------------------------------------------------------------
// Model side

void SasIoc::fault(uint16_t code) {
  std::lock_guard lk(mu_);
  forget_queues_locked();
  hs_ = Hs::Idle;
  doorbell_used_ = false;
  state_ = State::Fault;
  fault_code_ = code;
}

void SasIoc::restart() {
  std::lock_guard lk(mu_);
  ++stats_.restarts;
  reset_locked(false, kRestartNs);
}

// Holding does not disturb a running adapter; it keeps the next reset from finishing. Releasing
// also cuts short any remaining restart delay by moving the ready time back to now.
void SasIoc::hold_reset(bool on) {
  std::lock_guard lk(mu_);
  hold_ = on;
  if (!on && state_ == State::Reset) ready_at_ns_ = std::min(ready_at_ns_, kernel_.clock().now_ns());
}

void SasIoc::set_faults(const SasIocFaults& faults) {
  std::lock_guard lk(mu_);
  // New settings affect later checks. hold_ was copied at construction and changes through
  // hold_reset, not here.
  config_.faults = faults;
}

SasIocFaults SasIoc::faults() const {
  std::lock_guard lk(mu_);
  return config_.faults;
}

// Returns false if the host has not initialised the adapter or asked for events. True means the
// event was accepted; its reply may still wait for a free slot or frame.
bool SasIoc::send_event(uint16_t event, bool ack_required) {
  std::unique_lock lk(mu_);
  if (!inited_ || !event_smid_) return false;
  events_.push_back(Event{event, ack_required, {}, 0});
  round_locked(lk, true);
  return true;
}

bool SasIoc::send_event(uint16_t event, bool ack_required, const std::vector<uint8_t>& data) {
  std::unique_lock lk(mu_);
  if (!inited_ || !event_smid_) return false;
  events_.push_back(Event{event, ack_required, data, 0});
  round_locked(lk, true);
  return true;
}

bool SasIoc::send_enclosure_event(uint16_t handle, uint8_t reason, uint64_t logical_id, uint16_t slots,
                                  uint16_t start_slot, uint32_t phy_bits) {
  std::unique_lock lk(mu_);
  if (!inited_ || !event_smid_) return false;
  enclosure_event_locked(handle, reason, logical_id, slots, start_slot, phy_bits);
  round_locked(lk, true);
  return true;
}

void SasIoc::set_sgpio(bool present, const std::array<uint8_t, 8>& registers) {
  std::lock_guard lk(mu_);
  sgpio_ = present;
  sgpio_registers_ = registers;
}

// Only bit 0 is overlaid, in rising priority: the stored register, the loop, then a stuck value.
// With register 0x01, loop on and the transmit bit set, the result is 0x00; a position stuck at 1
// turns it back to 0x01. The position must be 0 to 7.
uint8_t SasIoc::sgpio_rx_locked(int position) const {
  uint8_t v = sgpio_registers_[static_cast<size_t>(position)];
  if (sgpio_loop_) v = static_cast<uint8_t>((v & ~1u) | (sgpio_tx_[static_cast<size_t>(position)] ? 0u : 1u));
  int8_t stuck = sgpio_stuck_[static_cast<size_t>(position)];
  if (stuck >= 0) v = static_cast<uint8_t>((v & ~1u) | static_cast<unsigned>(stuck));
  return v;
}

SasIoc::Sgpio SasIoc::sgpio() const {
  std::lock_guard lk(mu_);
  Sgpio s;
  s.present = sgpio_;
  s.tx = sgpio_tx_;
  for (int i = 0; i < 8; ++i) s.rx[static_cast<size_t>(i)] = sgpio_rx_locked(i);
  s.loop = sgpio_loop_;
  s.stuck = sgpio_stuck_;
  return s;
}

void SasIoc::set_sgpio_loop(bool on) {
  std::lock_guard lk(mu_);
  sgpio_loop_ = on;
}

void SasIoc::set_sgpio_stuck(int position, int value) {
  std::lock_guard lk(mu_);
  if (position < 0 || position > 7) return;
  // A negative value releases the position; otherwise the low bit is kept, so 3 sticks it at 1.
  sgpio_stuck_[static_cast<size_t>(position)] = static_cast<int8_t>(value < 0 ? -1 : value & 1);
}

void SasIoc::set_sgpio_rx(int position, uint8_t value) {
  std::lock_guard lk(mu_);
  if (position < 0 || position > 7) return;
  sgpio_registers_[static_cast<size_t>(position)] = value;
}

// Puts a descriptor of the caller's choosing on a reply queue. It waits its turn behind pending
// replies and still needs an empty slot.
bool SasIoc::post_descriptor(uint8_t queue, uint64_t descriptor) {
  std::unique_lock lk(mu_);
  if (!inited_ || queue >= queues_) return false;
  Reply r;
  r.queue = queue;
  r.raw = descriptor;
  pending_.push_back(std::move(r));
  round_locked(lk, true);
  return true;
}

void SasIoc::withhold_event_acks(bool on) {
  std::lock_guard lk(mu_);
  withhold_acks_ = on;
}

SasIoc::Status SasIoc::status() const {
  std::lock_guard lk(mu_);
  Status s = stats_;
  // Asking for the state may complete a finished reset, which changes state_, hence the cast in a
  // const method.
  s.state = const_cast<SasIoc*>(this)->state_locked();
  s.fault_code = fault_code_;
  s.host_interrupt_mask = mask_;
  return s;
}

std::vector<SasIoc::ConfigAccess> SasIoc::config_log() const {
  std::lock_guard lk(mu_);
  return config_log_;
}

void SasIoc::describe(std::ostream& out) const {
  // status() takes and releases mu_ itself, so it must be called before the lock is taken further
  // down.
  Status s = status();
  uint32_t v = config_.facts.fw_version;
  char buf[160];
  snprintf(buf, sizeof buf, "ioc state %s fault 0x%04x\n", state_name(s.state), s.fault_code);
  out << buf;
  // The version holds one field a byte, highest first, printed in decimal: 0x14000700 reads
  // 20.00.07.00.
  snprintf(buf, sizeof buf, "ioc firmware %02u.%02u.%02u.%02u\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
           v & 0xFF);
  out << buf;
  snprintf(buf, sizeof buf, "ioc sas_address 0x%016llx\n", static_cast<unsigned long long>(config_.sas_address));
  out << buf;
  snprintf(buf, sizeof buf, "ioc resets hard %llu message_unit %llu restarts %llu\n",
           static_cast<unsigned long long>(s.hard_resets), static_cast<unsigned long long>(s.message_unit_resets),
           static_cast<unsigned long long>(s.restarts));
  out << buf;
  snprintf(buf, sizeof buf, "ioc init count %llu reply_post %u reply_free %u vectors %u frame %u\n",
           static_cast<unsigned long long>(s.ioc_inits), s.reply_post_depth, s.reply_free_depth,
           s.host_msix_vectors, s.frame_dwords * 4);
  out << buf;
  snprintf(buf, sizeof buf, "ioc pages_written %llu\n", static_cast<unsigned long long>(s.pages_written));
  out << buf;
  // The backplane buses: resets pulsed by their GPIO, whether a device
  // holds them, and the last GPIO changes (IO Unit page 3 writes).
  std::lock_guard lk(mu_);
  for (int line = 0; line < 2; ++line) {
    snprintf(buf, sizeof buf, "ioc i2c_bus %u resets %llu held %s\n", line == 0 ? kI2cBusLow : kI2cBusHigh,
             static_cast<unsigned long long>(bus_resets_[line]), i2c_stuck_[line] ? "yes" : "no");
    out << buf;
  }
  // Shows at most the last four entries: with 6 logged it starts at index 2. The size test keeps
  // the unsigned subtraction from wrapping on a short log.
  for (size_t i = gpio_log_.size() > 4 ? gpio_log_.size() - 4 : 0; i < gpio_log_.size(); ++i)
    out << "ioc " << gpio_log_[i] << "\n";
}

}  // namespace zksim

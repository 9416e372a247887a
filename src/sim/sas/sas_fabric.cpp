// The SAS adapter model's devices: the expander with its bays and enclosure
// processor (or drives straight on the adapter's phys), their handles and
// topology change lists, the SAS Device pages, SCSI I/O with its
// scatter-gather lists and sense data, task management, SATA IDENTIFY
// through the pass-through and the removal of departed devices.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "kernel/pci.h"
#include "sas/sas_defs.h"
#include "sas/sas_ioc.h"
#include "zkplat/kernel.h"

namespace zksim {

using namespace mpi;

namespace {

// These flags sit in the top byte of an element's first dword. The type takes two bits, so it must
// be compared under kSgeTypeMask: the simple type's bit is also set in the chain type.
constexpr uint8_t kSgeChain = 0x30;
constexpr uint8_t kSgeSimple = 0x10;
constexpr uint8_t kSgeTypeMask = 0x30;
constexpr uint8_t kSgeEndOfList = 0x01;
// One dword of flags and length, then a 64-bit address.
constexpr size_t kSgeBytes = 12;
constexpr size_t kMaxSges = 8192;
constexpr uint16_t kEnclosureHandle = 1;  // the expander's enclosure
// Bounds the walk in sgl_locked: a chain that leads back to itself adds no pieces, so kMaxSges
// alone would not stop it.
constexpr int kMaxChains = 512;
// Direction bits of the SCSI I/O request's control dword at byte 60.
constexpr uint32_t kDataOut = 0x01000000;
constexpr uint32_t kDataIn = 0x02000000;
constexpr uint8_t kRateNone = 0x00;

}  // namespace

// ---------------------------------------------------------------------------
// Devices and handles

SasIoc::Device* SasIoc::device_by_handle(uint16_t handle) {
  // Handle 0 means "none yet". Empty, unlinked and unannounced bays all carry it, so without this
  // test a lookup of 0 would return the first such bay.
  if (!handle) return nullptr;
  for (Device& d : bays_)
    if (d.handle == handle) return &d;
  if (expander_.present && expander_.handle == handle) return &expander_;
  if (enclosure_.present && enclosure_.handle == handle) return &enclosure_;
  return nullptr;
}

// The sign is tested before the cast, since a negative bay turned into size_t would become a huge
// index. Callers get null for a bay out of range.
SasIoc::Device* SasIoc::bay_device(int bay) {
  return bay >= 0 && static_cast<size_t>(bay) < bays_.size() ? &bays_[static_cast<size_t>(bay)] : nullptr;
}

const SasIoc::Device* SasIoc::bay_device(int bay) const {
  return bay >= 0 && static_cast<size_t>(bay) < bays_.size() ? &bays_[static_cast<size_t>(bay)] : nullptr;
}

// Takes the lowest handle above the adapter's phy count that no device holds. Handles in departed_
// count as used until the host has removed them, so a new drive is not mistaken for the one that
// left. With 8 phys, 9 and 10 in use and 11 departed, the result is 12.
uint16_t SasIoc::new_handle_locked() {
  for (uint16_t h = static_cast<uint16_t>(phys_ + 1);; ++h) {
    bool used = departed_.count(h) || (expander_.handle == h) || (enclosure_.handle == h);
    for (const Device& d : bays_) used = used || d.handle == h;
    if (!used) return h;
  }
}

// Fills in phy, info and address from the target, which must be set. Behind the expander the bays
// start at phy 8, so bay 3 is phy 11. The phy is set first because a SATA address is built from
// it: the expander's address plus 0x10B for that bay.
void SasIoc::describe_device_locked(Device& d, int bay) {
  bool direct = !config_.topology.expander;
  d.phy = static_cast<uint8_t>(direct ? bay : 8 + bay);
  d.info = kDevEndDevice | (direct ? kDevDirectAttach : 0);
  switch (d.target->kind()) {
    case SasTarget::Kind::Sata:
      d.info |= kDevSataDevice | (direct ? 0 : kDevStpTarget);
      // The bridge's address: the expander's (or the adapter's) plus the phy.
      d.address = (direct ? config_.sas_address : config_.topology.expander_address) + 0x100 + d.phy;
      break;
    case SasTarget::Kind::Enclosure:
      d.info |= kDevSspTarget | kDevSep;
      d.address = d.target->sas_address();
      break;
    default:
      d.info |= kDevSspTarget;
      d.address = d.target->sas_address();
      break;
  }
}

int SasIoc::bays() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(bays_.size());
}

// Puts a target into an empty bay. Before initialisation, or with the link down, the drive gets no
// handle and no event; announce_all_locked or set_link supplies both later.
bool SasIoc::attach(int bay, std::shared_ptr<SasTarget> target) {
  std::unique_lock lk(mu_);
  Device* d = bay_device(bay);
  if (!d || d->target || !target) return false;
  d->target = std::move(target);
  d->target->set_clock(&kernel_.clock());
  d->present = true;
  describe_device_locked(*d, bay);
  if (inited_ && d->link) {
    // The handle must be set before the announcement, which copies it into the event's entry.
    d->handle = new_handle_locked();
    announce_locked({bay}, kTopoTargAdded);
    round_locked(lk, true);
  }
  return true;
}

// Empties the bay and hands the target back to the caller. The handle is needed to announce the
// loss, to mark it departed and to end the drive's requests, so the bay is reset only after all of
// that. The reset also drops the bay's fault settings.
std::shared_ptr<SasTarget> SasIoc::pull(int bay) {
  std::unique_lock lk(mu_);
  Device* d = bay_device(bay);
  if (!d || !d->target) return nullptr;
  std::shared_ptr<SasTarget> t = std::move(d->target);
  bool announced = d->handle != 0;
  if (announced && inited_) {
    announce_locked({bay}, kTopoTargNotResponding);
    departed_.insert(d->handle);
  }
  // Requests the drive held die with it.
  std::vector<Held> keep;
  for (Held& h : held_) {
    // Without the test for a nonzero handle, a bay never announced would match on 0.
    if (h.handle == d->handle && d->handle)
      terminate_locked(h, kStatusScsiDeviceNotThere);
    else
      keep.push_back(std::move(h));
  }
  held_ = std::move(keep);
  // terminate_busy_locked takes handle 0 as every device, so it must not be called for a bay
  // without one.
  if (d->handle) terminate_busy_locked(d->handle, kStatusScsiDeviceNotThere);
  *d = Device{};
  if (announced && inited_) round_locked(lk, true);
  return t;
}

std::shared_ptr<SasTarget> SasIoc::target(int bay) const {
  std::lock_guard lk(mu_);
  const Device* d = bay_device(bay);
  return d ? d->target : nullptr;
}

// Changes a bay's link while the target stays in place. Going down retires the handle, and coming
// up assigns a new one, so the host sees a removal followed by a fresh device. Asking for the
// state the link already has succeeds without an event.
bool SasIoc::set_link(int bay, bool up) {
  std::unique_lock lk(mu_);
  Device* d = bay_device(bay);
  if (!d) return false;
  if (d->link == up) return true;
  d->link = up;
  // With no drive or no initialised host there is nobody to tell. The handle is still dropped, so
  // that a later announcement picks a fresh one.
  if (!d->target || !inited_) {
    if (!up) d->handle = 0;
    return true;
  }
  if (!up && d->handle) {
    announce_locked({bay}, kTopoTargNotResponding);
    departed_.insert(d->handle);
    // Replies are queued before the erase below, because terminate_locked only reads the entry and
    // does not take it off the list.
    for (Held& h : held_)
      if (h.handle == d->handle) terminate_locked(h, kStatusScsiDeviceNotThere);
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.handle == d->handle; }),
                held_.end());
    terminate_busy_locked(d->handle, kStatusScsiDeviceNotThere);
    d->handle = 0;
  } else if (up) {
    d->handle = new_handle_locked();
    announce_locked({bay}, kTopoTargAdded);
  }
  round_locked(lk, true);
  return true;
}

// The mode belongs to the bay and needs no drive in it, unlike the faults below; pull() resets it
// with the rest.
bool SasIoc::set_tm_mode(int bay, TmMode mode) {
  std::lock_guard lk(mu_);
  Device* d = bay_device(bay);
  if (!d) return false;
  d->tm = mode;
  return true;
}

// From here on scsi_io_locked parks the bay's new requests in held_. Task management can disarm
// the hang unless forever is set; release() and clear() disarm it either way.
bool SasIoc::hang(int bay, bool forever) {
  std::lock_guard lk(mu_);
  Device* d = bay_device(bay);
  if (!d || !d->target) return false;
  d->hang_armed = true;
  d->hang_forever = forever;
  return true;
}

// A positive count is used up one request at a time. A negative one is never decremented, so the
// fault lasts until clear() or pull(). SCSI I/O and the SATA pass-through draw on the same count.
bool SasIoc::fail_with(int bay, uint16_t ioc_status, uint32_t log_info, int count) {
  std::lock_guard lk(mu_);
  Device* d = bay_device(bay);
  if (!d || !d->target) return false;
  d->fail_status = ioc_status;
  d->fail_log_info = log_info;
  d->fail_count = count;
  return true;
}

bool SasIoc::answer_status(int bay, uint8_t scsi_status, int count) {
  std::lock_guard lk(mu_);
  Device* d = bay_device(bay);
  if (!d || !d->target) return false;
  d->answer_scsi_status = scsi_status;
  d->answer_count = count;
  return true;
}

// Disarms the hang and runs what it held, in order of arrival. The requests go straight to
// run_scsi_locked, past the fail_with fault and the drive's transfer time. The result is false
// when nothing was held, though the hang is disarmed by then.
bool SasIoc::release(int bay) {
  std::unique_lock lk(mu_);
  Device* d = bay_device(bay);
  if (!d || !d->target || !d->handle) return false;
  d->hang_armed = d->hang_forever = false;
  std::vector<Held> run, keep;
  for (Held& h : held_) (h.handle == d->handle ? run : keep).push_back(std::move(h));
  held_ = std::move(keep);
  if (run.empty()) return false;
  for (const Held& h : run) run_scsi_locked(h.smid, h.queue, h.frame, d);
  round_locked(lk, true);
  return true;
}

// Ends the faults for later requests only. Those already in held_ stay there until release(), task
// management or the loss of the drive ends them.
bool SasIoc::clear(int bay) {
  std::lock_guard lk(mu_);
  Device* d = bay_device(bay);
  if (!d) return false;
  d->tm = TmMode::Normal;
  d->hang_armed = d->hang_forever = false;
  d->fail_count = 0;
  d->answer_count = 0;
  return true;
}

SasIoc::BayStatus SasIoc::bay_status(int bay) const {
  std::lock_guard lk(mu_);
  BayStatus s;
  const Device* d = bay_device(bay);
  if (!d) return s;
  s.present = d->target != nullptr;
  s.link = d->link;
  s.handle = d->handle;
  s.address = d->address;
  s.tm = d->tm;
  s.hang_armed = d->hang_armed;
  s.status_faults = d->fail_count;
  for (const Held& h : held_)
    if (d->handle && h.handle == d->handle) {
      s.hung = true;
      ++s.held;
    }
  if (d->target) s.kind = d->target->kind();
  return s;
}

uint16_t SasIoc::expander_handle() const {
  std::lock_guard lk(mu_);
  return expander_.present ? expander_.handle : 0;
}

uint16_t SasIoc::enclosure_handle() const {
  std::lock_guard lk(mu_);
  return enclosure_.present ? enclosure_.handle : 0;
}

std::vector<std::string> SasIoc::tm_log() const {
  std::lock_guard lk(mu_);
  return tm_log_;
}

// ---------------------------------------------------------------------------
// Topology change lists

void SasIoc::topology_event_locked(uint16_t expander, uint8_t start_phy,
                                   const std::vector<std::array<uint8_t, 4>>& entries, uint8_t length_dwords) {
  // A 12-byte header, followed by one four-byte entry per phy: handle (low byte first), link rate,
  // reason.
  std::vector<uint8_t> data(12, 0);
  put<uint16_t>(data, 0, 0);  // enclosure handle
  put<uint16_t>(data, 2, expander);
  // Behind the expander the count is the 8 phys below the bays, the bays, and one for the
  // enclosure processor. With 24 bays that is 33, phys 0 to 32.
  data[4] = static_cast<uint8_t>(expander ? 8 + bays_.size() + 1 : phys_);
  data[8] = static_cast<uint8_t>(entries.size());
  data[9] = start_phy;
  data[10] = expander ? 0x02 : 0x00;  // ExpStatus: responding
  for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
  events_.push_back(Event{kEventSasTopologyChangeList, false, std::move(data), length_dwords});
}

// One list per run of phys, at most as many entries as a reply frame holds
// (and never more than 30).
void SasIoc::announce_locked(std::vector<int> which, uint8_t reason) {
  // Each bay gets an event of its own with a single entry. The device must still hold its handle
  // here, so callers clear it only afterwards.
  bool direct = !config_.topology.expander;
  for (int bay : which) {
    Device* d = bay_device(bay);
    if (!d) continue;
    // The high half of the byte is the new rate and the low half the previous one, so an arrival
    // fills the upper half and a departure the lower.
    uint8_t rate = reason == kTopoTargAdded ? static_cast<uint8_t>(kRate6G << 4) : static_cast<uint8_t>(kRate6G);
    std::array<uint8_t, 4> e{};
    e[0] = static_cast<uint8_t>(d->handle);
    e[1] = static_cast<uint8_t>(d->handle >> 8);
    e[2] = rate;
    e[3] = reason;
    topology_event_locked(direct ? 0 : expander_.handle, static_cast<uint8_t>(direct ? bay : 8 + bay), {e});
  }
}

void SasIoc::announce_all_locked() {
  // The number of entries that fit a reply frame after 40 bytes are set aside, capped at 30. A
  // frame of 32 dwords gives (128 - 40) / 4 = 22; one of 64 dwords would give 54 and is cut to 30.
  const size_t per_list =
      std::min<size_t>(30, (static_cast<size_t>(config_.facts.reply_frame_dwords) * 4 - 40) / 4);
  auto entry = [](uint16_t handle, uint8_t reason, uint8_t rate) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), rate, reason};
  };
  auto send = [&](uint16_t parent, uint8_t start, const std::vector<std::array<uint8_t, 4>>& all) {
    // Nothing attached, nothing to say.
    if (std::all_of(all.begin(), all.end(), [](const auto& e) { return e[3] == kTopoNoChange; })) return;
    // Splits a long list into several events, each starting at the phy of its first entry. With 22
    // per list and a start of 8, the second event begins at phy 30.
    for (size_t at = 0; at < all.size(); at += per_list) {
      std::vector<std::array<uint8_t, 4>> part(all.begin() + static_cast<long>(at),
                                               all.begin() + static_cast<long>(std::min(all.size(), at + per_list)));
      topology_event_locked(parent, static_cast<uint8_t>(start + at), part);
    }
  };
  // An empty or unlinked bay still gets an entry, because an entry's position in the list gives
  // its phy. A drive that already has a handle keeps it.
  auto bay_entry = [&](Device& d) {
    if (!d.target || !d.link) return entry(0, kTopoNoChange, kRateNone);
    if (!d.handle) d.handle = new_handle_locked();
    return entry(d.handle, kTopoTargAdded, static_cast<uint8_t>(kRate6G << 4));
  };
  if (!config_.topology.expander) {
    std::vector<std::array<uint8_t, 4>> list;
    for (Device& d : bays_) list.push_back(bay_entry(d));
    send(0, 0, list);
    return;
  }
  // The expander's enclosure, then the expander on the adapter's phys 0-3,
  // a wide port.
  enclosure_event_locked(kEnclosureHandle, kEnclosureAdded, config_.topology.expander_address,
                         static_cast<uint16_t>(bays_.size()), 0, 0x0F);
  // The wide port is one device on several phys: the first entry adds the expander, and the others
  // repeat its handle as a mere phy change. An adapter with fewer than four phys lists just those
  // it has.
  std::vector<std::array<uint8_t, 4>> up;
  up.push_back(entry(expander_.handle, kTopoTargAdded, static_cast<uint8_t>(kRate6G << 4)));
  for (int p = 1; p < 4 && p < phys_; ++p)
    up.push_back(entry(expander_.handle, kTopoPhyChanged, static_cast<uint8_t>(kRate6G << 4)));
  send(0, 0, up);
  // The expander is announced before its bays, whose events name its handle as their parent. The
  // enclosure processor goes last, on the phy after the final bay.
  std::vector<std::array<uint8_t, 4>> list;
  for (Device& d : bays_) list.push_back(bay_entry(d));
  if (enclosure_.present) list.push_back(entry(enclosure_.handle, kTopoTargAdded, static_cast<uint8_t>(kRate6G << 4)));
  send(expander_.handle, 8, list);
}

// Sends a list exactly as the caller gives it, without checking handles or touching the bays. It
// needs an initialised adapter and an event request from the host to answer.
bool SasIoc::send_topology_event(uint16_t expander_handle, uint8_t start_phy,
                                 const std::vector<std::pair<uint16_t, uint8_t>>& entries, uint8_t length_dwords) {
  std::unique_lock lk(mu_);
  if (!inited_ || !event_smid_) return false;
  std::vector<std::array<uint8_t, 4>> list;
  for (auto [h, reason] : entries)
    list.push_back({static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(kRate6G << 4), reason});
  topology_event_locked(expander_handle, start_phy, list, length_dwords);
  round_locked(lk, true);
  return true;
}

// ---------------------------------------------------------------------------
// SAS Device pages

bool SasIoc::device_page_locked(uint8_t number, uint32_t address, std::vector<uint8_t>* bytes) {
  // The top four bits of the page address choose how to look up, and the low 16 hold the handle.
  // Forms other than 0 and 2 find no device and fail.
  uint32_t form = address >> 28;
  uint16_t handle = static_cast<uint16_t>(address);
  Device* d = nullptr;
  if (form == 2) {
    d = device_by_handle(handle);
  } else if (form == 0) {  // the next handle above the one given
    // Finds the smallest handle above the given one, so a host can walk all devices by feeding
    // each result back. With handles 9, 12 and 14, asking from 9 gives 12, and asking from 14
    // fails, which ends the walk.
    uint16_t best = 0xFFFF;
    auto consider = [&](Device& c) {
      // The link matters only for a device with a target; one without is judged by presence alone.
      if (c.present && c.handle > handle && c.handle < best && (c.target == nullptr || c.link)) {
        best = c.handle;
        d = &c;
      }
    };
    for (Device& c : bays_) consider(c);
    if (expander_.present) consider(expander_);
    if (enclosure_.present) consider(enclosure_);
  }
  // The walk has already skipped unlinked drives; this test catches those asked for by exact
  // handle.
  if (!d || (d->target && !d->link)) return false;
  uint16_t parent = config_.topology.expander && d != &expander_ ? expander_.handle : 0;
  if (number == 0) {
    bytes->assign(72, 0);
    int slot = 0;
    // Matches by address within bays_, so the expander and the separate enclosure device, which
    // are not in it, report slot 0.
    for (size_t i = 0; i < bays_.size(); ++i)
      if (&bays_[i] == d) slot = static_cast<int>(i);
    put<uint16_t>(*bytes, 8, static_cast<uint16_t>(slot));
    put<uint64_t>(*bytes, 12, d->address);
    put<uint16_t>(*bytes, 20, parent);
    (*bytes)[22] = d->phy;
    put<uint16_t>(*bytes, 24, d->handle);
    put<uint32_t>(*bytes, 28, d->info);
    (*bytes)[34] = 0;  // physical port
    return true;
  }
  if (number == 1) {
    bytes->assign(48, 0);
    put<uint64_t>(*bytes, 12, d->address);
    put<uint16_t>(*bytes, 24, d->handle);
    if (d->target && d->target->kind() == SasTarget::Kind::Sata) {
      // The cast relies on the kind test just above. The FIS is copied to byte 28 of a 48-byte
      // page, so it may have at most 20 bytes.
      std::vector<uint8_t> fis = static_cast<SataTarget&>(*d->target).initial_fis();
      std::copy(fis.begin(), fis.end(), bytes->begin() + 28);
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Scatter-gather lists

bool SasIoc::sgl_locked(const std::vector<uint8_t>& f, uint32_t offset,
                        std::vector<std::pair<uint64_t, uint32_t>>* out) {
  // The offset is clamped to the frame, so one past the end leaves an empty segment, which fails
  // the first size test below.
  std::vector<uint8_t> seg(f.begin() + std::min<size_t>(offset, f.size()), f.end());
  size_t at = 0;
  int chains = 0;
  // Where the segment's chain element must lie: in the frame, at the
  // frame's ChainOffset (dwords from its start); in a chain segment, at the
  // NextChainOffset of the element that led there. 0: no chain element.
  bool in_frame = true;
  size_t chain_at = f.size() > 2 ? static_cast<size_t>(f[2]) * 4 : 0;
  // In the frame, positions count from the frame's start, hence the added offset. If the list
  // starts at dword 24 (byte 96) and ChainOffset is 30 (byte 120), two simple elements fit and the
  // third must be the chain.
  auto at_chain_place = [&] { return chain_at && (in_frame ? offset + at : at) == chain_at; };
  while (out->size() < kMaxSges) {
    if (at + kSgeBytes > seg.size()) return false;  // ran off its segment without an end
    uint32_t word = get<uint32_t>(seg, at);
    uint64_t addr = get<uint64_t>(seg, at + 4);
    uint8_t flags = static_cast<uint8_t>(word >> 24);
    if ((flags & kSgeTypeMask) == kSgeChain) {
      // A chain element splits its first dword differently from a simple one: 16 bits of length,
      // then 8 bits of next chain offset in dwords. A simple element has 24 bits of length.
      uint16_t length = static_cast<uint16_t>(word);
      size_t next_chain = static_cast<size_t>((word >> 16) & 0xFF) * 4;
      if (!at_chain_place()) return false;  // a chain element where its segment says none is
      // A segment must hold whole elements, at least one.
      if (++chains > kMaxChains || length < kSgeBytes || length % kSgeBytes) return false;
      // The next segment ends with its own chain element, or is the last.
      if (next_chain && next_chain + kSgeBytes != length) return false;
      std::vector<uint8_t> next(length);
      if (!dma_read(addr, next.data(), length)) return false;
      seg = std::move(next);
      at = 0;
      in_frame = false;
      chain_at = next_chain;
      continue;
    }
    if ((flags & kSgeTypeMask) != kSgeSimple) return false;
    // Enforced in chain segments only; in the frame, a simple element at the chain's place is
    // accepted.
    if (!in_frame && at_chain_place()) return false;  // the chain element announced is not there
    uint32_t length = word & 0xFFFFFF;
    // Empty elements add no piece, but their end-of-list flag still counts below.
    if (length) out->emplace_back(addr, length);
    if (flags & kSgeEndOfList) {
      // The last segment holds just its elements: its length ends with the
      // end of the list.
      return in_frame || (!chain_at && at + kSgeBytes == seg.size());
    }
    at += kSgeBytes;
  }
  // The list reached kMaxSges pieces without an end.
  return false;
}

// ---------------------------------------------------------------------------
// SCSI I/O

void SasIoc::queue_success_locked(uint16_t smid, uint8_t queue, uint16_t task_tag) {
  // A success carries no reply frame, only the request's smid. A queue number beyond those in use
  // falls back to queue 0.
  Reply r;
  r.smid = smid;
  r.queue = queue < queues_ ? queue : 0;
  r.address = false;
  r.task_tag = task_tag;
  pending_.push_back(std::move(r));
}

// Only queues the reply. The caller must take the request off held_ or busy_ itself, or it would
// be answered a second time.
void SasIoc::terminate_locked(const Held& h, uint16_t status) {
  std::vector<uint8_t> r = reply_header(kFuncScsiIo, 12, status);
  put<uint16_t>(r, 0, h.handle);
  r[21] = kStateTerminated;
  queue_reply_locked(h.smid, h.queue, std::move(r));
}

// Decides what becomes of a new request, in this order: no such device, an injected failure, a
// hang, the wait for the drive, or running it at once. An injected failure therefore wins over an
// armed hang.
void SasIoc::scsi_io_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f) {
  uint16_t handle = get<uint16_t>(f, 0);
  Device* d = device_by_handle(handle);
  auto fail = [&](uint16_t status, uint32_t log_info = 0) {
    std::vector<uint8_t> r = reply_header(kFuncScsiIo, 12, static_cast<uint16_t>(status | (log_info ? kStatusLogInfoAvailable : 0)));
    put<uint16_t>(r, 0, handle);
    put<uint32_t>(r, 16, log_info);
    queue_reply_locked(smid, queue, std::move(r));
  };
  if (!d || !d->target || !d->link) {
    // The condition groups as (departed or found) ? not there : invalid. A handle the host has yet
    // to remove, or a device that takes no I/O now, is "not there"; a handle that belongs to
    // nobody is invalid.
    fail(departed_.count(handle) || d ? kStatusScsiDeviceNotThere : kStatusScsiInvalidDevHandle);
    return;
  }
  if (d->fail_count) {
    if (d->fail_count > 0) --d->fail_count;
    fail(d->fail_status, d->fail_log_info);
    return;
  }
  if (d->hang_armed) {
    held_.push_back(Held{smid, handle, queue, f});
    return;
  }
  // A read or write runs once its drive has moved the blocks, in firmware
  // time at the drive's speed.
  int64_t now = kernel_.clock().now_ns();
  uint8_t cdb_length = static_cast<uint8_t>(get<uint16_t>(f, 36) & 0x1F);
  // A length of 0 is read as 16 bytes, and the view is cut to what the frame holds.
  std::span<const uint8_t> cdb(f.data() + 64, std::min<size_t>(cdb_length ? cdb_length : 16, f.size() > 64 ? f.size() - 64 : 0));
  // A status set by answer_status moves no data, so it does not wait for the drive.
  int64_t due = d->answer_count ? now : d->target->due_ns(now, cdb);
  if (due > now) {
    busy_.push_back(Held{smid, handle, queue, f, due});
    arm_busy_locked();
    return;
  }
  run_scsi_locked(smid, queue, f, d);
}

// Runs the requests whose time has come, earliest first. With due times 5, 3 and 9 at time 6, it
// runs 3 and then 5 and leaves 9 for the timer. The sort is stable, so requests due together keep
// their order of arrival.
void SasIoc::run_due_locked() {
  if (busy_.empty()) return;
  int64_t now = kernel_.clock().now_ns();
  std::vector<Held> run, keep;
  for (Held& h : busy_) (h.due_ns <= now ? run : keep).push_back(std::move(h));
  busy_ = std::move(keep);
  std::stable_sort(run.begin(), run.end(), [](const Held& a, const Held& b) { return a.due_ns < b.due_ns; });
  for (const Held& h : run) {
    // The device is looked up again because it may have gone since the request was queued.
    Device* d = device_by_handle(h.handle);
    if (!d || !d->target || !d->link)
      terminate_locked(h, kStatusScsiDeviceNotThere);
    else
      run_scsi_locked(h.smid, h.queue, h.frame, d);
  }
  arm_busy_locked();
}

// Keeps one timer set to the earliest due time in busy_, with -1 meaning none. It must be called
// after each change to busy_; an unchanged time leaves the timer alone.
void SasIoc::arm_busy_locked() {
  int64_t next = -1;
  for (const Held& h : busy_) next = next < 0 ? h.due_ns : std::min(next, h.due_ns);
  if (next == busy_armed_ns_) return;
  busy_armed_ns_ = next;
  if (next < 0) {
    kernel_.clock().cancel(&busy_);
    return;
  }
  kernel_.clock().arm_ns(&busy_, next, [this] {
    std::unique_lock lk(mu_);
    // The timer has fired, so its time is forgotten first; otherwise arm_busy_locked could take an
    // equal due time for one already armed.
    busy_armed_ns_ = -1;
    round_locked(lk, false);
  });
}

// Ends the waiting requests of one device, or of all devices when the handle is 0.
void SasIoc::terminate_busy_locked(uint16_t handle, uint16_t status) {
  std::vector<Held> keep;
  for (Held& h : busy_) {
    if (handle == 0 || h.handle == handle)
      terminate_locked(h, status);
    else
      keep.push_back(std::move(h));
  }
  busy_ = std::move(keep);
  arm_busy_locked();
}

// Here a status from answer_status replaces the command: the scatter-gather list is not even read,
// and the target does not see the request.
void SasIoc::run_scsi_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f, Device* d) {
  if (d->answer_count) {
    // The device took nothing: the status alone, no data, no sense.
    --d->answer_count;
    std::vector<uint8_t> r = reply_header(kFuncScsiIo, 12, kStatusSuccess);
    put<uint16_t>(r, 0, get<uint16_t>(f, 0));
    r[20] = d->answer_scsi_status;
    queue_reply_locked(smid, queue, std::move(r));
    return;
  }
  finish_scsi_locked(smid, queue, f, d);
}

void SasIoc::finish_scsi_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f, Device* d) {
  uint16_t handle = get<uint16_t>(f, 0);
  uint32_t control = get<uint32_t>(f, 60);
  uint32_t data_length = get<uint32_t>(f, 28);
  uint8_t cdb_length = static_cast<uint8_t>(get<uint16_t>(f, 36) & 0x1F);
  uint32_t sense_low = get<uint32_t>(f, 12);
  uint8_t sense_room = f[18];
  auto reply = [&](uint16_t status, uint8_t scsi_status, uint8_t state, uint32_t transfer, uint32_t sense_count) {
    std::vector<uint8_t> r = reply_header(kFuncScsiIo, 12, status);
    put<uint16_t>(r, 0, handle);
    r[20] = scsi_status;
    r[21] = state;
    put<uint32_t>(r, 24, transfer);
    put<uint32_t>(r, 28, sense_count);
    queue_reply_locked(smid, queue, std::move(r));
  };
  // The reply once the data has moved: the status with its sense, an
  // underrun, or success.
  auto conclude = [&](const ScsiOutcome& o, uint32_t moved) {
    if (o.status) {
      uint8_t state = 0;
      // The count is the full sense length even when the host's buffer is smaller: with 32 bytes
      // of sense and room for 18, 18 are written and 32 reported. The sense is marked valid only
      // if the write went through.
      uint32_t count = static_cast<uint32_t>(o.sense.size());
      if (!o.sense.empty()) {
        uint64_t sense_addr = static_cast<uint64_t>(sense_high_) << 32 | sense_low;
        size_t n = std::min<size_t>(o.sense.size(), sense_room);
        if (dma_write(sense_addr, o.sense.data(), n)) state = kStateAutosenseValid;
      }
      reply(kStatusSuccess, o.status, state, moved, count);
      return;
    }
    // A good status with less data than asked for, such as 512 of 4096 bytes, needs a full reply
    // so that the host learns the count.
    if (moved < data_length) {
      reply(kStatusScsiDataUnderrun, 0, 0, moved, 0);
      return;
    }
    queue_success_locked(get<uint16_t>(f, 0) ? static_cast<uint16_t>(smid) : smid, queue, 0);
  };
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  if (data_length && !sgl_locked(f, static_cast<uint32_t>(f[20]) * 4, &sgl)) {
    reply(kStatusInvalidSgl, 0, 0, 0, 0);
    return;
  }
  ++stats_.scsi_ios;
  if (f[2]) ++stats_.chained_ios;
  stats_.most_sges = std::max<uint32_t>(stats_.most_sges, static_cast<uint32_t>(sgl.size()));
  // Summed in 64 bits: 8192 elements of nearly 16 MiB each would overflow 32.
  uint64_t room = 0;
  for (auto& e : sgl) room += e.second;
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(data_length, room));
  std::vector<uint8_t> cdb(f.begin() + 64, f.begin() + 64 + std::min<uint8_t>(cdb_length ? cdb_length : 16, 32));
  uint32_t moved = 0;
  // A read or write of blocks that fits the list moves straight between
  // the medium and host memory, once every element it touches is known
  // good; anything else, or a list that fails, goes through a buffer.
  bool write = false;
  uint64_t need = d->target->in_place_bytes(cdb, &write);
  // The direction bits must match the command exactly; a request with neither or both set takes
  // the buffered path.
  if (need && need <= length && (control & (kDataIn | kDataOut)) == (write ? kDataOut : kDataIn)) {
    // A write takes the whole list's bytes from the host, a read fills
    // what it needs.
    uint64_t span = write ? length : need, at = 0;
    std::vector<std::span<uint8_t>> pieces;
    bool master = function_.command() & PCI_COMMAND_MASTER;
    for (auto& [addr, len] : sgl) {
      // With bus mastering off no piece is collected, so the span is not reached and the buffered
      // path takes over.
      if (at == span || !master) break;
      uint64_t n = std::min<uint64_t>(len, span - at);
      // Every piece is checked before the target runs, so giving up here has moved nothing and the
      // buffered path can start afresh.
      if (!kernel_.arena().dma_ok(addr, n)) break;
      add_piece(pieces, static_cast<uint8_t*>(kernel_.arena().ptr(addr)), n);
      at += n;
    }
    if (at == span) {
      stats_.dma += pieces.size();
      uint64_t in_bytes = 0;
      ScsiOutcome o = d->target->execute_in_place(cdb, pieces, span, &in_bytes);
      moved = write ? length : static_cast<uint32_t>(in_bytes);
      conclude(o, moved);
      return;
    }
  }
  std::vector<uint8_t> out;
  if (control & kDataOut) {
    out.resize(length);
    size_t at = 0;
    for (auto& [addr, len] : sgl) {
      size_t n = std::min<size_t>(len, length - at);
      if (!n) break;
      // The host's data is gathered in full before execute(), so a bad element ends the request
      // with the medium untouched.
      if (!dma_read(addr, out.data() + at, n)) {
        reply(kStatusInvalidSgl, 0, 0, 0, 0);
        return;
      }
      at += n;
    }
  }
  std::vector<uint8_t> in;
  ScsiOutcome o = d->target->execute(cdb, out, in, length);
  if (control & kDataIn) {
    // The target may return less than the list holds; conclude() then reports the shortfall as an
    // underrun.
    size_t total = std::min<size_t>(in.size(), length);
    for (auto& [addr, len] : sgl) {
      size_t n = std::min<size_t>(len, total - moved);
      if (!n) break;
      if (!dma_write(addr, in.data() + moved, n)) {
        reply(kStatusInvalidSgl, 0, 0, moved, 0);
        return;
      }
      moved += static_cast<uint32_t>(n);
    }
  } else if (control & kDataOut) {
    // A write counts as moving everything gathered from the host, whatever the target's status.
    moved = length;
  }
  conclude(o, moved);
}

// ---------------------------------------------------------------------------
// Task management, the SATA pass-through, device removal

void SasIoc::task_mgmt_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint16_t handle = get<uint16_t>(f, 0);
  uint8_t type = f[5];
  uint16_t mid = get<uint16_t>(f, 48);
  char line[64];
  if (type == kTmAbortTask || type == kTmQueryTask)
    snprintf(line, sizeof line, "tm %u 0x%x %u", type, handle, mid);
  else
    snprintf(line, sizeof line, "tm %u 0x%x", type, handle);
  // Logged before the mode is looked at, so a request left unanswered shows up too. The log stops
  // growing at 4096 lines.
  if (tm_log_.size() < 4096) tm_log_.push_back(line);
  Device* d = device_by_handle(handle);
  auto answer = [&](uint16_t status, uint32_t terminated, uint8_t response = kTmResponseComplete) {
    std::vector<uint8_t> r = reply_header(kFuncTaskMgmt, 7, status);
    put<uint16_t>(r, 0, handle);
    r[4] = response;
    r[5] = type;
    put<uint32_t>(r, 20, terminated);
    queue_reply_locked(smid, 0, std::move(r));
  };
  // No reply at all: the host has to run into its own timeout.
  if (d && d->tm == TmMode::Silent) return;
  if (d && d->tm == TmMode::Fail) {
    answer(kStatusScsiTaskMgmtFailed, 0);
    return;
  }
  // A departed handle is still accepted, so the host can finish its reset of a drive that has
  // gone. With no device behind it, the request ends in success with nothing terminated.
  if (!d && !departed_.count(handle)) {
    answer(kStatusScsiInvalidDevHandle, 0);
    return;
  }
  if (type == kTmQueryTask) {
    // The task is present while the target holds it unanswered.
    bool present = false;
    for (const Held& h : held_) present = present || (h.handle == handle && h.smid == mid);
    for (const Held& h : busy_) present = present || (h.handle == handle && h.smid == mid);
    answer(kStatusSuccess, 0, present ? kTmResponseSucceeded : kTmResponseComplete);
    return;
  }
  uint32_t terminated = 0, held_terminated = 0;
  bool ends = type == kTmAbortTask || type == kTmAbortTaskSet || type == kTmClearTaskSet ||
              type == kTmTargetReset || type == kTmLogicalUnitReset;
  // What a hang holds and what the drive is still moving end alike.
  for (std::vector<Held>* list : {&held_, &busy_}) {
    std::vector<Held> keep;
    for (Held& h : *list) {
      // An abort hits the one task named by its smid; the set, unit and target functions hit
      // everything on the handle.
      bool hit = h.handle == handle && (type != kTmAbortTask || h.smid == mid);
      if (hit && ends) {
        terminate_locked(h, kStatusScsiTaskTerminated);
        ++terminated;
        if (list == &held_) ++held_terminated;
      } else {
        keep.push_back(std::move(h));
      }
    }
    *list = std::move(keep);
  }
  arm_busy_locked();
  if (d && d->target) {
    bool reset = type == kTmTargetReset || type == kTmLogicalUnitReset;
    // A hang ends when task management has ended something it held, or on a reset. An abort that
    // hits only a request in busy_ leaves it armed.
    if ((held_terminated || reset) && !d->hang_forever) d->hang_armed = false;
    if (reset) d->target->reset();
  }
  // Queued after the replies of the requests it ended, so the host sees those first.
  answer(kStatusSuccess, terminated);
}

void SasIoc::sata_passthrough_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint16_t handle = get<uint16_t>(f, 0);
  Device* d = device_by_handle(handle);
  std::vector<uint8_t> r = reply_header(kFuncSataPassthrough, 13, kStatusSuccess);
  put<uint16_t>(r, 0, handle);
  // Moves the reply out, so each path must call this just once and return.
  auto status = [&](uint16_t s, uint32_t log_info = 0) {
    put<uint16_t>(r, 14, static_cast<uint16_t>(s | (log_info ? kStatusLogInfoAvailable : 0)));
    put<uint32_t>(r, 16, log_info);
    queue_reply_locked(smid, 0, std::move(r));
  };
  if (!d || !d->target || !d->link || d->target->kind() != SasTarget::Kind::Sata) {
    status(kStatusScsiDeviceNotThere);
    return;
  }
  if (d->fail_count) {
    if (d->fail_count > 0) --d->fail_count;
    status(d->fail_status, d->fail_log_info);
    return;
  }
  // The command FIS starts at byte 28 of the request, with the ATA command in its third byte. The
  // reply carries a device-to-host FIS at byte 24, with status and error at bytes 26 and 27. Only
  // IDENTIFY DEVICE (0xEC) is carried out.
  uint8_t command = f[28 + 2];
  r[24] = 0x34;
  if (command != 0xEC) {
    r[26] = 0x51;  // aborted
    r[27] = 0x04;
    status(kStatusSuccess);
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  std::vector<uint8_t> id = static_cast<SataTarget&>(*d->target).identify();
  // Data goes to the first element alone, cut to its length: 512 bytes of identity into a 256-byte
  // element transfers 256. The list is parsed first, since sgl[0] exists only if it is not empty.
  if (!sgl_locked(f, 48, &sgl) || sgl.empty() || !dma_write(sgl[0].first, id.data(), std::min<size_t>(sgl[0].second, id.size()))) {
    status(kStatusInvalidSgl);
    return;
  }
  r[26] = 0x50;
  put<uint32_t>(r, 48, static_cast<uint32_t>(std::min<size_t>(sgl[0].second, id.size())));
  status(kStatusSuccess);
}

// SMP to the adapter's own address reaches its SGPIO target: READ GPIO
// REGISTER answers the GPIO_RX registers (four bytes each), WRITE GPIO
// REGISTER of GPIO_TX keeps the eight transmit bytes; without the target,
// or for any other function, a four-byte response with the function
// refused.
void SasIoc::smp_passthrough_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  std::vector<uint8_t> r = reply_header(kFuncSmpPassthrough, 7, kStatusSuccess);
  r.resize(std::max<size_t>(r.size(), 24));
  uint64_t address = get<uint64_t>(f, 16);
  uint16_t length = get<uint16_t>(f, 4);
  std::vector<uint8_t> request(f.begin() + 32, f.begin() + 32 + std::min<size_t>(length, f.size() - 32));
  // Starts out as a refusal that echoes the function; the branches below turn byte 2 to accepted
  // when they serve the request.
  std::vector<uint8_t> response = {0x41, request.size() > 1 ? request[1] : uint8_t{0}, 0x01, 0x00};
  if (!(f[0] & 0x80)) {
    put<uint16_t>(r, 14, kStatusInvalidField);  // only immediate requests here
    queue_reply_locked(smid, 0, std::move(r));
    return;
  }
  if (address != config_.sas_address) {
    r[13] = 0x02;  // no such SMP target
  } else if (sgpio_ && request.size() >= 5 && request[0] == 0x40 && request[1] == 0x02 && request[2] == 0x01) {
    response[2] = 0x00;
    uint8_t count = std::min<uint8_t>(request[4], 2);  // registers of four bytes; two hold the eight
    for (uint8_t i = 0; i < count * 4; ++i) response.push_back(sgpio_rx_locked(i));
    for (int i = 0; i < 4; ++i) response.push_back(0);  // CRC
  } else if (sgpio_ && request.size() >= 16 && request[0] == 0x40 && request[1] == 0x82 && request[2] == 0x03 &&
             request[3] == 0x00) {
    response[2] = 0x00;
    // The count is capped at two registers, so the highest byte read is request[15], which the
    // size test above guarantees.
    uint8_t count = std::min<uint8_t>(request[4], 2);
    for (uint8_t i = 0; i < count * 4; ++i) sgpio_tx_[i] = request[8 + i];
    for (int i = 0; i < 4; ++i) response.push_back(0);  // CRC
  }
  put<uint16_t>(r, 4, static_cast<uint16_t>(response.size()));
  r.insert(r.begin() + 24, response.begin(), response.end());
  // The insertion pushed any header bytes past 24 behind the response; this cuts them off. Reading
  // two registers gives 4 + 8 + 4 = 16 response bytes, a reply of 40 bytes and a length of 10
  // dwords.
  r.resize(24 + response.size());
  r[2] = static_cast<uint8_t>((r.size() + 3) / 4);
  queue_reply_locked(smid, 0, std::move(r));
}

void SasIoc::enclosure_event_locked(uint16_t handle, uint8_t reason, uint64_t logical_id, uint16_t slots,
                                    uint16_t start_slot, uint32_t phy_bits) {
  std::vector<uint8_t> data(20, 0);
  put<uint16_t>(data, 0, handle);
  data[2] = reason;
  put<uint64_t>(data, 4, logical_id);
  put<uint16_t>(data, 12, slots);
  put<uint16_t>(data, 14, start_slot);
  put<uint32_t>(data, 16, phy_bits);
  events_.push_back(Event{kEventSasEnclDeviceStatusChange, false, std::move(data), 0});
}

void SasIoc::io_unit_control_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint8_t op = f[4];
  uint16_t handle = get<uint16_t>(f, 12);
  uint16_t status = kStatusSuccess;
  if (op == kIoUnitRemoveDevice) {
    char line[32];
    snprintf(line, sizeof line, "remove 0x%x", handle);
    if (tm_log_.size() < 4096) tm_log_.push_back(line);
    // Removal is the host's last step for a departed drive and frees its handle for
    // new_handle_locked. For a device still there it is an invalid state, for an unknown handle an
    // invalid field.
    if (!departed_.erase(handle)) status = device_by_handle(handle) ? kStatusInvalidState : kStatusInvalidField;
  } else if (op == kIoUnitPhyClearErrorLog) {
    uint8_t phy = f[14];
    if (phy < phy_errors_.size()) {
      phy_errors_[phy] = PhyErrors{};
      ++phy_error_clears_;
    } else {
      status = kStatusInvalidField;
    }
  }
  // An operation other than the two above changes nothing and is answered with success.
  std::vector<uint8_t> r = reply_header(kFuncSasIoUnitControl, 5, status);
  r[0] = op;
  put<uint16_t>(r, 4, handle);
  queue_reply_locked(smid, 0, std::move(r));
}

}  // namespace zksim

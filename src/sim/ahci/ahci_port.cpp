#include "ahci/ahci_port.h"

#include <algorithm>
#include <cstring>

#include "kernel/pci.h"
#include "media/medium.h"
#include "sata/sata_drive.h"
#include "zkplat/arena.h"
#include "zkplat/clock.h"
#include "zkplat/pci_bus.h"

namespace zksim {

using namespace ahci;

// ---------------------------------------------------------------------------
// The bus.

bool AhciBus::read(uint64_t addr, void* buf, size_t len) const {
  if (!len) return true;
  if (!(function_.command() & PCI_COMMAND_MASTER) || !arena_.dma_ok(addr, len)) return false;
  std::memcpy(buf, arena_.ptr(addr), len);
  return true;
}

bool AhciBus::write(uint64_t addr, const void* buf, size_t len) const {
  if (!len) return true;
  if (!(function_.command() & PCI_COMMAND_MASTER) || !arena_.dma_ok(addr, len)) return false;
  std::memcpy(arena_.ptr(addr), buf, len);
  return true;
}

uint8_t* AhciBus::map(uint64_t addr, size_t len) const {
  if (!(function_.command() & PCI_COMMAND_MASTER) || !arena_.dma_ok(addr, len)) return nullptr;
  return static_cast<uint8_t*>(arena_.ptr(addr));
}

int64_t AhciBus::now_ns() const { return clock_.now_ns(); }

AhciBus::Stamp AhciBus::stamp() const { return {clock_.now_ns()}; }

int64_t AhciBus::elapsed_ns(const Stamp& since) const { return clock_.now_ns() - since.fw_ns; }

// ---------------------------------------------------------------------------
// Registers.

namespace {

constexpr uint32_t kCmdReset = kCmdSud | kCmdPod;

uint64_t join(uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(hi) << 32 | lo; }

void put_lba(uint8_t* fis, const ata::Registers& r) {
  fis[4] = static_cast<uint8_t>(r.lba);
  fis[5] = static_cast<uint8_t>(r.lba >> 8);
  fis[6] = static_cast<uint8_t>(r.lba >> 16);
  fis[7] = r.device;
  fis[8] = static_cast<uint8_t>(r.lba >> 24);
  fis[9] = static_cast<uint8_t>(r.lba >> 32);
  fis[10] = static_cast<uint8_t>(r.lba >> 40);
  fis[12] = static_cast<uint8_t>(r.count);
  fis[13] = static_cast<uint8_t>(r.count >> 8);
}

ata::Taskfile decode(const uint8_t* cfis) {
  ata::Taskfile tf;
  tf.command = cfis[2];
  tf.features = static_cast<uint16_t>(cfis[3] | cfis[11] << 8);
  tf.lba = uint64_t(cfis[4]) | uint64_t(cfis[5]) << 8 | uint64_t(cfis[6]) << 16 | uint64_t(cfis[8]) << 24 |
           uint64_t(cfis[9]) << 32 | uint64_t(cfis[10]) << 40;
  tf.device = cfis[7];
  tf.count = static_cast<uint16_t>(cfis[12] | cfis[13] << 8);
  tf.control = cfis[15];
  return tf;
}

int tag_of(const SataCommand& c) { return (c.tf.count >> 3) & 0x1F; }

}  // namespace

AhciPort::AhciPort(const AhciPortConfig& cfg, AhciBus& bus, const AhciStrictness& strict, uint64_t seed)
    : cfg_(cfg), bus_(bus), strict_(strict), rng_(seed) {
  cmd_ = kCmdReset | (cfg.hot_plug ? kCmdHpcp : 0) | (cfg.external ? kCmdEsp : 0) | (cfg.alpe ? kCmdAlpe : 0);
}

uint32_t AhciPort::interrupt_status() const {
  // PCS and PRCS are PxSERR.DIAG.X and .N seen through PxIS.
  uint32_t is = is_ & ~(kIsPcs | kIsPrcs);
  if (serr_ & kSerrDiagX) is |= kIsPcs;
  if (serr_ & kSerrDiagN) is |= kIsPrcs;
  return is;
}

uint32_t AhciPort::pending_interrupts() {
  advance_link();
  return interrupt_status() & ie_;
}

// The command list and the FIS receive stop some time after software asks:
// CR and FR read set until then.
bool AhciPort::command_running() const { return (cmd_ & kCmdSt) || bus_.now_ns() < cr_until_ns_; }
bool AhciPort::fis_running() const { return (cmd_ & kCmdFre) || bus_.now_ns() < fr_until_ns_; }

uint32_t AhciPort::read_cmd() const {
  uint32_t v = cmd_ | static_cast<uint32_t>(ccs_) << kCmdCcsShift;
  if (fis_running()) v |= kCmdFr;
  if (command_running()) v |= kCmdCr;
  return v;
}

bool AhciPort::strict_pending() const {
  return signature_pending_ || !queue_.empty() || running_ || fault_.has_value() || hang_on_.has_value() ||
         bus_.now_ns() < cr_until_ns_ ||
         bus_.now_ns() < fr_until_ns_;
}

uint32_t AhciPort::read(uint32_t offset) {
  advance_link();
  switch (offset) {
    case kPxClb:
      return clb_;
    case kPxClbu:
      return clbu_;
    case kPxFb:
      return fb_;
    case kPxFbu:
      return fbu_;
    case kPxIs:
      return interrupt_status();
    case kPxIe:
      return ie_;
    case kPxCmd:
      return read_cmd();
    case kPxTfd:
      return tfd_;
    case kPxSig:
      return sig_;
    case kPxSsts: {
      AhciPortStatus s = status();
      return s.det | s.spd << 4 | (s.det == kDetUp ? 1u << 8 : 0);
    }
    case kPxSctl:
      return sctl_;
    case kPxSerr:
      return serr_;
    case kPxSact:
      return sact_;
    case kPxCi:
      return ci_;
    default:
      return 0;
  }
}

void AhciPort::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    // The bases may change only while their engine is stopped (AHCI leaves
    // a write while it runs undefined: this HBA ignores it).
    case kPxClb:
    case kPxClbu:
      if (strict_.ignore_base_writes_while_running && command_running()) {
        ++ignored_base_writes_;
        break;
      }
      if (offset == kPxClb)
        clb_ = value & ~0x3FFu;
      else
        clbu_ = value;
      break;
    case kPxFb:
    case kPxFbu:
      if (strict_.ignore_base_writes_while_running && fis_running()) {
        ++ignored_base_writes_;
        break;
      }
      if (offset == kPxFb)
        fb_ = value & ~0xFFu;
      else
        fbu_ = value;
      break;
    case kPxIs:
      // PCS and PRCS clear only with PxSERR.DIAG.X and .N.
      is_ &= ~(value & ~(kIsPcs | kIsPrcs));
      break;
    case kPxIe:
      ie_ = value & kIsValid;
      break;
    case kPxCmd:
      write_cmd(value);
      break;
    case kPxSctl:
      write_sctl(value);
      break;
    case kPxSerr:
      serr_ &= ~value;
      break;
    case kPxSact:
      if (cmd_ & kCmdSt) sact_ |= value;
      break;
    case kPxCi:
      if (cmd_ & kCmdSt) ci_ |= value;
      break;
    default:
      break;
  }
}

void AhciPort::write_cmd(uint32_t value) {
  cmd_ = (cmd_ & ~kCmdStored) | (value & kCmdStored);
  if (value & kCmdFre) cmd_ |= kCmdFre;
  bool was_running = cmd_ & kCmdSt;
  if (was_running && !(value & kCmdSt)) {
    // Stopping the engine drops what the driver issued; a command the
    // device is still working on finishes without moving its data, and the
    // device keeps its queued commands (it may finish them later: only a
    // reset takes them from it).
    cmd_ &= ~kCmdSt;
    ci_ = sact_ = 0;
    ccs_ = 0;
    halted_ = false;
    if (running_) running_->orphan = true;
    for (Fetched& q : queue_) q.orphan = true;
    cr_until_ns_ = bus_.now_ns() + strict_.stop_latency_ns;
  } else if (!was_running && (value & kCmdSt) && (cmd_ & kCmdFre)) {
    // The engine needs the FIS receive area running first.
    cmd_ |= kCmdSt;
    halted_ = false;
    next_slot_ = 0;
    ++st_starts_;
    cr_until_ns_ = 0;
  }
  if (!(value & kCmdFre) && !(cmd_ & kCmdSt) && (cmd_ & kCmdFre)) {
    cmd_ &= ~kCmdFre;
    fr_until_ns_ = bus_.now_ns() + strict_.stop_latency_ns;
  }
  if ((value & kCmdClo) && !(cmd_ & kCmdSt)) tfd_ &= ~static_cast<uint32_t>(ata::kBsy | ata::kDrq);
}

void AhciPort::link_down(uint32_t det) {
  if (link_ == Link::Up) serr_ |= kSerrDiagN;
  link_ = det == kDetOffline ? Link::Offline : Link::Resetting;
  tfd_ = kTfdNoDevice;
}

void AhciPort::write_sctl(uint32_t value) {
  uint32_t old_det = sctl_ & 0xF, det = value & 0xF;
  sctl_ = value & 0x000FFFFF;
  if (det == old_det) return;
  if (det == 1 || det == kDetOffline) {
    reset_start_ = bus_.stamp();
    link_down(det);
    return;
  }
  if (det != 0) return;
  if (old_det == 1) {
    // A COMRESET held too briefly may never reach the device: the link
    // trains again, but the device keeps its state and sends no signature.
    last_hold_ns_ = bus_.elapsed_ns(reset_start_);
    device_reset_ = last_hold_ns_ >= kMinComresetNs;
  } else {
    device_reset_ = true;  // the phy coming back on line resets the device
  }
  if (!present_) {
    link_ = Link::None;
    return;
  }
  if (device_reset_) {
    ++comresets_;
    device_->reset();
    drop_device_work();
  } else {
    ++short_comresets_;
  }
  link_ = Link::Training;
  train_start_ = bus_.stamp();
  advance_link();
}

// ---------------------------------------------------------------------------
// The link.

void AhciPort::advance_link() {
  if (link_ == Link::Training && present_ && bus_.elapsed_ns(train_start_) >= cfg_.link_delay_ns) link_up();
  if (signature_pending_ && link_ == Link::Up && present_ && bus_.now_ns() >= signature_due_ns_) send_signature();
}

void AhciPort::link_up() {
  link_ = Link::Up;
  // COMINIT came from the device: presence and PhyRdy both changed.
  serr_ |= kSerrDiagN | kSerrDiagX;
  if (!device_reset_) {
    tfd_ = ata::kBsy;
    return;
  }
  // A device just reset is busy (spinning up, running its diagnostics)
  // before it sends its signature.
  tfd_ = ata::kBsy;
  signature_pending_ = true;
  signature_due_ns_ = bus_.now_ns() + cfg_.reset_busy_ns;
  advance_link();
}

void AhciPort::send_signature() {
  signature_pending_ = false;
  ata::Registers sig = device_->signature();
  sig_ = static_cast<uint32_t>(sig.count & 0xFF) | static_cast<uint32_t>(sig.lba & 0xFFFFFF) << 8;
  post_register(sig, false);
}

void AhciPort::drop_device_work() {
  running_.reset();
  queue_.clear();
  signature_pending_ = false;
}

void AhciPort::attach(std::shared_ptr<SataDevice> dev) {
  device_ = std::move(dev);
  present_ = device_ != nullptr;
  if (!present_) return;
  device_->reset();
  device_reset_ = true;
  link_up();
  // Powered on long before anything looks: its signature is there.
  if (signature_pending_) send_signature();
}

void AhciPort::pull() {
  if (!present_) return;
  present_ = false;
  if (link_ == Link::Up) serr_ |= kSerrDiagN;
  link_ = Link::None;
  tfd_ = kTfdNoDevice;
  drop_device_work();
}

void AhciPort::insert(std::shared_ptr<SataDevice> dev) {
  if (present_) return;
  if (dev) device_ = std::move(dev);
  if (!device_) return;
  present_ = true;
  device_->reset();  // powered up
  device_reset_ = true;
  link_ = Link::Training;
  train_start_ = bus_.stamp();
  advance_link();
}

void AhciPort::drop_link() {
  if (link_ != Link::Up) return;
  link_ = Link::Lost;
  serr_ |= kSerrDiagN;
}

void AhciPort::hba_reset() {
  cmd_ = kCmdReset | (cmd_ & (kCmdHpcp | kCmdEsp));
  is_ = ie_ = serr_ = sact_ = ci_ = 0;
  sctl_ = 0;
  ccs_ = 0;
  halted_ = false;
  fault_.reset();
  drop_device_work();
  if (present_) {
    device_->reset();
    device_reset_ = true;
    link_ = Link::Training;
    train_start_ = bus_.stamp();
    advance_link();
  } else {
    link_ = Link::None;
    tfd_ = kTfdNoDevice;
  }
}

AhciPortStatus AhciPort::status() {
  AhciPortStatus s;
  s.implemented = true;
  s.present = present_;
  switch (link_) {
    case Link::None:
    case Link::Resetting:
      s.det = kDetNone;
      break;
    case Link::Offline:
      s.det = kDetOffline;
      break;
    case Link::Training:
    case Link::Lost:
      s.det = present_ ? kDetPresent : kDetNone;
      break;
    case Link::Up:
      s.det = kDetUp;
      break;
  }
  if (s.det == kDetUp) {
    int spd = std::clamp(device_->speed(), 1, 3);
    uint32_t limit = (sctl_ >> 4) & 0xF;
    if (limit) spd = std::min<int>(spd, static_cast<int>(limit));
    s.spd = static_cast<uint32_t>(spd);
  }
  s.cmd = read_cmd();
  s.tfd = tfd_;
  s.sig = sig_;
  s.is = interrupt_status();
  s.ie = ie_;
  s.serr = serr_;
  s.sact = sact_;
  s.ci = ci_;
  s.comresets = comresets_;
  s.short_comresets = short_comresets_;
  s.st_restarts = st_starts_ > 1 ? st_starts_ - 1 : 0;
  s.last_hold_ns = last_hold_ns_;
  s.led = led_;
  s.ignored_base_writes = ignored_base_writes_;
  s.queued_in_device = static_cast<int>(queue_.size());
  for (const Fetched& q : queue_) s.orphans += q.orphan ? 1 : 0;
  s.signature_pending = signature_pending_;
  return s;
}

// ---------------------------------------------------------------------------
// Received FISes and the task file.

void AhciPort::task_file(uint8_t status, uint8_t error) {
  tfd_ = static_cast<uint32_t>(error) << 8 | status;
  if (status & ata::kErr) is_ |= kIsTfes;
}

void AhciPort::post(uint32_t offset, const uint8_t* fis, size_t len) {
  if (!(cmd_ & kCmdFre)) return;
  if (!bus_.write(join(fb_, fbu_) + offset, fis, len)) fatal(kIsHbfs);
}

void AhciPort::post_register(const ata::Registers& r, bool interrupt) {
  uint8_t fis[20] = {};
  fis[0] = kFisRegD2H;
  fis[1] = interrupt ? 0x40 : 0;
  fis[2] = r.status;
  fis[3] = r.error;
  put_lba(fis, r);
  post(kRxRegister, fis, sizeof fis);
  task_file(r.status, r.error);
  if (interrupt) is_ |= kIsDhrs;
}

void AhciPort::post_pio_setup(const ata::Registers& r, bool to_host, uint32_t count, bool interrupt) {
  uint8_t fis[20] = {};
  fis[0] = kFisPioSetup;
  fis[1] = static_cast<uint8_t>((interrupt ? 0x40 : 0) | (to_host ? 0x20 : 0));
  fis[2] = ata::kDrdy | ata::kDsc | ata::kDrq;
  put_lba(fis, r);
  fis[15] = r.status;  // E_Status: the status once the data has moved
  fis[16] = static_cast<uint8_t>(count);
  fis[17] = static_cast<uint8_t>(count >> 8);
  post(kRxPioSetup, fis, sizeof fis);
  task_file(r.status, r.error);
  if (interrupt) is_ |= kIsPss;
}

void AhciPort::post_set_device_bits(uint8_t status, uint8_t error, uint32_t tags) {
  uint8_t fis[8] = {};
  fis[0] = kFisSetDeviceBits;
  fis[1] = 0x40;
  fis[2] = status & 0x77;
  fis[3] = error;
  std::memcpy(fis + 4, &tags, 4);
  post(kRxSetDeviceBits, fis, sizeof fis);
  sact_ &= ~tags;
  // A Set Device Bits FIS carries only the status bits outside BSY and DRQ.
  task_file(static_cast<uint8_t>((tfd_ & 0x88) | (status & 0x77)), error);
  is_ |= kIsSdbs;
}

void AhciPort::post_dma_setup(int tag, bool to_host, uint32_t count) {
  uint8_t fis[28] = {};
  fis[0] = kFisDmaSetup;
  fis[1] = to_host ? 0x20 : 0x80;  // direction, or auto-activate for data to the device
  fis[4] = static_cast<uint8_t>(tag);
  std::memcpy(fis + 20, &count, 4);
  post(kRxDmaSetup, fis, sizeof fis);
}

// ---------------------------------------------------------------------------
// The command engine.

bool AhciPort::engine_runs() const {
  return (cmd_ & kCmdSt) && ahci_enabled_ && !halted_ && link_ == Link::Up && present_ && device_ &&
         !device_->hung();
}

bool AhciPort::answers_at_once() const {
  if (!strict_.answer_at_once || !engine_runs() || strict_pending() || device_->timed() ||
      device_->hang_armed())
    return false;
  auto* drive = dynamic_cast<SataDrive*>(device_.get());
  if (!drive) return false;
  auto* memory = dynamic_cast<MemoryMedium*>(&drive->medium());
  return memory && memory->fault_count() == 0;
}

void AhciPort::fatal(uint32_t bit) {
  // The HBA stops the port; whatever the device was doing is lost with it.
  is_ |= bit;
  halted_ = true;
  drop_device_work();
}

bool AhciPort::gather(const std::vector<Prd>& prds, std::vector<uint8_t>& out) {
  for (const Prd& p : prds) {
    size_t at = out.size();
    out.resize(at + p.len);
    if (!bus_.read(p.addr, out.data() + at, p.len)) return false;
  }
  return true;
}

AhciPort::Scatter AhciPort::scatter(const std::vector<Prd>& prds, const std::vector<uint8_t>& in, uint32_t* moved) {
  size_t done = 0;
  for (const Prd& p : prds) {
    if (done == in.size()) break;
    size_t n = std::min<size_t>(p.len, in.size() - done);
    if (!bus_.write(p.addr, in.data() + done, n)) return Scatter::BusError;
    done += n;
    if (p.interrupt && n == p.len) is_ |= kIsDps;
  }
  *moved = static_cast<uint32_t>(done);
  return done < in.size() ? Scatter::Overflow : Scatter::Ok;
}

bool AhciPort::fetch(int slot) {
  ccs_ = slot;
  next_slot_ = (slot + 1) % kSlots;
  CommandHeader h;
  uint8_t cfis[64];
  Fetched f;
  f.slot = slot;
  if (!bus_.read(join(clb_, clbu_) + 32u * static_cast<uint32_t>(slot), &h, sizeof h)) {
    fatal(kIsHbfs);
    return false;
  }
  uint64_t table = join(h.ctba, h.ctbau) & ~0x7Full;
  uint32_t prdtl = h.dw0 >> 16;
  std::vector<ahci::Prd> raw(prdtl);
  if (!bus_.read(table + kCtCfis, cfis, sizeof cfis) ||
      ((h.dw0 & kHeaderAtapi) && !bus_.read(table + kCtAcmd, f.cmd.packet, sizeof f.cmd.packet)) ||
      !bus_.read(table + kCtPrdt, raw.data(), raw.size() * sizeof(ahci::Prd))) {
    fatal(kIsHbfs);
    return false;
  }
  for (const auto& p : raw) {
    Prd d{join(p.dba, p.dbau), (p.dbc & kPrdDbcMask) + 1, (p.dbc & kPrdInterrupt) != 0};
    // Data moves in words: an odd address or count is a fault on the bus.
    if ((d.addr & 1) || (d.len & 1)) {
      fatal(kIsHbfs);
      return false;
    }
    f.prds.push_back(d);
  }
  if (cfis[0] != kFisRegH2D || !(cfis[1] & 0x80)) {
    // Not a command: the device refuses it.
    post_register({ata::kStatusError, ata::kAbrt, 0, 0, 0}, true);
    halted_ = true;
    return true;
  }
  f.cmd.tf = decode(cfis);
  if (hang_on_ && f.cmd.tf.command == *hang_on_) {
    hang_on_.reset();
    device_->hang();
  }
  if (device_->hangs_on_receipt()) {
    tfd_ |= ata::kBsy;
    return true;
  }
  f.plan = device_->plan(f.cmd);
  f.ready_ns = device_->due_ns(bus_.now_ns(), f.cmd);
  if (f.plan.queued) {
    start_queued(std::move(f));
  } else if (!queue_.empty()) {
    // A non-queued command while queued ones are outstanding: the device
    // aborts it and every queued command, and logs that a non-queued
    // command caused it.
    ata::Registers abort{ata::kStatusError, ata::kAbrt, f.cmd.tf.lba, f.cmd.tf.count, f.cmd.tf.device};
    device_->queue_failed(0, abort, true);
    queue_.clear();
    post_register(abort, true);
    halted_ = true;
  } else {
    tfd_ |= ata::kBsy;
    running_ = std::move(f);
  }
  return true;
}

void AhciPort::start_queued(Fetched f) {
  int tag = tag_of(f.cmd);
  for (const Fetched& q : queue_) {
    if (tag_of(q.cmd) != tag) continue;
    // A tag still in use: the device aborts the whole queue.
    ata::Registers abort{ata::kStatusError, ata::kAbrt, f.cmd.tf.lba, 0, f.cmd.tf.device};
    queue_failure(tag, abort, true);
    return;
  }
  ata::Registers r = device_->accept_queued(f.cmd);
  if (r.status & ata::kErr) {
    post_register(r, true);
    halted_ = true;
    return;
  }
  // The device takes the command and releases the link (BSY clear, no
  // interrupt); the HBA then clears its issue bit.
  post_register(r, false);
  complete(f.slot);
  queue_.push_back(std::move(f));
}

void AhciPort::queue_failure(int tag, const ata::Registers& regs, bool non_queued) {
  device_->queue_failed(tag, regs, non_queued);
  queue_.clear();
  // Every outstanding command is aborted; their PxSACT bits stay set.
  post_set_device_bits(ata::kDrdy | ata::kErr, ata::kAbrt, 0);
  halted_ = true;
}

bool AhciPort::map_prds(const Fetched& f, uint64_t need) {
  pieces_.clear();
  uint64_t room = 0;
  for (const Prd& p : f.prds) {
    uint8_t* at = bus_.map(p.addr, p.len);
    if (!at) return false;
    add_piece(pieces_, at, p.len);
    room += p.len;
  }
  return room >= need;
}

bool AhciPort::run_in_device(const Fetched& f, Data& d, Result* r) {
  if (fault_ == PortFault::InterfaceFatal || fault_ == PortFault::HostBusData) {
    uint32_t bit = fault_ == PortFault::InterfaceFatal ? kIsIfs : kIsHbds;
    fault_.reset();
    fatal(bit);
    return false;
  }
  if (fault_ == PortFault::InterfaceNonFatal) {
    fault_.reset();
    is_ |= kIsInfs;
  }
  // A read or write of blocks moves between the medium and host memory
  // directly once every PRD is known good; anything else, or a list the
  // port cannot take whole, goes through a buffer.
  uint64_t need = f.plan.transfer == Transfer::None ? 0 : device_->in_place_bytes(f.cmd);
  if (need && map_prds(f, need)) {
    d.in_place = true;
    if (f.plan.data_out())
      for (const Prd& p : f.prds) d.out_bytes += p.len;
    *r = device_->execute_in_place(f.cmd, pieces_, &d.in_bytes);
    pieces_.clear();
  } else {
    std::vector<uint8_t> out;
    if (f.plan.data_out() && !gather(f.prds, out)) {
      fatal(kIsHbfs);
      return false;
    }
    *r = device_->execute(f.cmd, out, d.in);
    d.out_bytes = static_cast<uint32_t>(out.size());
  }
  if (r->short_data) {
    fatal(kIsIfs);
    return false;
  }
  return true;
}

bool AhciPort::deliver(const Fetched& f, const Data& d, uint32_t* moved) {
  Scatter s = Scatter::Ok;
  if (d.in_place) {
    // The data is in place already; the PRDs it filled whole may ask for
    // an interrupt.
    uint64_t done = 0;
    for (const Prd& p : f.prds) {
      if (done == d.in_bytes) break;
      uint64_t n = std::min<uint64_t>(p.len, d.in_bytes - done);
      done += n;
      if (p.interrupt && n == p.len) is_ |= kIsDps;
    }
    *moved = static_cast<uint32_t>(done);
  } else {
    s = scatter(f.prds, d.in, moved);
  }
  if (s == Scatter::BusError) {
    fatal(kIsHbfs);
    return false;
  }
  if (s == Scatter::Overflow || fault_ == PortFault::Overflow) {
    fault_.reset();
    is_ |= kIsOfs;
    if (strict_.overflow_stops_command) {
      // The command does not complete: its issue bit stays and the port
      // takes nothing more until software stops it.
      halted_ = true;
      return false;
    }
  }
  return true;
}

void AhciPort::finish_non_queued() {
  Fetched f = std::move(*running_);
  running_.reset();
  if (f.orphan) {
    post_register({}, true);
    return;
  }
  Data d;
  Result r;
  if (!run_in_device(f, d, &r)) return;
  uint32_t moved = d.out_bytes;
  if (f.plan.data_in() && !deliver(f, d, &moved)) {
    // After an overflow the device still ends the command with its status;
    // the HBA has stopped and leaves the command issued.
    if (is_ & kIsOfs) post_register(r.regs, true);
    return;
  }
  uint64_t prdbc = join(clb_, clbu_) + 32u * static_cast<uint32_t>(f.slot) + offsetof(CommandHeader, prdbc);
  bus_.write(prdbc, &moved, sizeof moved);
  bool error = r.regs.status & ata::kErr;
  if (f.plan.pio() && f.plan.data_in() && !f.plan.packet && !error) {
    // PIO data-in ends with the data: the PIO Setup FIS carries the
    // final status and there is no register FIS.
    post_pio_setup(r.regs, true, moved, true);
  } else {
    if (f.plan.pio() && !error) post_pio_setup(r.regs, f.plan.data_in(), moved, false);
    post_register(r.regs, true);
  }
  // A failed command stays issued, with CCS on it, until software stops
  // the engine.
  if (error)
    halted_ = true;
  else
    complete(f.slot);
}

// Runs one queued command. A good one adds its tag to *done (the tags the
// next Set Device Bits FIS reports); false when the port or the device
// failed it, after the tags done so far have been reported.
bool AhciPort::run_queued(Fetched f, uint32_t* done) {
  int tag = tag_of(f.cmd);
  Data d;
  Result r;
  auto report = [&] {
    if (*done) post_set_device_bits(ata::kDrdy, 0, *done);
    *done = 0;
  };
  if (!run_in_device(f, d, &r)) {
    report();
    return false;
  }
  uint32_t moved = d.out_bytes;
  if (r.regs.status & ata::kErr) {
    report();
    queue_failure(tag, r.regs, false);
    return false;
  }
  post_dma_setup(tag, f.plan.data_in(), f.plan.data_in() ? static_cast<uint32_t>(d.in_size()) : moved);
  if (f.plan.data_in() && !deliver(f, d, &moved)) {
    report();
    return false;
  }
  *done |= 1u << tag;
  return true;
}

// A queued command issued before ST was cleared: the device still runs it
// and moves its data (the HBA takes it as it would any data FIS), but no
// tag of the port's present commands is set free by it.
void AhciPort::finish_orphan(Fetched f) {
  Data d;
  Result r;
  uint32_t moved = 0;
  if (!run_in_device(f, d, &r)) return;
  if (r.regs.status & ata::kErr) {
    queue_failure(tag_of(f.cmd), r.regs, false);
    return;
  }
  if (f.plan.data_in() && !d.in_place) scatter(f.prds, d.in, &moved);
}

// The device finishes queued commands that are due: orphans whenever the
// link is up; the port's own while the engine runs, in the device's own
// order and several to a Set Device Bits FIS when it reorders.
void AhciPort::complete_queued(int64_t now, int64_t* next) {
  auto due = [&](int64_t at) { *next = *next < 0 ? at : std::min(*next, at); };
  for (size_t i = 0; i < queue_.size();) {
    if (!queue_[i].orphan) {
      ++i;
      continue;
    }
    if (queue_[i].ready_ns > now || link_ != Link::Up) {
      if (link_ == Link::Up) due(queue_[i].ready_ns);
      ++i;
      continue;
    }
    Fetched f = std::move(queue_[i]);
    queue_.erase(queue_.begin() + static_cast<long>(i));
    finish_orphan(std::move(f));
  }
  if (!engine_runs()) return;
  std::vector<size_t> ready;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].ready_ns <= now)
      ready.push_back(i);
    else
      due(queue_[i].ready_ns);
  }
  if (ready.empty()) return;
  size_t take = 1;
  if (strict_.ncq_out_of_order) {
    std::shuffle(ready.begin(), ready.end(), rng_);
    take = 1 + static_cast<size_t>(rng_() % ready.size());
  }
  std::vector<Fetched> batch;
  ready.resize(take);
  std::sort(ready.begin(), ready.end(), std::greater<>());
  for (size_t i : ready) {
    batch.push_back(std::move(queue_[i]));
    queue_.erase(queue_.begin() + static_cast<long>(i));
  }
  if (strict_.ncq_out_of_order) std::shuffle(batch.begin(), batch.end(), rng_);
  uint32_t done = 0;
  for (Fetched& f : batch) {
    if (!engine_runs()) break;
    if (!run_queued(std::move(f), &done)) return;
  }
  if (done) post_set_device_bits(ata::kDrdy, 0, done);
}

int64_t AhciPort::step() {
  advance_link();
  int64_t next = -1;
  auto due = [&](int64_t at) { next = next < 0 ? at : std::min(next, at); };
  if (link_ == Link::Training && present_) due(train_start_.fw_ns + cfg_.link_delay_ns);
  if (signature_pending_ && link_ == Link::Up && present_) due(signature_due_ns_);
  if (running_ && running_->orphan && link_ == Link::Up) {
    if (running_->ready_ns <= bus_.now_ns())
      finish_non_queued();
    else
      due(running_->ready_ns);
  }
  for (;;) {
    int64_t now = bus_.now_ns();
    bool moved = false;
    // The device takes every command issued to it before it reports any:
    // what it then holds it may finish in any order.
    if (engine_runs() && !running_ && !(tfd_ & (ata::kBsy | ata::kDrq))) {
      for (int i = 0; i < kSlots; ++i) {
        int slot = (next_slot_ + i) % kSlots;
        if (!(ci_ & (1u << slot))) continue;
        fetch(slot);
        moved = true;
        break;
      }
      if (moved) continue;
    }
    if (engine_runs() && running_) {
      if (running_->ready_ns <= now) {
        finish_non_queued();
        moved = true;
      } else {
        due(running_->ready_ns);
      }
    }
    size_t before = queue_.size();
    int64_t queue_next = -1;
    complete_queued(now, &queue_next);
    if (queue_next >= 0) due(queue_next);
    if (queue_.size() != before) moved = true;
    if (!moved) break;
  }
  return next;
}

}  // namespace zksim

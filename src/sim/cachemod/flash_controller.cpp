/*
 * Models the controller as a register file, one page buffer and a command runner in front of the
 * two NAND devices. A command written with the go bit only arms go_; the next 4-byte write of the
 * length runs it, so address, column and any data in the page buffer must be in place by then.
 * run() moves bytes between buffer_ and the flash, rewinds the port and sets the done bits, which
 * the firmware clears by writing ones. Once a device is in sync mode, the delay registers decide
 * whether its bytes pass undamaged.
 */
#include "cachemod/flash_controller.h"

#include <algorithm>
#include <cstring>

namespace zksim {

namespace {

constexpr uint8_t kStatusReady = 0xE0, kStatusFail = 0x01;
constexpr uint32_t kDone = 0x4;

// ONFI's parameter page CRC (polynomial 0x8005, seed 0x4F4E) over bytes 0-253.
uint16_t onfi_crc(const uint8_t* p, size_t n) {
  // Works from the top bit down with no final inversion. The page's first two bytes cancel the
  // seed: 'O' turns 0x4F4E into 0x004E, eight shifts make that 0x4E00, and 'N' brings it to 0.
  uint16_t crc = 0x4F4E;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

std::vector<uint8_t> parameter_page() {
  std::vector<uint8_t> p(256, 0);
  memcpy(p.data(), "ONFI", 4);
  p[4] = 0x02;                               // revision 1.0
  memcpy(p.data() + 32, "ZK-NAND-8G      ", 12);
  put32(p.data() + 80, NandFlash::kPageData);
  // The spare size of 128 fits the low byte; the byte above it stays 0 from the fill.
  p[84] = static_cast<uint8_t>(NandFlash::kSpare);
  put32(p.data() + 92, NandFlash::kPagesPerBlock);
  put32(p.data() + 96, NandFlash::kBlocks);
  p[100] = 1;                                // one unit per device
  p[129] = 0x1F;                             // asynchronous timing modes 0-4
  p[139] = 0x1F;                             // synchronous timing modes 0-4
  p[140] = 0x00;
  // Must come after every other field is set, since it covers bytes 0-253; it is stored low byte
  // first.
  uint16_t crc = onfi_crc(p.data(), 254);
  p[254] = static_cast<uint8_t>(crc);
  p[255] = static_cast<uint8_t>(crc >> 8);
  return p;
}

}  // namespace

uint32_t FlashController::reg(uint32_t offset) const {
  uint32_t v = 0;
  if (offset + 4 <= regs_.size()) memcpy(&v, regs_.data() + offset, 4);
  return v;
}

// Goes past the checks in write(), which is how the controller changes kNvStat although a register
// write to it is dropped.
void FlashController::set(uint32_t offset, uint32_t value) {
  if (offset + 4 <= regs_.size()) memcpy(regs_.data() + offset, &value, 4);
}

// Only the low six bits count, so 0x54 is taken as 20, the lower edge of the CE1 window. A device
// outside sync mode ignores its delay.
bool FlashController::dqs_good(uint32_t device) const {
  if (!sync_[device]) return true;
  uint32_t d = reg(device ? kDqsCe2 : kDqsCe1) & 0x3F;
  return d >= kDqsLow[device] && d <= kDqsHigh[device];
}

bool FlashController::write_delay_good() const {
  uint32_t d = reg(kWriteDelay) & 0x1F;
  return d >= kWriteLow && d <= kWriteHigh;
}

uint64_t FlashController::read(uint32_t offset, unsigned size) {
  if (offset == kPort) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      // The first byte lands lowest: a 4-byte read of "ONFI" gives 0x49464E4F. Past the buffer's
      // end the port yields 0xFF, but the position still moves on.
      uint8_t b = pos_ < buffer_.size() ? buffer_[pos_] : 0xFF;
      ++pos_;
      v |= static_cast<uint64_t>(b) << (8 * i);
    }
    return v;
  }
  if (offset == kPortPos) return pos_;
  if (offset == kStatus && size == 4) return faults_.never_ready ? 0 : 0x10;
  uint64_t v = 0;
  if (offset + size <= regs_.size()) memcpy(&v, regs_.data() + offset, size);
  return v;
}

void FlashController::write(uint32_t offset, uint64_t value, unsigned size) {
  if (offset == kPort) {
    for (unsigned i = 0; i < size; ++i, ++pos_)
      if (pos_ < buffer_.size()) buffer_[pos_] = static_cast<uint8_t>(value >> (8 * i));
    return;
  }
  if (offset == kPortPos) {
    pos_ = static_cast<uint32_t>(value);
    return;
  }
  if (offset + size > regs_.size()) return;
  if (offset == kTransfer || offset == kEvent) {
    // Ones clear and zeros leave alone: writing 0x4 drops bit 2 and keeps the rest of the low
    // byte.
    regs_[offset] &= static_cast<uint8_t>(~value);
    return;
  }
  if (offset == kStatus || offset == kNvStat) return;  // the controller's own
  memcpy(regs_.data() + offset, &value, size);
  if (offset == kCommand && size == 4) go_ = (value & kGo) != 0;
  if (offset == kLength && size == 4 && go_) {
    // Disarmed before the run, so writing the length again does not repeat the command.
    go_ = false;
    run(reg(kCommand));
  }
  if (offset == kControl && (value & 0x4)) {
    // A restore: the option ROM does it at power-on in this machine, so the
    // controller finds nothing more to copy.
    set(kControl, static_cast<uint32_t>(value) & ~0x4u);
    set(kNvStat, faults_.restore_never_ends ? 0x1 : 0x2);
    set(kIfcStat, faults_.restore_conditions);
    set(kUncorrectable, faults_.restore_uncorrectable);
  }
}

void FlashController::run(uint32_t command) {
  ++commands_;
  // The limit of one page keeps the program and read copies below inside buffer_.
  uint32_t address = reg(kAddress), column = reg(kColumn), length = std::min(reg(kLength), NandFlash::kPageBytes);
  uint32_t device = (address & kCe2) ? 1 : 0;
  // Address 0x40000083 gives device 1, block 2, page 3, as 0x83 is 2 x 64 + 3.
  uint32_t block = (address >> 6) & 0xFFF, page = address & 0x3F;
  uint8_t op = static_cast<uint8_t>(command);
  pos_ = 0;
  uint8_t& st = flash_status_[device];
  switch (op) {
    case 0xFF:
      sync_[device] = false;
      st = kStatusReady;
      break;
    case 0x90: {
      static const uint8_t kMaker[5] = {0x9C, 0xD3, 0x51, 0x95, 0x58};
      const uint8_t* id = (column & 0xFF) == 0x20 ? reinterpret_cast<const uint8_t*>("ONFI") : kMaker;
      uint32_t n = (column & 0xFF) == 0x20 ? 4 : 5;
      std::fill(buffer_.begin(), buffer_.end(), 0);
      memcpy(buffer_.data(), id, n);
      if (faults_.bad_id_byte >= 0 && static_cast<uint32_t>(faults_.bad_id_byte) < n) buffer_[faults_.bad_id_byte] = 0;
      break;
    }
    case 0xEC: {
      auto p = parameter_page();
      std::copy(p.begin(), p.end(), buffer_.begin());
      break;
    }
    case 0x70:
      buffer_[0] = st;
      break;
    case 0xEF:
      // The feature value is taken from the page buffer, so the firmware loads it through the port
      // first. Features other than 1 change nothing but the status.
      if ((column & 0xFF) == 0x01) sync_[device] = (buffer_[0] & 0x10) != 0;
      st = kStatusReady;
      break;
    case 0x60:
      // A failure shows only in the status that command 0x70 fetches (0xE1); the done bits are set
      // below either way.
      st = flash_.erase(device, block) ? kStatusReady : kStatusReady | kStatusFail;
      break;
    case 0x80: {
      std::vector<uint8_t> data(buffer_.begin(), buffer_.begin() + length);
      // Only the copy is damaged, not buffer_, and the status still reports success, so the damage
      // shows up only when the page is read back.
      if (sync_[device] && !write_delay_good())
        for (size_t i = 0; i < data.size(); i += 7) data[i] ^= 0x24;
      st = flash_.program(device, block, page, column, data.data(), length) ? kStatusReady
                                                                             : kStatusReady | kStatusFail;
      break;
    }
    case 0x00:
      flash_.read(device, block, page, column, buffer_.data(), length);
      // The damage is done in the buffer while the flash keeps its bytes: the same read with a
      // good delay returns them intact.
      if (!dqs_good(device))
        for (uint32_t i = 0; i < length; i += 5) buffer_[i] ^= 0x81;
      break;
    default:
      break;
  }
  // Codes without a case end here too, with the done bits set. never_ends holds back only the
  // event bit; the transfer bit still appears.
  regs_[kTransfer] |= kDone;
  if (!faults_.never_ends) regs_[kEvent] |= kDone;
}

}  // namespace zksim

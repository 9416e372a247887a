// The SAS adapter model's periphery: the link-error counters of its phys
// (SAS PHY page 1), the firmware image that FW_DOWNLOAD and FW_UPLOAD move,
// and the host's diagnostic buffers (DIAG_BUFFER_POST, DIAG_RELEASE) with
// the trace records the IOC writes into a posted trace buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "i2c/i2c_device.h"
#include "sas/sas_defs.h"
#include "sas/sas_ioc.h"
#include "zkplat/kernel.h"

namespace zksim {

using namespace mpi;

namespace {

// FW_DOWNLOAD and FW_UPLOAD: the transaction context element's image
// offset and size, then the list.
constexpr size_t kFwImageOffset = 24, kFwImageSize = 28, kFwSgl = 32;
constexpr size_t kFwUploadReplyActualSize = 20;
// Caps offset plus length of a download at 4 MiB, which also bounds how large the stored image can
// grow.
constexpr size_t kMaxFirmwareImage = 4u << 20;
// DIAG_BUFFER_POST: the buffer's address and length, the product-specific
// words.
constexpr size_t kDiagAddress = 12, kDiagLength = 20, kDiagProductSpecific = 24;
// The buffer type is added to this shift, so type 1 (snapshot) tests bit 4.
constexpr uint32_t kDiagCapabilityShift = 3;  // IOCCapabilities bits 3-5: trace, snapshot, extended
constexpr uint32_t kTraceRecord = 16;

}  // namespace

// The caller holds mu_ and has checked that phy is below phy_errors_.size(), because the index is
// used as it comes. The first 12 bytes stay zero here, and the four counters fill the rest of the
// 28.
void SasIoc::phy_page_locked(uint32_t phy, std::vector<uint8_t>* bytes) {
  bytes->assign(28, 0);
  const PhyErrors& e = phy_errors_[phy];
  put<uint32_t>(*bytes, 12, e.invalid_dword);
  put<uint32_t>(*bytes, 16, e.disparity);
  put<uint32_t>(*bytes, 20, e.loss_of_sync);
  put<uint32_t>(*bytes, 24, e.reset_problem);
}

bool SasIoc::set_phy_errors(int phy, const PhyErrors& e) {
  std::lock_guard lk(mu_);
  if (phy < 0 || static_cast<size_t>(phy) >= phy_errors_.size()) return false;
  phy_errors_[static_cast<size_t>(phy)] = e;
  return true;
}

// Refusal is kept apart from the counters, so they survive it and can still be read through
// phy_errors(). Repeating the same setting changes nothing.
bool SasIoc::refuse_phy_page(int phy, bool on) {
  std::lock_guard lk(mu_);
  if (phy < 0 || static_cast<size_t>(phy) >= phy_errors_.size()) return false;
  if (on)
    refused_phy_pages_.insert(phy);
  else
    refused_phy_pages_.erase(phy);
  return true;
}

std::optional<SasIoc::PhyErrors> SasIoc::phy_errors(int phy) const {
  std::lock_guard lk(mu_);
  if (phy < 0 || static_cast<size_t>(phy) >= phy_errors_.size()) return std::nullopt;
  return phy_errors_[static_cast<size_t>(phy)];
}

uint64_t SasIoc::phy_error_clears() const {
  std::lock_guard lk(mu_);
  return phy_error_clears_;
}

std::vector<uint8_t> SasIoc::firmware_image() const {
  std::lock_guard lk(mu_);
  return fw_image_;
}

SasIoc::DiagBuffer SasIoc::diag_buffer(int type) const {
  std::lock_guard lk(mu_);
  // An unknown type gives a default buffer, which reads as not posted. The result is a copy and
  // does not follow later trace writes.
  return type >= 0 && type < 3 ? diag_buffers_[type] : DiagBuffer{};
}

uint64_t SasIoc::trace_records() const {
  std::lock_guard lk(mu_);
  return trace_seq_;
}

// Checks the list and its total, gathers the data, and only then touches the stored image. Each
// outcome, good or bad, ends in one reply on queue 0.
void SasIoc::fw_download_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint32_t offset = get<uint32_t>(f, kFwImageOffset);
  uint32_t size = get<uint32_t>(f, kFwImageSize);
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  uint16_t status = kStatusSuccess;
  uint64_t total = 0;
  if (!sgl_locked(f, kFwSgl, &sgl)) {
    status = kStatusInvalidSgl;
  } else {
    // The sum is 64 bits wide so that several 32-bit lengths cannot wrap past the checks below. A
    // total below the stated size is accepted. Offset 0x3FF000 with 0x1000 bytes ends exactly at
    // the 4 MiB limit and passes; one byte more is refused.
    for (auto& e : sgl) total += e.second;
    if (total > size || static_cast<uint64_t>(offset) + total > kMaxFirmwareImage) status = kStatusInvalidField;
  }
  if (status == kStatusSuccess) {
    // The data is staged here first, so a DMA failure on a later element leaves the stored image
    // as it was.
    std::vector<uint8_t> part(total);
    size_t at = 0;
    for (auto& [addr, len] : sgl) {
      if (!dma_read(addr, part.data() + at, len)) {
        status = kStatusInvalidSgl;
        break;
      }
      at += len;
    }
    if (status == kStatusSuccess) {
      // The image grows but never shrinks here. With 0x1000 bytes stored, a download of 0x1000 at
      // offset 0x3000 makes it 0x4000 long with zeros in the gap; a shorter download over an old
      // image keeps the old tail.
      if (fw_image_.size() < offset + total) fw_image_.resize(offset + total);
      std::copy(part.begin(), part.end(), fw_image_.begin() + offset);
    }
  }
  std::vector<uint8_t> r = reply_header(kFuncFwDownload, 5, status);
  r[0] = f[0];
  queue_reply_locked(smid, 0, std::move(r));
}

// The lengths in the scatter-gather list decide how much is sent. Elements go out one by one, so
// those before a failing one have already reached host memory.
void SasIoc::fw_upload_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint32_t offset = get<uint32_t>(f, kFwImageOffset);
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  uint16_t status = kStatusSuccess;
  if (!sgl_locked(f, kFwSgl, &sgl)) {
    status = kStatusInvalidSgl;
  } else {
    size_t at = offset;
    for (auto& [addr, len] : sgl) {
      std::vector<uint8_t> part(len, 0);
      // Bytes past the end of the image go out as zeros. With 0x1800 bytes stored, offset 0x1000
      // and an element of 0x1000, the host gets 0x800 image bytes and then 0x800 zeros.
      for (size_t i = 0; i < len && at + i < fw_image_.size(); ++i) part[i] = fw_image_[at + i];
      if (!dma_write(addr, part.data(), len)) {
        status = kStatusInvalidSgl;
        break;
      }
      at += len;
    }
  }
  std::vector<uint8_t> r = reply_header(kFuncFwUpload, 6, status);
  r[0] = f[0];
  // This is the length of the whole stored image, not of the part just sent, and it is filled in
  // on failure too.
  put<uint32_t>(r, kFwUploadReplyActualSize, static_cast<uint32_t>(fw_image_.size()));
  queue_reply_locked(smid, 0, std::move(r));
}

void SasIoc::diag_post_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint8_t type = f[1];
  uint64_t address = get<uint64_t>(f, kDiagAddress);
  uint32_t length = get<uint32_t>(f, kDiagLength);
  uint16_t status = kStatusSuccess;
  // The type is tested first because it is then used as a shift and as an array index. The
  // capability bit, a non-zero length and a host range fit for DMA must all hold, or the earlier
  // posting of that type stays untouched.
  if (type > 2 || !(config_.facts.capabilities >> (kDiagCapabilityShift + type) & 1) || !length ||
      !kernel_.arena().dma_ok(address, length)) {
    status = kStatusInvalidField;
  } else {
    DiagBuffer& b = diag_buffers_[type];
    b.posted = true;
    b.address = address;
    b.length = length;
    // Posting again over a posted buffer replaces it, and trace records start at its beginning.
    b.written = 0;
    b.extended_type = f[0];
    std::copy_n(f.begin() + kDiagProductSpecific, b.product_specific.size(), b.product_specific.begin());
  }
  std::vector<uint8_t> r = reply_header(kFuncDiagBufferPost, 5, status);
  r[0] = f[0];
  r[1] = type;
  queue_reply_locked(smid, 0, std::move(r));
}

// Only the posted flag is cleared, which is enough to stop trace_locked. Address, length and write
// position remain readable through diag_buffer(). Releasing a buffer that is not posted gets its
// own status rather than success.
void SasIoc::diag_release_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint8_t type = f[1];
  uint16_t status = kStatusSuccess;
  if (type > 2)
    status = kStatusInvalidField;
  else if (!diag_buffers_[type].posted)
    status = kStatusDiagnosticReleased;
  else
    diag_buffers_[type].posted = false;
  std::vector<uint8_t> r = reply_header(kFuncDiagRelease, 5, status);
  r[1] = type;
  queue_reply_locked(smid, 0, std::move(r));
}

void SasIoc::trace_locked(uint8_t function, uint16_t smid) {
  DiagBuffer& b = diag_buffers_[0];
  if (!b.posted || b.length < kTraceRecord) return;
  // Record layout: tag in bytes 0-3, function in 4, SMID in 6-7, sequence number in 8-15; byte 5
  // stays zero.
  uint8_t rec[kTraceRecord] = {'Z', 'K', 'T', 'R'};
  rec[4] = function;
  std::memcpy(rec + 6, &smid, 2);
  // The number is taken before the write, so trace_records() also counts a record whose DMA
  // failed. After a wrap, the highest number marks the newest record.
  uint64_t seq = ++trace_seq_;
  std::memcpy(rec + 8, &seq, 8);
  // Records are never split across the end. In a 40-byte buffer they go to 0 and 16; the third
  // would end at 48, so it goes back to 0 and the last 8 bytes stay unused.
  if (b.written + kTraceRecord > b.length) b.written = 0;
  // After a failed write the position stays, and the next record tries the same place.
  if (dma_write(b.address + b.written, rec, kTraceRecord)) b.written += kTraceRecord;
}

// ---------------------------------------------------------------------------
// I2C behind the Toolbox ISTWI tool, and the bus-reset GPIOs

namespace {

constexpr uint8_t kIstwiTool = 0x03;
constexpr uint8_t kIstwiWriteData = 0x10, kIstwiSequence = 0x20;
constexpr uint8_t kIstwiNoAck = 1, kIstwiDataNak = 2, kIstwiStopped = 4, kIstwiBusStuck = 8, kIstwiNoDevice = 0x10;
constexpr size_t kMfg8Entries = 28, kMfg8EntrySize = 20;
constexpr size_t kIoUnit3GpioVal = 8;

}  // namespace

// Keeps the list of devices and Manufacturing page 8 in step: a device's position in i2c_ is the
// entry index that toolbox_locked looks up. The pointer is stored without ownership, so the device
// must outlive its use here.
void SasIoc::attach_i2c(uint8_t bus, I2cDevice* device, uint8_t type, uint8_t offset_width, uint32_t params) {
  std::lock_guard lk(mu_);
  // The configuration can override the caller's offset width, so that page 8 lists the device as
  // having none.
  for (const auto& [b, a] : config_.i2c_no_offset)
    if (b == bus && a == device->address()) offset_width = 0;
  i2c_.push_back({bus, device});
  Page& p = pages_[static_cast<uint32_t>(kPageManufacturing) << 8 | 8];
  size_t n = i2c_.size();
  // The page grows to hold the new entry and never shrinks. The second device's entry starts at 28
  // + 20 = 48, so the page needs at least 68 bytes.
  p.bytes.resize(std::max(p.bytes.size(), kMfg8Entries + n * kMfg8EntrySize));
  p.bytes[24] = static_cast<uint8_t>(n);
  size_t at = kMfg8Entries + (n - 1) * kMfg8EntrySize;
  put<uint32_t>(p.bytes, at, 0x10u | static_cast<uint32_t>(offset_width & 7) << 8);  // 400 kHz
  p.bytes[at + 4] = type;
  p.bytes[at + 5] = bus;
  // The page holds the 7-bit address: a device at 0xA0 is listed as 0x50.
  p.bytes[at + 6] = static_cast<uint8_t>(device->address() >> 1);
  put<uint32_t>(p.bytes, at + 12, params);
}

I2cDevice* SasIoc::i2c_device(uint8_t bus, uint8_t address) const {
  std::lock_guard lk(mu_);
  for (const I2cEntry& e : i2c_)
    if (e.bus == bus && e.device->address() == address) return e.device;
  return nullptr;
}

uint64_t SasIoc::i2c_bus_resets(uint8_t bus) const {
  std::lock_guard lk(mu_);
  return bus == kI2cBusLow ? bus_resets_[0] : bus == kI2cBusHigh ? bus_resets_[1] : 0;
}

std::vector<std::string> SasIoc::gpio_log() const {
  std::lock_guard lk(mu_);
  return gpio_log_;
}

std::vector<int64_t> SasIoc::gpio_log_times() const {
  std::lock_guard lk(mu_);
  return gpio_log_ns_;
}

// Clearing the flag here frees the bus without counting a reset or resetting its devices, unlike a
// pulse seen by gpio_written_locked.
bool SasIoc::set_i2c_stuck(uint8_t bus, bool stuck) {
  if (bus != kI2cBusLow && bus != kI2cBusHigh) return false;
  std::lock_guard lk(mu_);
  i2c_stuck_[bus == kI2cBusLow ? 0 : 1] = stuck;
  return true;
}

bool SasIoc::i2c_stuck(uint8_t bus) const {
  std::lock_guard lk(mu_);
  return (bus == kI2cBusLow && i2c_stuck_[0]) || (bus == kI2cBusHigh && i2c_stuck_[1]);
}

void SasIoc::toolbox_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  std::vector<uint8_t> r = reply_header(kFuncToolbox, 8, kStatusSuccess);
  r[0] = f[0];
  uint16_t index = get<uint16_t>(f, 20);
  uint8_t action = f[22];
  uint16_t tx = get<uint16_t>(f, 24), rx = get<uint16_t>(f, 26);
  put<uint16_t>(r, 20, index);
  r[22] = action;
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  // Moves the reply away, so it may run only once per request; each path below returns right after
  // it. The count's place and width depend on the action.
  auto finish = [&](uint16_t status, uint8_t istwi, uint32_t count) {
    put<uint16_t>(r, 14, status);
    r[23] = istwi;
    if (action == kIstwiSequence)
      put<uint16_t>(r, 24, static_cast<uint16_t>(count));
    else
      put<uint32_t>(r, 28, count);
    queue_reply_locked(smid, 0, std::move(r));
  };
  if (f[0] != kIstwiTool || (action != kIstwiWriteData && action != kIstwiSequence)) return finish(kStatusInvalidField, 0, 0);
  // A sequence needs two elements: the first holds the bytes to write, the second receives the
  // bytes read.
  if (!sgl_locked(f, 48, &sgl) || sgl.empty() || (action == kIstwiSequence && sgl.size() < 2))
    return finish(kStatusInvalidSgl, 0, 0);
  // From here on, trouble on the bus is reported as IOC success with a non-zero IstwiStatus, so
  // the host has to look at both.
  if (index >= i2c_.size()) return finish(kStatusSuccess, kIstwiNoDevice, 0);
  I2cDevice* d = i2c_[index].device;
  const uint8_t bus = i2c_[index].bus;
  // The flags are read directly because i2c_stuck() would lock mu_ again, and std::mutex is not
  // recursive.
  if ((bus == kI2cBusLow && i2c_stuck_[0]) || (bus == kI2cBusHigh && i2c_stuck_[1]))
    return finish(kStatusSuccess, kIstwiBusStuck, 0);
  // The shorter of the request's count and the element wins: a count of 4 with a 2-byte element
  // sends 2. The host data is fetched before the bus is started, so a bad address disturbs no
  // device.
  std::vector<uint8_t> head(std::min<uint32_t>(tx, sgl[0].second));
  if (!dma_read(sgl[0].first, head.data(), head.size())) return finish(kStatusInvalidSgl, 0, 0);
  if (!d->start(false)) {
    d->deselect();
    return finish(kStatusSuccess, kIstwiNoAck, 0);
  }
  uint32_t written = 0;
  for (uint8_t b : head) {
    if (!d->write(b)) {
      d->stop();
      return finish(kStatusSuccess, kIstwiDataNak, written);
    }
    ++written;
  }
  if (action == kIstwiWriteData) {
    d->stop();
    return finish(kStatusSuccess, 0, written);
  }
  // A repeated start with no stop before it, the usual I2C way to write an offset and then read
  // from it.
  if (!d->start(true)) {
    d->deselect();
    return finish(kStatusSuccess, kIstwiNoAck, 0);
  }
  std::vector<uint8_t> in;
  uint32_t want = std::min<uint32_t>(rx, sgl[1].second);
  uint8_t istwi = 0;
  while (in.size() < want) {
    uint8_t b;
    // A device that stops early does not void the read: the bytes already received are still
    // delivered, with their count and the status that says it stopped.
    if (!d->read(&b)) {
      istwi = kIstwiStopped;
      break;
    }
    in.push_back(b);
  }
  d->stop();
  if (!in.empty() && !dma_write(sgl[1].first, in.data(), in.size())) return finish(kStatusInvalidSgl, 0, 0);
  finish(kStatusSuccess, istwi, static_cast<uint32_t>(in.size()));
}

// IO Unit page 3 was written: GPIO 1 holds the lower bus in reset, GPIO 2
// the higher; a line that goes from set to clear has pulsed a reset.
void SasIoc::gpio_written_locked() {
  Page* p = find_page(kPageIoUnit, 3);
  if (!p) return;
  for (int line = 0; line < 2; ++line) {
    // Each GPIO value takes two bytes, so GPIO 1 is at offset 10 and GPIO 2 at 12; bit 0 is the
    // level.
    bool on = get<uint16_t>(p->bytes, kIoUnit3GpioVal + 2 * static_cast<size_t>(line + 1)) & 1;
    // Only a change counts. Writing the page again with the same levels logs nothing and resets
    // nothing.
    if (on == reset_line_[line]) continue;
    reset_line_[line] = on;
    char text[32];
    snprintf(text, sizeof text, "gpio %d %s", line + 1, on ? "on" : "off");
    // Text and time are added together so that equal indexes match. Once the log is full, lines
    // are dropped but the resets below still happen.
    if (gpio_log_.size() < 4096) {
      gpio_log_.push_back(text);
      gpio_log_ns_.push_back(kernel_.clock().now_ns());
    }
    // Setting the line only records it; the devices are reset when it is cleared again.
    if (on) continue;
    i2c_stuck_[line] = false;  // the reset frees the held lines
    ++bus_resets_[line];
    uint8_t bus = line == 0 ? kI2cBusLow : kI2cBusHigh;
    for (I2cEntry& e : i2c_)
      if (e.bus == bus) e.device->reset();
  }
}

}  // namespace zksim

// The SAS adapter model's periphery: the link-error counters of its phys
// (SAS PHY page 1), the firmware image that FW_DOWNLOAD and FW_UPLOAD move,
// and the host's diagnostic buffers (DIAG_BUFFER_POST, DIAG_RELEASE) with
// the trace records the IOC writes into a posted trace buffer.
#include <algorithm>
#include <cstring>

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
constexpr size_t kMaxFirmwareImage = 4u << 20;
// DIAG_BUFFER_POST: the buffer's address and length, the product-specific
// words.
constexpr size_t kDiagAddress = 12, kDiagLength = 20, kDiagProductSpecific = 24;
constexpr uint32_t kDiagCapabilityShift = 3;  // IOCCapabilities bits 3-5: trace, snapshot, extended
constexpr uint32_t kTraceRecord = 16;

}  // namespace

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
  return type >= 0 && type < 3 ? diag_buffers_[type] : DiagBuffer{};
}

uint64_t SasIoc::trace_records() const {
  std::lock_guard lk(mu_);
  return trace_seq_;
}

void SasIoc::fw_download_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint32_t offset = get<uint32_t>(f, kFwImageOffset);
  uint32_t size = get<uint32_t>(f, kFwImageSize);
  std::vector<std::pair<uint64_t, uint32_t>> sgl;
  uint16_t status = kStatusSuccess;
  uint64_t total = 0;
  if (!sgl_locked(f, kFwSgl, &sgl)) {
    status = kStatusInvalidSgl;
  } else {
    for (auto& e : sgl) total += e.second;
    if (total > size || static_cast<uint64_t>(offset) + total > kMaxFirmwareImage) status = kStatusInvalidField;
  }
  if (status == kStatusSuccess) {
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
      if (fw_image_.size() < offset + total) fw_image_.resize(offset + total);
      std::copy(part.begin(), part.end(), fw_image_.begin() + offset);
    }
  }
  std::vector<uint8_t> r = reply_header(kFuncFwDownload, 5, status);
  r[0] = f[0];
  queue_reply_locked(smid, 0, std::move(r));
}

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
  put<uint32_t>(r, kFwUploadReplyActualSize, static_cast<uint32_t>(fw_image_.size()));
  queue_reply_locked(smid, 0, std::move(r));
}

void SasIoc::diag_post_locked(uint16_t smid, const std::vector<uint8_t>& f) {
  uint8_t type = f[1];
  uint64_t address = get<uint64_t>(f, kDiagAddress);
  uint32_t length = get<uint32_t>(f, kDiagLength);
  uint16_t status = kStatusSuccess;
  if (type > 2 || !(config_.facts.capabilities >> (kDiagCapabilityShift + type) & 1) || !length ||
      !kernel_.arena().dma_ok(address, length)) {
    status = kStatusInvalidField;
  } else {
    DiagBuffer& b = diag_buffers_[type];
    b.posted = true;
    b.address = address;
    b.length = length;
    b.written = 0;
    b.extended_type = f[0];
    std::copy_n(f.begin() + kDiagProductSpecific, b.product_specific.size(), b.product_specific.begin());
  }
  std::vector<uint8_t> r = reply_header(kFuncDiagBufferPost, 5, status);
  r[0] = f[0];
  r[1] = type;
  queue_reply_locked(smid, 0, std::move(r));
}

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
  uint8_t rec[kTraceRecord] = {'Z', 'K', 'T', 'R'};
  rec[4] = function;
  std::memcpy(rec + 6, &smid, 2);
  uint64_t seq = ++trace_seq_;
  std::memcpy(rec + 8, &seq, 8);
  if (b.written + kTraceRecord > b.length) b.written = 0;
  if (dma_write(b.address + b.written, rec, kTraceRecord)) b.written += kTraceRecord;
}

}  // namespace zksim

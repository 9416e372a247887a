/*
 * Answers SMP requests as a SAS expander would, from state that the setters can change between
 * requests. Each request enters through answer, which records it, applies any forced result and
 * hands it to the builder for its function. A builder starts from the zeroed, headed response made
 * by head and fills fields at fixed offsets, numbers with the high byte first. One mutex guards
 * the state; answer holds it while a builder runs, so builders must not lock it again or call the
 * public methods that do.
 */
#include "sas/sas_expander_smp.h"

#include <algorithm>

namespace zksim {

namespace {

// Fills from the last byte back, so 256 in two bytes becomes 01 00 and higher bits that do not fit
// are dropped. It does not grow the vector; the response must already have its full size.
void put_be(std::vector<uint8_t>& v, size_t at, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i, value >>= 8) v[at + i] = static_cast<uint8_t>(value);
}

// Pads short text with spaces and cuts long text at n, with no terminator.
void put_text(std::vector<uint8_t>& v, size_t at, const std::string& text, size_t n) {
  for (size_t i = 0; i < n; ++i) v[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Full response sizes (with the four CRC bytes).
constexpr size_t kGeneralBytes = 72;
constexpr size_t kManufacturerBytes = 60;
constexpr size_t kDiscoverBytes = 116;
constexpr size_t kErrorLogBytes = 28;
constexpr size_t kPhyControlBytes = 8;

}  // namespace

SmpExpander::SmpExpander(uint64_t sas_address, uint16_t phys) : address_(sas_address), phys_(phys) {}

// A full DISCOVER response of 116 bytes gets a length of (116 - 8) / 4 = 27. A refusal leaves the
// length at 0, as does the zero-length setting.
std::vector<uint8_t> SmpExpander::head(uint8_t function, size_t size, uint8_t result) const {
  std::vector<uint8_t> r(size, 0);
  r[0] = 0x41;
  r[1] = function;
  r[2] = result;
  // The response length in dwords, without the header and the CRC.
  if (!length_zero_ && result == kAccepted && size >= 8) r[3] = static_cast<uint8_t>((size - 8) / 4);
  return r;
}

std::vector<uint8_t> SmpExpander::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> g(mu_);
  // A frame that is too short or not a request gets an empty answer and leaves no record.
  if (request.size() < 4 || request[0] != 0x40) return {};
  const uint8_t function = request[1];
  // Recorded before any check of the function or a forced result, so failed and unknown requests
  // count too.
  ++count_[function];
  lengths_[function] = {request[2], request[3]};
  // A request too short to carry a phy number is taken to ask about phy 0.
  const uint8_t phy = request.size() > 9 ? request[9] : 0;
  if (function == kDiscover || function == kReportPhyErrorLog || function == kPhyControl) asked_[function].push_back(phy);
  auto fault = fail_.find(function);
  // A stored kAccepted counts as no fault, so setting that result ends a forced failure.
  if (fault != fail_.end() && fault->second != kAccepted) return head(function, 8, fault->second);
  switch (function) {
    case kReportGeneral: return report_general();
    case kReportManufacturer: return report_manufacturer();
    case kDiscover: return discover(phy);
    case kReportPhyErrorLog: return phy_error_log(phy);
    case kPhyControl: return phy_control(phy, request.size() > 10 ? request[10] : 0);
    default: return head(function, 8, kUnknownFunction);
  }
}

std::vector<uint8_t> SmpExpander::report_general() {
  std::vector<uint8_t> r = head(kReportGeneral, kGeneralBytes);
  put_be(r, 4, change_count_, 2);
  put_be(r, 6, 256, 2);  // route indexes
  r[8] = long_ ? 0x80 : 0x00;
  r[9] = static_cast<uint8_t>(phys_);
  r[10] = static_cast<uint8_t>((t2t_ ? 0x80 : 0) | 0x02);  // configurable route table
  put_be(r, 12, enclosure_id_, 8);
  r[36] = zoning_ ? 0x01 : 0x00;
  return r;
}

std::vector<uint8_t> SmpExpander::report_manufacturer() {
  std::vector<uint8_t> r = head(kReportManufacturer, kManufacturerBytes);
  put_be(r, 4, change_count_, 2);
  r[8] = id_.sas11_format ? 0x01 : 0x00;
  put_text(r, 12, id_.vendor, 8);
  put_text(r, 20, id_.product, 16);
  put_text(r, 36, id_.revision, 4);
  put_text(r, 40, id_.component_vendor, 8);
  put_be(r, 48, id_.component_id, 2);
  r[50] = id_.component_revision;
  return r;
}

std::vector<uint8_t> SmpExpander::discover(uint8_t n) {
  // The count is checked before the phy's own state, so a phy beyond it does not exist even if it
  // was set up or marked vacant.
  if (n >= phys_) return head(kDiscover, 8, kPhyDoesNotExist);
  const Phy& p = phy_[n];
  if (p.vacant) return head(kDiscover, 8, kPhyVacant);
  std::vector<uint8_t> r = head(kDiscover, kDiscoverBytes);
  put_be(r, 4, change_count_, 2);
  r[9] = n;
  // The type goes in the upper half of the byte: 1 is sent as 0x10.
  r[12] = static_cast<uint8_t>(p.attached_type << 4);
  r[13] = p.link_rate;
  put_be(r, 16, address_, 8);
  put_be(r, 24, p.attached_address, 8);
  r[32] = n;
  r[44] = static_cast<uint8_t>(p.routing & 0x0F);
  r[45] = p.connector_type;
  r[46] = p.connector_element;
  // A search limited to position 0 is a prefix test. Products that begin with SWITCH carry the
  // port name at bytes 50 and 51, where others send the spin-up value; the others carry the name
  // at 110.
  const bool is_switch = id_.product.rfind("SWITCH", 0) == 0;
  if (is_switch)
    put_be(r, 50, p.port_name, 2);
  else
    r[50] = p.notify_spinup;
  r[108] = p.slot;
  r[109] = p.group;
  if (!is_switch) put_be(r, 110, p.port_name, 2);
  return r;
}

std::vector<uint8_t> SmpExpander::phy_error_log(uint8_t n) {
  if (n >= phys_) return head(kReportPhyErrorLog, 8, kPhyDoesNotExist);
  const Phy& p = phy_[n];
  if (p.vacant) return head(kReportPhyErrorLog, 8, kPhyVacant);
  std::vector<uint8_t> r = head(kReportPhyErrorLog, kErrorLogBytes);
  put_be(r, 4, change_count_, 2);
  r[9] = n;
  put_be(r, 12, p.invalid_dwords, 4);
  put_be(r, 16, p.disparity_errors, 4);
  put_be(r, 20, p.loss_of_sync, 4);
  put_be(r, 24, p.reset_problems, 4);
  return r;
}

std::vector<uint8_t> SmpExpander::phy_control(uint8_t n, uint8_t operation) {
  if (n >= phys_) return head(kPhyControl, kPhyControlBytes, kPhyDoesNotExist);
  Phy& p = phy_[n];
  if (p.vacant) return head(kPhyControl, kPhyControlBytes, kPhyVacant);
  // Operations other than this one are accepted without changing anything. A reset that goes
  // through raises the change count that later responses report; a refused one leaves both
  // counters alone.
  if (operation == 1) {  // LINK RESET
    if (p.refuse_link_reset) return head(kPhyControl, kPhyControlBytes, kFunctionFailed);
    ++p.link_resets;
    ++change_count_;
  }
  std::vector<uint8_t> r = head(kPhyControl, kPhyControlBytes);
  r[3] = 0;  // PHY CONTROL has no response data
  return r;
}

void SmpExpander::set_identity(const Identity& id) {
  std::lock_guard<std::mutex> g(mu_);
  id_ = id;
}
// Only the limit moves: state held for phys beyond a smaller count is kept, and shows again if the
// count grows.
void SmpExpander::set_phy_count(uint16_t phys) {
  std::lock_guard<std::mutex> g(mu_);
  phys_ = phys;
}
void SmpExpander::set_enclosure_id(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  enclosure_id_ = id;
}
void SmpExpander::set_long_responses(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  long_ = on;
}
void SmpExpander::set_zoning(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  zoning_ = on;
}
void SmpExpander::set_table_to_table(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  t2t_ = on;
}
void SmpExpander::set_response_length_zero(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  length_zero_ = on;
}
void SmpExpander::set_function_result(uint8_t function, uint8_t result) {
  std::lock_guard<std::mutex> g(mu_);
  fail_[function] = result;
}
// The lock covers the lookup, not what the caller does through the reference. While requests may
// be arriving, use update_phy and phy_copy, which copy the whole phy under the lock.
SmpExpander::Phy& SmpExpander::phy(uint16_t n) {
  std::lock_guard<std::mutex> g(mu_);
  return phy_[n];
}
void SmpExpander::update_phy(uint16_t n, const Phy& p) {
  std::lock_guard<std::mutex> g(mu_);
  phy_[n] = p;
}
SmpExpander::Phy SmpExpander::phy_copy(uint16_t n) {
  std::lock_guard<std::mutex> g(mu_);
  return phy_[n];
}
uint16_t SmpExpander::phy_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return phys_;
}
uint32_t SmpExpander::requests(uint8_t function) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = count_.find(function);
  return it == count_.end() ? 0 : it->second;
}
// Phys are listed in the order asked, repeats included, and only for the three functions whose phy
// number answer records.
std::vector<uint8_t> SmpExpander::phys_asked(uint8_t function) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = asked_.find(function);
  return it == asked_.end() ? std::vector<uint8_t>{} : it->second;
}
// Gives the two length bytes of the latest request, or a pair of zeros if there was none, which
// looks the same as a request that sent zeros.
std::pair<uint8_t, uint8_t> SmpExpander::last_lengths(uint8_t function) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = lengths_.find(function);
  return it == lengths_.end() ? std::pair<uint8_t, uint8_t>{} : it->second;
}

}  // namespace zksim

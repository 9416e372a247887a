// A SAS-2 expander's management side as the firmware reaches it by SMP:
// REPORT GENERAL, REPORT MANUFACTURER INFORMATION, DISCOVER, REPORT PHY
// ERROR LOG and PHY CONTROL (link reset). What it reports is set by the
// test or the machine: its identification, phy count (one byte, up to
// 255), long responses, zoning, table-to-table support, and per phy the
// connector, slot, group and port name, vacancy, the NOTIFY (ENABLE
// SPINUP) state and the error counters. A function can be made to fail
// with a function result of its own. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zksim {

class SmpExpander {
 public:
  static constexpr uint8_t kReportGeneral = 0x00;
  static constexpr uint8_t kReportManufacturer = 0x01;
  static constexpr uint8_t kDiscover = 0x10;
  static constexpr uint8_t kReportPhyErrorLog = 0x11;
  static constexpr uint8_t kPhyControl = 0x91;
  // Function results.
  static constexpr uint8_t kAccepted = 0x00;
  static constexpr uint8_t kUnknownFunction = 0x01;
  static constexpr uint8_t kFunctionFailed = 0x02;
  static constexpr uint8_t kPhyDoesNotExist = 0x10;
  static constexpr uint8_t kPhyVacant = 0x16;

  struct Phy {
    bool vacant = false;
    uint8_t attached_type = 1;   // end device
    uint8_t link_rate = 0x0A;    // 6 Gbit/s
    uint8_t routing = 0;         // routing attribute (DISCOVER byte 44 bits 0-3): 0 direct
    uint64_t attached_address = 0;
    uint8_t connector_type = 0x20;  // SAS drive backplane receptacle
    uint8_t connector_element = 0;
    uint8_t slot = 0;            // device slot number (byte 108)
    uint8_t group = 0xFF;        // device slot group number (byte 109)
    uint16_t port_name = 0;      // two characters, the first in the high byte
    uint8_t notify_spinup = 0;   // DISCOVER byte 50 (not on a switch)
    uint32_t invalid_dwords = 0, disparity_errors = 0, loss_of_sync = 0, reset_problems = 0;
    bool refuse_link_reset = false;
    uint32_t link_resets = 0;
  };

  struct Identity {
    std::string vendor = "ZKSIM";
    std::string product = "ZKS-EXPANDER";
    std::string revision = "0100";
    std::string component_vendor = "ZKSIM";
    uint16_t component_id = 0x0001;
    uint8_t component_revision = 1;
    bool sas11_format = true;    // REPORT MANUFACTURER INFORMATION byte 8 bit 0
  };

  explicit SmpExpander(uint64_t sas_address, uint16_t phys = 24);

  // Answers one request frame: the response frame (function result in
  // byte 2), as long as the function's full response; the caller takes as
  // much as was allocated.
  std::vector<uint8_t> answer(std::span<const uint8_t> request);

  void set_identity(const Identity& id);
  void set_phy_count(uint16_t phys);  // REPORT GENERAL gives it in one byte
  void set_enclosure_id(uint64_t id);
  void set_long_responses(bool on);
  void set_zoning(bool on);
  void set_table_to_table(bool on);
  // A SAS-1.1 expander: byte 3 (response length) of each response is 0.
  void set_response_length_zero(bool on);
  // Every later request of the function answers with the result (0: no fault).
  void set_function_result(uint8_t function, uint8_t result);
  Phy& phy(uint16_t n);  // created as needed; hold no reference across answer()
  void update_phy(uint16_t n, const Phy& p);
  Phy phy_copy(uint16_t n);
  uint16_t phy_count() const;
  // Requests answered, per function.
  uint32_t requests(uint8_t function) const;
  // The phys DISCOVER and REPORT PHY ERROR LOG asked about, in order.
  std::vector<uint8_t> phys_asked(uint8_t function) const;
  // Bytes 2 and 3 of the last request of the function.
  std::pair<uint8_t, uint8_t> last_lengths(uint8_t function) const;

 private:
  std::vector<uint8_t> report_general();
  std::vector<uint8_t> report_manufacturer();
  std::vector<uint8_t> discover(uint8_t phy);
  std::vector<uint8_t> phy_error_log(uint8_t phy);
  std::vector<uint8_t> phy_control(uint8_t phy, uint8_t operation);
  std::vector<uint8_t> head(uint8_t function, size_t size, uint8_t result = kAccepted) const;

  mutable std::mutex mu_;
  uint64_t address_;
  uint16_t phys_;
  Identity id_;
  uint64_t enclosure_id_ = 0;
  bool long_ = true, zoning_ = false, t2t_ = false, length_zero_ = false;
  uint16_t change_count_ = 1;
  std::map<uint8_t, uint8_t> fail_;
  std::map<uint16_t, Phy> phy_;
  std::map<uint8_t, uint32_t> count_;
  std::map<uint8_t, std::vector<uint8_t>> asked_;
  std::map<uint8_t, std::pair<uint8_t, uint8_t>> lengths_;
};

}  // namespace zksim

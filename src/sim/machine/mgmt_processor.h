// The server's management processor as the controller meets it: it owns
// the option ROM's first hand-over area, keeps a mailbox 32 bytes into it
// (a 68-byte CISS command list, the error information at +68 and the
// ownership word at +76) and its reply buffer behind, hands a sampling
// command to the controller by writing the controller's PCI slot into the
// ownership word, and takes the mailbox back once the controller's answer
// puts its own id there again. It has no thread: it acts when a tool asks
// and at times of firmware time (clock entries).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zkplat {
class Kernel;
}

namespace zksim {

class ManagementProcessor {
 public:
  static constexpr uint16_t kId = 0x00FF;
  static constexpr uint32_t kMailbox = 32;
  static constexpr uint32_t kErrorInfo = 68;   // in the mailbox
  static constexpr uint32_t kOwnership = 76;   // in the mailbox
  static constexpr uint32_t kErrorRoom = 272;
  static constexpr uint32_t kBuffer = 512;     // the reply buffer, in the area
  static constexpr uint32_t kBufferBytes = 12436;
  static constexpr uint32_t kAreaBytes = kBuffer + kBufferBytes;
  static constexpr uint32_t kDefaultMask = 0x400000;

  // `control` is the word the option ROM hands over (interval in bits 0-15).
  ManagementProcessor(zkplat::Kernel& kernel, uint64_t area_phys, uint32_t control);
  ~ManagementProcessor();
  ManagementProcessor(const ManagementProcessor&) = delete;
  ManagementProcessor& operator=(const ManagementProcessor&) = delete;

  // Leaves a sampling command with the section mask (the polling interval
  // added when the mask carries none) and hands the mailbox over. False,
  // with the reason, when the mailbox is not the management processor's.
  bool send(uint32_t mask, std::string* why);
  // A command every `seconds` of firmware time (0 stops).
  void every(uint32_t seconds, uint32_t mask);
  // Another owner holds the mailbox for `seconds`; then it is given back.
  void hold(uint32_t seconds, uint16_t owner);
  // The error information's length in the commands (also the one waiting).
  void set_error_length(uint32_t length);
  // The slot written into the ownership word.
  void set_slot(uint16_t slot);

  struct Status {
    uint16_t owner = 0;
    uint64_t sent = 0, answered = 0;
    uint32_t last_status = 0, last_reply = 0;
    uint32_t black_box = 0;  // the last reply's black-box length word; 0 without one
    uint32_t error_length = 16;
    uint16_t slot = 0;
  };
  Status status();
  std::vector<uint8_t> last_reply();

 private:
  zkplat::Kernel& kernel_;
  uint64_t area_phys_;
  uint32_t control_;
  std::mutex mu_;
  Status st_;
  bool waiting_ = false;
  bool stopping_ = false;  // the entries re-arm no more
  bool every_on_ = false;
  uint32_t every_mask_ = kDefaultMask;
  uint32_t tag_ = 0;
  std::vector<uint8_t> reply_;
  char poll_key_, every_key_, hold_key_;

  uint8_t* area();
  uint32_t owner_word();
  void set_owner_word(uint32_t w);
  bool send_locked(uint32_t mask, std::string* why);
  void arm_poll();
  void poll();
  void answered_locked();
};

}  // namespace zksim

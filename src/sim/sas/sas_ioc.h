// The SAS host bus adapter's message unit (the IOC) behind its register BAR
// and MSI-X table: IOC states RESET, READY, OPERATIONAL and FAULT with its
// code; the doorbell handshake (facts, port facts, init), answered at the
// register access; message-unit reset; hard reset through the diagnostic
// write sequence with the reset history; request frames by SMID with the
// three descriptor kinds; the reply-free queue, one reply-post queue per
// vector the host announced, address replies and an interrupt per queue;
// event notification with its EVENT_CHANGE, event acknowledgements, port
// enable and the configuration pages the host reads and writes.
//
// A posted request is carried out on the model's own thread, and the write
// that posts it returns once its reply is in the reply-post queue: the host
// polls for replies between busy waits, which move firmware time at once.
// The interrupt for a reply is raised from the model's thread after that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <array>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sas/sas_config.h"
#include "sas/sas_target.h"
#include "zkplat/arena.h"
#include "zkplat/threads.h"
#include "zkplat/clock.h"

namespace zkplat {
class Kernel;
class PciFunction;
}  // namespace zkplat

namespace zksim {

class I2cDevice;

// The PCI identity the IOC reports in its IOC page 0.
struct SasPciIdentity {
  uint16_t vendor = 0, device = 0, ss_vendor = 0, ss_device = 0;
  uint8_t revision = 0;
  uint32_t class_code = 0;
};

class SasIoc : public zkplat::MmioHandler {
 public:
  SasIoc(zkplat::Kernel& kernel, zkplat::PciFunction& function, const SasIocConfig& config,
         const SasPciIdentity& identity, int phys);
  ~SasIoc() override;
  SasIoc(const SasIoc&) = delete;
  SasIoc& operator=(const SasIoc&) = delete;

  uint64_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override;

  enum class State { Reset, Ready, Operational, Fault };

  // Model side. FAULT with a code; an IOC that restarts by itself (RESET,
  // then READY until the next init); an IOC held in RESET after every reset
  // until released.
  void fault(uint16_t code);
  void restart();
  void hold_reset(bool on);
  void set_faults(const SasIocFaults& faults);
  SasIocFaults faults() const;
  // An unsolicited event on the event-notification SMID; while acks are
  // withheld an event acknowledgement is taken and never answered.
  bool send_event(uint16_t event, bool ack_required);
  // The same with event data (its length follows from the data).
  bool send_event(uint16_t event, bool ack_required, const std::vector<uint8_t>& data);
  // An enclosure status change for the enclosure with this handle and
  // logical id: kEnclosureAdded or kEnclosureNotResponding.
  bool send_enclosure_event(uint16_t handle, uint8_t reason, uint64_t logical_id, uint16_t slots,
                            uint16_t start_slot, uint32_t phy_bits);
  // The SGPIO target's receive bytes (GPIO_RX registers 0 and 1, one byte
  // per bay position: bit 0 drive present, active low; bit 1 position
  // absent; bit 2 a group-id bit), and whether it answers at all. Its
  // eight transmit bytes (GPIO_TX) are what WRITE GPIO REGISTER last wrote.
  void set_sgpio(bool present, const std::array<uint8_t, 8>& registers = {});
  struct Sgpio {
    bool present = false;
    std::array<uint8_t, 8> tx{};
    std::array<uint8_t, 8> rx{};  // as read: the loop-back and stuck positions applied
    bool loop = false;
    std::array<int8_t, 8> stuck{-1, -1, -1, -1, -1, -1, -1, -1};  // bit 0 fixed at 0 or 1; -1 free
  };
  Sgpio sgpio() const;
  // Loop-back: a position's receive bit 0 reads 0 (a drive present)
  // exactly when its transmit byte is non-zero.
  void set_sgpio_loop(bool on);
  // A position whose receive bit 0 is fixed (0 or 1; -1 frees it).
  void set_sgpio_stuck(int position, int value);
  void set_sgpio_rx(int position, uint8_t value);
  void withhold_event_acks(bool on);
  // Replaces a page's bytes (its header is kept from the model).
  void set_page(uint8_t type, uint8_t number, const std::vector<uint8_t>& bytes);

  struct Status {
    State state = State::Reset;
    uint16_t fault_code = 0;
    uint64_t hard_resets = 0, message_unit_resets = 0, restarts = 0;
    uint64_t ioc_inits = 0, refused_inits = 0;
    uint32_t reply_post_depth = 0, reply_free_depth = 0, host_msix_vectors = 0, frame_dwords = 0;
    uint64_t register_reads = 0, pages_written = 0, requests = 0, replies = 0, interrupts = 0, dma = 0, event_acks = 0;
    uint32_t mask_at_message_unit_reset = 0;  // HostInterruptMask when the last one arrived
    uint32_t host_interrupt_mask = 0;
    uint64_t scsi_ios = 0, chained_ios = 0;  // SCSI I/O requests; those whose list had chains
    uint32_t most_sges = 0;                  // the longest scatter-gather list a request had
  };
  Status status() const;
  const SasIocConfig& config() const { return config_; }

  // Every configuration request the IOC took, in order.
  struct ConfigAccess {
    uint8_t action, type, number, ext_type;
    uint32_t page_address;
    uint64_t buffer;
    uint32_t length;
    std::vector<uint8_t> written;  // what a write carried
  };
  std::vector<ConfigAccess> config_log() const;

  // Topology. Bays are numbered from 0: an expander's bays, or the
  // adapter's phys when the drives sit directly on them.
  int bays() const;
  // Puts a device in an empty bay (before the IOC runs, or as a hot
  // insertion with its topology event); false when the bay is taken or
  // does not exist.
  bool attach(int bay, std::shared_ptr<SasTarget> target);
  // Takes the device out of its bay (its topology event follows); null when
  // the bay was empty.
  std::shared_ptr<SasTarget> pull(int bay);
  std::shared_ptr<SasTarget> target(int bay) const;
  // The link of a bay: down, the device is gone for the IOC (not
  // responding); up, it is added again with a new handle.
  bool set_link(int bay, bool up);
  enum class TmMode { Normal, Silent, Fail };
  // How task management for the bay's device is answered.
  bool set_tm_mode(int bay, TmMode mode);
  // The next SCSI command to the bay's device is never answered, nor any
  // after it, until an abort of it, a logical unit or target reset (or,
  // with `forever`, nothing at all).
  bool hang(int bay, bool forever = false);
  // The next `count` SCSI commands to the bay end with this IOCStatus and
  // log information instead of running.
  bool fail_with(int bay, uint16_t ioc_status, uint32_t log_info, int count);
  // The next `count` SCSI commands to the bay's device are answered with
  // this SCSI status (BUSY 0x08, TASK SET FULL 0x28...) and no data, as a
  // device whose task set is full answers.
  bool answer_status(int bay, uint8_t scsi_status, int count);
  // The commands a hang holds for the bay's device run now, in the order
  // they came, and the hang is disarmed; false when none was held.
  bool release(int bay);
  // Clears the bay's hang, TM and status faults.
  bool clear(int bay);
  // Sends a topology change list as it stands (bad events for tests):
  // entries of (handle, reason) from StartPhyNum, with the lengths the
  // entry count gives, or `length_dwords` when non-zero.
  bool send_topology_event(uint16_t expander_handle, uint8_t start_phy,
                           const std::vector<std::pair<uint16_t, uint8_t>>& entries, uint8_t length_dwords = 0);

  // Puts a reply descriptor as it stands in a reply-post queue (a stray or
  // malformed reply, for tests): its SMID, type and frame address are not
  // checked.
  bool post_descriptor(uint8_t queue, uint64_t descriptor);

  struct BayStatus {
    bool present = false, link = true, hung = false, hang_armed = false;
    int held = 0;  // commands the hang holds
    uint16_t handle = 0;
    uint64_t address = 0;
    TmMode tm = TmMode::Normal;
    int status_faults = 0;
    SasTarget::Kind kind = SasTarget::Kind::SasDisk;
  };
  BayStatus bay_status(int bay) const;
  uint16_t expander_handle() const;
  uint16_t enclosure_handle() const;
  // What the IOC saw of task management and device removal, in order:
  // "tm TYPE HANDLE [MID]" and "remove HANDLE".
  std::vector<std::string> tm_log() const;

  // Link errors of an adapter phy as its SAS PHY page 1 reports them:
  // invalid dwords, running disparity errors, loss of dword sync, phy
  // reset problems. PHY_CLEAR_ERROR_LOG sets them to 0.
  struct PhyErrors {
    uint32_t invalid_dword = 0, disparity = 0, loss_of_sync = 0, reset_problem = 0;
  };
  bool set_phy_errors(int phy, const PhyErrors& e);
  // The phy's SAS PHY page 1 is refused (CONFIG_INVALID_PAGE), as for a
  // phy the IOC does not have.
  bool refuse_phy_page(int phy, bool on);
  std::optional<PhyErrors> phy_errors(int phy) const;
  uint64_t phy_error_clears() const;

  // The firmware image FW_DOWNLOAD wrote (FW_UPLOAD answers it).
  std::vector<uint8_t> firmware_image() const;
  // Diagnostic buffers the host posted, by type (0 trace, 1 snapshot, 2
  // extended). While a trace buffer is posted every request the IOC takes
  // leaves a 16-byte record in it ("ZKTR", function, SMID, a sequence
  // number), wrapping at its end; a reset releases every posted buffer.
  struct DiagBuffer {
    bool posted = false;
    uint64_t address = 0;
    uint32_t length = 0, written = 0;
    uint8_t extended_type = 0;
    std::array<uint8_t, 40> product_specific{};
  };
  DiagBuffer diag_buffer(int type) const;
  uint64_t trace_records() const;

  // The adapter's two I2C buses (numbers in Manufacturing page 8; the
  // lower is reset by GPIO 1, the higher by GPIO 2 of IO Unit page 3) and
  // the devices on them, each listed in page 8 with its type, offset
  // width and parameter word. The Toolbox ISTWI tool reaches them by their
  // entry index; its IstwiStatus is 1 when a device did not acknowledge
  // its address, 2 when it did not acknowledge a byte written, 4 when it
  // stopped answering during a read, 8 when the bus is held (stuck) and no
  // transfer can start, 0x10 for an entry that names no device.
  static constexpr uint8_t kI2cBusLow = 2, kI2cBusHigh = 3;
  void attach_i2c(uint8_t bus, I2cDevice* device, uint8_t type, uint8_t offset_width, uint32_t params);
  // The device at this 8-bit address on a bus, or null.
  I2cDevice* i2c_device(uint8_t bus, uint8_t address) const;
  // Bus-reset pulses seen on each bus (a GPIO set, then cleared), and the
  // IO Unit page 3 writes that changed a reset line, in order: "gpio N on"
  // and "gpio N off".
  uint64_t i2c_bus_resets(uint8_t bus) const;
  std::vector<std::string> gpio_log() const;
  // Firmware time (ns) of each line of the GPIO log.
  std::vector<int64_t> gpio_log_times() const;
  // A bus whose lines a device holds low: nothing on it answers until its
  // reset line pulses. False for a bus the adapter does not have.
  bool set_i2c_stuck(uint8_t bus, bool stuck);
  bool i2c_stuck(uint8_t bus) const;

  static const char* state_name(State s);
  // One line per fact, "ioc KEY VALUE", for the machine description.
  void describe(std::ostream& out) const;

 private:
  struct Reply {
    uint8_t queue = 0;
    uint16_t smid = 0;
    bool address = true;  // else a SCSI I/O success descriptor
    uint16_t task_tag = 0;
    std::vector<uint8_t> frame;
    std::optional<uint64_t> raw;  // a descriptor posted as it stands
  };
  struct Page {
    uint8_t version = 1;
    bool extended = false;
    std::vector<uint8_t> bytes;
  };

  State state_locked();
  uint32_t doorbell_locked();
  uint32_t interrupt_status_locked();
  void write_doorbell_locked(uint32_t value);
  void clear_interrupt_status_locked();
  void write_diagnostic_locked(uint32_t value);
  void write_sequence_locked(uint32_t value);
  void reset_locked(bool hard, int64_t ready_delay_ns);
  void forget_queues_locked();
  void handshake_locked();
  void reply_words_locked(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ioc_facts_locked();
  std::vector<uint8_t> port_facts_locked(uint8_t port);
  std::vector<uint8_t> ioc_init_locked(const std::vector<uint8_t>& request);

  void build_pages(const SasPciIdentity& identity);
  Page* find_page(uint8_t type, uint8_t number);

  // The model's thread and its rounds.
  void round_locked(std::unique_lock<std::mutex>& lk, bool wait);
  void run();
  void work_locked(std::vector<int>* raise);
  void do_request_locked(uint32_t low, uint32_t high);
  void config_locked(uint16_t smid, const std::vector<uint8_t>& f);
  std::vector<uint8_t> reply_header(uint8_t function, uint8_t dwords, uint16_t status) const;
  void queue_reply_locked(uint16_t smid, uint8_t queue, std::vector<uint8_t> frame);
  bool flush_replies_locked(std::vector<bool>* posted);
  // Topology and targets.
  struct Device {
    std::shared_ptr<SasTarget> target;  // null: the expander
    bool present = false, link = true;
    uint16_t handle = 0;
    uint64_t address = 0;
    uint8_t phy = 0;        // the parent's phy it is attached to
    uint32_t info = 0;      // DeviceInfo
    TmMode tm = TmMode::Normal;
    bool hang_armed = false, hang_forever = false;
    uint16_t fail_status = 0;
    uint32_t fail_log_info = 0;
    int fail_count = 0;
    uint8_t answer_scsi_status = 0;
    int answer_count = 0;
  };
  struct Held {
    uint16_t smid, handle;
    uint8_t queue;
    std::vector<uint8_t> frame;
    int64_t due_ns = 0;  // a request its drive is still moving: when it is done
  };
  Device* device_by_handle(uint16_t handle);
  Device* bay_device(int bay);
  const Device* bay_device(int bay) const;
  uint16_t new_handle_locked();
  void describe_device_locked(Device& d, int bay);
  void announce_locked(std::vector<int> bays, uint8_t reason);
  void announce_all_locked();
  void topology_event_locked(uint16_t expander, uint8_t start_phy, const std::vector<std::array<uint8_t, 4>>& entries,
                             uint8_t length_dwords = 0);
  void scsi_io_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f);
  void finish_scsi_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f, Device* d);
  void run_scsi_locked(uint16_t smid, uint8_t queue, const std::vector<uint8_t>& f, Device* d);
  void terminate_locked(const Held& h, uint16_t status);
  // Requests whose drives are still moving their blocks: run those that are
  // due, and keep the clock armed for the next.
  void run_due_locked();
  void arm_busy_locked();
  // Ends the requests a device's drive is still moving with this status
  // (for every device with handle 0).
  void terminate_busy_locked(uint16_t handle, uint16_t status);
  void task_mgmt_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void sata_passthrough_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void smp_passthrough_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void enclosure_event_locked(uint16_t handle, uint8_t reason, uint64_t logical_id, uint16_t slots,
                              uint16_t start_slot, uint32_t phy_bits);
  void io_unit_control_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void fw_download_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void fw_upload_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void diag_post_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void diag_release_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void trace_locked(uint8_t function, uint16_t smid);
  void phy_page_locked(uint32_t phy, std::vector<uint8_t>* bytes);
  void toolbox_locked(uint16_t smid, const std::vector<uint8_t>& f);
  void gpio_written_locked();
  // A SAS Device page of the device the page address names.
  bool device_page_locked(uint8_t number, uint32_t address, std::vector<uint8_t>* bytes);
  // The simple elements of a request's scatter-gather list (following its
  // chains); false for a list the IOC cannot follow.
  bool sgl_locked(const std::vector<uint8_t>& f, uint32_t offset, std::vector<std::pair<uint64_t, uint32_t>>* out);
  void queue_success_locked(uint16_t smid, uint8_t queue, uint16_t task_tag);
  bool dma_read(uint64_t addr, void* buf, size_t len);
  bool dma_write(uint64_t addr, const void* buf, size_t len);

  zkplat::Kernel& kernel_;
  zkplat::PciFunction& function_;
  SasIocConfig config_;
  int phys_;

  mutable std::mutex mu_;
  State state_ = State::Reset;
  uint16_t fault_code_ = 0;
  int64_t ready_at_ns_ = 0;
  bool hold_ = false;
  bool doorbell_used_ = false;
  bool ioc2sys_ = false;
  uint32_t mask_ = 0x40000009;
  uint32_t diag_ = 0;
  int key_pos_ = 0;
  uint32_t hcb_size_ = 0;
  uint32_t desc_low_ = 0;
  bool withhold_acks_ = false;

  enum class Hs { Idle, Receive, Reply, Final };
  Hs hs_ = Hs::Idle;
  uint32_t hs_expect_ = 0;
  std::vector<uint32_t> hs_request_;
  std::vector<uint16_t> hs_reply_;
  size_t hs_pos_ = 0;

  // Set by init; forgotten by every reset.
  bool inited_ = false;
  uint64_t request_base_ = 0;
  uint32_t frame_bytes_ = 0;
  uint32_t post_depth_ = 0, free_depth_ = 0, queues_ = 1;
  uint64_t post_base_ = 0, free_base_ = 0;
  uint32_t reply_high_ = 0;
  uint32_t free_host_ = 0, free_ioc_ = 0;
  std::vector<uint32_t> post_ioc_, post_host_;
  uint16_t event_smid_ = 0;
  uint32_t event_context_ = 0;

  std::deque<std::pair<uint32_t, uint32_t>> requests_;
  std::deque<Reply> pending_;
  struct Event {
    uint16_t event;
    bool ack;
    std::vector<uint8_t> data;
    uint8_t length_dwords = 0;  // 0: from the data
  };
  std::deque<Event> events_;
  std::vector<Device> bays_;  // by bay
  Device expander_, enclosure_;
  std::vector<Held> held_;
  std::vector<Held> busy_;  // requests their drives are moving, in the order they came
  int64_t busy_armed_ns_ = -1;
  std::set<uint16_t> departed_;  // handles of departed devices, until REMOVE_DEVICE
  std::vector<std::string> tm_log_;
  uint32_t sense_high_ = 0;
  bool sgpio_ = false;
  std::array<uint8_t, 8> sgpio_registers_{};  // receive bytes
  std::array<uint8_t, 8> sgpio_tx_{};
  bool sgpio_loop_ = false;
  std::array<int8_t, 8> sgpio_stuck_{-1, -1, -1, -1, -1, -1, -1, -1};
  uint8_t sgpio_rx_locked(int position) const;
  std::vector<bool> irq_owed_;  // queues with replies whose interrupt the mask held back

  std::vector<PhyErrors> phy_errors_;
  uint64_t phy_error_clears_ = 0;
  std::set<int> refused_phy_pages_;
  struct I2cEntry {
    uint8_t bus;
    I2cDevice* device;
  };
  std::vector<I2cEntry> i2c_;
  bool reset_line_[2] = {false, false};
  uint64_t bus_resets_[2] = {0, 0};
  std::vector<std::string> gpio_log_;
  std::vector<int64_t> gpio_log_ns_;
  bool i2c_stuck_[2] = {false, false};
  std::vector<uint8_t> fw_image_;
  DiagBuffer diag_buffers_[3];
  uint64_t trace_seq_ = 0;

  std::map<uint32_t, Page> pages_;  // by (ext type or type) << 8 | number
  std::vector<ConfigAccess> config_log_;
  Status stats_;

  uint64_t work_requested_ = 0, work_done_ = 0;
  bool stop_ = false;
  zkplat::ThreadRecord* fiber_ = nullptr;  // the rounds nobody waits for
  void round_now_locked(std::unique_lock<std::mutex>& lk);
};

}  // namespace zksim

// One port of the AHCI controller: its registers, its SATA link and the
// command engine that takes commands from the command list to the device
// and answers with FISes, status and interrupt bits.
//
// Everything here runs with the controller's lock held: register accesses
// on the driver's thread, the engine on the controller's own thread (`step`).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "ahci/ahci_config.h"
#include "ahci/ahci_defs.h"
#include "sata/sata_device.h"

namespace zkplat {
class Arena;
class Clock;
class PciFunction;
}  // namespace zkplat

namespace zksim {

// What a port reaches outside itself: host memory through the bus (only
// where the arena vouches for it, and only while the function may master
// the bus) and firmware time.
class AhciBus {
 public:
  AhciBus(zkplat::Arena& arena, zkplat::Clock& clock, zkplat::PciFunction& function)
      : arena_(arena), clock_(clock), function_(function) {}
  bool read(uint64_t addr, void* buf, size_t len) const;
  bool write(uint64_t addr, const void* buf, size_t len) const;
  // The host memory behind [addr, addr + len) for data to move in place,
  // or null where read or write would fail on it.
  uint8_t* map(uint64_t addr, size_t len) const;

  // A moment of firmware time. A driver's busy wait moves firmware time by
  // its length, so a wait the driver made is seen as long as it was.
  struct Stamp {
    int64_t fw_ns = 0;
  };
  int64_t now_ns() const;
  Stamp stamp() const;
  int64_t elapsed_ns(const Stamp& since) const;

 private:
  zkplat::Arena& arena_;
  zkplat::Clock& clock_;
  zkplat::PciFunction& function_;
};

// Faults of the port itself, each for one command.
enum class PortFault : uint8_t {
  Overflow,        // the next command reading data reports PxIS.OFS (strict: it does not complete)
  InterfaceFatal,  // the next command fails on the link: PxIS.IFS, the port stops
  HostBusData,     // the next command's data meets a bus error: PxIS.HBDS, the port stops
  InterfaceNonFatal,  // the next command sees a recovered link error: PxIS.INFS, it completes
};

// A snapshot of the port for tests and the simulator.
struct AhciPortStatus {
  bool implemented = false;
  bool present = false;  // a device is plugged in
  uint32_t det = 0, spd = 0;
  uint32_t cmd = 0, tfd = 0, sig = 0, is = 0, ie = 0, serr = 0, sact = 0, ci = 0;
  int comresets = 0;        // DET 1 then 0 that reset the device
  int short_comresets = 0;  // DET 1 held under 1 ms: the device did not see it
  int st_restarts = 0;      // PxCMD.ST set again after the first start
  int64_t last_hold_ns = 0;
  uint16_t led = 0;
  int ignored_base_writes = 0;  // PxCLB/PxFB written while the port ran
  int queued_in_device = 0;     // queued commands the device holds (orphans too)
  int orphans = 0;              // of those, issued before ST was last cleared
  bool signature_pending = false;  // BSY after a reset, before the signature
};

class AhciPort {
 public:
  static constexpr int64_t kMinComresetNs = 1'000'000;  // AHCI: hold DET = 1 at least 1 ms

  AhciPort(const AhciPortConfig& cfg, AhciBus& bus, const AhciStrictness& strict = {}, uint64_t seed = 1);

  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);
  // PxIS with the bits that mirror PxSERR, masked by PxIE.
  uint32_t pending_interrupts();

  // The controller's thread: link events that are due and every command
  // that can move. Returns the firmware time of the next thing due, or -1.
  int64_t step();
  // Whether a command issued now can be answered inside the doorbell write:
  // the engine runs, the device is an instant memory-backed disk with no
  // latency and no fault set, and the port has no fault armed.
  bool answers_at_once() const;
  // GHC.HR: registers back to their reset values, the link reset.
  void hba_reset();
  // GHC.AE: commands move only in AHCI mode.
  void set_ahci_enabled(bool on) { ahci_enabled_ = on; }

  // Model side.
  void attach(std::shared_ptr<SataDevice> dev);  // present from power-on
  void pull();
  void insert(std::shared_ptr<SataDevice> dev);
  void drop_link();
  void arm_fault(PortFault f) { fault_ = f; }
  // The device hangs on the next command with this ATA command code that
  // the port delivers (as SataDevice::hang, which takes whatever command
  // comes next): it answers nothing until a COMRESET.
  void hang_on_command(uint8_t ata_command) { hang_on_ = ata_command; }
  void set_link_delay(int64_t ns) { cfg_.link_delay_ns = ns; }
  void set_reset_busy(int64_t ns) { cfg_.reset_busy_ns = ns; }
  // True while something the strict models keep is under way: a signature
  // not yet sent, commands the device holds, a port fault armed. A shortcut
  // that answers a command at once must not be taken then.
  bool strict_pending() const;
  SataDevice* device() const { return device_.get(); }
  std::shared_ptr<SataDevice> shared_device() const { return device_; }
  bool present() const { return present_; }
  void set_led(uint16_t value) { led_ = value; }
  AhciPortStatus status();

 private:
  enum class Link { None, Offline, Resetting, Training, Up, Lost };
  struct Prd {
    uint64_t addr;
    uint32_t len;
    bool interrupt;
  };
  struct Fetched {
    int slot = 0;
    SataCommand cmd;
    Plan plan;
    std::vector<Prd> prds;
    int64_t ready_ns = 0;
    bool orphan = false;  // ST was cleared while the device worked on it
  };
  bool command_running() const;  // PxCMD.CR
  bool fis_running() const;      // PxCMD.FR

  uint32_t read_cmd() const;
  uint32_t interrupt_status() const;
  void write_cmd(uint32_t value);
  void write_sctl(uint32_t value);
  void link_down(uint32_t det);
  void advance_link();
  void link_up();
  void drop_device_work();
  bool engine_runs() const;
  bool fetch(int slot);
  void start_queued(Fetched f);
  // What a command's data did in the device.
  struct Data {
    std::vector<uint8_t> in;  // for the host, when the data took the copying path
    bool in_place = false;    // the device moved it straight to or from host memory
    uint64_t in_bytes = 0;    // in place: what the device put in host memory
    uint32_t out_bytes = 0;   // what the host offered, data out
    size_t in_size() const { return in_place ? in_bytes : in.size(); }
  };
  // Runs a command in the device with its data from the host, and moves
  // the device's data to the host; false when the port failed it instead.
  bool run_in_device(const Fetched& f, Data& d, Result* r);
  // Host memory for the command's data to move in place: every PRD
  // resolved before anything moves; false (the copying path then) when a
  // PRD cannot be reached or they hold less than the device would move.
  bool map_prds(const Fetched& f, uint64_t need);
  bool deliver(const Fetched& f, const Data& d, uint32_t* moved);
  void finish_non_queued();
  bool run_queued(Fetched f, uint32_t* done);
  void finish_orphan(Fetched f);
  void complete_queued(int64_t now, int64_t* next);
  void send_signature();
  void queue_failure(int tag, const ata::Registers& regs, bool non_queued);
  void fatal(uint32_t bit);
  bool gather(const std::vector<Prd>& prds, std::vector<uint8_t>& out);
  enum class Scatter { Ok, Overflow, BusError };
  Scatter scatter(const std::vector<Prd>& prds, const std::vector<uint8_t>& in, uint32_t* moved);
  void post(uint32_t offset, const uint8_t* fis, size_t len);
  void post_register(const ata::Registers& r, bool interrupt);
  void post_pio_setup(const ata::Registers& r, bool to_host, uint32_t count, bool interrupt);
  void post_set_device_bits(uint8_t status, uint8_t error, uint32_t tags);
  void post_dma_setup(int tag, bool to_host, uint32_t count);
  void task_file(uint8_t status, uint8_t error);
  void complete(int slot) { ci_ &= ~(1u << slot); }

  AhciPortConfig cfg_;
  AhciBus& bus_;
  AhciStrictness strict_;
  std::mt19937_64 rng_;
  bool ahci_enabled_ = false;

  // Registers.
  uint32_t clb_ = 0, clbu_ = 0, fb_ = 0, fbu_ = 0, is_ = 0, ie_ = 0, cmd_ = 0;
  uint32_t tfd_ = ahci::kTfdNoDevice, sig_ = 0xFFFFFFFF, sctl_ = 0, serr_ = 0, sact_ = 0, ci_ = 0;
  int ccs_ = 0;

  // Link and device.
  std::shared_ptr<SataDevice> device_;
  bool present_ = false;
  Link link_ = Link::None;
  AhciBus::Stamp reset_start_, train_start_;
  bool device_reset_ = false;  // the link coming up follows a reset the device saw
  int comresets_ = 0, short_comresets_ = 0;
  int st_starts_ = 0;
  int64_t last_hold_ns_ = 0;
  bool signature_pending_ = false;
  int64_t signature_due_ns_ = 0;
  int64_t cr_until_ns_ = 0, fr_until_ns_ = 0;  // CR and FR still read set until then
  int ignored_base_writes_ = 0;

  // Engine.
  bool halted_ = false;   // after an error, until ST is cleared
  int next_slot_ = 0;     // where the search for issued commands starts
  std::optional<Fetched> running_;     // the non-queued command in the device
  std::deque<Fetched> queue_;          // queued commands the device holds
  std::optional<PortFault> fault_;
  std::optional<uint8_t> hang_on_;
  uint16_t led_ = 0;
  std::vector<std::span<uint8_t>> pieces_;  // the command's data in host memory (map_prds)
};

}  // namespace zksim

// The SCSI midlayer as the simulated host drives it: registered hosts and
// their devices, sending commands (with the host-busy retry, a time-out and
// the error handler's escalation), scans, the poll handler and host and
// device attributes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/scsi.h"

namespace zkplat {

// A device's command time-out in firmware time until it is set (its
// "timeout" attribute, in seconds).
constexpr unsigned kScsiCommandTimeoutMs = 30000;
// The time-out a command takes when the caller gives none: its device's.
// A caller may give its own instead; 0 waits without limit.
constexpr unsigned kScsiDeviceTimeout = ~0u;

struct ScsiResult {
  int queue_rc = 0;         // what queuecommand last returned
  int result = 0;           // the command's result word
  int resid = 0;
  std::vector<uint8_t> sense;  // the sense buffer when the driver sent sense
  std::vector<uint8_t> data;   // data in (as long as the transfer asked)
  bool completed = false;      // the driver completed it (done was called)
  int busy_retries = 0;
  int resends = 0;             // sent again after a reset or requeue result
  // The command did not complete within its time-out and went to the error
  // handler: each entry it called with what the entry returned, in order.
  bool timed_out = false;
  std::vector<std::pair<std::string, int>> eh;
  // Recovery failed and the device was taken offline, or the device was
  // offline already (the command was not sent).
  bool offline = false;
  // The driver still holds the command after its recovery: it may complete
  // it later, into memory the midlayer keeps for it; the result is a
  // time-out.
  bool kept = false;
};

// What the host sees of one device.
struct ScsiDeviceInfo {
  unsigned host = 0, channel = 0, id = 0, lun = 0;
  int type = 0;
  std::string vendor, model, rev;  // as the device's INQUIRY data gave them
  int queue_depth = 0;
  int tagged = 0;
  bool offline = false;
  unsigned timeout_s = kScsiCommandTimeoutMs / 1000;  // its command time-out
  std::optional<uint64_t> target_sas;  // from the SAS transport class
};

struct ScsiHostRecord;
struct ScsiDeviceRecord;

class ScsiMidlayer {
 public:
  ScsiMidlayer();
  ~ScsiMidlayer();
  std::vector<Scsi_Host*> hosts() const;
  std::vector<scsi_device*> devices(Scsi_Host* shost) const;

  // Sends one command to a device address as the midlayer does: with the
  // host lock held, retrying while the host answers busy, and waits for its
  // completion. dir is DMA_FROM_DEVICE for data in (in_len bytes), DMA_TO_DEVICE
  // for data out, DMA_NONE for none. sg_entries > 0 splits the buffer into a
  // scatter-gather list of that many pieces.
  //
  // A command that has not completed after its time-out (the device's, or
  // timeout_ms of firmware time; 0: no limit) goes to the error handler as
  // a midlayer's does: the host's abort entry, then its device reset entry,
  // its bus reset entry and its host reset entry, each the host has, until
  // one returns SUCCESS (0x2002) and a TEST UNIT READY then finds the device
  // ready; when none does, the device is taken offline and every later
  // command to it fails at once (DID_NO_CONNECT) until its state is set to
  // "running" again. A command the driver has still not completed after
  // that is kept (with its memory) until the driver completes it or the
  // midlayer goes, and its result is a time-out. A host that stays busy for
  // the whole time-out ends the command unsent, timed out.
  ScsiResult execute(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun, const std::vector<uint8_t>& cdb,
                     dma_data_direction dir, const std::vector<uint8_t>& out, unsigned in_len, int sg_entries = 0,
                     unsigned timeout_ms = kScsiDeviceTimeout);

  // One command of a queue (run_queue).
  struct QueuedCommand {
    std::vector<uint8_t> cdb;
    dma_data_direction dir = DMA_NONE;
    std::span<const uint8_t> out;  // data out, copied into host memory as the command is built
    unsigned in_len = 0;       // bytes of data in
  };
  // Sends `count` commands to one device address from this host thread with
  // up to `depth` of them outstanding at once, as a process with an
  // asynchronous I/O queue does: next(i) gives command i when the queue has
  // room for it, done(i, result) takes its result once it has completed (in
  // the order they complete; a command refused before it was sent is done
  // at once). Each command is sent and recovered as execute sends it (host
  // busy retried, reset and requeue results sent again, the error handler
  // after timeout_ms of firmware time). The thread stays in the kernel from
  // the first command to the last result, so a completion wakes no host
  // thread; next and done run there too, and must not wait for another
  // host thread.
  void run_queue(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun, unsigned depth, size_t count,
                   const std::function<QueuedCommand(size_t)>& next,
                   const std::function<void(size_t, ScsiResult&&)>& done,
                   unsigned timeout_ms = kScsiDeviceTimeout);

  // The devices of a host in the order they were added.
  std::vector<ScsiDeviceInfo> device_list(Scsi_Host* shost) const;
  // The SAS address the transport class got for the device's target, if any.
  std::optional<uint64_t> target_sas_address(scsi_device* sdev) const;

  // Attribute text, or nullopt when the host or device has no such attribute.
  // Besides the driver's, every device has the midlayer's own: "timeout"
  // (its command time-out in seconds) and "state" ("running" or "offline").
  std::optional<std::string> host_attribute(Scsi_Host* shost, const std::string& name) const;
  std::optional<std::string> device_attribute(scsi_device* sdev, const std::string& name) const;
  // Writes a device attribute as a process writes its file: "timeout" takes
  // whole seconds (1 to 86400), "state" "running" or "offline". The length
  // taken, or -EINVAL (a value it does not take; nothing changes), -EIO (no
  // such attribute, or one that cannot be written).
  long store_device_attribute(scsi_device* sdev, const std::string& name, const std::string& value);

  // An ioctl on the SCSI host as a process makes it (through a device of the
  // host, or none); native or 32-bit (compat). -ENOTTY when the host has no
  // ioctl entry.
  int ioctl(Scsi_Host* shost, unsigned cmd, void* arg, bool compat = false, scsi_device* sdev = nullptr);

  // Calls the host's poll handler once, as the hypervisor does when it polls.
  int poll(Scsi_Host* shost);
  // The I/O queues the driver registered.
  std::vector<vmklnx_scsiIoQueueInfo> ioqueues(Scsi_Host* shost) const;
  // The SAS address the transport class got for the initiator, if any.
  std::optional<uint64_t> initiator_sas_address(Scsi_Host* shost) const;

  // Kernel-interface side.
  void add_host(Scsi_Host* shost);
  void remove_host(Scsi_Host* shost);
  // A device made by scsi_add_device, with one reference (its host's list).
  scsi_device* new_device(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun);
  // Lists the device on its host. A device that did not come from
  // new_device (made with new, its target too) is taken over: it is freed
  // like the midlayer's own once it is removed and unreferenced.
  void add_device(scsi_device* sdev);
  // Takes the device off its host's list; false when it was off already.
  bool remove_device(scsi_device* sdev);
  // References: a device is freed when it is off its list and the last
  // reference is given back, or when the midlayer goes.
  scsi_device* get_device(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun);
  scsi_device* next_device(Scsi_Host* shost, scsi_device* prev);
  void put_device(scsi_device* sdev);
  void set_target_sas(scsi_device* sdev, uint64_t address);
  // Host numbers count from 0 on each machine.
  unsigned next_host_number() { return next_host_no_++; }
  // The host-side record of a host, owned here for the host's lifetime.
  ScsiHostRecord* create_record(Scsi_Host* shost);
  void destroy_record(Scsi_Host* shost);

 // A command in flight (defined with the implementation).
  struct Pending;

 private:
  // One command's host side: its memory, its device reference and its wait.
  struct Command;
  // Builds a command; false (with the refusal in res) when it cannot be sent.
  bool prepare(Command& c, Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun,
               const std::vector<uint8_t>& cdb, dma_data_direction dir, std::span<const uint8_t> out,
               unsigned in_len, int sg_entries, ScsiResult& res);
  // Hands it to the host, retrying while the host answers busy, up to the
  // command's time-out.
  void queue(Command& c, ScsiResult& res);
  // After its completion: true when its result asks for it to be sent again
  // (and it is made ready for that).
  bool resend(Command& c, ScsiResult& res);
  // Past its time-out: the error handler (when asked); true when the driver
  // still holds the command after it.
  bool expired(Command& c, ScsiResult& res, bool recover_on_timeout);
  // Its result, and its memory given back (or kept, when the driver still
  // holds it).
  ScsiResult finish(Command& c, ScsiResult res, bool lost);
  ScsiResult send(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun, const std::vector<uint8_t>& cdb,
                  dma_data_direction dir, const std::vector<uint8_t>& out, unsigned in_len, int sg_entries,
                  unsigned timeout_ms, bool recover);
  // The time-out a command to the device takes for a caller's timeout_ms.
  static unsigned timeout_for(scsi_device* sdev, unsigned timeout_ms);
  void recover(Scsi_Host* shost, scsi_cmnd* cmd, ScsiResult& res);
  bool device_ready(Scsi_Host* shost, scsi_device* sdev);
  void free_device(scsi_device* sdev);

  std::map<Scsi_Host*, std::unique_ptr<ScsiHostRecord>> records_;
  mutable std::recursive_mutex mu_;
  std::vector<Scsi_Host*> hosts_;
  std::map<Scsi_Host*, std::vector<scsi_device*>> devices_;
  std::set<scsi_device*> live_;                   // every device not yet freed
  std::vector<std::unique_ptr<Pending>> lost_;    // timed-out commands the driver still holds
  std::atomic<unsigned> next_host_no_{0};
};

// Host-side record of a Scsi_Host (hung off shost->plat).
struct ScsiHostRecord {
  bool added = false;
  bool removed = false;
  std::vector<vmklnx_scsiIoQueueInfo> queues;
  vmklnx_poll_handler_t poll = nullptr;
  unsigned poll_irq = 0;
  void* poll_dev = nullptr;
  std::optional<uint64_t> initiator_sas;
  char name[16] = {};
};

}  // namespace zkplat

// The SCSI midlayer as the simulated host drives it: registered hosts and
// their devices, sending commands (with the host-busy retry), scans, the
// poll handler and host and device attributes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/scsi.h"

namespace zkplat {

struct ScsiResult {
  int queue_rc = 0;         // what queuecommand last returned
  int result = 0;           // the command's result word
  int resid = 0;
  std::vector<uint8_t> sense;  // the sense buffer when the driver sent sense
  std::vector<uint8_t> data;   // data in (as long as the transfer asked)
  bool completed = false;
  int busy_retries = 0;
  int resends = 0;             // sent again after a reset or requeue result
};

struct ScsiHostRecord;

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
  ScsiResult execute(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun, const std::vector<uint8_t>& cdb,
                     dma_data_direction dir, const std::vector<uint8_t>& out, unsigned in_len, int sg_entries = 0);

  // Attribute text, or nullopt when the host or device has no such attribute.
  std::optional<std::string> host_attribute(Scsi_Host* shost, const std::string& name) const;
  std::optional<std::string> device_attribute(scsi_device* sdev, const std::string& name) const;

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
  void add_device(scsi_device* sdev);
  void remove_device(scsi_device* sdev);
  // The host-side record of a host, owned here for the host's lifetime.
  ScsiHostRecord* create_record(Scsi_Host* shost);
  void destroy_record(Scsi_Host* shost);

 private:
  std::map<Scsi_Host*, std::unique_ptr<ScsiHostRecord>> records_;
  mutable std::recursive_mutex mu_;
  std::vector<Scsi_Host*> hosts_;
  std::map<Scsi_Host*, std::vector<scsi_device*>> devices_;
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

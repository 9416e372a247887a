// Stand-in until the device scan is built: the scan finds nothing (the
// host's device table stays as it is), the scan-finished mark is read as
// the scan entries will read it, no internal command is sent (the sender
// reports failure, so the probe goes on without the controller's INQUIRY
// data), and the per-device hooks bind nothing.
#include "zk_nrd/zknrd.h"

namespace {
ctlr_info* hba_of(struct Scsi_Host* shost) {
  return shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
}
}  // namespace

void zknrd_scan_start(struct Scsi_Host*) {}

int zknrd_scan_finished(struct Scsi_Host* shost, unsigned long) {
  ctlr_info* h = hba_of(shost);
  if (!h) return 1;
  unsigned long flags;
  spin_lock_irqsave(&h->scan_lock, flags);
  int finished = h->scan_finished != 0;
  spin_unlock_irqrestore(&h->scan_lock, flags);
  return finished;
}

int linux_zknrd_scsi_do_inquiry_one(ctlr_info*, u8, const u8*, void*, size_t, u8, int, int) { return -1; }

int zknrd_slave_alloc(struct scsi_device*) { return 0; }
void zknrd_slave_destroy(struct scsi_device*) {}

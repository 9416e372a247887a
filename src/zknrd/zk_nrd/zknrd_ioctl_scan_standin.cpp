// Stand-in until the device scan and the host SCSI device table are built:
// the two entries the management ioctls call. The scan finds nothing (the
// device table stays as it is); the controller's midlayer device is looked
// up in the table as the real thing will, so that it is found once a test
// (and later the scan) puts the controller's entry there.
#include "kernel/printk.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zk_nrd/zknrd_scsi.h"

int zknrd_update_disk_devices(ctlr_info*, int) { return 0; }

struct scsi_device* zknrd_find_scsi_device(ctlr_info* h) {
  if (!h || !h->scsi_host) return nullptr;
  bool found = false;
  int bus = 0, target = 0, lun = 0;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  const zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int n = t.ndevices < ZKNRD_MAX_LUNS ? t.ndevices : ZKNRD_MAX_LUNS;
  for (int i = 0; i < n && !found; ++i) {
    const zknrd_scsi_dev& d = t.dev[i];
    bool zero = true;
    for (u8 b : d.scsi3addr) zero = zero && b == 0;
    if (!zero) continue;
    found = true;
    bus = d.bus;
    target = d.target;
    lun = d.lun;
  }
  spin_unlock_irqrestore(&h->lock, flags);
  if (!found) {
    printk("<7>%s: could not find controller\n", __func__);
    return nullptr;
  }
  return scsi_device_lookup(h->scsi_host, static_cast<unsigned>(bus), static_cast<unsigned>(target),
                            static_cast<unsigned>(lun));
}

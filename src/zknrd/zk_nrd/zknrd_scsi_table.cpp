// The host SCSI device table: per host adapter, the devices exposed to the
// midlayer, each tying the firmware's 8-byte LUN address to a bus, target
// and LUN of its own; the rebuild from a scan's records, which edits the
// table under the host lock and then tells the midlayer, outside it, which
// devices went away and which are new.
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd_scan.h"

// Matches scan records to table entries by the 8-byte LUN address, so a device that stays keeps
// its bus, target and LUN from one scan to the next. adjust_zknrd_scsi_table drives a rebuild: it
// drops or replaces stale entries, appends new ones and notes both kinds of change in two lists.
// With the lock released it passes on the removals, then the additions, and last repoints each
// midlayer device at its entry. The helpers that take a table reference do not lock; their callers
// hold h->lock, because a deletion shifts the entries behind it.
zknrd_scsi_ctlr zknrd_scsi[MAX_CTLR] = {
    {"zknrd0", 0, {}}, {"zknrd1", 0, {}}, {"zknrd2", 0, {}},
    {"zknrd3", 0, {}}, {"zknrd4", 0, {}}, {"zknrd5", 0, {}},
};

namespace {

constexpr u8 kControllerAddress[8] = {};

bool same_address(const u8* a, const u8* b) { return vmk_Memcmp(a, b, 8) == 0; }
bool is_controller(const u8* a) { return same_address(a, kControllerAddress); }
// Only the top two bits of byte 3 decide: 0x41 & 0xC0 is 0x40, a volume, while 0x81 gives 0x80 and
// is not.
bool volume_addressed(const u8* a) { return (a[3] & 0xC0) == 0x40; }

int bus_of(const u8* a) {
  // The controller has to be tested first: its zero byte 3 is not volume addressing, so it would
  // otherwise land on the bus of passed-through devices.
  if (is_controller(a)) return ZKNRD_CONTROLLER_BUS;
  return volume_addressed(a) ? ZKNRD_VOLUME_BUS : ZKNRD_DEVICE_BUS;
}

bool in_range(int v) { return v >= 0 && v < ZKNRD_ADDRESS_PLACES; }

bool place_taken(const zknrd_scsi_ctlr& t, int bus, int target, int lun) {
  for (int i = 0; i < t.ndevices; ++i) {
    const zknrd_scsi_dev& d = t.dev[i];
    if (d.bus == bus && d.target == target && d.lun == lun) return true;
  }
  return false;
}

// The first target of the bus that no entry uses (target 21 is kept free of
// the count, as the host's last id), or -1.
int first_free_target(const zknrd_scsi_ctlr& t, int bus) {
  bool used[ZKNRD_ADDRESS_PLACES] = {};
  // Marking the last target as used limits the result to 0-20; with targets 0, 1 and 3 in use the
  // answer is 2.
  used[ZKNRD_ADDRESS_PLACES - 1] = true;
  for (int i = 0; i < t.ndevices; ++i)
    if (t.dev[i].bus == bus && in_range(t.dev[i].target)) used[t.dev[i].target] = true;
  for (int p = 0; p < ZKNRD_ADDRESS_PLACES; ++p)
    if (!used[p]) return p;
  return -1;
}

// The format must take the target, the LUN and then eight address bytes, in that order.
void print_address_line(const char* fmt, int target, int lun, const u8* a) {
  ZkDebugPrint(0, fmt, target, lun, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

// Chooses the midlayer address of a new entry (see zknrd_scan.h). False when
// every place of the bus is taken.
bool choose_address(const zknrd_scsi_ctlr& t, const u8* a, int* bus, int* target, int* lun) {
  int b = bus_of(a);
  int tg = 0, ln = 0;
  // This value goes into the debug lines only; the address chosen below does not depend on it.
  int free_place = first_free_target(t, b);
  if (b == ZKNRD_CONTROLLER_BUS) {
    ZkDebugPrint(0, "%d Setting bus to %d\n", free_place, b);
  } else if (b == ZKNRD_VOLUME_BUS) {
    // Bits 6-7 of byte 3 are the addressing mode and are masked off. With bytes 2 and 3 at 0 and
    // 0x40 and byte 0 at 25, the field is 0 and the volume gets target 1, LUN 3.
    int field = ((a[3] & 0x3F) << 8) | a[2];
    tg = field + a[0] / ZKNRD_ADDRESS_PLACES;
    ln = a[0] % ZKNRD_ADDRESS_PLACES;
    print_address_line("Set T%d:L%d on scsi3addr 0x%02x%02x%02x%02x %02x%02x%02x%02x\n", tg, ln, a);
    ZkDebugPrint(0, "%d Setting bus to %d\n", free_place, b);
  } else {
    // Bytes 6 and 7 at 5 and 1 give 5 + 256 - 256 = 5. With byte 7 at 0 the result is negative (5
    // gives -251), which the range check below turns into a search for a free place.
    tg = a[6] + ((a[7] & 0x3F) << 8) - 256;  // the drive number
    ln = a[4];                               // the LUN within the device
    ZkDebugPrint(0, "%d Setting bus to %d\n", free_place, b);
    print_address_line("Change optical device to T%d:L%d on scsi3addr 0x%02x%02x%02x%02x %02x%02x%02x%02x\n", tg,
                       ln, a);
  }
  if (!in_range(tg) || !in_range(ln) || place_taken(t, b, tg, ln)) {
    // Taken or out of the host's range: the first free place of the bus.
    bool found = false;
    // LUNs run fastest: if 0:0 and 0:1 are taken on this bus, the entry gets target 0, LUN 2. The
    // table's 22 entries cannot fill the 484 places of a bus.
    for (int pt = 0; pt < ZKNRD_ADDRESS_PLACES && !found; ++pt) {
      for (int pl = 0; pl < ZKNRD_ADDRESS_PLACES && !found; ++pl) {
        if (place_taken(t, b, pt, pl)) continue;
        tg = pt;
        ln = pl;
        found = true;
      }
    }
    if (!found) return false;
    print_address_line("Moved to T%d:L%d on scsi3addr 0x%02x%02x%02x%02x %02x%02x%02x%02x\n", tg, ln, a);
  }
  *bus = b;
  *target = tg;
  *lun = ln;
  return true;
}

void record_change(zknrd_scsi_change* list, int* n, const zknrd_scsi_dev& d) {
  // A full list drops the change without a message, and the count stays at 22, so the caller's
  // array is not overrun.
  if (*n >= ZKNRD_MAX_LUNS) return;
  zknrd_scsi_change& c = list[(*n)++];
  vmk_Memcpy(c.scsi3addr, d.scsi3addr, sizeof c.scsi3addr);
  c.bus = d.bus;
  c.target = d.target;
  c.lun = d.lun;
}

// Deletes entry i; later entries move down one place.
void delete_entry(zknrd_scsi_ctlr& t, int i) {
  for (int j = i; j < t.ndevices - 1; ++j) t.dev[j] = t.dev[j + 1];
  --t.ndevices;
  // The vacated last slot is cleared, so nothing of the moved entry remains beyond ndevices.
  t.dev[t.ndevices] = {};
}

// Records entry i as removed, deletes it and says so.
void remove_entry(ctlr_info* h, zknrd_scsi_ctlr& t, int i, zknrd_scsi_change* removed, int* nremoved) {
  // A copy is needed, since the deletion overwrites slot i with the next entry before the message
  // is printed.
  zknrd_scsi_dev d = t.dev[i];
  record_change(removed, nremoved, d);
  delete_entry(t, i);
  printk("zknrd%d %s setting device b%dt%dl%d for removal.\n", h->ctlr, zknrd_device_type_name(d.devtype), d.bus,
         d.target, d.lun);
}

// If two records carry the same address, the first one counts.
const zknrd_scsi_dev* find_record(const zknrd_scsi_dev* sd, int nsds, const u8* address) {
  for (int j = 0; j < nsds; ++j)
    if (same_address(sd[j].scsi3addr, address)) return &sd[j];
  return nullptr;
}

int find_entry(const zknrd_scsi_ctlr& t, const u8* address) {
  for (int i = 0; i < t.ndevices; ++i)
    if (same_address(t.dev[i].scsi3addr, address)) return i;
  return -1;
}

// Points every midlayer device of the host at its entry, which deletions
// may have moved; a device whose entry is gone is left with none.
void rebind_devices(ctlr_info* h, struct Scsi_Host* shost) {
  struct scsi_device* sdev;
  shost_for_each_device(sdev, shost) {
    // The search and the store to hostdata share one hold of the lock, so no table edit can move
    // the entry between them.
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
    void* entry = nullptr;
    for (int i = 0; i < t.ndevices && !entry; ++i) {
      zknrd_scsi_dev& d = t.dev[i];
      if (d.bus == static_cast<int>(sdev->channel) && d.target == static_cast<int>(sdev->id) &&
          d.lun == static_cast<int>(sdev->lun))
        entry = &d;
    }
    sdev->hostdata = entry;
    spin_unlock_irqrestore(&h->lock, flags);
  }
}

}  // namespace

const char* zknrd_device_type_name(int devtype) {
  // The bounds check keeps a negative or too large type from indexing outside the platform's name
  // array.
  if (devtype >= 0 && devtype < SCSI_DEVICE_TYPE_NAMES) return scsi_device_types[devtype];
  return "Unknown";
}

// Does not check whether the LUN address is already in the table; adjust_zknrd_scsi_table makes
// sure of that before it calls. On failure neither the table nor the added list changes.
int zknrd_scsi_add_entry(ctlr_info* h, int hostno, const u8* scsi3addr, int devtype, zknrd_scsi_change* added,
                         int* nadded, u8 raid_level, const char* model) {
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  if (t.ndevices >= ZKNRD_MAX_LUNS) {
    printk("zknrd%d: Too many devices, some will be inaccessible. (%d)\n", h->ctlr, t.ndevices);
    return -1;
  }
  int bus, target, lun;
  if (!choose_address(t, scsi3addr, &bus, &target, &lun)) {
    printk("zknrd%d: find_bus_target_lun failed\n", h->ctlr);
    return -1;
  }
  zknrd_scsi_dev& d = t.dev[t.ndevices];
  d = {};
  d.bus = bus;
  d.target = target;
  d.lun = lun;
  vmk_Memcpy(d.scsi3addr, scsi3addr, sizeof d.scsi3addr);
  d.devtype = devtype;
  const u8* a = scsi3addr;
  printk("zknrd%d  Adding %s device. [%02x%02x%02x%02x%02x%02x%02x%02x]\n", h->ctlr, zknrd_device_type_name(devtype),
         a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  d.raid_level = raid_level;
  // Copies all 16 bytes whatever they hold, so model must point to a full field and not to a
  // shorter string.
  if (model) vmk_Memcpy(d.model, model, sizeof d.model);
  ++t.ndevices;
  // Each part keeps its low 8 bits: bus 1, target 5, LUN 0 packs to 0x010500.
  d.packed = (static_cast<u32>(bus & 0xFF) << 16) | (static_cast<u32>(target & 0xFF) << 8) |
             static_cast<u32>(lun & 0xFF);
  record_change(added, nadded, d);
  if (hostno != -1)
    printk("zknrd%d: %s device added (b%dt%dl%d).\n", h->ctlr, zknrd_device_type_name(devtype), bus, target, lun);
  return 0;
}

int adjust_zknrd_scsi_table(ctlr_info* h, int hostno, const zknrd_scsi_dev* sd, int nsds) {
  const char* fn = __func__;
  // Both lists are allocated before the lock is taken, because GFP_KERNEL may sleep. If either
  // allocation fails, the table stays as it was and the result is still 0.
  auto* added = static_cast<zknrd_scsi_change*>(kzalloc(ZKNRD_MAX_LUNS * sizeof(zknrd_scsi_change), GFP_KERNEL));
  auto* removed = static_cast<zknrd_scsi_change*>(kzalloc(ZKNRD_MAX_LUNS * sizeof(zknrd_scsi_change), GFP_KERNEL));
  if (!added || !removed) {
    printk("zknrd%d: Out of memory in adjust_zknrd_scsi_table.\n", h->ctlr);
    kfree(added);
    kfree(removed);
    return 0;
  }
  // A count of zero or less is an empty scan, which removes every entry; records beyond the 22nd
  // are ignored.
  if (nsds < 0) nsds = 0;
  if (nsds > ZKNRD_MAX_LUNS) nsds = ZKNRD_MAX_LUNS;

  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  struct Scsi_Host* shost = hostno != -1 ? h->scsi_host : nullptr;
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int changes = 0, nremoved = 0, nadded = 0;

  // Entries the scan no longer reports, or reports with another type.
  int i = 0;
  // The index advances only past an entry that matches its record, because a deletion brings the
  // next entry into slot i. A replaced entry is appended at the end, where the loop meets it again
  // and finds it matching.
  while (i < t.ndevices) {
    const zknrd_scsi_dev& d = t.dev[i];
    const zknrd_scsi_dev* r = find_record(sd, nsds, d.scsi3addr);
    if (r && r->devtype == d.devtype) {
      ++i;
      continue;
    }
    if (r) {
      printk("zknrd%d: %s device changed.\n", h->ctlr, zknrd_device_type_name(d.devtype));
      remove_entry(h, t, i, removed, &nremoved);
      // The deletion has just made room for it.
      if (zknrd_scsi_add_entry(h, hostno, r->scsi3addr, r->devtype, added, &nadded, r->raid_level, r->model) != 0)
        printk("zknrd: Error adding scsi entry\n");
      ++changes;
    } else {
      ++changes;
      // The address is printed before the removal, while d still refers to this device.
      const u8* a = d.scsi3addr;
      printk("zknrd%d  %s device removed [%02x%02x%02x%02x%02x%02x%02x%02x]\n", h->ctlr,
             zknrd_device_type_name(d.devtype), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      remove_entry(h, t, i, removed, &nremoved);
    }
  }

  // Records the table does not hold yet.
  for (int j = 0; j < nsds; ++j) {
    int at = find_entry(t, sd[j].scsi3addr);
    if (at >= 0) {
      // The first pass has already settled types against the first record of each address, so this
      // is reached only when the scan holds two records with one address and different types. The
      // entry keeps its type, but the change is counted.
      if (t.dev[at].devtype != sd[j].devtype) {
        ++changes;
        printk("zknrd%d: unexpected device type change.\n", h->ctlr);
      }
      continue;
    }
    ++changes;
    if (zknrd_scsi_add_entry(h, hostno, sd[j].scsi3addr, sd[j].devtype, added, &nadded, sd[j].raid_level,
                             sd[j].model) != 0) {
      printk("zknrd: Error adding scsi entry\n");
      // A failed add ends the pass, and the records after it are not looked at in this rebuild.
      break;
    }
  }
  spin_unlock_irqrestore(&h->lock, flags);

  // With hostno -1 the table has been updated, but the midlayer is not told.
  if (hostno == -1 || changes == 0) {
    printk("zknrd%d:%sdevice changes detected.\n", h->ctlr, changes == 0 ? " No " : " ");
    kfree(added);
    kfree(removed);
    return 0;
  }

  // Removals go first because an added device may have been given the bus, target and LUN of a
  // removed one; a device whose type changed can get its old place back. The lock is not held
  // here, since removing and adding devices may sleep.
  for (int k = 0; k < nremoved; ++k) {
    const zknrd_scsi_change& c = removed[k];
    ZkDebugPrint(0, "adjust_zknrd_scsi_table: calling scsi_device_lookup shost[%p] bus[%02x target[%02x] lun[%02x]\n",
                 static_cast<void*>(shost), c.bus, c.target, c.lun);
    struct scsi_device* sdev =
        shost ? scsi_device_lookup(shost, static_cast<unsigned>(c.bus), static_cast<unsigned>(c.target),
                                   static_cast<unsigned>(c.lun))
              : nullptr;
    if (sdev) {
      scsi_remove_device(sdev);
      // Drops the reference taken by scsi_device_lookup.
      scsi_device_put(sdev);
    } else {
      printk("zknrd%d did not find device b%dt%dl%d for removal.\n", h->ctlr, c.bus, c.target, c.lun);
    }
  }

  for (int k = 0; k < nadded; ++k) {
    const zknrd_scsi_change& c = added[k];
    if (!shost) {
      printk("zknrd:Adding drive with no scsi host!\n");
      continue;
    }
    ZkDebugPrint(0, "%s: calling scsi_add_device\n", fn);
    int rc = scsi_add_device(shost, static_cast<unsigned>(c.bus), static_cast<unsigned>(c.target),
                             static_cast<unsigned>(c.lun));
    ZkDebugPrint(0, "%s: after calling scsi_add_device rc[%d]\n", fn, rc);
    if (rc == 0) {
      struct scsi_device* sdev = scsi_device_lookup(shost, static_cast<unsigned>(c.bus),
                                                    static_cast<unsigned>(c.target), static_cast<unsigned>(c.lun));
      ZkDebugPrint(0, "zknrd%d: shost[%p] looked up sdev[%p] b%dt%dl%d\n", h->ctlr, static_cast<void*>(shost),
                   static_cast<void*>(sdev), c.bus, c.target, c.lun);
      if (sdev) {
        // Optical drives are set to one untagged command at a time.
        if (sdev->type == TYPE_ROM)
          scsi_adjust_queue_depth(sdev, 0, 1);
        else
          ZkDebugPrint(0, "zknrdSetting logical parameters\n");
        scsi_device_put(sdev);
      }
      printk("zknrd%d: shost[%p] added b%dt%dl%d\n", h->ctlr, static_cast<void*>(shost), c.bus, c.target, c.lun);
    } else {
      printk("zknrd%d: scsi_add_device of b%dt%dl%d failed.\n", h->ctlr, c.bus, c.target, c.lun);
      spin_lock_irqsave(&h->lock, flags);
      // The entry is looked up again by its LUN address, since the lock was released and earlier
      // deletions may have moved it. Once it is deleted, the next scan that reports the device
      // treats it as new and tries to add it again.
      int at = find_entry(t, c.scsi3addr);
      if (at >= 0) delete_entry(t, at);
      spin_unlock_irqrestore(&h->lock, flags);
    }
  }
  // This comes last because failed additions also delete entries and so shift others.
  if (shost) rebind_devices(h, shost);

  kfree(added);
  kfree(removed);
  return 0;
}

// Copies the controller's place under the lock and asks the midlayer after releasing it. The
// result is null when the table has no controller entry, when there is no host, or when the
// midlayer does not know the device.
struct scsi_device* zknrd_find_scsi_device(ctlr_info* h) {
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int at = find_entry(t, kControllerAddress);
  int bus = 0, target = 0, lun = 0;
  if (at >= 0) {
    bus = t.dev[at].bus;
    target = t.dev[at].target;
    lun = t.dev[at].lun;
  }
  spin_unlock_irqrestore(&h->lock, flags);
  if (at < 0 || !h->scsi_host) {
    printk("<7>%s: could not find controller\n", __func__);
    return nullptr;
  }
  return scsi_device_lookup(h->scsi_host, static_cast<unsigned>(bus), static_cast<unsigned>(target),
                            static_cast<unsigned>(lun));
}

// Hands out a copy, because a pointer into the table could refer to another device after a
// deletion. Returns -1 and leaves out untouched when no entry matches.
int zknrd_device_entry_copy(ctlr_info* h, const struct scsi_device* sdev, zknrd_scsi_dev* out) {
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  zknrd_scsi_ctlr& t = zknrd_scsi[h->ctlr];
  int found = -1;
  for (int i = 0; i < t.ndevices && found < 0; ++i) {
    const zknrd_scsi_dev& d = t.dev[i];
    if (d.bus == static_cast<int>(sdev->channel) && d.target == static_cast<int>(sdev->id) &&
        d.lun == static_cast<int>(sdev->lun)) {
      *out = d;
      found = 0;
    }
  }
  spin_unlock_irqrestore(&h->lock, flags);
  return found;
}

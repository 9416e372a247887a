// The host SCSI device table: per host adapter, the devices exposed to the
// midlayer, each tying a CISS LUN address to a bus, target and LUN.
#pragma once

#include "kernel/types.h"
#include "zk_nrd/zknrd_pci.h"

constexpr int ZKNRD_MAX_LUNS = 22;

struct zknrd_scsi_dev {
  s32 devtype;      // peripheral device type: 0 disk (volume), 5 optical, 12 controller
  s32 bus;
  s32 target;
  s32 lun;
  u32 packed;       // bus << 16 | target << 8 | lun
  u8 scsi3addr[8];  // eight zero bytes: the controller
  u8 device_id[16];
  char vendor[8];
  char model[16];
  u8 raid_level;
};

struct zknrd_scsi_ctlr {
  const char* name;  // "zknrd0" to "zknrd5"
  s32 ndevices;      // valid entries, kept contiguous
  zknrd_scsi_dev dev[ZKNRD_MAX_LUNS];
};

// Indexed by the host adapter's controller number.
extern zknrd_scsi_ctlr zknrd_scsi[MAX_CTLR];

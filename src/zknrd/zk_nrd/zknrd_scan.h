// The host driver's device side: the host SCSI device table and how it is
// rebuilt, the device scan with the sender of internal commands, the SAS
// transport functions and the SAS addresses they serve, and the
// error-handler entries (declared with the probe's entries in zknrd.h).
#pragma once

#include "kernel/scsi.h"
#include "kernel/types.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_scsi.h"

// ---------------------------------------------------------------------------
// The device table

// Midlayer addresses. Each device gets one of its own, chosen from its LUN
// address when it enters the table and kept while it stays:
// - bus 0, logical volumes (LUN address byte 3 bits 6-7 = 01): target
//   ((byte 3 & 0x3F) << 8 | byte 2) + byte 0 / 22, LUN byte 0 % 22; volume u
//   of the firmware's report is 0:u/22:u%22;
// - bus 1, devices passed through (any other address but the controller's):
//   target = the drive number held in bytes 6-7, LUN = byte 4 (the LUN
//   within the device);
// - bus 2, the controller (eight zero bytes): target 0, LUN 0.
// An address that is taken, or outside 0-21, gives way to the first free
// target and LUN of the same bus, so that no device hides another.
constexpr int ZKNRD_VOLUME_BUS = 0;
constexpr int ZKNRD_DEVICE_BUS = 1;
constexpr int ZKNRD_CONTROLLER_BUS = 2;
constexpr int ZKNRD_ADDRESS_PLACES = 22;  // targets and LUNs 0-21 (the host's max_id, max_lun)

// A change the midlayer is told of after a rebuild.
struct zknrd_scsi_change {
  u8 scsi3addr[8];
  s32 bus;
  s32 target;
  s32 lun;
};

// Appends a device to the adapter's table and to the added list (of 22
// places); hostno -1 prints no "added" line. 0, or -1 when the table is full
// or no address is free. Host lock held.
int zknrd_scsi_add_entry(ctlr_info* h, int hostno, const u8* scsi3addr, int devtype, zknrd_scsi_change* added,
                         int* nadded, u8 raid_level, const char* model);
// Brings the table in line with the scan records and, unless hostno is -1,
// the midlayer in line with the table. Takes the host lock itself; 0.
int adjust_zknrd_scsi_table(ctlr_info* h, int hostno, const zknrd_scsi_dev* sd, int nsds);
// The controller's midlayer device with a reference (scsi_device_put), or null.
struct scsi_device* zknrd_find_scsi_device(ctlr_info* h);
// The name of a peripheral device type: the platform's for 0-15, else "Unknown".
const char* zknrd_device_type_name(int devtype);
// Copies the table entry at the device's bus, target and LUN; 0 when there
// is one. Takes the host lock.
int zknrd_device_entry_copy(ctlr_info* h, const struct scsi_device* sdev, zknrd_scsi_dev* out);

// ---------------------------------------------------------------------------
// The scan

// Buffer sizes of one scan.
constexpr u32 ZKNRD_INQUIRY_LENGTH = 120;
constexpr u32 ZKNRD_REPORT_LENGTH = 4096;
constexpr u32 ZKNRD_EXT_REPORT_LENGTH = 12320;
constexpr u32 ZKNRD_SUBSYSTEM_INFO_LENGTH = 1120;

// Runs one scan and rebuilds the table. -1 when a scan is running already or
// a report fails, else 0.
int zknrd_update_disk_devices(ctlr_info* h, int hostno);
// 1 while a scan of the adapter runs.
int zknrd_configuring(const ctlr_info* h);
// The sender of one internal command (linux_zknrd_scsi_do_inquiry_one),
// with CDB byte 1 set to cdb_byte1 after the command is built when that is
// 0 or more. 0 when the command status is success or data underrun. With a
// timeout_ms (0: none) it waits at most that long in firmware time: a
// command the firmware has not returned by then fails (-1) and is left to
// the firmware, whose late completion frees it and the copy of its data (or
// the removal, once the firmware is stopped).
int zknrd_internal_command(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, void* buff, size_t size, u8 page_code,
                           int cmd_type, int with_lock, int cdb_byte1, unsigned timeout_ms);
// The same for a command without data.
int zknrd_internal_command_bounded(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, int cmd_type,
                                   unsigned timeout_ms);
// How long a scan waits for each of its commands: long enough for a
// controller busy with slow drives (a report may wait behind their
// commands), not for one that has stopped answering.
constexpr unsigned ZKNRD_SCAN_COMMAND_MS = 300000;

// ---------------------------------------------------------------------------
// SAS addresses

constexpr int ZKNRD_SAS_TARGETS = 16;
extern u64 sas_ctlr_ids[MAX_CTLR];
extern u64 sas_target_ids[MAX_CTLR][ZKNRD_SAS_TARGETS];
// The address used when the firmware gives none: NAA 5, a locally
// administered organisation identifier and the value 0x101010101.
constexpr u64 ZKNRD_DEFAULT_SAS_WWID = (5ull << 60) | (0x025A4Bull << 36) | 0x101010101ull;

// Gathers the SAS addresses from the extended physical report and the
// controller's subsystem information; 0, or -1 when a command fails or a
// report names a target of 16 or more.
int zknrd_set_sas_info(ctlr_info* h, u32 report_length, u8* report, u8* info);
// 0 and all ones are replaced by the default address.
u64 zknrd_verify_sas_wwid(u64 wwid);
int zknrd_get_initiator_sas_identifier(struct Scsi_Host* shost, u64* sas_address);
int zknrd_get_target_sas_identifier(struct scsi_target* starget, u64* sas_address);

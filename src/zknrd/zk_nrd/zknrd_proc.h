// The host driver's proc entry ("zknrd/zknrd0": a text report when read; a
// write switches the copying of console output to the kernel log, or hands
// a line to the firmware's console), the SCSI host's proc information, and
// the read-only attributes of the SCSI host and of its devices.
#pragma once

#include <sys/types.h>

#include "kernel/fs.h"
#include "kernel/proc_fs.h"
#include "kernel/types.h"

struct ctlr_info;
struct Scsi_Host;

constexpr const char* ZKNRD_PROC_DIR = "zknrd";
constexpr const char* ZKNRD_PROC_ENTRY = "zknrd0";  // whatever the controller number
constexpr unsigned ZKNRD_PROC_MODE = 0644;
constexpr u32 ZKNRD_PROC_LINE_SIZE = 256;  // a device line, and the write handler's line buffer
constexpr u32 ZKNRD_PROC_WRITE_MAX = 255;  // longest line the console takes
constexpr const char* ZKNRD_DRIVER_VERSION_TEXT = "ZK ZKNRD Driver (v 5.0.0.98-1OEM)";
constexpr const char* ZKNRD_PROC_TRUNCATED = "Output truncated to avoid buffer overflow.\n";

// The directory (created once) and its one entry.
extern struct proc_dir_entry* proc_zknrd;
extern struct proc_dir_entry* pde;

// The RAID level texts of the device table's codes 0-7; codes above 7 read
// as 7.
const char* zknrd_raid_label(u32 code);

// Creates the directory when absent and the entry, whose data is the record.
void zknrd_procinit(ctlr_info* h);
// Removes the entry and then the directory.
void zknrd_cleanup_procfs(void);

// Read handler: the report's length from offset (0 past its end), or -16
// while another read runs.
int zknrd_proc_get_info(char* page, char** start, off_t offset, int count, int* eof, void* data);
// Write handler: count, or -14 for a failed copy, a line longer than 255
// bytes, or a line the console refuses.
int zknrd_proc_write(struct file* file, const char __user* buffer, unsigned long count, void* data);

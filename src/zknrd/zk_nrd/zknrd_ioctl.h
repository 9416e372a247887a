// The management ioctls of the control character device and the SCSI host
// (group 'B'), the records they exchange with the caller, and the entry the
// firmware-flash device uses to send a big pass-through built in kernel
// memory.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct ctlr_info;
struct scsi_device;

// Ioctl codes, group 'B' (0x42).
enum : u32 {
  ZKNRD_IOCTL_GETPCIINFO = 0x80084201,
  ZKNRD_IOCTL_GETINTINFO = 0x80084202,
  ZKNRD_IOCTL_SETINTINFO = 0x40084203,
  ZKNRD_IOCTL_GETNODENAME = 0x80104204,
  ZKNRD_IOCTL_SETNODENAME = 0x40104205,
  ZKNRD_IOCTL_GETHEARTBEAT = 0x80044206,
  ZKNRD_IOCTL_GETBUSTYPES = 0x80044207,
  ZKNRD_IOCTL_GETFIRMVER = 0x80044208,
  ZKNRD_IOCTL_GETDRIVVER = 0x80044209,
  ZKNRD_IOCTL_REVALIDVOLS = 0x420A,
  ZKNRD_IOCTL_PASSTHRU = 0xC058420B,
  ZKNRD_IOCTL_DEREGDISK = 0x420C,
  ZKNRD_IOCTL_REGNEWDISK = 0x4004420D,  // 32-bit callers only; ends as unknown
  ZKNRD_IOCTL_REGNEWD = 0x420E,
  ZKNRD_IOCTL_RESCANDISK = 0x4210,      // 32-bit callers only; ends as unknown
  ZKNRD_IOCTL_GETLUNINFO = 0x800C4211,
  ZKNRD_IOCTL_BIG_PASSTHRU = 0xC0604212,
  ZKNRD_IOCTL_PASSTHRU32 = 0xC054420B,
  ZKNRD_IOCTL_BIG_PASSTHRU32 = 0xC0584212,
};

constexpr int ZKNRD_MAX_PASSTHRU = 10;          // pass-throughs in progress at once
constexpr u32 ZKNRD_MAX_KMALLOC_SIZE = 128000;  // largest chunk of a big pass-through
constexpr u32 ZKNRD_MAX_BIG_CHUNKS = 32;
constexpr u32 ZKNRD_MAX_BIG_BUFFER = ZKNRD_MAX_BIG_CHUNKS * ZKNRD_MAX_KMALLOC_SIZE;

// Direction bits of the request block's type byte.
constexpr u8 ZKNRD_TYPE_WRITE_BIT = 0x40;
constexpr u8 ZKNRD_TYPE_READ_BIT = 0x80;

struct __attribute__((packed)) zknrd_pci_info {
  u8 bus;
  u8 dev_fn;
  u16 domain;
  u32 board_id;
};
static_assert(sizeof(zknrd_pci_info) == 8);

struct __attribute__((packed)) zknrd_coalesce_info {
  u32 delay;
  u32 count;
};
static_assert(sizeof(zknrd_coalesce_info) == 8);

struct __attribute__((packed)) zknrd_lun_info {
  u32 LunID;
  u32 num_opens;
  u32 num_parts;
};
static_assert(sizeof(zknrd_lun_info) == 12);

// The request block as bytes 20-39 of a CISS command list.
struct __attribute__((packed)) zknrd_request_block {
  u8 CDBLen;
  u8 Type;
  u16 Timeout;
  u8 CDB[16];
};
static_assert(sizeof(zknrd_request_block) == 20);

// The first 48 bytes of a CISS error record.
struct __attribute__((packed)) zknrd_error_info {
  u8 ScsiStatus;
  u8 SenseLen;
  u16 CommandStatus;
  u32 ResidualCnt;
  u8 MoreErrInfo[8];
  u8 SenseInfo[32];
};
static_assert(sizeof(zknrd_error_info) == 48);

// The pass-through record (88 bytes; 84 for 32-bit callers).
struct __attribute__((packed)) IOCTL_Command_struct {
  u8 LUN_info[8];
  zknrd_request_block Request;
  zknrd_error_info error_info;
  u16 buf_size;
  u16 pad;
  u64 buf;
};
static_assert(sizeof(IOCTL_Command_struct) == 88);
static_assert(offsetof(IOCTL_Command_struct, Request) == 8);
static_assert(offsetof(IOCTL_Command_struct, error_info) == 28);
static_assert(offsetof(IOCTL_Command_struct, buf_size) == 76);
static_assert(offsetof(IOCTL_Command_struct, buf) == 80);

struct __attribute__((packed)) IOCTL32_Command_struct {
  u8 LUN_info[8];
  zknrd_request_block Request;
  zknrd_error_info error_info;
  u16 buf_size;
  u16 pad;
  u32 buf;
};
static_assert(sizeof(IOCTL32_Command_struct) == 84);

// The big pass-through record (96 bytes; 88 for 32-bit callers).
struct __attribute__((packed)) BIG_IOCTL_Command_struct {
  u8 LUN_info[8];
  zknrd_request_block Request;
  zknrd_error_info error_info;
  u32 malloc_size;  // chunk size
  u32 buf_size;
  u32 pad;
  u64 buf;
};
static_assert(sizeof(BIG_IOCTL_Command_struct) == 96);
static_assert(offsetof(BIG_IOCTL_Command_struct, malloc_size) == 76);
static_assert(offsetof(BIG_IOCTL_Command_struct, buf_size) == 80);
static_assert(offsetof(BIG_IOCTL_Command_struct, buf) == 88);

struct __attribute__((packed)) BIG_IOCTL32_Command_struct {
  u8 LUN_info[8];
  zknrd_request_block Request;
  zknrd_error_info error_info;
  u32 malloc_size;
  u32 buf_size;
  u32 buf;
};
static_assert(sizeof(BIG_IOCTL32_Command_struct) == 88);
static_assert(offsetof(BIG_IOCTL32_Command_struct, buf) == 84);

// The pass-throughs. from_user 1: the record and the data buffer are the
// caller's (user memory); 0: both are kernel memory.
int do_zknrd_passthru(ctlr_info* h, void* argp);
int do_zknrd_big_passthru(ctlr_info* h, void* argp, int from_user);

// A big pass-through whose record and data buffer the driver built in kernel
// memory, run under the same limit of pass-throughs in progress as the
// native ioctl (the firmware-flash device's road to the firmware).
int zknrd_kernel_big_passthru(struct scsi_device* dev, BIG_IOCTL_Command_struct* record);

// At removal, once the firmware is stopped: every pass-through still
// waiting for its answer ends (connection lost), and the call waits (at most
// ten seconds) until their callers have left the driver.
void zknrd_end_unanswered_passthrus(ctlr_info* h);

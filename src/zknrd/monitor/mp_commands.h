// The controller commands that read and steer the drives' monitor-and-
// performance data (0xA0, 0xA3, 0xA4, 0xA6, 0xF3, 0x62, 0x72), the host
// layouts they convert to and from, and the failure record a drive gets
// when it fails or is erased. Handlers run in the PARSE task.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

constexpr u32 MP_HOST_RECORD_BYTES = 256;
constexpr u32 MP_HOST_CONTROL_BYTES = 128;
constexpr u32 MP_HOST_ERRLOG_BYTES = 1292;
constexpr u32 MP_ACCESS_PHRASE_BYTES = 80;
constexpr u32 ACL_RECORD_BYTES = 2140;
constexpr u32 ACL_PAGE_BYTES = 2308;
constexpr u32 ACL_RIS_OFFSET = 25168;
constexpr u32 ACL_RIS_BYTES = 2560;

// The sentence a host sends to clear the data, blank-padded to 80 bytes.
extern const char monitor_access_phrase[MP_ACCESS_PHRASE_BYTES + 1];
u32 host_access_phrase_valid(const u8* text);

// Direction non-zero: controller to host.
void ConvertMPData(u32 to_host, u8* host, u8* area);
void ConvertControlData(u32 to_host, u8* host, u16* control);
void ConvertErrorLog(u32 to_host, u8* host, u8* controller);

u32 bmic_monitor_and_performance(logical_request* request);
u32 bmic_sense_threshold_status(logical_request* request);
u32 bmic_mp_parameter_control(logical_request* request);
u32 bmic_get_error_log(logical_request* request);
u32 bmic_set_mp_values(logical_request* request);
u32 bmic_set_performance_delay(logical_request* request);
u32 bmic_sense_mp_status(logical_request* request);

// The host-record field names (offset, size, name), ending with a null name.
struct mp_ext_field {
  u16 offset;
  u16 size;
  const char* name;
};
extern const mp_ext_field mp_ext_fields[];
extern const mp_ext_field errlog_fields[];

// Builds the failure record (2140 bytes) of the drive; its last byte makes
// the bytes add up to 0 modulo 256.
void build_acl_record(u32 drive, u32 reason, u8* record);
// Lays the record out as the 2308-byte log page 0x0F.
void build_acl_page(const u8* record, u8* page);
// Writes the drive's failure record; the write's driver status (2 when
// refused, 4 when it could not be written).
u32 save_acl_data(u32 drive, physical_request* request, u32 reason);

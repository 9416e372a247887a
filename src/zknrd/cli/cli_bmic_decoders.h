// The field tables of the controller commands whose buffers the console
// names beside those of cli_bmic.h: the controller parameters, the cache
// status, and the monitoring records (kept with the monitoring code and
// linked here as field tables), and the choice of table for an answer that
// names its own layout.
#pragma once

#include "resource/dump.h"

extern const field_desc scp_fields[];          // SET_CTLR_PARAMS 0x63, SENSE_CTLR_PARAMS 0x64
extern const field_desc scb_fields[];          // SET_CACHE 0xC0, SENSE_CACHE 0xC1
extern const field_desc pms_fields[];          // PMS_READ 0xA8 (the monitoring code's)
// Taken over from the monitoring code's tables before anything runs.
extern field_desc cli_mp_ext_fields[];   // MON_PERF 0xA0: the drive's host record
extern field_desc cli_errlog_fields[];   // DRV_ERRLOG 0xA6

// The table that prints an answer of `fields`' command: the statistics
// record (pms_fields) comes in three layouts and says which in its version
// word; every other answer prints through its own table.
const field_desc* cli_bmic_reply_fields(const field_desc* fields, const u8* answer);

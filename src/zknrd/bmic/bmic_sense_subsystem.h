// The controller command SENSE_SUBSYS (0x66): the controller subsystem
// record (serial numbers, SAS address, connectors, cache module).
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 BMIC_SENSE_SUBSYSTEM_INFO = 0x66;
constexpr u32 BMIC_SUBSYSTEM_INFO_LENGTH = 1260;

// Fills the 1260-byte record.
void build_subsystem_info(u8* reply);
// The handler: sends the record, at most the allocation length; 1.
u32 bmic_sense_subsystem_info(logical_request* request);

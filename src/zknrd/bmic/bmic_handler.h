// Helpers the controller command handlers share: moving a command's buffer
// between the host and the firmware without running past the host's list,
// and finding the unit a command names.
//
// PARSE task; the lookups read the configuration without the lock, as its
// other readers in that task do.
#pragma once

#include "core/wire.h"
#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct logical_unit;

// The bytes the host's scatter-gather list holds.
u32 bmic_host_bytes(const logical_request* request);
// Sends at most `length` bytes, and never more than the host's list holds.
void bmic_send(logical_request* request, const void* reply, u32 length);
// Fills `length` bytes of the buffer from the host: what the host sent, the
// rest zero. Returns the bytes the host sent.
u32 bmic_receive(logical_request* request, void* buffer, u32 length);
// For a command whose buffer has a fixed size: true only when the host sent
// all `length` bytes and they were copied. A shorter buffer is the caller's
// invalid request, with nothing stored.
bool bmic_receive_all(logical_request* request, void* buffer, u32 length);
// A zeroed buffer of general memory (waits for memory), and its release.
void* bmic_alloc(u32 bytes);
void bmic_free(void* buffer);

// The unit's current record when a configuration is loaded, the unit is
// below 64 and the record is in use; null otherwise.
logical_data* bmic_unit_in_use(u32 unit);
// The record a sense command reads: the pre-expand one when `original` is
// set and an expand of the unit is pending, else the current one; null as
// above.
logical_data* bmic_unit_record(u32 unit, bool original);

inline u32 saturate32(u64 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v); }

// The firmware's hot-plug handling, called by the PAL_EVENT task for the
// events it drains (task context, global lock not held).
#pragma once

#include "kernel/types.h"

struct PALEvent;
struct logical_request;
struct physical_request;

void hot_plug_init(void);
void handle_device_hot_plug(u32 device);
void handle_device_hot_removal(u32 device, u32 path);
void handle_device_path_hot_removal(PALEvent* event);
void handle_device_redundant_path_add(u32 device);
void handle_device_bae(PALEvent* event);

// Brings a device in a drive slot up: spin-up and its parameters (the
// erase and drive-firmware activities call it too). Without a request the
// PAL_EVENT task uses the hot-plug handling's own request and buffer;
// another task takes a request (and, without a buffer, a buffer) of its own.
void restart_drive(u32 drive, u8* buffer, physical_request* request);
void handle_expander_hot_plug(u32 device);

// After a rescan that ends a hold of hot-plug events (PARSE task, global
// lock not held): what the held insertions would have done. A configured
// drive that the configuration holds failed and that left meanwhile (its
// removal was held, or it was failed as removed: pulled, or a write missed
// it while it was out) and is found present again goes back to its units
// to be rebuilt, and so does a different drive found in its place (taking
// its number where the rescan numbered it apart); a drive present again
// keeps no failure it no longer has.
void take_back_rescanned_drives(void);

// Before that rescan (a task that may sleep, global lock not held): true
// when every adapter can reach its drives, after waiting a while for one
// that is being recovered. A scan behind an adapter that cannot reach its
// drives would find none of them and fail them all.
bool adapters_reach_their_drives(void);
// The hold ends without a rescan (some adapter cannot reach its drives,
// which are judged when it is back, as after its recovery): what the held
// removals would have done is done, and hot-plug events flow again.
void end_hold_without_rescan(void);

// Drives whose insertion met their adapter unable to reach them (held in
// reset, being brought back): what their commands met says nothing of
// them, so they are neither judged nor failed but brought up, as inserted,
// once the adapter has reported its port again (PAL_EVENT task, global
// lock not held). Bit per drive.
extern u32 drives_awaiting_adapter;
void bring_up_drives_awaiting_adapter(u32 adapter);

// The hot-plug handling's transfer memory (8 sectors), carrier registers
// and tray data, its physical request, and the PAL_EVENT task's logical
// request its commands wait with; the drive being brought up (32: none).
constexpr u32 HOT_PLUG_NO_DRIVE = 32;
constexpr u32 HOT_PLUG_BUFFER_SECTORS = 8;
extern u8* hot_plug_buffer;
extern u8* hot_plug_vc_registers;
extern u8* hot_plug_tray_data;
extern logical_request* hot_logical;
extern physical_request* hot_request;
extern u32 hot_plug_spinup_drive;

// The handlers the PAL_EVENT task calls, in one table: the drive-adapter
// layer's own tests put handlers of theirs in its place.
struct hot_plug_handler_table {
  void (*device_hot_plug)(u32 device);
  void (*device_hot_removal)(u32 device, u32 path);
  void (*device_path_hot_removal)(PALEvent* event);
  void (*device_redundant_path_add)(u32 device);
  void (*device_bae)(PALEvent* event);
};
extern hot_plug_handler_table hot_plug_handlers;

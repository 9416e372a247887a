// What the background loop calls of the activities (rapid parity
// initialisation, surface analysis, drive housekeeping, expand, erase,
// deferred drive firmware) and of the other subsystems: the RAID engine,
// the write cache, the enclosures and board, the diagnostics, monitoring
// and the console. Each is built by its owner, in the directory named
// beside it or the subsystem's own.
#pragma once

#include "kernel/types.h"

struct logical_data;

// ---------------------------------------------------------------------------
// Activities of this subsystem

void finish_expand(void);
u32 diag_data_retention_testing_active(void);
void surface_restart(void);
void surface_analysis(void);
// The surface pass under way, and the tick of its latest change.
u32 surface_pass_in_progress(void);
u32 surface_last_change_time(void);
void ddff_scan_drives(void);
void RPI_start(void);
void RPI_complete_unit_in_bkgnd(void);
void RPI_halt(u32 unit);
void RPI_resume(u32 unit);
void erase(void);
void expand(void);
u8 expand_disable_code(void);
extern u8 host_waiting_on_expanding_stripe;
void mon_perf(void);
void drive_test_cycle(void);
void bkgnd_self_test_poll(u32 drive);
void bkgnd_ssd_usage_check(void);
void bkgnd_enclosure_pass(u32 now);
void bkgnd_sep_message_dump(u32 now);
void bkgnd_per_drive_pass(void);
// Spins down spares no unit uses that have been idle a while (at most once
// every 57 s).
void bkgnd_spare_spin_down(u32 now);

// ---------------------------------------------------------------------------
// RAID I/O engine

// The periodic check of the bit-bucket write path (core/sg.cpp).
void check_for_bit_bucket_writes(void);

// ---------------------------------------------------------------------------
// Write cache and cache module

// The cache's power-up flush is pending: the background task stays paused.
u32 powerup_flush_needed(void);
void check_batteries(u32 now);
u8 idle_cache_test_enabled(void);
void initialize_cache_LFSR(void);

// ---------------------------------------------------------------------------
// Enclosures, board, services and diagnostics

void services_update(u32 now);
void process_diag_tests(void);
void update_box_cabling_status(void);
// Drive housekeeping's calls: the enclosure status pages (the argument is
// not used), an enclosure's drive-temperature check and debug page, the
// locate LEDs the blink request changed, and whether the board sits in a
// storage blade.
void ses_check_status_page(u32 unused);
void enclosure_drive_overheated_check(u32 box);
void ses_debug_page(u32 box, u32 device, u32 flag);
void ses_drive_locate_led(void);
u32 board_is_in_storage_blade(void);

// ---------------------------------------------------------------------------
// Monitoring and the console

void drvr_initiate_periodic_sampling(void);
void save_performance_data_locked(u32 drive);
// The monitor pass's sample of a drive (operation 1; all ones: try again)
// and its end (operation 8); a drive's monitor counter.
u32 performance_task(u32 operation, u32 quick_pass, u32 drive);
u32 mp_get(u32 drive, u32 counter, u32 flag);
// The management processor's requests for drive temperature polls (bit 20,
// bit 21 for the second domain) and its fetch interval in ticks.
u32 ps_bkgnd_sampling_control(void);
void ps_clear_bkgnd_sampling_control(void);
u32 orlin_command_fetch_interval(void);
// A console command of another subsystem: (word count, words, word lengths).
using cli_handler = int (*)(int count, char** words, int* lengths);
void cli_register(const char* group, const char* subgroup, const char* name, cli_handler handler, const char* help,
                  u32 arguments);

// Loading the configuration at start-up: the buffers and the byte-order map
// (ris_restart), the read of each drive's copy (read_ris), the vote among
// the copies and the fitting of the chosen one to the drives found
// (load_config).
//
// Runs in the PARSE task during start-up, before the controller takes host
// commands; the drive reads wait, so the global lock is not held.
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

struct physical_request;
struct xrram_descriptor;

// One drive slot's copy as the load read it.
struct drive_ris_data {
  u8 vote;                      // the copy takes part in the selection
  u8 stored_drive;              // the slot the copy was written to
  u8 box_move_position;         // the slot box movement gives
  u8 unit_flags[MAX_LOGICAL_UNITS];
  ris_image* ris;               // the copy, shared by equal copies; null when none
};

// The distinct copies found: equal copies (bytes 4 to the end) share one image.
struct ris_copy_list {
  u32 count;
  ris_image* copy[RIS_MAX_DRIVES];
};

// Buffers made by ris_restart.
extern physical_request* ris_request;
extern physical_request* ris_recover_request;
extern physical_request* ris_req[RIS_MAX_DRIVES];
extern u8* save_ris_buffer;             // 0x28000 bytes of transfer memory
extern xrram_descriptor* save_ris_buffer_desc;
extern u32* drive_id_buf;               // up to 32 drive numbers, little-endian words

extern u32 configuration_signature;
extern u32 drive_was_configured;        // bit per drive that holds a written copy
extern u8 ris_load_complete;
// The voting copies are older than the controller's last save of their
// configuration (the counter the local NVRAM keeps): the drives that held
// the newer copies are not here.
extern bool ris_copies_behind_controller;

void ris_restart(void);
// 1 when the images are the same or equal after their first four bytes.
u32 consistent(const ris_image* a, const ris_image* b);
void read_ris(u32 drive, drive_ris_data* record, ris_copy_list* list);
void load_config(u32 flag);

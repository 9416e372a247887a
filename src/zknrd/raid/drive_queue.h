// The drive queues: per drive an internal queue, a one-slot re-queue, a
// two-sweep elevator with its spill queue and a low-priority queue
// (`pdd`), the send routine that hands one physical request to the
// drive-adapter layer (`queue_drive_request`), the ring of drives waiting
// for a free adapter message (`AQF`), the drive's queue-depth limit, and the
// failing of a drive's queued and outstanding requests.
//
// Everything runs under the global lock: entry points take it when the
// caller does not hold it. The outstanding counts are changed with atomic
// operations because the adapters' completion path decrements them outside
// the lock. A physical request is in at most one queue at a time (they
// share `elevator_down`), or outstanding.
#pragma once

#include "kernel/types.h"

struct physical_request;

constexpr u32 PDD_DRIVES = 32;
constexpr u32 ELEVATOR_SWEEP_LIMIT = 50;
constexpr u32 ELEVATOR_DEPTH_LIMIT = 1127;  // elevator_queue_depth stops counting here

struct pdd_record {
  physical_request* int_q_head;      // firmware's urgent commands, FIFO
  physical_request* int_q_tail;
  u32 current_sweep_count;           // requests added to the current sweep
  u32 next_sweep_count;              // requests in the next sweep
  physical_request* elev_q_head;     // current sweep, then next sweep, by block
  physical_request* elev_q_tail;
  physical_request* sweep_end;       // last request of the current sweep
  physical_request* re_q;            // "re-Q": one request put back after a refusal
  physical_request* spill_q_head;    // requests that found the next sweep full
  physical_request* spill_q_tail;
  physical_request* lowP_q_head;     // cache flushes not yet prioritized
  physical_request* lowP_q_tail;
  physical_request* recovery_request;  // the drive's reset-recovery request
  u32 huge;                          // outstanding commands sent with a timeout above 20 s
  u32 queued;                        // "!Outst": requests held in the queues
  u32 outstanding;                   // "Outst": sent and not completed (atomic)
  u8 reset;                          // awaits reset recovery
  u8 bus_reset_seen;                 // its bus was reset while it was present
  u8 erase_mark;                     // the drive's erase state changed (bkgnd/erase.h)
  u32 latency_wraps;                 // performance statistics: wraps of the latency sum
  u32 last_completion_time;          // and the time of its last completion (0 none)
};
extern pdd_record pdd[PDD_DRIVES];

// reject_code values of queue_drive_request.
enum reject_code_value : u8 {
  QDR_SENT = 0,               // sent, or completed at once without being sent
  QDR_NO_ADAPTER_MESSAGE = 1, // the drive was entered in AQF
  QDR_BUS_RESET_DELAY = 2,
  QDR_AWAITS_RESET_RECOVERY = 3,
  QDR_IO_HELD = 4,
  QDR_QUEUE_FULL = 5,         // or throttled for a rebuild
  QDR_NOT_READY = 6,          // device not ready, or no adapter
};

// The adapter-queue-full ring of one bus.
struct aqf_ring {
  u16 drive[PDD_DRIVES];
  u16 flag[PDD_DRIVES];  // 1: the drive is in the ring
  u16 insert;
  u16 remove;
  u8 active;
};
constexpr u32 AQF_BUSES = 1;
extern aqf_ring AQF[AQF_BUSES];

// The configured ceiling of commands per drive (1-255; anything else: the default).
extern u16 max_drive_queue_depth;
// Bit of diags_options: configure_queue_depth uses max_drive_queue_depth whatever the drive reports.
constexpr u32 DIAGS_QUEUE_DEPTH_OVERRIDE = 1u << 26;

void elevator_init(void);
// Queues and sends: a drive with room and nothing queued gets the request
// at once, one with queued work serves its queues in order first.
void queue_elevator_request(physical_request* request);
// Queues only (an internal command of PAL_EVENT or ERROR may be sent at
// once); at_head puts it back at the front of its queue.
void elevator_queue(physical_request* request, u32 at_head);
void do_elevator(physical_request* request);
// The drive's next request by the order of service, or null.
physical_request* elevator_dequeue(u32 drive);
u32 elevator_queue_depth(const physical_request* head);
// Sends one request to the drive adapter; a reject_code_value (also stored
// in the request).
u32 queue_drive_request(physical_request* request);

void queue_AQF_waiting_drive(u32 bus, u32 drive);
// The completion path's call for every completed command while AQF[bus] is active.
void dequeue_AQF_waiting_drive(u32 bus, u32 drive);

void configure_queue_depth(u32 drive);
// Completes every queued request of the drive with driver_status 4 and
// gets the outstanding ones back from the adapter.
void fail_outstanding_drive_requests(u32 drive);

// The request classes of the queues.
bool internal_queue_request(const physical_request* request);
bool low_priority_request(const physical_request* request);
// Takes a request out of the drive's low-priority queue (it must be there).
void remove_from_low_priority_queue(u32 drive, physical_request* request, physical_request* previous);

// An adapter hands a frame back: true when the frame is no longer the
// request's own, because the request was completed without it (force-completed
// by fail_outstanding_drive_requests) and perhaps sent again since. The
// adapter must then drop the frame instead of completing the request.
bool adapter_frame_stale(const physical_request* request, const void* frame);

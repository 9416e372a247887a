// The console's queue printers: each walks one list of waiting work and
// reports the request that has waited longest (or, with threshold 1, every
// request), and the write cache's integrity check. The show command's
// queue, stripe-lock and cache sections call them with the global lock
// held; they only read.
//
// Ages are LP-timer units (100,000 a second) against the reference time
// `now` and print as seconds with five decimals. The age of a logical
// request: a host request whose host command was stamped at its arrival
// (performance statistics on) is as old as that; another request stamped at
// its start (logical-request logging on) as old as that; any other is 0.
//
// Threshold 1 prints every element with its running depth; any other
// threshold prints at the end of the list only the oldest element, and only
// when its age is at least the threshold and above 0. A non-zero type mask
// passes over (still counting) the elements whose logical request's type
// shares no bit with it, except with threshold 1. Every walk stops at its
// pool's size and then says so once.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct stripe_lock;

// The next element of a list, or null at its end. A null link function
// means the list is its head alone.
using cli_lreq_link = logical_request* (*)(const logical_request* element);
using cli_preq_link = physical_request* (*)(const physical_request* element);

// Age of a logical request against `now`.
u32 cli_logical_request_age(const logical_request* request, u32 now);

void cli_print_oldest_waiting_logical(const char* name, logical_request* head, cli_lreq_link next, u32 now,
                                      u32 type_mask, u32 threshold);
// drive all ones prints each request's own drive. For the list of
// outstanding requests (IoPathVars.timeout_head) TO is the second the
// request times out at less the current second, else 0.
void cli_print_oldest_waiting_physical(const char* name, u32 drive, physical_request* head, cli_preq_link next,
                                       u32 now, u32 type_mask, u32 threshold);
// The 257 chains of one unit's row of the stripe-lock hash (heads only).
void cli_print_oldest_locked_stripe(const char* name, u32 unit, stripe_lock* const* heads, u32 now, u32 type_mask,
                                    u32 threshold);

// Checks the cache's line table against its sets; 1 when something is
// wrong (and printed), else 0. With allow_break a console break ends it.
u8 cli_check_cache(u32 allow_break);


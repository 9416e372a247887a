// The ring of drives that wait for a free adapter message: a drive refused
// for want of one enters the ring once; while the ring is active, every
// completion serves the drive at the ring's front before its own drive.
#include "os/os.h"
#include "raid/drive_queue.h"
#include "resource/physical_request.h"

aqf_ring AQF[AQF_BUSES];

namespace {

void advance(u16* index) { *index = static_cast<u16>((*index + 1) % PDD_DRIVES); }

aqf_ring* ring_of(u32 bus) { return bus < AQF_BUSES ? &AQF[bus] : nullptr; }

bool waits_to_send(u32 drive) {
  return drive < PDD_DRIVES && pdd[drive].queued && __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED) == 0;
}

}  // namespace

void queue_AQF_waiting_drive(u32 bus, u32 drive) {
  OS_global_lock_guard g;
  aqf_ring* a = ring_of(bus);
  if (!a || drive >= PDD_DRIVES || a->flag[drive]) return;
  a->flag[drive] = 1;
  a->drive[a->insert] = static_cast<u16>(drive);
  advance(&a->insert);
  a->active = 1;
}

void dequeue_AQF_waiting_drive(u32 bus, u32 completed) {
  OS_global_lock_guard g;
  aqf_ring* a = ring_of(bus);
  if (!a) return;
  u32 w = a->drive[a->remove];
  if (physical_request* r = elevator_dequeue(w)) {
    if (queue_drive_request(r) != QDR_SENT) {
      elevator_queue(r, 1);
      if (w != completed && waits_to_send(completed)) queue_AQF_waiting_drive(bus, completed);
      return;  // w stays first
    }
  }
  advance(&a->remove);
  a->flag[w] = 0;
  if (w != completed && waits_to_send(completed)) {
    queue_AQF_waiting_drive(bus, completed);
    a->active = 1;
  } else {
    a->active = a->remove != a->insert;
  }
}

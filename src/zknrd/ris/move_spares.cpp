// Spare reassignment at load: spares that no longer fit the units they
// serve (now a data drive, missing, beyond drive 31, too small, of the
// wrong type) are replaced by drives that belong to no unit, in a fixed
// order of drive-type classes; when a need finds no drive, an oversized
// spare of another volume map is released once and the search runs again.
//
// Runs once per load in the PARSE task, on global_ris; takes no lock.
#include "bkgnd/expand_services.h"
#include "cli/uart.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "project_marlow/start.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"
#include "ris/roaming.h"

namespace {

enum need_problem : u8 {
  NEED_DATA_DRIVE = 0x01,   // the spare is now a data drive of some unit
  NEED_TOO_SMALL = 0x02,
  NEED_WRONG_TYPE = 0x04,
};
enum need_status : u8 {
  NEED_OPEN = 0,      // needs another drive
  NEED_USABLE = 1,    // the spare serves as it is
  NEED_SERVED = 2,    // a new drive serves it
  NEED_GIVEN_UP = 3,
};
enum candidate_flag : u8 {
  CAND_NO_COPY = 0x01,  // the drive carries no configuration copy
  CAND_IN_USE = 0x02,   // in use as a spare
};
enum exchange_state : u8 {
  EXCHANGE_NONE = 0,
  EXCHANGE_DONE = 1,
  EXCHANGE_RUNNING = 2,
};

struct spare_need {
  u64 needed;      // blocks the largest unit served needs
  u64 volume_map;  // units whose spare bitmap lists the drive
  u8 rule;         // drive-type rule: 0 any, else the unit's dt
  u8 problems;     // need_problem
  u8 status;       // need_status
  u8 redundant;    // some unit of the map wants redundant paths
};

struct spare_candidate {
  u64 capacity;  // 0: no candidate
  u8 flags;      // candidate_flag
};

constexpr u32 kNeeds = RIS_DRIVE_ENTRIES;
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr u8 kSpareDriveState = 2;
constexpr u32 kSerialMatchBytes = 20;
constexpr u16 kEnclosureReportsPaths = 0x0004;

struct tables {
  spare_need need[kNeeds];
  spare_candidate candidate[RIS_DRIVE_ENTRIES];
};

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }
logical_data& current(u32 u) { return global_ris->array_config.unit[u].current; }
logical_data& pre_expand(u32 u) { return global_ris->array_config.unit[u].pre_expand; }

// Takes the drive out of a unit's spare bitmap (and the pre-expand record's
// while the unit expands); a waiting-spare state becomes failed.
void leave(u32 u, u32 d) {
  auto one = [d](logical_data& ld) {
    bitmap_clear(ld.spare_bitmap, d);
    if (d < RIS_DRIVE_ENTRIES && ld.unit_drive_state[d] == kSpareDriveState) ld.unit_drive_state[d] = DRIVE_FAILED;
  };
  one(current(u));
  if (expand_pending(u)) one(pre_expand(u));
}

void join(u32 u, u32 d) {
  // The bound is checked where the index is used: a check before the lambda
  // is lost on the optimiser's copies of it.
  auto one = [d](logical_data& ld) {
    if (d >= RIS_DRIVE_ENTRIES) return;
    bitmap_set(ld.spare_bitmap, d);
    ld.unit_drive_state[d] = kSpareDriveState;
  };
  one(current(u));
  if (expand_pending(u)) one(pre_expand(u));
}

bool serves_a_member(u32 s) {
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
    if (used(&current(v)) && spare_to_replaced_drive(&current(v), s) != RIS_NO_DRIVE) return true;
  return false;
}

bool in_some_drive_list(u32 s) {
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    const logical_data& ld = current(v);
    if (!used(&ld) || !ld.drive_count) continue;
    for (u32 i = 0; i < listed_drives(&ld); ++i)
      if (ld.drive_list[i] == s) return true;
  }
  return false;
}

bool type_fits(u32 d, u8 rule) { return rule == 0 || DriveTypeCompatibilityCheck(d, rule); }

bool capacity_fits(u32 d, u64 needed) {
  const drive_parms* p = drive_record(d);
  return p && p->capacity >= needed;
}

// Units wanting redundant paths take only a drive in a box that reports its
// paths and has two I/O modules, or that already holds a drive of theirs.
bool placement_fits(u32 d, const spare_need& n) {
  if (!dual_domain_supported || n.redundant != 1) return true;
  const drive_parms* p = drive_record(d);
  if (!p || p->box_index > 15) return false;
  const sas_enclosure_box* e = ris_enclosure(p->box_index);
  if (!e || !e->in_use || !(e->flags & kEnclosureReportsPaths)) return false;
  if (e->num_iom >= 2) return true;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (!((n.volume_map >> u) & 1)) continue;
    auto holds = [&](const logical_data& ld) {
      for (u32 i = 0; i < listed_drives(&ld); ++i) {
        const drive_parms* m = drive_record(ld.drive_list[i]);
        if (m && m->box_index == p->box_index) return true;
      }
      return false;
    };
    if (holds(current(u)) || (expand_pending(u) && holds(pre_expand(u)))) return true;
  }
  return false;
}

// A drive that may serve the need as it is.
bool fits(u32 d, const spare_need& n) {
  return d < RIS_MAX_DRIVES && drive_present(d) && capacity_fits(d, n.needed) && type_fits(d, n.rule) &&
         placement_fits(d, n);
}

class reassignment {
 public:
  reassignment(tables& t, drive_ris_data* records) : t_(t), records_(records) {}

  // Gathers the spares' needs and finds which no longer fit; true when the
  // image changed. bad_type is set on a unit of an unknown drive type.
  bool assess(bool* bad_type) {
    bool changed = false;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      logical_data& ld = current(u);
      if (!used(&ld) || !(ld.spare_status & SPARE_STATUS_HAS_SPARES)) continue;
      u64 need = ld.drive_offset + RESERVED_AREA_BLOCKS + ld.blocks_per_drive;
      for (u32 s = 0; s < RIS_DRIVE_ENTRIES; ++s) {
        if (!bitmap_test(ld.spare_bitmap, s) || serves_a_member(s)) continue;
        spare_need& n = t_.need[s];
        n.volume_map |= 1ull << u;
        if (ld.redundant_path_flags & 0x01) n.redundant = 1;
        if (ld.drive_type_mix > 8) {
          sob_alert("Invalid drive type in logical.\n");
          *bad_type = true;
          return changed;
        }
        n.rule = ld.drive_type_mix <= 1 ? 0 : ld.drive_type_mix;
        if (need > n.needed) n.needed = need;
        if ((n.problems & NEED_DATA_DRIVE) || in_some_drive_list(s)) {
          leave(u, s);
          if (!(n.problems & NEED_DATA_DRIVE)) {
            n.problems |= NEED_DATA_DRIVE;
            n.status = NEED_OPEN;
            changed = true;
          }
        }
      }
    }
    for (u32 s = 0; s < kNeeds; ++s) {
      spare_need& n = t_.need[s];
      if (!n.volume_map || (n.problems & NEED_DATA_DRIVE)) continue;
      if (s >= RIS_MAX_DRIVES) {
        n.status = NEED_OPEN;
        changed = true;
      } else if (drive_present(s)) {
        if (capacity_fits(s, n.needed)) {
          n.status = NEED_USABLE;
          t_.candidate[s].flags |= CAND_IN_USE;
        } else {
          n.problems |= NEED_TOO_SMALL;
          n.status = NEED_OPEN;
          changed = true;
        }
        if (!type_fits(s, n.rule)) {
          n.problems |= NEED_WRONG_TYPE;
          n.status = NEED_OPEN;
          t_.candidate[s].flags &= static_cast<u8>(~CAND_IN_USE);
          changed = true;
        }
      } else if (spare_for_hosed_units(s)) {
        n.status = NEED_USABLE;
        t_.candidate[s].flags |= CAND_IN_USE;
      } else {
        n.status = NEED_OPEN;
        changed = true;
      }
    }
    return changed;
  }

  void gather_candidates() {
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      if (!drive_present(d) || drive_in_unit(d, RIS_ANY_UNIT) || drive_in_old_unit(d, RIS_ANY_UNIT)) continue;
      const drive_ris_data& r = records_[d];
      if (r.ris && r.vote) continue;
      t_.candidate[d].capacity = drive_record(d)->capacity;
      if (!r.ris) t_.candidate[d].flags |= CAND_NO_COPY;
    }
  }

  void run() {
    for (u32 c = 2; c <= 8; ++c) {
      // Every turn either settles a need, gives one up or releases a spare
      // that then is settled: the bound only guards against a fault.
      for (u32 turns = 0; turns < 8 * kNeeds; ++turns) {
        u32 s = select(c);
        if (s == kNone) {
          if (smallest_given_up_ && exchange_ != EXCHANGE_RUNNING && exchange()) continue;
          break;
        }
        spare_need& n = t_.need[s];
        if (s == last_) {
          n.status = NEED_GIVEN_UP;
          if (!smallest_given_up_ || n.needed < smallest_given_up_) smallest_given_up_ = n.needed;
          continue;
        }
        u32 d = find(s);
        if (d != kNone) assign(s, d);
        last_ = s;
      }
    }
  }

  bool data_drive_left() const {
    for (u32 s = 0; s < kNeeds; ++s)
      if (t_.need[s].volume_map && (t_.need[s].problems & NEED_DATA_DRIVE)) return true;
    return false;
  }

 private:
  u32 select(u32 c) const {
    u32 best = kNone;
    for (u32 s = 0; s < kNeeds; ++s) {
      const spare_need& n = t_.need[s];
      if (!n.volume_map || n.status != NEED_OPEN || (n.rule != c && n.rule != 0)) continue;
      if (best == kNone || n.needed > t_.need[best].needed) best = s;
    }
    return best;
  }

  // The drive for need s, or kNone.
  u32 find(u32 s) const {
    const spare_need& n = t_.need[s];
    const ris_device_entry& e = global_ris->disk.device[s];
    if (e.flags & RIS_DEV_SPARE) {
      // The spare's own drive, wherever it sits now: taken back whatever its size.
      for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
        const drive_parms* p = drive_record(d);
        if ((t_.candidate[d].flags & CAND_IN_USE) || !p || !drive_present(d) || drive_in_unit(d, RIS_ANY_UNIT))
          continue;
        if (vmk_Memcmp(p->serial_number, e.serial_number, kSerialMatchBytes) != 0) continue;
        if (placement_fits(d, n) && type_fits(d, n.rule)) return d;
      }
    }
    u32 d = smallest(n, true);
    return d != kNone ? d : smallest(n, false);
  }

  u32 smallest(const spare_need& n, bool no_copy) const {
    u32 best = kNone;
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      const spare_candidate& c = t_.candidate[d];
      if (!c.capacity || (c.flags & CAND_IN_USE) || bool(c.flags & CAND_NO_COPY) != no_copy) continue;
      if (!drive_present(d) || c.capacity < n.needed || !placement_fits(d, n) || !type_fits(d, n.rule)) continue;
      if (best == kNone || c.capacity < t_.candidate[best].capacity) best = d;
    }
    return best;
  }

  void assign(u32 s, u32 d) {
    spare_need& n = t_.need[s];
    swapped_cables |= SC_MOVED;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      if (!((n.volume_map >> u) & 1)) continue;
      leave(u, s);
      join(u, d);
    }
    spare_need& own = t_.need[d];
    if (own.volume_map && (own.problems & (NEED_TOO_SMALL | NEED_WRONG_TYPE))) {
      // d was a spare that did not fit its own units: it leaves them, and
      // s takes its place there only when s fits them.
      bool s_fits = !(n.problems & NEED_DATA_DRIVE) && fits(s, own);
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
        if (!((own.volume_map >> u) & 1)) continue;
        leave(u, d);
        if (s_fits) join(u, s);
      }
    }
    n.problems = 0;
    n.status = NEED_SERVED;
    t_.candidate[d].flags |= CAND_IN_USE;
    if (exchange_ == EXCHANGE_RUNNING) {
      if (++reassigned_ == 2) exchange_ = EXCHANGE_DONE;
      UART_Print("   Spare at 0x%X re-assigned to volume map 0x%llx\n", d,
                 static_cast<unsigned long long>(n.volume_map));
    }
  }

  // Releases an oversized spare so that a given-up need may have its drive;
  // false when there is nothing to exchange.
  bool exchange() {
    u32 big = kNone;
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      const spare_candidate& c = t_.candidate[d];
      if (!c.capacity || (c.flags & CAND_IN_USE)) continue;
      if (big == kNone || c.capacity > t_.candidate[big].capacity) big = d;
    }
    if (big == kNone) return false;
    u64 big_capacity = t_.candidate[big].capacity;
    u32 victim = kNone;
    u64 victim_capacity = 0;
    for (u32 s = 0; s < kNeeds; ++s) {
      const spare_need& n = t_.need[s];
      if (!n.volume_map || n.status != NEED_USABLE) continue;
      u64 capacity = s < RIS_DRIVE_ENTRIES ? t_.candidate[s].capacity : 0;
      if (capacity <= n.needed || n.needed > big_capacity || capacity < smallest_given_up_) continue;
      if (victim == kNone || capacity > victim_capacity) {
        victim = s;
        victim_capacity = capacity;
      }
    }
    if (victim == kNone) return false;
    t_.need[victim].status = NEED_OPEN;
    t_.candidate[victim].flags &= static_cast<u8>(~CAND_IN_USE);
    for (spare_need& n : t_.need)
      if (n.status == NEED_GIVEN_UP) n.status = NEED_OPEN;
    UART_Print("Spare Exchange Attempt: Oversized spare 0x%X of volume map 0x%llx released\n", victim,
               static_cast<unsigned long long>(t_.need[victim].volume_map));
    last_ = kNone;
    smallest_given_up_ = 0;
    exchange_ = EXCHANGE_RUNNING;
    reassigned_ = 0;
    return true;
  }

  tables& t_;
  drive_ris_data* records_;
  u32 last_ = kNone;
  u64 smallest_given_up_ = 0;
  u8 exchange_ = EXCHANGE_NONE;
  u32 reassigned_ = 0;
};

}  // namespace

u32 MoveSpares(drive_ris_data* records) {
  if (!global_ris) return 0;
  tables* t = static_cast<tables*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(tables)));
  if (!t) return 0;
  vmk_Memset(t, 0, sizeof *t);
  reassignment r(*t, records);
  bool bad_type = false;
  bool changed = r.assess(&bad_type);
  // An unknown drive type stops the reassignment; spares already taken out
  // stay out, and the next save writes that.
  if (bad_type || !changed) {
    __mem_free(MEM_POOL_LPRAM, t);
    return 0;
  }
  UART_Print("MoveSpares: spare drive reassignment triggered\n");
  r.gather_candidates();
  r.run();
  if (r.data_drive_left()) {
    swapped_cables |= SC_MOVED;
    more_swapped_cables |= MSC_SPARE_LOST;
  }
  __mem_free(MEM_POOL_LPRAM, t);
  return 1;
}

// Boxes at load: configured boxes that are missing keep their numbers and
// drive positions (present boxes and their drives move aside, and the
// missing box's expander gets a placeholder in the persistent expander
// table), and after the load the box table is brought in line with the
// enclosures found.
//
// Drive positions come from the image and from the enclosures: any of them
// may lie past the 32 drive slots, so every table indexed by position is
// bounded, and a position past it is left alone.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "resource/mem.h"
#include "ris/dev_tables.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"
#include "ris/roaming.h"

namespace {

constexpr u8 kSesBehindExpanders = 3;
constexpr u8 kNoManagement = 0;
constexpr u8 kSgpio = 1;
constexpr u8 kI2cBackplane = 4;
constexpr u32 kPositions = 256;          // the position map covers what a byte can name
constexpr u32 kFirstMovableBox = 2;      // boxes 0 and 1 never move
constexpr u32 kFirstMovablePosition = 8;  // nor do drive positions 0-7
constexpr u16 kNoIndex = 0xFFFF;
constexpr u8 kNoIoModule = 2;
constexpr u8 kDeviceStartInquiry = '?';
constexpr u32 kNone = 0xFFFFFFFFu;

u16 bit(u32 b) { return static_cast<u16>(1u << b); }

bool in_use(const ris_box_entry& e) { return e.flags & RIS_BOX_IN_USE; }

const sas_enclosure_box* present_enclosure(u32 e) {
  const sas_enclosure_box* f = ris_enclosure(e);
  return f && f->in_use ? f : nullptr;
}

bool sgpio_or_i2c(u8 kind) { return kind == kSgpio || kind == kI2cBackplane; }

// The first present enclosure that is the configured SES box b, or kNone.
u32 matching_enclosure(u32 b) {
  const ris_box_entry& entry = global_ris->disk.box[b];
  if (entry.management_kind != kSesBehindExpanders || !entry.sas_address[0]) return kNone;
  for (u32 e = 0; e < RIS_BOXES; ++e) {
    const sas_enclosure_box* f = present_enclosure(e);
    if (!f) continue;
    bool kind = f->protocol == kSesBehindExpanders ||
                (f->protocol == kNoManagement && f->bay_count == entry.drive_count);
    if (kind && ris_box_id_matches_exp_in_box(&entry, f)) return e;
  }
  return kNone;
}

// The 256-bit map of drive positions taken.
struct position_map {
  u32 word[kPositions / 32];
  bool taken(u32 p) const { return p >= kPositions || ((word[p / 32] >> (p % 32)) & 1u); }
  void take(u32 p) {
    if (p < kPositions) word[p / 32] |= 1u << (p % 32);
  }
};

bool configured_position(u32 p) { return p < RIS_MAX_DRIVES && configured(p); }

// ---------------------------------------------------------------------------
// Missing boxes

class missing_boxes {
 public:
  explicit missing_boxes(drive_ris_data* records) : records_(records) {
    for (u32 e = 0; e < RIS_BOXES; ++e) number_[e] = static_cast<u8>(e);
    for (u32 p = 0; p < RIS_MAX_DRIVES; ++p) new_position_[p] = static_cast<u8>(p);
    for (u32 p = 0; p < kFirstMovablePosition; ++p) positions_.take(p);
  }

  void run() {
    classify();
    if (!missing_count_) return;
    u32 present = 0;
    for (u32 e = 0; e < RIS_BOXES; ++e) present += present_enclosure(e) ? 1 : 0;
    if (present + missing_count_ > RIS_BOXES || !renumber()) {
      UART_Print("No room for missing configured boxes in box table!\n");
      return;
    }
    if (!renumbered_ && !marked_) return;
    if (!place_drives()) {
      UART_Print("No room for drives of missing boxes in device table!\n");
      return;
    }
    move();
  }

 private:
  // Step 1: which configured SES boxes are present, replaced or missing.
  void classify() {
    for (u32 b = 0; b < RIS_BOXES; ++b) {
      const ris_box_entry& entry = global_ris->disk.box[b];
      if (!in_use(entry) || entry.management_kind != kSesBehindExpanders) continue;
      if (matching_enclosure(b) != kNone) continue;
      if (replaced(b)) {
        UART_Print("Box %u replacement detected!\n", b);
        replaced_box_map |= bit(b);
        continue;
      }
      const u32 first = entry.first_drive, end = first + entry.drive_count;
      bool configured_here = false;
      for (u32 p = first; p < end; ++p) configured_here = configured_here || configured_position(p);
      if (!configured_here) continue;
      ++missing_count_;
      missing_ |= bit(b);
      numbers_in_use_ |= bit(b);
      for (u32 p = first; p < end; ++p) positions_.take(p);
      last_missing_ = end - 1;
    }
  }

  // Another box sits where the configured box b was: the same bays, or bays
  // over its range with none of its configured drives outside, and the
  // drives carry copies that say they belong in b's range.
  bool replaced(u32 b) const {
    const ris_box_entry& entry = global_ris->disk.box[b];
    const sas_enclosure_box* f = present_enclosure(b);
    if (!f) return false;
    const u32 first = entry.first_drive, end = first + entry.drive_count;
    const u32 now_first = f->first_bay_index, now_end = now_first + f->bay_count;
    auto inside = [&](u32 p) { return p >= first && p < end; };
    bool same = f->first_bay_index == entry.first_drive && f->bay_count == entry.drive_count;
    if (!same) {
      bool overlaps = false, configured_outside = false;
      for (u32 p = first; p < end; ++p) {
        bool now = p >= now_first && p < now_end;
        overlaps = overlaps || now;
        configured_outside = configured_outside || (!now && configured_position(p));
      }
      if (!overlaps || configured_outside) return false;
    }
    for (u32 p = first; p < end && p < RIS_MAX_DRIVES; ++p) {
      const drive_ris_data& r = records_[p];
      if (r.ris) {
        if (!inside(r.stored_drive)) return false;
      } else if (configured(p) && !drive_present(p)) {
        for (u32 q = 0; q < RIS_MAX_DRIVES; ++q)
          if (!inside(q) && records_[q].ris && records_[q].vote && records_[q].stored_drive == p) return false;
      }
    }
    return true;
  }

  // Step 4: present enclosures on a missing box's number move up; one whose
  // positions are taken keeps its number and moves its drives. False when
  // no number is left.
  bool renumber() {
    for (u32 n = kFirstMovableBox; n < RIS_BOXES; ++n) {
      const sas_enclosure_box* f = present_enclosure(n);
      if (!f) continue;
      if (numbers_in_use_ & bit(n)) {
        u32 k = n + 1;
        while (k < RIS_BOXES && (numbers_in_use_ & bit(k))) ++k;
        if (k >= RIS_BOXES) return false;
        number_[n] = static_cast<u8>(k);
        numbers_in_use_ |= bit(k);
        renumbered_ |= bit(n);
        continue;
      }
      numbers_in_use_ |= bit(n);
      if (positions_.taken(f->first_bay_index)) {
        marked_ |= bit(n);
      } else {
        for (u32 k = 0; k < f->bay_count; ++k) positions_.take(f->first_bay_index + k);
      }
    }
    return true;
  }

  // Step 6: a run of free positions for each enclosure that moves or moves
  // its drives, below the management devices. False when there is none.
  bool place_drives() {
    u32 cursor = kFirstMovablePosition - 1;
    for (u32 e = 0; e < RIS_BOXES; ++e) {
      if (!((renumbered_ | marked_) & bit(e))) continue;
      const sas_enclosure_box* f = present_enclosure(e);
      const u32 count = f->bay_count;
      if (!count) continue;
      u32 start = cursor + 1;
      if (last_missing_ != kNone && cursor < last_missing_) {
        while (start + count <= kPositions && !free_run(start, count)) ++start;
      }
      // A run that would give a position another device keeps is no room
      // either: two devices never share a position.
      if (start + count > kPositions || !free_run(start, count) || start + count > PALMGR.lowest_mgmt_index)
        return false;
      for (u32 k = 0; k < count; ++k) {
        positions_.take(start + k);
        u32 was = f->first_bay_index + k;
        if (was < RIS_MAX_DRIVES) new_position_[was] = static_cast<u8>(start + k);
      }
      cursor = start + count - 1;
    }
    return true;
  }

  bool free_run(u32 start, u32 count) const {
    for (u32 k = 0; k < count; ++k)
      if (positions_.taken(start + k)) return false;
    return true;
  }

  u32 mapped(u32 p) const { return p < RIS_MAX_DRIVES ? new_position_[p] : p; }

  // Step 7: the enclosures, devices, drive records and load records move;
  // the missing boxes' expanders get their placeholders.
  void move() {
    struct copies {
      PALDeviceInfo_t device[PAL_MAX_DEVICES];
      drive_parms drive[RIS_MAX_DRIVES];
      sas_enclosure_box enclosure[RIS_BOXES];
      drive_ris_data record[RIS_MAX_DRIVES];
    };
    copies* c = static_cast<copies*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(copies)));
    if (!c) return;
    {
      OS_global_lock_guard g;
      for (u32 i = 0; i < PAL_MAX_DEVICES; ++i)
        if (const PALDeviceInfo_t* d = pal_device(i)) c->device[i] = *d;
      for (u32 i = 0; i < RIS_MAX_DRIVES; ++i) {
        if (const drive_parms* p = drive_record(i)) c->drive[i] = *p;
        c->record[i] = records_[i];
      }
      for (u32 e = 0; e < RIS_BOXES; ++e) c->enclosure[e] = *ris_enclosure(e);
      move_enclosures(c->enclosure);
      renumber_ports();
      move_devices(c->device, c->drive, c->record);
      renumber_boxes_of_devices();
      make_placeholders();
    }
    __mem_free(MEM_POOL_LPRAM, c);
    UART_Print("\nFollowing boxes with configured drives missing:\n");
    for (u32 b = 0; b < RIS_BOXES; ++b) {
      if (!(missing_ & bit(b))) continue;
      const ris_box_entry& entry = global_ris->disk.box[b];
      UART_Print("  Box %02u: P%c%c[%02u] D%03u - D%03u\n", b, entry.port_name >> 8, entry.port_name & 0xFF,
                 entry.index_on_port, entry.first_drive, static_cast<u8>(entry.first_drive + entry.drive_count - 1));
    }
    UART_Print(" (present boxes and drives moved to accommodate the above!)\n\n");
  }

  void move_enclosures(const sas_enclosure_box* copy) {
    u32 highest = 0;
    for (u32 e = 0; e < RIS_BOXES; ++e) {
      if (!(renumbered_ & bit(e))) continue;
      u32 to = number_[e];
      sas_enclosure_box& f = *ris_enclosure(to);
      f = copy[e];
      f.first_bay_index = static_cast<u8>(mapped(copy[e].first_bay_index));
      if (to > highest) highest = to;
      bool refilled = false;
      for (u32 o = 0; o < RIS_BOXES; ++o) refilled = refilled || ((renumbered_ & bit(o)) && number_[o] == e);
      if (!refilled) vmk_Memset(ris_enclosure(e), 0, sizeof(sas_enclosure_box));
    }
    for (u32 e = 0; e < RIS_BOXES; ++e)
      if (marked_ & bit(e)) ris_enclosure(e)->first_bay_index = static_cast<u8>(mapped(copy[e].first_bay_index));
    if (renumbered_ && PALMGR.next_box <= highest) PALMGR.next_box = static_cast<u8>(highest + 1);
  }

  // Boxes on one port are numbered in order; a missing box keeps its place.
  void renumber_ports() {
    for (u32 e = 0; e < RIS_BOXES; ++e) {
      sas_enclosure_box* f = ris_enclosure(e);
      if (!f->in_use) continue;
      u8 index = f->box_on_port;
      for (u32 j = 0; j < e; ++j) {
        const sas_enclosure_box* o = ris_enclosure(j);
        if (o->in_use && o->port_id == f->port_id && index <= o->box_on_port)
          index = static_cast<u8>(o->box_on_port + 1);
      }
      if (f->protocol != kNoManagement) {
        for (u32 j = 0; j < e; ++j) {
          const ris_box_entry& entry = global_ris->disk.box[j];
          if ((missing_ & bit(j)) && entry.port_name == f->port_id && index == entry.index_on_port) ++index;
        }
      }
      f->box_on_port = index;
    }
  }

  void move_devices(const PALDeviceInfo_t* device, const drive_parms* drive, const drive_ris_data* record) {
    const u32 end = PALMGR.lowest_mgmt_index < RIS_MAX_DRIVES ? PALMGR.lowest_mgmt_index : RIS_MAX_DRIVES;
    for (u32 i = PALMGR.max_da_devices; i < end; ++i) {
      const u32 t = new_position_[i];
      if (t == i) continue;
      if (PALDeviceInfo_t* d = pal_device(t); d && t < PAL_MAX_DEVICES) *d = device[i];
      if (drive_parms* p = drive_record(t)) *p = drive[i];
      records_[t] = record[i];
      bool refilled = false;
      for (u32 j = PALMGR.max_da_devices; j < end; ++j) refilled = refilled || (j != i && new_position_[j] == i);
      if (refilled) continue;
      if (PALDeviceInfo_t* d = pal_device(i)) vmk_Memset(d, 0, sizeof *d);
      vmk_Memset(&records_[i], 0, sizeof records_[i]);
      if (drive_parms* p = drive_record(i)) {
        // Back to start-up values; a buffer it referred to went with it.
        vmk_Memset(p, 0, sizeof *p);
        p->qdepth_limit = 0xFFFF;
        p->inquiry_data[0] = kDeviceStartInquiry;
      }
    }
  }

  void renumber_boxes_of_devices() {
    for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
      const PALDeviceInfo_t* d = pal_device(i);
      drive_parms* p = drive_record(i);
      if (d && d->InUse && p && p->box_index < RIS_BOXES) p->box_index = number_[p->box_index];
    }
    for (u32 i = PAL_TOP_MGMT_INDEX; i >= PALMGR.lowest_mgmt_index && i < PAL_MAX_DEVICES; --i) {
      PALDeviceInfo_t* d = pal_device(i);
      PALMgmtDevice* m = i < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[i] : nullptr;
      if (!d || !d->InUse || d->PALDeviceType != PAL_DEVICE_EXPANDER || !m) continue;
      if (m->BoxIndex < RIS_BOXES) m->BoxIndex = number_[m->BoxIndex];
      const u32 phys = d->NumPhys < PAL_MAX_EXP_PHYS ? d->NumPhys : PAL_MAX_EXP_PHYS;
      for (u32 phy = 0; phy < phys; ++phy) {
        if (m->PhyKind[phy] != PAL_PHY_KIND_DEVICE) continue;
        if (m->PhyToIndex[phy] < RIS_MAX_DRIVES) m->PhyToIndex[phy] = static_cast<u16>(mapped(m->PhyToIndex[phy]));
        if (d->PhyToIndex[phy] < RIS_MAX_DRIVES) d->PhyToIndex[phy] = static_cast<u16>(mapped(d->PhyToIndex[phy]));
      }
    }
  }

  void make_placeholders() {
    u32 slot = 0;
    for (u32 b = 0; b < RIS_BOXES && slot < PAL_FEI_SLOTS; ++b) {
      if (!(missing_ & bit(b))) continue;
      const ris_box_entry& entry = global_ris->disk.box[b];
      PALFEISlot& f = PAL_FEI[slot++];
      vmk_Memcpy(f.SASAddress, entry.sas_address, sizeof f.SASAddress);
      for (u32 k = 0; k < PAL_MAX_EXP_PHYS; ++k)
        f.PhyToIndex[k] = k < entry.drive_count ? static_cast<u16>(entry.first_drive + k) : kNoIndex;
      f.UpdateStamp = PAL_FEI_UpdateCntr++;
      f.BoxIndex = static_cast<u8>(b);
      f.Flags = PAL_FEI_VALID | PAL_FEI_ORDERED;
      if (entry.flags & RIS_BOX_OWN_ADDRESS) f.Flags |= PAL_FEI_BOXID_SAS;
      ris_enclosure(b)->active_iom = kNoIoModule;
    }
  }

  drive_ris_data* records_;
  u8 number_[RIS_BOXES];
  u8 new_position_[RIS_MAX_DRIVES];
  position_map positions_{};
  u16 numbers_in_use_ = bit(0) | bit(1);
  u16 missing_ = 0;
  u16 renumbered_ = 0;
  u16 marked_ = 0;
  u32 missing_count_ = 0;
  u32 last_missing_ = kNone;
};

// ---------------------------------------------------------------------------
// The box table after the load

class box_table_update {
 public:
  u32 run() {
    boxes();
    absent_drives();
    entries();
    if (compaction_due()) {
      update_box_tbl_in_ris(RIS_BOXES);
      UART_Print("Updated full box tbl in RIS\n");
      return 1;
    }
    return image_changed_ ? 1 : 0;
  }

 private:
  ris_box_entry& entry(u32 b) { return global_ris->disk.box[b]; }

  // Where the enclosure of configured SES box b is now, or it is missing.
  void search(u32 b) {
    u32 e = matching_enclosure(b);
    if (e != kNone) {
      map_[b] = static_cast<u8>(e);
      changed_ |= bit(e);
    } else if (!(replaced_box_map & bit(b))) {
      missing_ |= bit(b);
    }
  }

  // Step 1: each configured box against the enclosure of its number.
  void boxes() {
    for (u32 b = 0; b < RIS_BOXES; ++b) map_[b] = static_cast<u8>(b);
    for (u32 b = 0; b < RIS_BOXES; ++b) {
      ris_box_entry& en = entry(b);
      if (!in_use(en)) continue;
      sas_enclosure_box* f = ris_enclosure(b);
      if (!f->in_use) {
        u32 e = matching_enclosure(b);
        if (e != kNone) {
          map_[b] = static_cast<u8>(e);
          changed_ |= bit(e);
        } else {
          // The record keeps the box's port while it is away.
          f->port_id = en.port_name;
          f->box_on_port = en.index_on_port;
          missing_ |= bit(b);
        }
      } else if (sgpio_or_i2c(en.management_kind)) {
        if (sgpio_or_i2c(f->protocol)) {
          if (f->port_id != en.port_name) changed_ |= bit(b);
          continue;
        }
        displaced_ |= bit(b);
        changed_ |= bit(b);
        bool another = false;
        for (u32 j = 0; j < RIS_BOXES; ++j)
          another = another || (j != b && in_use(entry(j)) && sgpio_or_i2c(entry(j).management_kind));
        if (another) {
          missing_ |= bit(b);
          continue;
        }
        u32 k = kNone;
        for (u32 e = 0; e < RIS_BOXES && k == kNone; ++e) {
          const sas_enclosure_box* o = present_enclosure(e);
          if (o && sgpio_or_i2c(o->protocol)) k = e;
        }
        if (k != kNone) {
          map_[b] = static_cast<u8>(k);
          changed_ |= bit(k);
        } else if (!(replaced_box_map & bit(b))) {
          missing_ |= bit(b);
        }
      } else if (sgpio_or_i2c(f->protocol) || !ris_box_id_matches_exp_in_box(&en, f)) {
        displaced_ |= bit(b);
        changed_ |= bit(b);
        search(b);
      } else if (f->port_id != en.port_name || f->first_bay_index != en.first_drive) {
        changed_ |= bit(b);
      }
    }
  }

  // Step 2: absent configured drives keep their bay and box.
  void absent_drives() {
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      if (drive_present(d) || non_disk_device_present(d)) continue;
      u32 u = 0;
      while (u < MAX_LOGICAL_UNITS && !drive_in_unit(d, u) && !spare_for_unit(d, u)) ++u;
      if (u == MAX_LOGICAL_UNITS) continue;
      const logical_data& ld = global_ris->array_config.unit[u].current;
      ris_device_entry& image = global_ris->disk.device[d];
      drive_parms* p = drive_record(d);
      if (!p) continue;
      bool kc = false;
      for (u32 i = 0; i < listed_drives(&ld); ++i)
        kc = kc || (ld.drive_list[i] < 32 && ((possibly_kc_drive >> ld.drive_list[i]) & 1u));
      if (kc) {
        image.box_index = p->box_index;
        image.phys_bay_in_box = p->phys_bay_in_box;
        image_changed_ = true;
      }
      PALDeviceInfo_t* dev = pal_device(d);
      bool disk_entry = dev && (dev->PALDeviceType == PAL_DEVICE_SATA || dev->PALDeviceType == PAL_DEVICE_SAS);
      if (disk_entry && p->init_failure_reason) {
        if (p->phys_bay_in_box == 0) {
          p->phys_bay_in_box = image.phys_bay_in_box;
          p->box_index = image.box_index;
        }
      } else {
        if (dev && d < PAL_MAX_DEVICES) {
          const u8 dt = ld.drive_type_mix;
          dev->PALDeviceType = (dt == 3 || dt == 6 || dt == 8) ? PAL_DEVICE_SATA : PAL_DEVICE_SAS;
        }
        p->phys_bay_in_box = image.phys_bay_in_box;
        p->box_index = image.box_index;
      }
      if (image.box_index >= RIS_BOXES || p->box_index >= RIS_BOXES) continue;
      const u32 b = p->box_index;
      if (missing_ & bit(b)) {
        held_ |= bit(b);
        if (displaced_ & bit(b)) p->box_index = unresolved_missing_box_bucket;
      } else {
        p->box_index = map_[b];
        image.box_index = map_[b];
      }
    }
  }

  // Step 3: entries rewritten from the enclosures, kept for missing boxes
  // that absent drives still name, or cleared.
  void entries() {
    for (u32 b = 0; b < RIS_BOXES; ++b) {
      ris_box_entry& en = entry(b);
      const ris_box_entry before = en;
      if (present_enclosure(b)) {
        if (in_use(en) && !(changed_ & bit(b)) && !(en.flags & RIS_BOX_MISSING_KEPT)) continue;
        update_box_tbl_in_ris(b);
      } else if (!(missing_ & bit(b)) && map_[b] == b) {
        continue;
      } else if (held_ & bit(b)) {
        en.flags |= RIS_BOX_MISSING_KEPT;
      } else {
        clear_box_entry_in_ris(b);
      }
      if (vmk_Memcmp(&before, &en, sizeof en) != 0) image_changed_ = true;
    }
  }

  // Entries 2-15 with a gap, or the last one used, and no box kept for a
  // missing one: the whole table is written again.
  bool compaction_due() {
    bool gap = false, kept = false;
    for (u32 b = kFirstMovableBox; b < RIS_BOXES; ++b) {
      const ris_box_entry& en = entry(b);
      kept = kept || (en.flags & RIS_BOX_MISSING_KEPT);
      if (b > kFirstMovableBox && in_use(en) && !in_use(entry(b - 1))) gap = true;
    }
    return !kept && (gap || in_use(entry(RIS_BOXES - 1)));
  }

  u8 map_[RIS_BOXES];
  u16 missing_ = 0;
  u16 displaced_ = 0;
  u16 changed_ = 0;
  u16 held_ = 0;
  bool image_changed_ = false;
};

}  // namespace

void HandleMissingBox(drive_ris_data* records) {
  if (!global_ris || !records) return;
  missing_boxes(records).run();
}

u32 UpdateBoxMove(void) {
  if (!global_ris) return 0;
  return box_table_update().run();
}

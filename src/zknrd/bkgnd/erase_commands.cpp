// The host's and the console's requests of the erase: ERASE (0xE4) starts,
// aborts or clears drive and volume erases, SENSE_ERASE (0xE5) reports
// every word with its overall percent, and the console's "test erase"
// queues an overwrite of one drive or unit.
#include "bkgnd/erase.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/unsaved_change.h"
#include "bmic/unsaved_setting.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"
#include "tasks/parse_task.h"

namespace {

constexpr u32 kRequestLimit = 1024;  // bytes of an ERASE request looked at
constexpr u32 kAllLeds = 65535;
constexpr u8 kActionMask = 0x03, kStart = 1, kStop = 2;

u16 end_form(u16 word, u16 form) { return static_cast<u16>((word & 0x80F8) | form); }

bool in_some_unit(u32 drive) {
  for (u32 u = 0; u < ERASE_UNITS; ++u)
    if (drive_in_unit(drive, u) || drive_in_old_unit(drive, u)) return true;
  return false;
}

bool unit_refuses_erase(u32 unit) {
  logical_data* ld = get_logical_data(unit);
  if (!ld) return true;
  u8 s = ld->volume_state;
  return s == VOL_STATE_UNUSED || s == VOL_STATE_RPI_ONGOING || s == VOL_STATE_RPI_PENDING;
}

// An erase takes its drive out of the volumes that hold it and keeps its
// state in the configuration: a start whose save would not reach the
// drives (a unit waits for its members, the start held the configuration
// until the host accepts, a drive cannot be reached) is refused in words
// before it acts, or the next start would take an erased member back as
// current.
bool erase_start_refused(logical_request* request) {
  if (bmic_refuse_unsaveable_change(request, "ERASE")) return true;
  return bmic_refuse_unsaved_setting(request, "ERASE");
}

// One drive's entry of the request; false ends the command with status 16.
bool drive_entry(u32 drive, u16 word) {
  drive_parms* p = drive_record(drive);
  erase_entry& e = ep_p[drive];
  const u8 action = word & kActionMask;
  if (!p || !action) return true;
  if (word & ERASE_SANITIZE_BIT) {
    u32 kind = erase_pass_of(word);
    u8 needed = kind == 0 ? SANITIZE_CRYPTO_ERASE : kind == 1 ? SANITIZE_BLOCK_ERASE : 0;
    if (!needed || !(p->sanitize_capabilities & needed) || (p->sanitize_capabilities & SANITIZE_NONE)) return false;
    OS_global_lock_guard g;
    p->sanitize_flags = static_cast<u16>(p->sanitize_flags | (word & (SANITIZE_FLAG_KIND | SANITIZE_FLAG_REQUESTED)));
  }
  if (action == kStart) {
    if (is_drive_params_set_for_sanitizing(drive)) return false;
    {
      OS_global_lock_guard g;
      e.next_block = 0;
      e.word = static_cast<u16>((word & 0x80F8) | ERASE_QUEUED);
    }
    if (!drive_present(drive)) {
      {
        OS_global_lock_guard g;
        e.word = end_form(e.word, ERASE_DEVICE_FAILED_FORM);
      }
      UART_Print("Can't start erase on failed physical drive D%03u\n", drive);
      erase_store_drive_word(drive);
      return false;
    }
    const bool sanitize = word & ERASE_SANITIZE_BIT;
    if (!in_some_unit(drive) && sanitize) {
      UART_Print("Erase starting, physical drive D%03u\n", drive);
      {
        OS_global_lock_guard g;
        e.word = static_cast<u16>((e.word & ~ERASE_STATE_MASK) | ERASE_RUNNING);
      }
      update_drive_leds(drive);
      u32 status = sanitize_drive(drive, p->sanitize_capabilities);
      if (status < 3) {
        OS_global_lock_guard g;
        erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_SANITIZE);
      }
    } else {
      UART_Print("Erase queued, physical drive D%03u\n", drive);
      OS_global_lock_guard g;
      erase_needed = static_cast<u8>(erase_needed | (sanitize ? ERASE_NEEDED_SANITIZE : ERASE_NEEDED_OVERWRITE));
    }
    erase_store_drive_word(drive);
    if (!sanitize) {
      save_ris();
      drive_go_offline(drive, OFFLINE_ERASE);
    }
    return true;
  }
  if (action == kStop) {
    if (is_drive_params_set_for_sanitizing(drive)) return false;
    if (erase_in_progress(e.word)) {
      {
        OS_global_lock_guard g;
        e.word = end_form(e.word, ERASE_HOST_ABORT_FORM);
      }
      UART_Print("Erase aborted by host, physical drive D%03u re-enabled\n", drive);
    } else if (erase_state_of(e.word) != ERASE_NONE) {
      {
        OS_global_lock_guard g;
        e.word = 0;
      }
      UART_Print("Erase status cleared by host, physical drive D%03u re-enabled\n", drive);
    }
    erase_mark_drive(drive);
    drive_go_online(drive);
    update_drive_leds(kAllLeds);
  }
  erase_store_drive_word(drive);
  return true;
}

void unit_entry(u32 unit, u16 word) {
  erase_entry& e = ep_l[unit];
  const u8 action = word & kActionMask;
  if (action == kStart) {
    {
      OS_global_lock_guard g;
      e.next_block = 0;
      e.word = static_cast<u16>((word & 0x80E0) | ERASE_QUEUED);
    }
    if (get_logical_volume_state(unit) == VOL_STATE_FAILED) {
      {
        OS_global_lock_guard g;
        e.word = end_form(e.word, ERASE_DEVICE_FAILED_FORM);
      }
      UART_Print("Can't start erase on logical drive U%02u (volume failed)\n", unit);
    } else {
      UART_Print("Erase queued, logical drive U%02u\n", unit);
      change_volume_state(unit, VOL_STATE_ERASING);
      update_volume_raid_offload(unit);
      invalidate_cache_for_volume(unit);
      OS_global_lock_guard g;
      erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_OVERWRITE);
    }
  } else if (action == kStop && erase_state_of(e.word) != ERASE_NONE) {
    bool aborted;
    {
      OS_global_lock_guard g;
      aborted = erase_in_progress(e.word);
      e.word = aborted ? end_form(e.word, ERASE_HOST_ABORT_FORM) : 0;
    }
    if (aborted)
      UART_Print("Erase aborted by host, logical drive U%02u re-enabled\n", unit);
    else
      UART_Print("Erase status cleared by host, logical drive U%02u\n", unit);
    update_logical_unit_state(unit);
    if (get_logical_volume_state(unit) == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
    update_drive_leds(kAllLeds);
  } else {
    return;
  }
  erase_store_unit_word(unit);
}

// True when the request starts an erase of a drive or a volume.
bool starts_an_erase(logical_request* request) {
  u32 host = bmic_host_bytes(request);
  u32 length = host < kRequestLimit ? host : kRequestLimit;
  if (length < ERASE_MIN_REQUEST_BYTES) return false;
  auto* b = static_cast<u8*>(bmic_alloc(length));
  u32 got = bmic_receive(request, b, length);
  bool starts = false;
  for (u32 array = 0; array < 2 && got >= ERASE_MIN_REQUEST_BYTES; ++array) {
    const u64 at = get_le32(b + 4 * array);
    const u32 count = get_le16(b + 8 + 2 * array);
    for (u32 i = 0; i < count && at + 2ull * i + 2 <= got; ++i)
      starts |= (get_le16(b + at + 2 * i) & kActionMask) == kStart;
  }
  bmic_free(b);
  return starts;
}

// The request's checks and entries; false for status 16.
bool invoke(logical_request* request) {
  u32 host = bmic_host_bytes(request);
  u32 length = host < kRequestLimit ? host : kRequestLimit;
  auto* b = static_cast<u8*>(bmic_alloc(length ? length : 1));
  u32 got = bmic_receive(request, b, length);
  bool ok = got >= ERASE_MIN_REQUEST_BYTES;
  u64 physical_at = 0, logical_at = 0;
  u32 physical_count = 0, logical_count = 0;
  if (ok) {
    physical_at = get_le32(b);
    logical_at = get_le32(b + 4);
    physical_count = get_le16(b + 8);
    logical_count = get_le16(b + 10);
    ok = physical_count <= ERASE_DRIVES && logical_count <= ERASE_UNITS &&
         physical_at + 2ull * physical_count <= got && logical_at + 2ull * logical_count <= got;
  }
  // The volumes' starts are checked before anything changes.
  for (u32 u = 0; ok && u < logical_count; ++u) {
    u8 action = get_le16(b + logical_at + 2 * u) & kActionMask;
    if (action && !global_ris) ok = false;
    if (action == kStart && unit_refuses_erase(u)) ok = false;
  }
  // Asked again after the waits of the command's start: the drives may have
  // gone meanwhile.
  if (ok && starts_an_erase(request) && erase_start_refused(request)) ok = false;
  for (u32 d = 0; ok && d < physical_count; ++d) ok = drive_entry(d, static_cast<u16>(get_le16(b + physical_at + 2 * d)));
  for (u32 u = 0; ok && u < logical_count; ++u) unit_entry(u, static_cast<u16>(get_le16(b + logical_at + 2 * u)));
  if (ok && logical_count) save_ris();
  bmic_free(b);
  return ok;
}

// A console number: decimal, or hexadecimal after 0x; false when not one.
bool number(const char* text, u32 length, u32* value) {
  u32 v = 0, base = 10, i = 0;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= length) return false;
  for (; i < length; ++i) {
    char c = text[i];
    u32 digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<u32>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<u32>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<u32>(c - 'A' + 10);
    else
      return false;
    if (v > (0xFFFFFFFFu - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

// "keyword=number": the number, when the word starts with the keyword.
bool keyword_value(const char* word, u32 length, const char* keyword, u32* value) {
  u32 n = 0;
  while (keyword[n]) ++n;
  if (length <= n || vmk_Memcmp(word, keyword, n) != 0) return false;
  return number(word + n, length - n, value);
}

int usage(void) {
  UART_Print("   Usage:  test erase pattern=<pattern> {pdrive=<pdrive#> | unit=<unit#>}\n");
  return 0;
}


}  // namespace

u32 bmic_erase_invoke(logical_request* request) {
  // An erase started while its state cannot be saved would run where the
  // host was told it was refused: it is refused before anything is held
  // off. An abort or a clear is always taken.
  if (starts_an_erase(request) && erase_start_refused(request)) return 1;
  quiesce_other_host_requests(request, 1);
  background_suspend();
  if (!invoke(request)) request->Status = BMIC_INVALID;
  background_resume();
  return 1;
}

u32 bmic_erase_sense(logical_request* request) {
  auto* b = static_cast<u8*>(bmic_alloc(ERASE_BUFFER_BYTES));
  put_le32(b, ERASE_PHYSICAL_AT);
  put_le32(b + 4, ERASE_LOGICAL_AT);
  put_le16(b + 8, ERASE_DRIVES);
  put_le16(b + 10, ERASE_UNITS);
  put_le32(b + 12, ERASE_BUFFER_BYTES);
  put_le16(b + 16, ERASE_PHYSICAL_AT);
  for (u32 d = 0; d < ERASE_DRIVES; ++d) {
    const drive_parms* p = drive_record(d);
    u16 w = ep_p[d].word;
    u8 s = p ? p->erase_state : 0;
    bool raw = s == SANITIZE_REQUESTED || s == SANITIZE_RUNNING || s == SANITIZE_RESUMED;
    put_le16(b + ERASE_PHYSICAL_AT + 2 * d, raw ? w : erase_adjust_percent_complete(w));
  }
  for (u32 u = 0; u < ERASE_UNITS; ++u)
    put_le16(b + ERASE_LOGICAL_AT + 2 * u, erase_adjust_percent_complete(ep_l[u].word));
  bmic_send(request, b, ERASE_BUFFER_BYTES);
  bmic_free(b);
  return 1;
}

int erase_cli_handler(int argc, char** argv, int* lengths) {
  if (argc < 4) return usage();
  u32 pattern = 0, drive = 0, unit = 0;
  bool have_pattern = false, have_drive = false, have_unit = false;
  for (int i = 2; i < argc; ++i) {
    const char* w = argv[i];
    u32 n = static_cast<u32>(lengths[i]);
    if (keyword_value(w, n, "pattern=", &pattern))
      have_pattern = true;
    else if (keyword_value(w, n, "pdrive=", &drive))
      have_drive = true;
    else if (keyword_value(w, n, "unit=", &unit))
      have_unit = true;
    else
      return usage();
  }
  if (!have_pattern || have_drive == have_unit || pattern > 7) return usage();
  if (have_drive) {
    // Patterns 4 to 7 would set the sanitize bit of a drive's word, and a
    // restart would take the overwrite for a sanitize that ended.
    if (pattern > 3) return usage();
    if (drive >= ERASE_DRIVES || !drive_present(drive)) {
      sob_alert("   Invalid drive number D%03u\n", drive);
      return 0;
    }
  } else if (unit >= ERASE_UNITS || get_logical_volume_state(unit) == VOL_STATE_UNUSED) {
    sob_alert("   Invalid unit number U%02u\n", unit);
    return 0;
  }
  // As the controller command: nothing starts that the configuration
  // could not keep.
  if (setting_cannot_be_saved("test erase")) return 0;
  {
    OS_global_lock_guard g;
    erase_entry& e = have_drive ? ep_p[drive] : ep_l[unit];
    e.next_block = 0;
    e.word = static_cast<u16>(pattern * 32 + ERASE_QUEUED);
    erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_OVERWRITE);
  }
  if (have_drive) drive_go_offline(drive, OFFLINE_ERASE);
  UART_Print("   Note this CLI command doesn't (yet) exercise the BMIC Erase command.\n");
  return 0;
}

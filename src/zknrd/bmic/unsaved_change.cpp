#include "bmic/unsaved_change.h"

#include "bmic/bmic.h"
#include "bmic/waiting_unit.h"
#include "cli/uart.h"
#include "resource/logical_request.h"
#include "ris/ris_image.h"
#include "ris/save_reach.h"

namespace {

const char* change_saved_later_name(u8 command) {
  switch (command) {
    case 0x54: return "expand";
    case 0x56: return "REORDER_UNITS";
    case 0x5E: return "SPLIT_RESYNC";
    case 0xE4: return "ERASE";
    // Settings (bmic/unsaved_setting.h): refused before they act while a
    // save could not be made; one whose save gave up while it ran stands.
    case 0x57: return "LABEL_UNIT";
    case 0x60: return "SET_SURFACE_DELAY";
    case 0x62: return "SET_MP_DELAY";
    case 0x63: return "SET_CTLR_PARAMS";
    case 0xC0: return "SET_CACHE";
    default: return nullptr;
  }
}

}  // namespace

bool bmic_refuse_unsaveable_change(logical_request* request, const char* what) {
  if (bmic_refuse_while_unit_waits(request, what, MAX_LOGICAL_UNITS)) return true;
  const u32 drive = ris_save_blocked_by();
  if (drive >= RIS_MAX_DRIVES) return false;
  UART_Print("%s refused: the configuration cannot be saved while D%03u cannot be reached\n", what, drive);
  request->Status = BMIC_INVALID;
  return true;
}

// The monitoring data's save and refresh: the save is what the host asked
// for, and its giving up is the answer.
constexpr u8 kMonitorPerformance = 0xA0;

bool bmic_change_saved_later(const logical_request* request) {
  if (request->Command == kMonitorPerformance) return false;
  const char* name = change_saved_later_name(request->Command);
  if (!name) name = bmic_command_to_ascii(request->Command);
  UART_Print("%s done: the configuration is saved once its drives can be reached\n", name);
  return true;
}

// The text and class data of a controller event (bytes 10-153 of its
// record), built from the event's parameters.
//
// Class data: the two layouts the host tools rely on are fixed (a physical
// drive's status, class 4 subclass 0, which hot-plug drive events share; a
// logical drive's state change, class 5 subclass 0 detail 0). Every other
// event carries p1 as a u16 at byte 10 and p2-p5 as u32 at bytes 12, 16, 20
// and 24 (a pointer parameter as 0), then, when its text names a drive's
// place, that place at byte 28 (drive u16, bay, box, two port characters,
// the box number of the port), and for an expander phy event the attached
// device at byte 40 (SAS address u64, device type).
#include <cstdarg>

#include "cli/uart.h"
#include "kernel/vmk.h"
#include "parse/event_log.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"

namespace {

// Record byte offsets of the class data.
constexpr u32 DATA_P1 = 10, DATA_P2 = 12, DATA_P3 = 16, DATA_P4 = 20, DATA_P5 = 24;
// The general parameters end at byte 27 (DATA_P5 is four bytes at 24), so a place starts right
// behind them and takes bytes 28 to 34.
constexpr u32 DATA_PLACE = 28;
// Takes nine bytes, 40 to 48, clear of the place, so one event can carry both.
constexpr u32 DATA_ATTACHED = 40;

// One text of a detail table; null where a detail has no text.
const char* pick(const char* const* texts, u32 count, u32 detail) { return detail < count ? texts[detail] : nullptr; }

// Offsets count from the start of the whole record, not from its data field, which is why the
// class data begins at 10 and not at 0.
u8* bytes_of(event_record* r) { return reinterpret_cast<u8*>(r); }
// Keeps only the low byte of the value; put16 relies on that and passes its value unmasked. The
// offset is not checked, so it must lie within the record.
void put8(event_record* r, u32 at, u32 v) { bytes_of(r)[at] = static_cast<u8>(v); }
// Low byte first and one byte at a time, so the result depends neither on the processor's byte
// order nor on alignment: 0x1234 at 10 gives 0x34 at 10 and 0x12 at 11.
void put16(event_record* r, u32 at, u32 v) {
  put8(r, at, v);
  put8(r, at + 1, v >> 8);
}
// Two put16 calls, low half first: 0x11223344 is stored as 44 33 22 11.
void put32(event_record* r, u32 at, u32 v) {
  put16(r, at, v);
  put16(r, at + 2, v >> 16);
}

// Appends to the text, which never grows past its field.
void say(event_record* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Finds the end of the present text and prints from there, so a message can be built by several
// calls in order. This needs a terminated or zeroed text field to begin with, which fill_detail
// provides. Text that does not fit is cut off.
void say(event_record* r, const char* fmt, ...) {
  // The search stops one short of the field size, so `used` is at most EVENT_TEXT_SIZE - 1 and the
  // room computed below is at least one byte, never zero or wrapped around.
  u32 used = static_cast<u32>(strnlen(r->text, EVENT_TEXT_SIZE - 1));
  va_list ap;
  va_start(ap, fmt);
  vmk_Vsnprintf(r->text + used, EVENT_TEXT_SIZE - used, fmt, ap);
  va_end(ap);
  // Ends the field in a zero whatever the formatter did with a full buffer; the next call's search
  // and the readers of the text depend on it.
  r->text[EVENT_TEXT_SIZE - 1] = 0;
}

// Where a drive is.
struct place {
  u32 drive;
  u8 box, bay;
  char port[2];
  u8 port_box;
};

// From the drive and its box/bay word (0xFF00: in no box, the bay shown is
// drive + 1).
place drive_place(u32 drive, u32 box_bay) {
  // Starts from all zeros, then takes box and bay from the word and leaves the port characters and
  // the port's box number to event_drive_port.
  place p{};
  p.drive = drive;
  // Callers pass a full 32-bit parameter; only the low 16 bits hold the box (high byte) and bay
  // (low byte), and the comparison below must not see the rest.
  box_bay &= 0xFFFF;
  // Example: drive 4 with 0xFF00 becomes 0x0005, shown as box 0, bay 5. A word such as 0x0203 is
  // used as it is: box 2, bay 3.
  if (box_bay == 0xFF00) box_bay = (drive + 1) & 0xFFFF;
  p.box = static_cast<u8>(box_bay >> 8);
  p.bay = static_cast<u8>(box_bay);
  event_drive_port(drive, p.port, &p.port_box);
  return p;
}

// A place that cannot be known (its drive came in a pointer of a saved entry).
place unknown_place() {
  place p{};
  p.port[0] = p.port[1] = '?';
  return p;
}

// Data only, no text. Events whose wording differs from say_place call this next to their own say,
// and pass the same place to both so that text and data agree.
void put_place(event_record* r, const place& p) {
  put16(r, DATA_PLACE, p.drive);
  put8(r, DATA_PLACE + 2, p.bay);
  put8(r, DATA_PLACE + 3, p.box);
  put8(r, DATA_PLACE + 4, static_cast<u8>(p.port[0]));
  put8(r, DATA_PLACE + 5, static_cast<u8>(p.port[1]));
  put8(r, DATA_PLACE + 6, p.port_box);
}

// Appends to what is already in the text, so the event's message must be said first.
void say_place(event_record* r, const place& p) {
  say(r, ", Port=%c%c Box=%u Bay=%u", p.port[0], p.port[1], p.box, p.bay);
  put_place(r, p);
}

// The class data of a physical drive's status (also hot-plug of a drive).
void drive_status_data(event_record* r, const place& p, u32 reason, u32 configured, u32 spared) {
  // Fills bytes 10 to 20 in the fixed layout. The numbers are written out because they do not
  // follow the DATA_ offsets: byte 12, for instance, is a one-byte reason here and not the start
  // of a u32 p2.
  put16(r, 10, p.drive);
  put8(r, 12, reason);
  put8(r, 13, configured);
  put8(r, 14, spared);
  // A one-byte form of the drive number that saturates instead of wrapping: drive 300 gives 255
  // here, while the u16 at byte 10 holds the full 300.
  put8(r, 15, p.drive > 254 ? 255 : p.drive);
  put8(r, 16, p.bay);
  put8(r, 17, p.box);
  put8(r, 18, static_cast<u8>(p.port[0]));
  put8(r, 19, static_cast<u8>(p.port[1]));
  put8(r, 20, p.port_box);
}

// "LBA=0x<first>-0x<last>" of a range given as high word, low word, count.
void say_lba_range(event_record* r, u32 unit, u32 high, u32 low, u32 count) {
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  u64 first = static_cast<u64>(high) << 32 | low;
  // The end is inclusive, and a count of 0 is treated like 1 so that the end does not fall below
  // the start. The 64-bit sum carries into the high word: high 1, low 0xFFFFFFF0, count 0x20 ends
  // at 0x20000000F.
  u64 last = first + (count ? count - 1 : 0);
  // The low word is padded to eight digits so that it joins the high word correctly: high 1, low
  // 0x10 prints 0x100000010. The end is padded to nine digits, the same width while the high word
  // is a single digit.
  say(r, ", LDrv=%u LBA=0x%X%08X-0x%09llX", unit, high, low, static_cast<unsigned long long>(last));
}

// Port characters of a box ("??" when not known).
void box_port(u32 box, char port[2]) { event_box_port(box, port); }

// --- The texts by class ------------------------------------------------------

constexpr const char* kNotifier[] = {"No events to report.", "Event Notifier Disabled.",
                                     "Event timeout reached; no events to report."};

// A combination with no entry here leaves the text empty; the general class data has been stored
// by then all the same.
void notifier_text(event_record* r, u32 subclass, u32 detail) {
  const char* t = nullptr;
  if (subclass == 0) t = pick(kNotifier, 3, detail);
  if (subclass == 1 && detail == 0) t = "Event queue overflow.";
  if (t) say(r, "%s", t);
}

// Indexed by the detail of hot-plug subclass 6. Details 6 and 7 are null and produce no text, but
// must keep their slots so that 8 and 9 find theirs.
constexpr const char* kEnclosure[] = {"Enclosure removed",   "Enclosure added",
                                      "Enclosure IO module removed", "Enclosure IO module added",
                                      "Enclosure repaired",  "Enclosure IO module repaired",
                                      nullptr,               nullptr,
                                      "External array controller removed", "External array controller added"};

// In the subclasses that test for it, detail 0 is a removal and 1 an insertion, and a higher
// detail gets no text. Subclass 6 uses its own table instead, and subclass 7 knows only detail 0.
void hot_plug_text(event_record* r, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4) {
  bool in = detail != 0;
  char port[2];
  switch (subclass) {
    case 0: {  // drive: drive, configured, spared, box/bay
      // Leaving here leaves the class data all zero too, since fill_detail stores no general
      // parameters for this subclass.
      if (detail > 1) return;
      say(r, "%s", in ? "Hot-plug drive inserted" : "Hot-plug drive removed");
      place p = drive_place(static_cast<u32>(p1), p4);
      // Worded like say_place but not calling it: that would also write a place at byte 28, which
      // is not part of the drive status layout filled next.
      say(r, ", Port=%c%c Box=%u Bay=%u", p.port[0], p.port[1], p.box, p.bay);
      // A hot-plug event has no failure reason, so that byte is passed as 0; p2 and p3 are the
      // configured and spared flags.
      drive_status_data(r, p, 0, static_cast<u32>(p2), p3);
      return;
    }
    case 1:  // power supply: 0, element, box
      if (detail > 1) return;
      box_port(p3, port);
      say(r, "Power supply %s. Port=%c%c Box=%u", in ? "inserted" : "removed", port[0], port[1], p3);
      return;
    case 2:
      if (detail <= 1) say(r, "%s", in ? "Fan inserted" : "Fan removed");
      return;
    case 3:  // UPS: 0, element, box
      if (detail > 1) return;
      box_port(p3, port);
      say(r, "%s Port=%c%c Box=%u", in ? "UPS connected to power supply." : "UPS removed from power supply.", port[0],
          port[1], p3);
      return;
    case 4: {
      if (detail > 1) return;
      // 0 gives A and 25 gives Z; anything from 26 up shows as a question mark. The test is made
      // on the full 64-bit value, before it is narrowed.
      char letter = p1 < 26 ? static_cast<char>('A' + p1) : '?';
      say(r, "Redundant controller %c %s", letter, in ? "inserted" : "removed");
      return;
    }
    case 5:
      if (detail <= 1) say(r, "%s", in ? "Hot-plug Non-disk device inserted" : "Hot-plug Non-disk device removed");
      return;
    case 6: {  // enclosure: expander device, its index, module, path
      // The table decides which details are valid, so `in` has no meaning in this case.
      const char* t = pick(kEnclosure, 10, detail);
      if (!t) return;
      // The event carries no box/bay word, so it is looked up from the device number when the text
      // is built.
      place p = drive_place(static_cast<u32>(p1), event_drive_box_bay(static_cast<u32>(p1)));
      say(r, "%s, Port=%c%c, storage system %u - %s", t, p.port[0], p.port[1], p.box, event_box_name(p.box));
      put_place(r, p);
      return;
    }
    case 7: {
      if (detail != 0) return;
      say(r, "Disk Drive redundant path removed");
      say_place(r, drive_place(static_cast<u32>(p1), event_drive_box_bay(static_cast<u32>(p1))));
      return;
    }
    default:
      return;
  }
}

constexpr const char* kFan[] = {"Fan failure", "Fan degraded", "Fan is now operational"};
constexpr const char* kCache[] = {"Cache disabled",
                                  "Cache enabled",
                                  "Cache battery/Super cap is missing",
                                  nullptr,
                                  "Cache module is missing",
                                  "Cache module flash memory is missing (but Super cap is attached)",
                                  "Cache module is incompatible with controller"};

// Expander events: box, device, phy, and for link events the port on the module.
void expander_text(event_record* r, u32 detail, u32 box, u32 device, u32 phy, u32 module_port) {
  char port[2];
  box_port(box, port);
  switch (detail) {
    case 0: {
      u32 module = 0, position = 0;
      // Also stores the attached device in the record at byte 40. Kind 1 names a bay and kind 2 an
      // IN or OUT connector; with 0 the module and position are not used and the message falls
      // back on the raw expander and phy numbers.
      u32 kind = fill_attached_phy_error_info(r, device, phy, &module, &position);
      if (kind == 1)
        say(r, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u Bay=%u", port[0], port[1], box, module,
            position);
      else if (kind == 2)
        say(r, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u %s Connector", port[0], port[1], box,
            module, position ? "OUT" : "IN");
      else
        say(r, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u Exp=%u Phy=%u", port[0], port[1], box, device,
            phy);
      return;
    }
    case 8:
      say(r, "Controller to Switch Expander Phy Err Thresh Exceeded; Port=%c%c Phy=%u", port[0], port[1], phy);
      return;
    case 10:
    case 11: {
      const char* t = detail == 10 ? "Expander Link Up" : "Expander Link Down";
      // A module port of 0 means none was given, and the message then leaves it out and calls the
      // number Device instead of Exp.
      if (module_port)
        say(r, "%s, Port=%c%c Box=%u Exp=%u Phy=%u Port on module=%u", t, port[0], port[1], box, device, phy,
            module_port);
      else
        say(r, "%s, Port=%c%c Box=%u Device=%u Phy=%u", t, port[0], port[1], box, device, phy);
      return;
    }
    case 12:
      say(r, "Expander Phy Disabled: Excessive Link Errors");
      return;
    default:
      return;
  }
}

void hardware_text(event_record* r, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4) {
  // Most subclasses want plain 32-bit numbers; what `a` and `b` stand for changes with the
  // subclass, and in subclass 9 with the detail as well.
  u32 a = static_cast<u32>(p1), b = static_cast<u32>(p2);
  switch (subclass) {
    case 0:
      say(r, "More than one cable attached to SCSI port %u ", a);
      return;
    case 1:
      say(r, "Controller memory ECC error limit exceeded");
      return;
    case 2:
      if (const char* t = pick(kFan, 3, detail)) say(r, "%s", t);
      return;
    case 4:
      // Taken before the table, which ends at detail 6, because this message needs the line count.
      if (detail == 7) {  // lines, then the low word of the volume map in the data
        say(r, "Cache write-back data of volumes not present discarded, %u lines", a);
        return;
      }
      if (const char* t = pick(kCache, 7, detail)) say(r, "%s", t);
      return;
    case 5:
      say(r, "SCSI bus speed downshifted, SCSI port %u", a);
      return;
    case 6:  // box, device, phy, port on module
      expander_text(r, detail, a, b, p3, p4);
      return;
    case 7: {  // box (255: none), port id, kind
      char port[2];
      box_port(a, port);
      // Box 255 stands for no box, so the number is left out of the text; the port characters are
      // still looked up with it.
      if (a == 255)
        say(r, "Unsupported Redundant Cabling detected, Port=%c%c", port[0], port[1]);
      else
        say(r, "Unsupported Redundant Cabling detected, Port=%c%c Box=%u", port[0], port[1], a);
      return;
    }
    case 8:
      say(r, "PCI-E LL correctable errors, count=%u, LLErrStatus=0x%08X", a, b);
      return;
    case 9: {
      // For detail 0 the first parameter is a box number. For details 1 and 2 it is a device
      // number, from which the place is looked up.
      if (detail == 0) {
        say(r, "Enclosure IO management failure - no management Box=%u", a);
        return;
      }
      if (detail > 2) return;
      place p = drive_place(a, event_drive_box_bay(a));
      say(r, "%s Device=%u Port=%c%c Box=%u",
          detail == 1 ? "Enclosure IO management module failure" : "Enclosure IO management module is now operational",
          a, p.port[0], p.port[1], p.box);
      put_place(r, p);
      return;
    }
    default:
      return;
  }
}

constexpr const char* kTemperature[] = {"Temperature limit reached", "Temperature warning",
                                        "Temperature now within normal range"};
constexpr const char* kControllerTemperature[] = {"Controller temperature limit reached",
                                                  "Controller temperature warning",
                                                  "Controller temperature now within normal range"};

// Unlike most of the other text functions, the temperature cases put "Invalid Detail" in the text
// for a detail outside their table instead of leaving it empty.
void environment_text(event_record* r, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  switch (subclass) {
    case 0: {
      const char* t = pick(kTemperature, 3, detail);
      say(r, "%s", t ? t : "Invalid Detail");
      return;
    }
    case 1:
      // Only detail 0 is the fault; any other value reads as the recovered state. The door case
      // below works the same way.
      say(r, "%s", detail == 0 ? "Power supply fault" : "Power supply now operational");
      return;
    case 2:
      say(r, "%s", detail == 0 ? "Door open" : "Door is now OK (closed)");
      return;
    case 4: {  // controller, sensor, location, reading, limit
      const char* t = pick(kControllerTemperature, 3, detail);
      say(r, "%s, Controller=%u Sensor=%u:%u Temp=%u Limit=%u", t ? t : "Invalid Detail", static_cast<u32>(p1),
          static_cast<u32>(p2), p3, p4, p5);
      return;
    }
    default:
      return;
  }
}

constexpr const char* kDriveStatus[] = {"Physical drive failure", "Drive failure imminent", "Drive is offline/disabled",
                                        "Drive is re-enabled", "SSD Drive is reporting wear-out conditions"};

// `saved` matters only to the firmware message, the one case here whose parameters are pointers.
void physical_drive_text(event_record* r, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5,
                         bool saved) {
  u32 drive = static_cast<u32>(p1);
  if (subclass == 0) {  // drive, reason, configured, spared, box/bay
    const char* t = pick(kDriveStatus, 5, detail);
    // An unknown detail leaves both the text and the class data empty, as this subclass has no
    // general data to fall back on.
    if (!t) return;
    place p = drive_place(drive, p5);
    say(r, "%s, Port=%c%c Box=%u Bay=%u", t, p.port[0], p.port[1], p.box, p.bay);
    // Only failure, imminent failure and offline (details 0 to 2) show a reason in the text; the
    // data byte set below receives it for all five details.
    if (detail <= 2) say(r, " reason=0x%02X", static_cast<u32>(p2 & 0xFF));
    drive_status_data(r, p, static_cast<u32>(p2), p3, p4);
    return;
  }
  if (subclass != 1) return;
  switch (detail) {
    case 0:  // drive, -, -, box/bay
      say(r, "Drive error log updated");
      say_place(r, drive_place(drive, p4));
      return;
    case 1: {  // model text, minimum firmware text, drive, box/bay
      // In a live event p1 and p2 are addresses of texts and must still be valid during this call.
      // In a saved entry the addresses are stale and must not be followed, so both print as a
      // question mark.
      const char* model = saved ? nullptr : reinterpret_cast<const char*>(p1);
      const char* version = saved ? nullptr : reinterpret_cast<const char*>(p2);
      // The precisions limit the texts to 40 and 4 characters, so neither needs a terminator
      // within that length.
      say(r, "Drive firmware update req., model %.40s (min. ver=%.4s)", model ? model : "?", version ? version : "?");
      // The drive comes in p3 here, since p1 holds the model text. The place goes into the data
      // only; the message does not mention it.
      put_place(r, drive_place(p3, p4));
      return;
    }
    case 3: {  // drive, threshold, percent (1) or days (0), box/bay
      place p = drive_place(drive, p4);
      say(r, "SSD Wear Status: %u %s threshold passed, Port=%c%c Box=%u Bay=%u", static_cast<u32>(p2),
          p3 ? "percent" : "days", p.port[0], p.port[1], p.box, p.bay);
      put_place(r, p);
      return;
    }
    default:
      return;
  }
}

// Wherever a block range is given, p2 is its high word, p3 its low word and p4 the count, as
// say_lba_range expects.
void logical_drive_text(event_record* r, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, bool saved) {
  u32 unit = static_cast<u32>(p1), b = static_cast<u32>(p2);
  switch (subclass) {
    case 0:
      switch (detail) {
        case 0:  // unit, previous state, new state, p4, p5
          // Only the new state is put into words; the previous one is found in the class data,
          // which fill_detail has stored before this call.
          say(r, "State change, logical drive %u, new state=%s", unit, volume_state_ascii(p3));
          return;
        case 1:
          say(r, "Media exchanged detected, logical drive %u", unit);
          return;
        case 2:
        case 3: {  // unit, drive
          // The second parameter is the drive here, and its box and bay are looked up because the
          // event does not bring them.
          place p = drive_place(b, event_drive_box_bay(b));
          say(r, "Rebuild abort - %s err, LDrv=%u Port=%c%c Box=%u Bay=%u", detail == 2 ? "read" : "write", unit,
              p.port[0], p.port[1], p.box, p.bay);
          put_place(r, p);
          return;
        }
        default:
          return;
      }
    case 1:
      if (detail == 0) {  // unit, the failed logical request, block high, block low, command and count
        say(r, "Fatal drive error");
        // p2 is the address of the failed request, which must still exist while a live event is
        // built. For a saved entry, or a null pointer, the drive cannot be learned and the unknown
        // place is reported instead.
        const auto* request = saved ? nullptr : reinterpret_cast<const logical_request*>(p2);
        if (request) {
          u32 drive = request->fatal_phys_drive;
          say_place(r, drive_place(drive, event_drive_box_bay(drive)));
        } else {
          say_place(r, unknown_place());
        }
      } else if (detail == 1) {  // unit, block high, block low, count
        say(r, "Rebuild URE");
        say_lba_range(r, unit, b, p3, p4);
      }
      return;
    case 2:
      switch (detail) {
        case 0:
          say(r, "Parity/consistency initialization complete, logical drive %u", unit);
          return;
        case 1:
          say(r, "Surface Scan URE");
          say_lba_range(r, unit, b, p3, p4);
          return;
        case 2:
          say(r, "Surface Scan completed successful pass, logical drive %u", unit);
          return;
        case 3:
          say(r, "Inconsistent stripe");
          say_lba_range(r, unit, b, p3, p4);
          return;
        case 4:  // unit, drive
          say(r, "Fixed inconsistent data drive");
          say_place(r, drive_place(b, event_drive_box_bay(b)));
          return;
        case 5:
          say(r, "Fixed inconsistent parity");
          say_lba_range(r, unit, b, p3, p4);
          return;
        case 6:
          say(r, "Parity/consistency initialization FORCED complete, logical drive %u", unit);
          return;
        case 7:
          say(r, "Surface Analysis Pass Information, LDrv=%u Number of passes=%u", unit, b);
          return;
        default:
          return;
      }
    default:
      return;
  }
}

}  // namespace

// Returns 1 for every notifier event, for hardware subclasses 4 (cache) and 5 (bus speed), and for
// physical drive subclass 1 (error log, firmware and wear messages); 0 for the rest. The class is
// masked first, so extra bits in it do not change the answer.
u32 unimportant_event(u32 event_class, u32 subclass) {
  event_class &= EVENT_CLASS_MASK;
  if (event_class == EVENT_CLASS_NOTIFIER) return 1;
  if (event_class == EVENT_CLASS_HARDWARE && (subclass == 4 || subclass == 5)) return 1;
  if (event_class == EVENT_CLASS_PHYSICAL_DRIVE && subclass == 1) return 1;
  return 0;
}

// Looks up what is attached to the phy, stores its address and type in the record, and returns how
// to describe it: 1 for a bay, 2 for a connector, 0 for neither. The two output values are set
// only once the lookup has succeeded, so callers should preset them.
u32 fill_attached_phy_error_info(event_record* record, u32 device, u32 phy, u32* io_module, u32* position) {
  event_attached_device a{};
  // Nothing attached is an ordinary outcome and returns without a log line or any change to the
  // record.
  if (!event_attached_device_of_phy(device, phy, &a) || !a.found) return 0;
  // A device that was found but does not share the path is logged and also leaves the record
  // untouched.
  if (!a.shares_path) {
    sob_error("fill_attached_phy_error_info: attached device path invalid (%03u, %03u)\n", device, a.index);
    return 0;
  }
  // Low half first, which together with put32's byte order makes bytes 40 to 47 one little-endian
  // u64.
  put32(record, DATA_ATTACHED, static_cast<u32>(a.sas_address));
  put32(record, DATA_ATTACHED + 4, static_cast<u32>(a.sas_address >> 32));
  put8(record, DATA_ATTACHED + 8, a.type);
  *io_module = a.io_module;
  *position = a.position;
  // Any other kind becomes 0, although the address and type stay in the record: the caller then
  // uses its general wording while the data still identifies the device.
  return a.kind == 1 || a.kind == 2 ? a.kind : 0;
}

// Clears the record's data and text, stores the general parameters where they apply, then lets the
// class's own function add the text and any special data. That order matters, because the later
// steps overwrite or extend what the earlier ones stored.
void fill_detail(event_record* record, u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4,
                 u32 p5, u32 from_saved_log) {
  // Bytes that an event does not use read as zero, whatever the record held before. Clearing the
  // text is also what makes the first say start at its beginning.
  vmk_Memset(record->data, 0, sizeof record->data);
  vmk_Memset(record->text, 0, sizeof record->text);
  event_class &= EVENT_CLASS_MASK;
  bool saved = from_saved_log != 0;

  // The general class data, unless the event has a layout of its own.
  bool own_layout = (event_class == EVENT_CLASS_HOT_PLUG && subclass == 0) ||
                    (event_class == EVENT_CLASS_PHYSICAL_DRIVE && subclass == 0) ||
                    (event_class == EVENT_CLASS_LOGICAL_DRIVE && subclass == 0 && detail == 0);
  if (!own_layout) {
    bool text_pointers = event_class == EVENT_CLASS_PHYSICAL_DRIVE && subclass == 1 && detail == 1;
    bool request_pointer = event_class == EVENT_CLASS_LOGICAL_DRIVE && subclass == 1 && detail == 0;
    bool free_text = event_class == EVENT_CLASS_FREE_TEXT;
    // Only the low 16 bits fit here: a p1 of 0x12345 is stored as 0x2345. For the pointer events a
    // 0 takes the place of the address.
    put16(record, DATA_P1, text_pointers || free_text ? 0 : static_cast<u32>(p1));
    put32(record, DATA_P2, text_pointers || request_pointer ? 0 : static_cast<u32>(p2));
    put32(record, DATA_P3, p3);
    put32(record, DATA_P4, p4);
    put32(record, DATA_P5, p5);
  }

  switch (event_class) {
    case EVENT_CLASS_NOTIFIER:
      notifier_text(record, subclass, detail);
      break;
    case EVENT_CLASS_HOT_PLUG:
      hot_plug_text(record, subclass, detail, p1, p2, p3, p4);
      break;
    case EVENT_CLASS_HARDWARE:
      hardware_text(record, subclass, detail, p1, p2, p3, p4);
      break;
    case EVENT_CLASS_ENVIRONMENT:
      environment_text(record, subclass, detail, p1, p2, p3, p4, p5);
      break;
    case EVENT_CLASS_PHYSICAL_DRIVE:
      physical_drive_text(record, subclass, detail, p1, p2, p3, p4, p5, saved);
      break;
    case EVENT_CLASS_LOGICAL_DRIVE:
      // The state change layout: unit as u16 at byte 10, then previous state, new state, p4 and p5
      // in one byte each at 12 to 15. Other events of this class keep the general data stored
      // above.
      if (subclass == 0 && detail == 0) {
        put16(record, 10, static_cast<u32>(p1));
        put8(record, 12, static_cast<u32>(p2));
        put8(record, 13, p3);
        put8(record, 14, p4);
        put8(record, 15, p5);
      }
      logical_drive_text(record, subclass, detail, p1, p2, p3, p4, saved);
      break;
    case EVENT_CLASS_REDUNDANT_CONTROLLER:
      if (subclass == 0 && detail == 0) say(record, "Redundant controller status change");
      break;
    case EVENT_CLASS_FREE_TEXT: {
      // p1 points to the text, p2 is its length. A saved entry holds no
      // text; the field holds 79 characters at most.
      const char* text = saved ? nullptr : reinterpret_cast<const char*>(p1);
      // Without a text the message stays empty, and byte 12 keeps the length as it was passed in,
      // not the clipped one.
      if (!text) break;
      // Compared as a 64-bit value before the cast, so a huge length cannot turn into a negative
      // int: 200 becomes 79, 20 stays 20.
      int length = p2 > EVENT_TEXT_SIZE - 1 ? static_cast<int>(EVENT_TEXT_SIZE - 1) : static_cast<int>(p2);
      // The precision stops reading at `length`, so the text needs no terminator. The width pads
      // on the left when the text ends sooner: length 10 with "abc" gives seven blanks and then
      // abc.
      say(record, "%*.*s", length, length, text);
      // Replaces the length stored with the general data by the one actually used for the text.
      put32(record, DATA_P2, static_cast<u32>(length));
      break;
    }
    case EVENT_CLASS_LOCKUP:
      // The text shows only the low byte of the lockup code, while the class data at byte 10 holds
      // its low 16 bits.
      if (subclass == 0 && detail == 0)
        say(record, "Previous Firmware Lockup Detected, Lockup Code=%u Detail=0x%08X", static_cast<u32>(p1 & 0xFF),
            static_cast<u32>(p2));
      break;
    default:  // classes 7 to 10 and above 12: no text
      break;
  }
}

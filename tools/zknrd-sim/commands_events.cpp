// Controller events as a management tool sees them: `events` collects the
// next event with NOTIFY ON EVENT (controller command 0xD0), sent as the
// host driver sends its own commands, and reads the saved log the same way;
// `event` raises a test event in the firmware.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "core/host_copy.h"
#include "driver_command.h"
#include "halapi/ciss.h"
#include "kernel/completion.h"
#include "kernel/timer.h"
#include "parse/event_log.h"
#include "resource/logical_request.h"
#include "simulator.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd.h"
#include "zkplat/kernel.h"

namespace zkhost {

namespace {

constexpr uint8_t kBmicIn = 0x26;
constexpr uint8_t kNotifyOnEvent = 0xD0;
constexpr uint8_t kCancelEventNotify = 0xD1;
constexpr uint32_t kMaxSeconds = 0xFFFF;  // the time limit has 16 bits

// NOTIFY ON EVENT or its cancel, with a 512-byte reply buffer.
class HostCommand : public DriverCommand {
 public:
  HostCommand(uint8_t command, uint32_t options, bool reply) : DriverCommand(EVENT_REPLY_SIZE) {
    CommandList_struct& cl = cmd();
    cl.CDBLen = 10;
    cl.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, reply ? CISS_XFER_READ : CISS_XFER_NONE);
    cl.CDB[0] = kBmicIn;
    for (int i = 0; i < 4; ++i) cl.CDB[2 + i] = static_cast<u8>(options >> (24 - 8 * i));
    cl.CDB[6] = command;
    if (reply) {
      cl.CDB[8] = 1;  // one 512-byte block
      describe_data();
    }
  }
  const event_record& record() const { return *reinterpret_cast<const event_record*>(data()); }
};

void print_record(const event_record& r, std::ostream& out) {
  out << "event class=" << r.event_class << " subclass=" << r.subclass << " detail=" << r.detail
      << " sequence=" << r.sequence << " time=" << r.time << " date=" << r.date << " time_of_day=" << r.time_of_day
      << "\n";
  char text[EVENT_TEXT_SIZE + 1] = {};
  std::memcpy(text, r.text, EVENT_TEXT_SIZE);
  out << "event text: " << text << "\n";
}

// A refused request in words. The controller fails NOTIFY ON EVENT (target
// status) while another one waits for an event, and its cancel while none
// does; any other status is named as it is.
void report_refusal(const HostCommand& c, const char* what, const char* why, std::ostream& out) {
  out << "error: the controller refused " << what << " (command status " << command_status_text(c.command_status())
      << ")";
  if (c.command_status() == CMD_TARGET_STATUS && why) out << ": " << why;
  out << "\n";
}

bool report_answer(const HostCommand& c, bool saved, std::ostream& out) {
  if (c.command_status() != CMD_SUCCESS) {
    report_refusal(c, saved ? "the read of the saved event log" : "NOTIFY ON EVENT",
                   saved ? nullptr : "another NOTIFY ON EVENT is already waiting for an event", out);
    return false;
  }
  print_record(c.record(), out);
  return true;
}

ctlr_info* controller(std::ostream& out) {
  if (!disk_h_ptr || !parse_ready_to_accept_cmd) {
    out << "error: the controller does not accept commands\n";
    return nullptr;
  }
  // As the driver refuses a pass-through: a controller that left a reset or
  // a probe unanswered would leave this request outstanding too.
  if (__atomic_load_n(&disk_h_ptr->not_answering, __ATOMIC_ACQUIRE)) {
    out << "error: the controller does not answer\n";
    return nullptr;
  }
  return disk_h_ptr;
}

std::optional<uint64_t> number(const std::string& s) { return parse_count(s, UINT64_MAX, 0); }

// Waits for the next event: NOTIFY ON EVENT with a time limit of the bound;
// a request still unanswered a little after it is cancelled, which answers
// it with a pending event or "Event Notifier Disabled.".
void wait_for_event(uint32_t seconds, std::ostream& out) {
  ctlr_info* h = controller(out);
  if (!h) return;
  HostCommand notify(kNotifyOnEvent, seconds << NOTIFY_TIME_LIMIT_SHIFT, true);
  notify.submit(h);
  if (!notify.wait(seconds * 1000 + 2000)) {
    HostCommand cancel(kCancelEventNotify, 0, false);
    cancel.submit(h);
    bool answered = notify.wait(10000);
    cancel.wait(10000);
    if (!answered) {
      out << "events: no answer\n";
      return;
    }
  }
  report_answer(notify, false, out);
}

// One NOTIFY ON EVENT with the option word as given, waited for at most
// `seconds`; a request not answered by then stays outstanding.
void notify_once(uint32_t options, uint32_t seconds, std::ostream& out) {
  ctlr_info* h = controller(out);
  if (!h) return;
  HostCommand notify(kNotifyOnEvent, options, true);
  notify.submit(h);
  if (!notify.wait(seconds * 1000)) {
    out << "events: no answer yet\n";
    return;
  }
  report_answer(notify, (options & (NOTIFY_READ_SAVED | NOTIFY_READ_SAVED_OLDEST)) != 0, out);
}

void cancel(std::ostream& out) {
  ctlr_info* h = controller(out);
  if (!h) return;
  HostCommand c(kCancelEventNotify, 0, false);
  c.submit(h);
  if (!c.wait(10000)) {
    out << "events: no answer\n";
    return;
  }
  if (c.command_status() != CMD_SUCCESS) {
    report_refusal(c, "the cancel", "no NOTIFY ON EVENT is waiting", out);
    return;
  }
  out << "cancel: command status 0\n";
}

const char kUsage[] =
    "events [SECONDS] | events saved [oldest] | events notify OPTIONS [SECONDS] | events cancel: wait (10 s by "
    "default) for the next controller event; read one event of the saved log, the next the host has not read "
    "(oldest: from the oldest the log keeps again; \"No events to report.\" once none is left); send one NOTIFY "
    "ON EVENT; cancel it";

const SimCommand events_cmd("events", kUsage, [](Simulator&, const SimArgs& a, std::ostream& out) {
  auto seconds_at = [&](size_t i, uint32_t fallback) -> std::optional<uint32_t> {
    if (a.size() <= i) return fallback;
    auto v = number(a[i]);
    if (!v || *v == 0 || *v > kMaxSeconds) return std::nullopt;
    return static_cast<uint32_t>(*v);
  };
  if (a.size() >= 2 && a[1] == "saved") {
    if (a.size() > 3 || (a.size() == 3 && a[2] != "oldest")) {
      out << "error: usage: events saved [oldest]\n";
      return;
    }
    notify_once(a.size() == 3 ? NOTIFY_READ_SAVED_OLDEST : NOTIFY_READ_SAVED, 10, out);
    return;
  }
  if (a.size() >= 2 && a[1] == "notify") {
    auto options = a.size() >= 3 ? number(a[2]) : std::nullopt;
    auto seconds = seconds_at(3, 10);
    if (!options || *options > 0xFFFFFFFFull || !seconds || a.size() > 4) {
      out << "error: usage: events notify OPTIONS [SECONDS]\n";
      return;
    }
    notify_once(static_cast<uint32_t>(*options), *seconds, out);
    return;
  }
  if (a.size() == 2 && a[1] == "cancel") {
    cancel(out);
    return;
  }
  auto seconds = seconds_at(1, 10);
  if (!seconds || a.size() > 2) {
    out << "error: usage: " << kUsage << "\n";
    return;
  }
  wait_for_event(*seconds, out);
});

const SimCommand event_cmd(
    "event",
    "event raise CLASS SUBCLASS DETAIL [P1..P5] | event text WORDS...: log a controller event",
    [](Simulator&, const SimArgs& a, std::ostream& out) {
      if (!init_event_notifier_done) {
        out << "error: the event log is not up\n";
        return;
      }
      if (a.size() >= 3 && a[1] == "text") {
        std::string text;
        for (size_t i = 2; i < a.size(); ++i) text += (i > 2 ? " " : "") + a[i];
        log_event(EVENT_CLASS_FREE_TEXT, 0, 0, reinterpret_cast<uintptr_t>(text.c_str()), text.size(), 0, 0, 0);
        out << "ok\n";
        return;
      }
      if (a.size() < 5 || a.size() > 10 || a[1] != "raise") {
        out << "error: usage: event raise CLASS SUBCLASS DETAIL [P1..P5] | event text WORDS...\n";
        return;
      }
      uint64_t v[8] = {};
      for (size_t i = 2; i < a.size(); ++i) {
        // P1 and P2 are 64-bit, the others 32-bit.
        auto n = parse_count(a[i], i == 5 || i == 6 ? UINT64_MAX : UINT32_MAX, 0);
        if (!n) {
          out << "error: not a number of its size: " << a[i] << "\n";
          return;
        }
        v[i - 2] = *n;
      }
      u32 cls = static_cast<u32>(v[0]), sub = static_cast<u32>(v[1]), detail = static_cast<u32>(v[2]);
      u32 c = cls & EVENT_CLASS_MASK;
      if (c == EVENT_CLASS_FREE_TEXT || (c == EVENT_CLASS_PHYSICAL_DRIVE && sub == 1 && detail == 1) ||
          (c == EVENT_CLASS_LOGICAL_DRIVE && sub == 1 && detail == 0)) {
        out << "error: event " << c << "/" << sub << "/" << detail << " carries a pointer (free text: event text)\n";
        return;
      }
      log_event(cls, sub, detail, v[3], v[4], static_cast<u32>(v[5]), static_cast<u32>(v[6]), static_cast<u32>(v[7]));
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost

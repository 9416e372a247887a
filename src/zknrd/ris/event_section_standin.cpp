// Stand-in until the configuration image is built: the event-log section is
// kept here, present while the stand-in configuration is loaded (global_ris
// set), and survives a configuration that is unloaded and loaded again as
// the image on the drives would. save_ris (the stand-in's) is the save.
#include "ris/event_section.h"

#include "ris/ris.h"

u8 save_ris_needed;
u32 last_save_ris_time;

namespace {
ris_event_log standin_event_log;
}  // namespace

ris_event_log* ris_event_section(void) { return global_ris ? &standin_event_log : nullptr; }

// Stand-in until the event log is built.
#include "parse/event_log.h"

void init_event_notifier(void) {}

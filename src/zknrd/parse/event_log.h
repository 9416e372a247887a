// The controller event log and the host notifier.
#pragma once

void init_event_notifier(void);

// The black box's ring of controller events, as the event log feeds it.
#pragma once

#include "monitor/black_box.h"

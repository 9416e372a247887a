// Stand-ins until enclosure status monitoring is built: what discovery
// calls of it.
#pragma once

#include "kernel/types.h"

// The first check of an SES box's status page.
void ses_initial_check_status_page(u32 box);

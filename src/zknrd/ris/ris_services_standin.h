// Stand-in until the background activities, the enclosures, the write
// cache and monitoring are built: the tables the stand-ins of
// ris/ris_services.h answer from, for tests to fill, and what they record
// of the calls made to them.
#pragma once

#include "kernel/types.h"
#include "ris/ris_image.h"
#include "ris/ris_services.h"

// Enclosures and LEDs.

// Write cache.
extern u8 standin_cache_hba_disabled;

// COMPONENT_FLASH (0x6C): a firmware image for the cache module's backup
// controller (component 0) or a drive's carrier controller (component 1).
//
// PARSE task.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 COMPONENT_IMAGE_MAX = 61440;

u32 bmic_component_flash(logical_request* request);

// The expand form of SET_CONFIG (0x54) and SENSE_EXP_ABILITY (0x59).
#pragma once

#include "kernel/types.h"

struct logical_request;

u32 bmic_set_configuration_expand(logical_request* request);
u32 bmic_expand_sense_capability(logical_request* request);

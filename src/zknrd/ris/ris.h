// The in-memory configuration image: one copy, in host byte order, null
// while no configuration is loaded.
#pragma once

#include "kernel/types.h"

struct ris_image;
extern ris_image* global_ris;

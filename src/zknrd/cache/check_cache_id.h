// The check of the cache signature kept in backed memory, asked by the
// module's bring-up when the backup power kept data over a power loss.
#pragma once

#include "kernel/types.h"

// 1 when the signature in the cache's configuration area is this
// controller's.
u32 check_cache_id(void);

// Reading memory the caller cannot vouch for (an address a user typed)
// without faulting.
#pragma once

#include <cstddef>

// Copies size bytes from src to dst and returns 0 when all of them are
// readable: the module's own data, or simulated RAM that is allocated,
// reserved or a memory window. Otherwise copies nothing and returns -EFAULT.
long probe_kernel_read(void* dst, const void* src, size_t size);

// Stand-in until periodic sampling is built: the set-up keeps the section
// mask and marks the configuration table's sampling word (0x17F0001 set
// up, 0x17F0000 not).
#include "monitor/sampling.h"

#include "halapi/ciss.h"

u32 periodic_sampling_mask;

namespace {
constexpr u32 kSamplingWord = 0x17F0000;
}  // namespace

void periodic_sampling_configure(u32 mask, logical_request*) {
  periodic_sampling_mask = mask;
  if (HAL_cfg_table) HAL_cfg_table->PeriodicSamplingCaps = kSamplingWord | (mask ? 1u : 0u);
}

// Stand-in until enclosure services are built: no enclosures (tests may name
// the expander an enclosure record lists); present maps are not kept.
#include "encl/encl.h"

void encl_init(void) {}

u32 standin_presentmap_updates;
u16 standin_enclosure_expander[16];
void ses_update_enclosure_drive_presentmap(u32, u32) {
  __atomic_add_fetch(&standin_presentmap_updates, 1, __ATOMIC_SEQ_CST);
}
u32 enclosure_listing_expander(u32 device) {
  for (u32 b = 0; b < 16; ++b)
    if (standin_enclosure_expander[b] && standin_enclosure_expander[b] - 1u == device) return b;
  return 16;
}

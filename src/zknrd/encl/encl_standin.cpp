// Stand-in until enclosure services are built: no enclosures (tests may name
// the expander an enclosure record lists); present maps are not kept and no
// device is in a box; the phy watch's marks are kept for tests. SES pages
// are read for real (ses_pages.cpp).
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
void initialize_sas_enclosures(void) {}
void enclosure_box_and_bay(u32, u8* box, u8* bay) {
  *box = 255;
  *bay = 0;
}
u32 standin_phy_service_boxes;
u32 standin_phy_test_phy[16];
u32 enclosure_iom_slot(u32 box, u32 expander) {
  return box < 16 && standin_enclosure_expander[box] && standin_enclosure_expander[box] - 1u == expander ? 0 : 255;
}
void enclosure_mark_phy_service(u32 box) {
  if (box < 16) standin_phy_service_boxes |= 1u << box;
}
void enclosure_mark_phy_test(u32 box, u32, u32 phy) {
  if (box < 16) standin_phy_test_phy[box] = phy + 1;
}

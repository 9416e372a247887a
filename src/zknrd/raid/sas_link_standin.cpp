// Stand-in until the SAS link operations come with the SAS adapter: no SMP
// frame is sent; no drive is reported stuck, links are not reset, transport
// layer retries and enclosure support bits are left as they are, and no
// expander is read, so none reports zoning.
#include "raid/sas_link.h"

u8 expander_zoning_enabled;

u32 ChkExpndrNotifyEnableSpinupFailure(u32, physical_request*, logical_request*, void*, u8* stuck) {
  if (stuck) *stuck = 0;
  return 0;
}
u32 SendSmpPhyControlLinkReset(u32, physical_request*, logical_request*, void*) { return 0; }
void enable_TLR(u32) {}
void check_sep_sob_support(u32, u8*) {}

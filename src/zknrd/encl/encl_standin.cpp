// Stand-in until enclosure status monitoring is built: an SES box's first
// status check has nothing to report.
#include "encl/encl_standins.h"

void ses_initial_check_status_page(u32) {}

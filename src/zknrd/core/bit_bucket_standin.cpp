// Stand-in until the RAID engine says what its periodic check of the
// bit-bucket write path looks for: the background task calls it at every
// battery step, and it has nothing to report.
#include "bkgnd/bkgnd_services.h"

void check_for_bit_bucket_writes(void) {}

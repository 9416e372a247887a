// Stand-in until the RAID level table is built.
#include "raid/raid.h"

void init_raid(void) {}

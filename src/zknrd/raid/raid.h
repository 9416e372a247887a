// The RAID level table.
#pragma once

void init_raid(void);

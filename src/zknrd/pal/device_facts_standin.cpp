// Stand-in until the device table keeps a drive's box-matching wish and the
// manager keeps the controller block's redundant-path flag: both are what
// tests set, and nothing reads the flag.
#include "pal/device_facts.h"

u8 standin_box_matching[32];
u8 standin_manager_redundant_path_flags;

u8 PAL_device_box_matching(u32 device) { return device < 32 ? standin_box_matching[device] : 0; }
void PAL_MGR_set_redundant_path_flags(u8 flags) { standin_manager_redundant_path_flags = flags; }

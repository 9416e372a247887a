// Stand-in until the bootstrap NVRAM tables are read: constant answers.
#include "project_marlow/platform_nvram.h"

u32 getPlatformId(void) { return 255; }
u8 get_MPI_misc_ctrl(void) { return 0; }

// Stand-in until the I/O core is built.
#include "core/drive_params.h"

drive_parms* drive_params;
void init_core(void) {}
void sg_init(void) {}

// Stand-in until the engine's expander commands are built: an expander's
// parameters are counted as read.
#include "pal/hot_plug_services.h"

u32 standin_expander_param_reads;

void PAL_CO_GetExpanderParams(u32) { ++standin_expander_param_reads; }

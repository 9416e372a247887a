// Stand-in until the drive adapters are built: the records exist, the init
// operations bring nothing up.
#include "pal/palmgr.h"

PALRootRecord PALRoot[PAL_MAX_ADAPTERS];
PALMgrRecord PALMGR;

int PALInit(PALRootRecord*) { return 0; }
int PALInit_AHCI(PALRootRecord*) { return 0; }

// Stand-in until the cache's HBA-mode handling is built: the request is noted.
#include "ris/ris_services_standin.h"

u8 standin_cache_hba_disabled;

void cache_disable_for_hba_mode(void) { standin_cache_hba_disabled = 1; }

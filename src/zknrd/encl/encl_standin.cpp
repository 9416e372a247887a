// Stand-in until enclosure services are built: no enclosures.
#include "encl/encl.h"

void encl_init(void) {}

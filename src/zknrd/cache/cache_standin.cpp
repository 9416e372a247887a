// Stand-in until artificial failures of completed drive requests are
// built: no failure is ever armed.
#include "cache/cache.h"

void handle_artificial_failure(struct physical_request*) {}

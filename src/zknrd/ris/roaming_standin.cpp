// Stand-in until the rest of box roaming is built (boxes that were replaced
// or went missing, and the box table's rewrite after the load): the device
// and box tables stay as loaded.
#include "ris/roaming.h"

#include "ris/ris_load.h"

void HandleMissingBox(drive_ris_data*) {}

u32 UpdateBoxMove(void) { return 0; }

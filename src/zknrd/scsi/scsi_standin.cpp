// Stand-in until the SCSI target emulation is built.
#include "scsi/scsi.h"

void scsi_init(void) {}

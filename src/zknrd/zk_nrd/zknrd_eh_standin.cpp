// Stand-in until the error-handler entries are built: an abort and a bus
// reset report failure (nothing is sent to the firmware), a device reset
// reports success as it will.
#include "zk_nrd/zknrd.h"

int zknrd_eh_abort_handler(struct scsi_cmnd*) { return FAILED; }
int zknrd_eh_device_reset_handler(struct scsi_cmnd*) { return SUCCESS; }
int zknrd_eh_bus_reset_handler(struct scsi_cmnd*) { return FAILED; }

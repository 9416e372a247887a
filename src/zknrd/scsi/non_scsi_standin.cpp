// Stand-in until the controller command table is built: a controller command
// carried in a SCSI CDB is refused as an invalid command.
#include "scsi/emulation.h"
#include "scsi/sense.h"

u32 execute_non_scsi_request(logical_request* request) { return scsi_invalid_command(request); }

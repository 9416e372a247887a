// Stand-in until the volume read/write path is built: a read or write is
// refused as an invalid command.
#include "scsi/emulation.h"
#include "scsi/sense.h"

u32 logical_read_write(logical_request* request) { return scsi_invalid_command(request); }

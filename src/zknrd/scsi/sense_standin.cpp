// Stand-in until the SCSI command table is built: no sense data is written
// and a refused request is only reported finished.
#include "scsi/sense.h"

void build_sense_data(ErrorInfo_struct*, u8, u8, u8, u8) {}
u32 scsi_invalid_command(logical_request*) { return 1; }

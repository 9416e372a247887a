// Stand-in until inquiry, the mode pages and the other emulated commands are
// built: each of their handlers refuses the request as an invalid command.
#include "scsi/emulation.h"
#include "scsi/sense.h"

// Every handler passes its request straight to scsi_invalid_command and returns that result, so no
// CDB byte, LUN or volume state is looked at here. Inquiry is not split between controller and
// volume.
u32 scsi_Inquiry(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_TestUnitReady(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_VerifyData(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_ReserveUnit(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_ReleaseUnit(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_ModeSense(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_StartUnit(logical_request* request) { return scsi_invalid_command(request); }
// capacity.cpp defines this function and scsi_ServiceActionIn too, inquiry.cpp defines
// scsi_Inquiry and mode_pages.cpp scsi_ModeSense; a program can link only one definition of each,
// so a stub has to go when its real handler is linked in.
u32 scsi_ReadCapacity(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_SynchronizeCache(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_ServiceActionIn(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_ReportLuns(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_MaintenanceIn(logical_request* request) { return scsi_invalid_command(request); }
u32 scsi_MaintenanceOut(logical_request* request) { return scsi_invalid_command(request); }

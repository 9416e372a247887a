// Stand-in until the drive records carry their monitoring and encryption
// fields: one zeroed table the tests fill.
#include "bmic/drive_record_standin.h"

#include "core/drive_params.h"

namespace {

drive_record_standin fields[MAX_DRIVES];

}  // namespace

drive_record_standin* drive_record_standin_of(u32 drive) { return drive < MAX_DRIVES ? &fields[drive] : nullptr; }

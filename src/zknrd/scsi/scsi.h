// SCSI target emulation.
#pragma once

void scsi_init(void);

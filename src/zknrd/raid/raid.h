// The RAID I/O engine's services as the rest of the firmware calls them:
// the level table and mappers, scheduling and stripe locks, the drive
// queues and the send path the drive-adapter layer's completion pulls
// from, and reset recovery. Each header states its own contract.
#pragma once

#include "core/drive_params.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/mapper.h"
#include "raid/raid_api.h"
#include "raid/reset_recovery.h"
#include "raid/schedule.h"
#include "raid/stripe_lock.h"

// The controller, bus and subsystem parameter commands: SET_CTLR_PARAMS
// (0x63), SENSE_CTLR_PARAMS (0x64), SENSE_BUS_PARAMS (0x65) and
// SENSE_SUBSYS (0x66).
//
// PARSE task. The set changes the configuration and the non-volatile images
// under the global lock and writes the images after releasing it.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 CONTROLLER_PARAMETERS_LENGTH = 204;
constexpr u32 BUS_PARAMETERS_LENGTH = 1202;

// Fills the 204-byte buffer from the configuration (when one is loaded),
// the local and cache images and the I/O path's run-time values.
void build_controller_parameter_buffer(u8* buffer);
u32 bmic_sense_controller_parameters(logical_request* request);
u32 bmic_set_controller_parameters(logical_request* request);
u32 bmic_sense_bus_parameters(logical_request* request);

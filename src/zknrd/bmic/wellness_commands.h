// Controller commands 0x1A (ORLIN_INIT: periodic sampling set-up and the
// snapshot of controller, units, boxes and drives) and 0xA5
// (WRITE_WELLNESS: the host's wellness block). Layouts: bmic/sampling_layout.h.
#pragma once

#include "kernel/types.h"

struct logical_request;

u32 bmic_initiate_period_sampling(logical_request* request);
u32 bmic_write_host_wellness(logical_request* request);

// The host's PCI place as its wellness block gave it.
extern u8 host_pci_slot, host_pci_bus, host_pci_device, host_pci_function;

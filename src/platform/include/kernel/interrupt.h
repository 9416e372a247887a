// Interrupt handlers. Handlers run on the platform's interrupt thread, where
// in_irq() is true and sleeping is forbidden.
#pragma once

#include "kernel/types.h"

#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_RETVAL(x) ((x) != 0)

#define IRQF_DISABLED 0x00000020ul
#define IRQF_SAMPLE_RANDOM 0x00000040ul
#define IRQF_SHARED 0x00000080ul

typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned int irq, void* dev_id);

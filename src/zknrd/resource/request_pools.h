// Logical and physical request records and their pools.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

logical_request* alloc_logical_request(void);
void free_logical_request(logical_request* request);
physical_request* alloc_physical_request(void);
void free_physical_request(physical_request* request);

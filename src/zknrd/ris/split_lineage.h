// Copies of one configuration from lives that went on apart. Each start
// takes the copy with the highest update counter, but the counter climbs
// in each life on its own: when a mirror's members were each the only one
// present in a life of their own (each life failed the other member and
// served the host alone), the copy with more saves is not the one the
// host wrote under last, and no counter can tell which that was. The two
// copies of the unit then come from one lineage (they list a member in
// common, in whatever state: the one each life failed, or served while
// the other had failed it) and are each served by drives the other does
// not serve. Such a unit fails at the load, with a word, and
// stays failed until the host accepts it; a drive that was merely away
// (its copy still holds the members that went on in service) is no split.
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

// The units of `chosen` (bit per unit) that `other`, a copy of the same
// configuration from a present drive, shows served by another lineage.
u64 units_split_from(const ris_image* chosen, const ris_image* other);

// Stand-in until the proc entry and the host attributes are built: no proc
// entry is made, the proc information is empty and the host and its devices
// have no attributes.
#include "zk_nrd/zknrd.h"

struct class_device_attribute* zknrd_host_attrs[] = {nullptr};
struct device_attribute* zknrd_dev_attrs[] = {nullptr};

void zknrd_procinit(ctlr_info*) {}

int zknrd_proc_info(struct Scsi_Host*, char*, char**, off_t, int, int) { return 0; }

// Stand-in until the host SCSI device table is built: the table's storage,
// which nothing fills yet (the scan is not built), so that the queue-command
// road finds no device until a test puts entries in it.
#include "zk_nrd/zknrd_scsi.h"

zknrd_scsi_ctlr zknrd_scsi[MAX_CTLR] = {
    {"zknrd0", 0, {}}, {"zknrd1", 0, {}}, {"zknrd2", 0, {}},
    {"zknrd3", 0, {}}, {"zknrd4", 0, {}}, {"zknrd5", 0, {}},
};

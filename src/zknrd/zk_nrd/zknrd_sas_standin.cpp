// Stand-in until the SAS transport functions are built: the operations do
// nothing and report success, and no SAS address is known yet.
#include "kernel/errno.h"
#include "zk_nrd/zknrd.h"

namespace {
int zknrd_get_linkerrors(struct sas_phy*) { return 0; }
int zknrd_get_enclosure_identifier(struct sas_rphy*, u64* identifier) {
  *identifier = 0;
  return 0;
}
int zknrd_get_bay_identifier(struct sas_rphy*) { return 0; }
int zknrd_phy_reset(struct sas_phy*, int) { return 0; }
int zknrd_get_initiator_sas_identifier(struct Scsi_Host*, u64*) { return -ENXIO; }
int zknrd_get_target_sas_identifier(struct scsi_target*, u64*) { return -ENXIO; }
}  // namespace

struct sas_function_template zknrd_transport_functions = {
    zknrd_get_linkerrors,      zknrd_get_enclosure_identifier,     zknrd_get_bay_identifier,
    zknrd_phy_reset,           zknrd_get_initiator_sas_identifier, zknrd_get_target_sas_identifier,
};

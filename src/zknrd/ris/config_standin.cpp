// Stand-in until the monitoring data, the configuration console dump, volume
// identifiers, the block-check restart and the manufacturing data are built:
// drive logs are counted as saved, nothing is printed or restarted, and a
// unit's page-0x83 identifier is formed from its identifier word without the
// identifier hash.
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services_standin.h"

u32 standin_acl_saves;

u32 save_acl_data(u32, physical_request*, u32) {
  ++standin_acl_saves;
  return 0;
}
void pms_update_vol_flags(void) {}
u8 io_path_failure_suppressed(void) { return 0; }
u8 io_path_save_deferred(void) { return 0; }
void print_ris(u32) {}

void generate_unit_page83_id(logical_data* ld) {
  u8* id = ld->inquiry_vpd_page_83_id;
  for (u32 i = 0; i < 16; ++i) id[i] = 0;
  id[0] = 0x60;
  id[3] = 0x01;
  id[5] = 0x1C;
  for (u32 i = 0; i < 4; ++i) {
    id[6 + i] = static_cast<u8>(ld->unit_identifier >> (8 * i));
    id[10 + i] = static_cast<u8>(configuration_signature >> (8 * i));
  }
}

void chkblk_restart(void) {}
void parse_factory_nvram_data(u32, const u8*) {}

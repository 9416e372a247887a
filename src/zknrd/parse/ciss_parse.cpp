// Parsing host commands: the descriptor list (inline, beyond the 64th and
// through chain descriptors), the LUN address forms, the CDB, and the
// routing bits execution dispatches on. A command that fails a check is
// refused with the offending field recorded in its error information.
#include "parse/ciss_parse.h"

#include "bmic/bmic.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "halapi/hal_dma_callback.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

u8 host_nvram_contents[4096];

namespace {

// Offsets in the command list of the fields a refusal names.
constexpr u32 OFFSET_SG_TOTAL = 2;
constexpr u32 OFFSET_LUN = 12;
constexpr u32 OFFSET_TYPE = 21;
constexpr u32 OFFSET_CDB_1 = 25;
constexpr u32 OFFSET_FAR_SG = CISS_CMD_HEADER_SIZE + SG_INLINE_COUNT * sizeof(SGDescriptor_struct);
static_assert(OFFSET_FAR_SG == 1076);
static_assert(sizeof(sg_descriptor) == sizeof(SGDescriptor_struct));

constexpr u8 OP_BMIC_IN = 0x26, OP_BMIC_OUT = 0x27, OP_VENDOR_IN = 0xC0, OP_VENDOR_OUT = 0xC1;

// The descriptors held in the command list itself.
sg_descriptor* in_command_list(CommandList_struct* cl) {
  return static_cast<sg_descriptor*>(static_cast<void*>(reinterpret_cast<u8*>(cl) + CISS_CMD_HEADER_SIZE));
}

struct refusal {
  const char* reason;  // null: no refusal
  u32 offset, size, value;
};

void init_request(logical_request* r, listbuff* command) {
  const CommandList_struct* cl = command->command;
  r->unit = 0;
  r->Command = 0;
  r->Status = 0;
  r->retry_count = 3;
  r->fatal_phys_drive = 0xFF;
  r->lreq_log_enabled = 0;
  r->wake_id = TASK_PARSE;
  r->request_type = 0;
  r->parent = command;
  vmk_Memcpy(r->cdb, cl->CDB, sizeof r->cdb);
  r->block = 0;
  r->count = 0;
  r->physical_count = 0;
  r->sg_count = 0;
  r->sg = r->simple_array;
  r->callback = nullptr;
  r->private_data = nullptr;
  r->notifier = nullptr;
  r->notifier_arg = nullptr;
  r->originator_code = 0;
  r->retry_once = 0;
  r->cache_dma_status = 0;
  r->start_time = 0;
  r->ld = nullptr;
  r->next_retry = r->next_dispatch = r->next_chain = r->cache_companion = r->child = nullptr;
  u8 attribute = ciss_task_attribute(cl->Type);
  r->task_attribute = IoPathVars.queue_attribute && attribute >= 5 ? attribute : static_cast<u8>(CISS_ATTR_SIMPLE);
  r->reply_queue = cl->ReplyQueue;
}

// Brings the command's descriptors into the request. A list longer than the
// request holds is allocated and, on success, owned by the request.
refusal load_descriptors(listbuff* command, logical_request* r) {
  CommandList_struct* cl = command->command;
  u32 held = cl->SGList;
  u32 total = cl->SGTotal;
  sg_descriptor* list = nullptr;
  u32 n = 0;
  if (held == total && total <= SG_INLINE_COUNT) {
    // The host's own array, used in place.
    n = total;
    list = total ? in_command_list(cl) : nullptr;
  } else {
    if (total > CISS_SG_TOTAL_LIMIT || held > total || (total != 0 && held == 0) || (total == 0 && held != 0))
      return {"Invalid SG total", OFFSET_SG_TOTAL, 2, total};
    list = r->simple_array;
    if (total > SG_INLINE_COUNT) {
      while (!(list = static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 0, total * sizeof(sg_descriptor))))) {
        dispatch_ready_logicals();
        OS_sleep(1);
      }
    }
    auto give_up = [&](refusal why) {
      if (list != r->simple_array) __mem_free(MEM_POOL_LPRAM, list);
      return why;
    };
    u32 in_list = held < SG_INLINE_COUNT ? held : SG_INLINE_COUNT;
    vmk_Memcpy(list, in_command_list(cl), in_list * sizeof(sg_descriptor));
    if (held > SG_INLINE_COUNT) {
      auto* base = reinterpret_cast<const u8*>(static_cast<u64>(command->cl_addr_high) << 32 | command->cl_addr_low);
      if (!base || HAL_API_Bridge_HostXfer(0, list + SG_INLINE_COUNT, base + OFFSET_FAR_SG,
                                           (held - SG_INLINE_COUNT) * sizeof(sg_descriptor)) != 0)
        return give_up({"Contig SG fetch error", OFFSET_FAR_SG, 0, 0});
    }
    // Each chain descriptor is replaced by the descriptors it names. One
    // that names none is refused: taking it would step back over the list.
    n = held;
    for (u32 owed = total - held; owed;) {
      sg_descriptor& chain = list[n - 1];
      if (!(chain.flags & CISS_SG_CHAIN)) return give_up({"Missing SG chain ptr", CISS_CMD_HEADER_SIZE, 0, 0});
      u32 named = chain.count / sizeof(sg_descriptor);
      if (named == 0 || named > owed) return give_up({"SG chain exceeds sg_total", CISS_CMD_HEADER_SIZE, 0, 0});
      u64 address = static_cast<u64>(chain.address_high) << 32 | chain.address_low;
      void* source = address ? OS_phys_to_virt(address) : nullptr;
      if (!source || HAL_API_Bridge_HostXfer(0, &chain, source, named * sizeof(sg_descriptor)) != 0)
        return give_up({"Chained SGL fetch error", CISS_CMD_HEADER_SIZE, 0, 0});
      n = n - 1 + named;
      owed -= named;
    }
    if (n <= SG_INLINE_COUNT && list != r->simple_array) {
      vmk_Memcpy(r->simple_array, list, n * sizeof(sg_descriptor));
      __mem_free(MEM_POOL_LPRAM, list);
      list = r->simple_array;
    }
  }
  r->sg = list;
  r->sg_count = n;
  if (list && n) list[n - 1].flags = 0;
  return {};
}

// A FUA write goes to the media when nothing may be cached.
bool write_through_fua(const u8* cdb) {
  if (cdb[0] != OP_WRITE_10 && cdb[0] != OP_WRITE_12 && cdb[0] != OP_WRITE_16) return false;
  if (!(cdb[1] & 0x08)) return false;
  return !global_ris || (controller_drive_cfg_flags() & 0x01) || (controller_cache_cfg_flags() & 0x02);
}

// The vendor CDBs 0xC0 and 0xC1: the event notification commands, or an
// unknown sub-command.
void decode_vendor(logical_request* r) {
  const u8* cdb = r->cdb;
  r->request_type = RT_HOST_REQUEST;
  r->Command = (cdb[1] == LCMD_NOTIFY_ON_EVENT || cdb[1] == LCMD_CANCEL_EVENT_NOTIFY) ? cdb[1] : u8{LCMD_UNKNOWN_VENDOR};
  r->block = get_be32(cdb + 4);
  r->count = get_be32(cdb + 8);
}

void decode_volume_cdb(logical_request* r) {
  const u8* cdb = r->cdb;
  switch (cdb[0]) {
    case OP_READ_6:
    case OP_WRITE_6:
      r->Command = cdb[0] == OP_READ_6 ? LCMD_READ : LCMD_WRITE;
      r->block = (static_cast<u64>(cdb[1] & 0x1F) << 16) + get_be16(cdb + 2);
      r->count = cdb[4] ? cdb[4] : 256;
      break;
    case OP_READ_10:
    case OP_WRITE_10:
    case OP_VERIFY_10:
      r->Command = cdb[0] == OP_READ_10 ? LCMD_READ : cdb[0] == OP_WRITE_10 ? LCMD_WRITE : LCMD_SCSI;
      r->block = get_be32(cdb + 2);
      r->count = get_be16(cdb + 7);
      break;
    case OP_READ_12:
    case OP_WRITE_12:
    case OP_VERIFY_12:
      r->Command = cdb[0] == OP_READ_12 ? LCMD_READ : cdb[0] == OP_WRITE_12 ? LCMD_WRITE : LCMD_SCSI;
      r->block = get_be32(cdb + 2);
      r->count = get_be32(cdb + 6);
      break;
    case OP_READ_16:
    case OP_WRITE_16:
    case OP_VERIFY_16:
      r->Command = cdb[0] == OP_READ_16 ? LCMD_READ : cdb[0] == OP_WRITE_16 ? LCMD_WRITE : LCMD_SCSI;
      r->block = get_be64(cdb + 2);
      r->count = get_be32(cdb + 10);
      break;
    case OP_VENDOR_IN:
    case OP_VENDOR_OUT:
      decode_vendor(r);
      return;
    default:
      r->Command = LCMD_SCSI;
      break;
  }
  if (write_through_fua(cdb)) r->Command = LCMD_WRITE_VERIFY;
}

// Every address but a volume's. Returns a refusal or routes the request.
refusal route_other(logical_request* r, const u8* lun, u32 word, u8 type) {
  const u8* cdb = r->cdb;
  r->unit = 0x40;
  if (lun[2] != 0 || (lun[3] & 0x3F)) {
    r->Command = LCMD_PHYSICAL;
    r->request_type = RT_PHYSICAL | RT_HOST_REQUEST;
    return {};
  }
  if (type == CISS_TYPE_MESSAGE) {
    r->Command = LCMD_MESSAGE;
    r->request_type = RT_MESSAGE | RT_HOST_REQUEST;
    return {};
  }
  if ((word & 0xC0000000u) == 0x40000000u) return {"Invalid LUN", OFFSET_LUN, 8, word};
  if (lun[7] & 0x3F) {
    r->Command = LCMD_SCSI;
    r->request_type = RT_BYTE7_FORM | RT_HOST_REQUEST;
    return {};
  }
  if (type != CISS_TYPE_COMMAND) return {"Invalid CISS ReqType", OFFSET_TYPE, 1, type};
  if (cdb[0] == OP_BMIC_IN || cdb[0] == OP_BMIC_OUT) {
    r->unit = cdb[1];
    r->Command = cdb[6];
    r->block = get_be32(cdb + 2);
    r->count = get_be16(cdb + 7);
    r->request_type = bmic_command_is_read_or_write(r->Command) ? (RT_SCSI | RT_HOST_REQUEST) : RT_HOST_REQUEST;
    if (r->unit >= 64 && r->unit <= 127 && r->Command != LCMD_NOTIFY_ON_EVENT)
      return {"Invalid BMIC unit", OFFSET_CDB_1, 1, r->unit};
    return {};
  }
  if (cdb[0] == OP_VENDOR_IN || cdb[0] == OP_VENDOR_OUT) {
    decode_vendor(r);
    return {};
  }
  r->Command = LCMD_SCSI;
  r->request_type = RT_SCSI_INVALID | RT_HOST_REQUEST;
  return {};
}

// A volume read or write whose host list holds fewer bytes than the blocks
// it names. The drives and the cache move every block the CDB names through
// the list: a read would run past the host's buffer (an AHCI port then
// waits for good and its drive is failed), a write would store what lies
// past it. A longer list is the host's to give.
bool short_host_list(const logical_request* r) {
  if (!(r->request_type & RT_SCSI) || r->count == 0) return false;
  if (r->Command != LCMD_READ && r->Command != LCMD_WRITE && r->Command != LCMD_WRITE_VERIFY) return false;
  return bmic_host_bytes(r) < static_cast<u64>(r->count) * BLOCK_BYTES;
}

// The way a volume's or the controller's command moves data with the host
// (SCSI_DIR_IN: to the host, SCSI_DIR_OUT: from it), or 0 when it moves
// none or its way is not known here. The controller and vendor CDBs go
// their form's way when the host gave a buffer and the controller command
// moves data at all (that the form carries the command's data is the
// command table's check); a volume READ or WRITE of any blocks its own; a
// VERIFY only takes data to compare with (BYTCHK 1 or 3; the 6-byte form
// has none); any other SCSI CDB its row's way when the host gave a buffer.
// A drive address, the byte-7 form (the drive pass-through checks its own)
// and a message are not looked at.
u8 command_data_way(const logical_request* r) {
  if (r->request_type & (RT_PHYSICAL | RT_MESSAGE | RT_BYTE7_FORM)) return 0;
  const u8* cdb = r->cdb;
  const bool buffer = bmic_host_bytes(r) != 0;
  const bool controller_data = buffer && bmic_command_to_data_direction(r->Command) != BMIC_DATA_NONE;
  switch (cdb[0]) {
    case OP_BMIC_IN:
    case OP_VENDOR_IN:
      return controller_data ? u8{SCSI_DIR_IN} : u8{0};
    case OP_BMIC_OUT:
    case OP_VENDOR_OUT:
      return controller_data ? u8{SCSI_DIR_OUT} : u8{0};
    case OP_VERIFY_6:
      return 0;
    case OP_VERIFY_10:
    case OP_VERIFY_12:
    case OP_VERIFY_16: {
      u8 bytchk = (cdb[1] >> 1) & 3;
      return r->count && (bytchk == 1 || bytchk == 3) ? u8{SCSI_DIR_OUT} : u8{0};
    }
    default:
      break;
  }
  if (!(r->request_type & (RT_SCSI | RT_SCSI_INVALID))) return 0;
  if (r->Command == LCMD_READ || r->Command == LCMD_WRITE || r->Command == LCMD_WRITE_VERIFY) {
    if (r->count == 0) return 0;
    return r->Command == LCMD_READ ? u8{SCSI_DIR_IN} : u8{SCSI_DIR_OUT};
  }
  if (!buffer) return 0;
  u8 way = static_cast<u8>(scsi_opcode_to_data_direction(cdb[0]));
  return way == SCSI_DIR_IN || way == SCSI_DIR_OUT ? way : u8{0};
}

// A command whose host buffer goes the other way than the command moves
// its data: a write over a buffer the host only reads into would store
// what the driver left there (and answer good); a read into a buffer the
// host only sends would hand it nothing. A host that names both ways may
// do either.
bool against_host_buffer(const logical_request* r, u8 type_byte) {
  u8 way = command_data_way(r);
  if (!way) return false;
  u8 host = ciss_direction(type_byte);
  return way == SCSI_DIR_OUT ? !(host & CISS_XFER_WRITE) : !(host & CISS_XFER_READ);
}

logical_request* refuse(listbuff* command, logical_request* r, const refusal& why) {
  BuildInvalidCmdInfo(why.reason, command, why.offset, why.size, why.value);
  parse_deallocate_bad_logical(r);
  return nullptr;
}

}  // namespace

logical_request* parse_ciss_request(listbuff* command) {
  vmk_Memset(&command->error, 0, 4);
  logical_request* r = alloc_logical_request();
  init_request(r, command);

  refusal why = load_descriptors(command, r);
  if (why.reason) return refuse(command, r, why);

  const CommandList_struct* cl = command->command;
  const u8* lun = cl->LUN;
  u32 word = get_le32(lun);
  u8 type = ciss_request_type(cl->Type);
  if ((word & 0xC0FFFF00u) == 0x40000000u && type == CISS_TYPE_COMMAND) {
    r->request_type = RT_SCSI | RT_HOST_REQUEST;
    r->unit = lun[0];
    decode_volume_cdb(r);
    if (IoPathVars.pending_unit_attention && ProcessPendingUAcondition(r) == 1) {
      {
        OS_global_lock_guard g;
        PendingUAconditionProcessed = 1;
      }
      parse_deallocate_bad_logical(r);
      return nullptr;
    }
  } else {
    why = route_other(r, lun, word, type);
    if (why.reason) return refuse(command, r, why);
  }

  if (IoPathVars.validate_command_lists && sanity_check_sg(r)) {
    parse_deallocate_bad_logical(r);
    return nullptr;
  }
  // The host's error, answered before anything moves, as each form answers
  // a malformed command: a controller read or write is an invalid command
  // (as a controller command with a short buffer is); a SCSI READ or WRITE
  // gets CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (its
  // transfer length names more than the host gave room for), which the
  // unparsed command's flags leave as it is.
  if (short_host_list(r)) {
    if (r->cdb[0] == OP_BMIC_IN || r->cdb[0] == OP_BMIC_OUT)
      return refuse(command, r, {"SGL size inconsistent with CDB blocks", CISS_CMD_HEADER_SIZE, 0, 0});
    scsi_fail_request(r, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    parse_deallocate_bad_logical(r);
    return nullptr;
  }
  // Likewise a buffer going the other way than the command's data, with
  // the type byte that names its way as the field at fault.
  if (against_host_buffer(r, cl->Type)) {
    if (r->cdb[0] == OP_BMIC_IN || r->cdb[0] == OP_BMIC_OUT || r->cdb[0] == OP_VENDOR_IN ||
        r->cdb[0] == OP_VENDOR_OUT)
      return refuse(command, r, {"Transfer direction inconsistent with CDB", OFFSET_TYPE, 1, cl->Type});
    scsi_fail_request(r, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    parse_deallocate_bad_logical(r);
    return nullptr;
  }
  return r;
}

u32 byte_checksum(const void* buffer, u32 length) {
  const u8* p = static_cast<const u8*>(buffer);
  u32 sum = 0;
  for (u32 i = 0; i < length; ++i) sum += p[i];
  return sum;
}

u32 extract_drive_from_block(const logical_request* request) {
  return static_cast<u32>(request->cdb[9]) << 8 | static_cast<u32>((request->block >> 24) & 0xFF);
}

u32 extract_drive_from_lun_address(const u8* address) {
  return address[0] + (static_cast<u32>(address[1] & 0x3F) << 8) - 256;
}

void set_lun_address(u8* address, u32 drive) {
  address[0] = static_cast<u8>(drive & 0xFF);
  address[1] = static_cast<u8>(((drive >> 8) + 1) & 0x3F);
}

void find_internal_boot_vols(u16* primary, u16* secondary) {
  *primary = NO_BOOT_VOLUME;
  *secondary = NO_BOOT_VOLUME;
  if (!global_ris || !configuration_volumes_present()) return;
  const u8* primary_id = &local_nvram_contents[684];
  const u8* secondary_id = &local_nvram_contents[700];
  bool have_primary = byte_checksum(primary_id, 16) != 0;
  bool have_secondary = byte_checksum(secondary_id, 16) != 0;
  for (u32 unit = 0; unit < MAX_LOGICAL_UNITS; ++unit) {
    const logical_data* ld = get_logical_data(unit);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED || (ld->more_unit_flags & UNIT_FLAG_HIDDEN)) continue;
    if (have_primary && vmk_Memcmp(primary_id, ld->inquiry_vpd_page_83_id, 16) == 0)
      *primary = static_cast<u16>(unit);
    else if (have_secondary && vmk_Memcmp(secondary_id, ld->inquiry_vpd_page_83_id, 16) == 0)
      *secondary = static_cast<u16>(unit);
  }
}

void read_host_i2c(void) {
  static u8 done;
  if (done) return;
  done = 1;
  I2C_ReadDevice(I2C_HOST_NVRAM, host_nvram_contents);
  parse_factory_nvram_data(I2C_HOST_NVRAM, host_nvram_contents);
}

// The physical request's code names and its console dump: every field on a
// line of its own, the name padded to one column.
#include "resource/physical_request.h"

#include "cli/uart.h"
#include "kernel/vmk.h"

namespace {

// Prints one physical request to the console as readable text and turns its numeric codes into
// names. print_physical walks the record section by section and hands each value to a small line
// helper chosen by how it should look: decimal, hex, pointer, name with number, or byte string.
// The helpers build their label through label() and pad it to the same 27 columns, which keeps the
// values aligned. Codes without a name come out as "Unknown". Nothing in the request is changed
// and no lock is taken here, so a request still in use may change while it is being printed.
constexpr const char* kFirmwareHeader = "----- Corvane FW (above PAL) specific fields -----\n";
constexpr const char* kCommonHeader = "----- Fields that are common to PAL and Corvane FW -----\n";

// Indexed directly by the originator code, so the order must follow the enum. There are five
// names, for codes 0 to 4; ORIG_RPI (5) falls past the end and is shown as "Unknown".
const char* const kOriginatorNames[] = {"ORIG_HOST_IO", "ORIG_PASS_THROUGH", "ORIG_TRANSFER",
                                        "ORIG_INTERNAL_COMMAND", "ORIG_ICL_COMPLETION"};
// Same rule as above: entry n names operation code n, here 0 to 5. A new operation code needs its
// name added at the matching position.
const char* const kOperationNames[] = {"DISK_OPERATION",     "HOST_BUFFER_OPERATION",
                                       "ZERO_CHECK_OPERATION", "ZERO_CHECK_OPERATION_FIND_MM",
                                       "RECOVER_OPERATION",  "RECOVER_OPERATION_POTENTIAL"};

// "name:" padded to the value column.
void label(const char* prefix, const char* name, char* out, u32 size) {
  // The prefix carries only the indentation of nested fields. It counts towards the padded width,
  // so nested values still start in the same column as the outer ones.
  vmk_Snprintf(out, size, "%s%s:", prefix, name);
}

void u_line(const char* name, u64 value, const char* prefix = "") {
  char l[64];
  label(prefix, name, l, sizeof l);
  // %-27s is a minimum width: "drive:" has 6 characters and gets 21 spaces, while a label of 27 or
  // more is printed whole with the value directly behind it. The cast makes the argument match
  // %llu whatever type u64 is.
  UART_Print("%-27s%llu\n", l, static_cast<unsigned long long>(value));
}

void x_line(const char* name, u64 value, const char* prefix = "") {
  char l[64];
  label(prefix, name, l, sizeof l);
  UART_Print("%-27s0x%llX\n", l, static_cast<unsigned long long>(value));
}

void p_line(const char* name, const void* value, const char* prefix = "") {
  char l[64];
  label(prefix, name, l, sizeof l);
  UART_Print("%-27s%p\n", l, value);
}

void fp_line(const char* name, void (*value)(void*), const char* prefix = "") {
  // Printing with %p needs an object pointer, so the function pointer is converted first.
  p_line(name, reinterpret_cast<const void*>(value), prefix);
}

void named_line(const char* name, u32 value, const char* text) {
  char l[64];
  label("", name, l, sizeof l);
  // The number follows the name, so a code that prints as "Unknown" can still be identified, for
  // example "Unknown (5)".
  UART_Print("%-27s%s (%u)\n", l, text, value);
}

void bytes_line(const char* name, const u8* bytes, u32 count) {
  char l[64];
  label("", name, l, sizeof l);
  // Room for 48 bytes: the first takes 2 characters, each later one 3 with its leading space,
  // giving 2 + 47 * 3 = 143 plus the terminator.
  char hex[3 * 48 + 1];
  u32 n = 0;
  // Stops early instead of overrunning hex. Before the 48th byte n is 140 and 140 + 4 < 145 still
  // holds; after it n is 143 and the loop ends, so further bytes are dropped.
  for (u32 i = 0; i < count && n + 4 < sizeof hex; ++i)
    n += static_cast<u32>(vmk_Snprintf(hex + n, sizeof hex - n, i ? " %02X" : "%02X", bytes[i]));
  // Needed when count is 0: nothing has been written to hex by then, and the line must print an
  // empty value.
  hex[n] = 0;
  UART_Print("%-27s%s\n", l, hex);
}

// Prints a status record as a heading with indented lines below it. It serves both the request's
// own transfer status and the one inside PALPhyReq, whose caller puts the indentation into the
// name.
void hal_status_lines(const char* name, const hal_status_record& s) {
  UART_Print("%s:\n", name);
  char l[64];
  label("  ", "status", l, sizeof l);
  // The raw value is always printed; the flag's name is added only when its bit is set, so other
  // bits remain visible in the hex number.
  UART_Print("%-27s0x%04X%s\n", l, s.status, (s.status & HAL_STATUS_NON_FATAL_ERROR) ? " NON_FATAL_ERROR" : "");
  label("  ", "flags", l, sizeof l);
  UART_Print("%-27s0x%04X%s%s\n", l, s.flags, (s.flags & CACHE_DMA_WAIT) ? " CACHE_DMA_WAIT" : "",
             (s.flags & CACHE_DMA_NO_WAIT) ? " CACHE_DMA_NO_WAIT" : "");
  u_line("sequence_count", s.sequence_count, "  ");
  fp_line("callback", s.callback, "  ");
  p_line("dma_sequence_request", s.dma_sequence_request, "  ");
  p_line("pal_sequence_request", s.pal_sequence_request, "  ");
  u_line("offset_to_first_mismatch", s.offset_to_first_mismatch, "  ");
  fp_line("callback_sub", s.callback_sub, "  ");
  u_line("sequence_num", s.sequence_num, "  ");
}

// Only 0, 1 and 15 have names. Values such as 2 to 14 give "Unknown", and named_line prints the
// number beside it.
const char* priority_name(u32 p) {
  switch (p) {
    case SMGR_PRIORITY_NONE:
      return "SMGR_PRIORITY_NONE";
    case SMGR_PRIORITY_HIGHEST:
      return "SMGR_PRIORITY_HIGHEST";
    case SMGR_PRIORITY_LOWEST:
      return "SMGR_PRIORITY_LOWEST";
    default:
      return "Unknown";
  }
}

// The types are single-bit values but are compared as whole numbers, so a combination such as 3
// gives "Unknown" and not two names.
const char* request_type_name(u32 t) {
  switch (t) {
    case PAL_REQ_TYPE_SAS:
      return "PAL_REQ_TYPE_SAS";
    case PAL_REQ_TYPE_SMP:
      return "PAL_REQ_TYPE_SMP";
    case PAL_REQ_TYPE_ADAPTER:
      return "PAL_REQ_TYPE_ADAPTER";
    case PAL_REQ_TYPE_ATA_PASSTHRU:
      return "PAL_REQ_TYPE_ATA_PASSTHRU";
    default:
      return "Unknown";
  }
}

}  // namespace

const char* originator_code_name(u32 code) {
  // The bound comes from the table itself, so adding a name extends the accepted range without a
  // change here. Code 4 gives the last name, code 5 fails 5 < 5.
  return code < sizeof kOriginatorNames / sizeof kOriginatorNames[0] ? kOriginatorNames[code] : "Unknown";
}

const char* operation_type_name(u32 code) {
  return code < sizeof kOperationNames / sizeof kOperationNames[0] ? kOperationNames[code] : "Unknown";
}

void print_physical(const char* text, const physical_request* r) {
  // A null text prints nothing, so callers may leave the label out.
  UART_Print("%s", text ? text : "");
  UART_Print("Physical Request: %p\n", static_cast<const void*>(r));
  // A null request still gets its pointer line above, then the dump ends before the first field is
  // read.
  if (!r) return;

  UART_Print("%s", kFirmwareHeader);
  named_line("originator_code", r->originator_code, originator_code_name(r->originator_code));
  named_line("operation_type", r->operation_type, operation_type_name(r->operation_type));
  u_line("drive", r->drive);
  u_line("parity_drive", r->parity_drive);
  u_line("sequence_count", r->sequence_count);
  u_line("unlock_count", r->unlock_count);
  u_line("stripe_operation", r->stripe_operation);
  u_line("phy", r->phy);
  x_line("stripe", r->stripe);
  u_line("stripe_length", r->stripe_length);
  x_line("block", r->block);
  u_line("unrotated_drive_index", r->unrotated_drive_index);
  u_line("xor_multiply_count", r->xor_multiply_count);
  u_line("parity_group_number", r->parity_group_number);
  hal_status_lines("wcxc_transfer_status", r->wcxc_transfer_status);
  p_line("next_request", r->next_request);
  p_line("sequence", r->sequence);

  UART_Print("%s", kCommonHeader);
  p_line("logical", r->logical);
  // All 16 bytes are shown whatever cdb_length says; the next line tells how many of them belong
  // to the command.
  bytes_line("cdb", r->cdb, sizeof r->cdb);
  u_line("cdb_length", r->cdb_length);
  u_line("driver_status", r->driver_status);
  u_line("scsi_lun", r->scsi_lun);

  const physical_transfer_block& t = r->physical_transfer;
  UART_Print("physical_transfer:\n");
  u_line("parity_buffer_offset", t.parity_buffer_offset, "  ");
  u_line("buffer_size", t.buffer_size, "  ");
  p_line("buffer_index", t.buffer_index, "  ");
  p_line("datum_staging_buffer_index", t.datum_staging_buffer_index, "  ");
  u_line("sg_offset", t.sg_offset, "  ");
  u_line("bytes_to_transfer", t.bytes_to_transfer, "  ");
  x_line("host_sg_flags", t.host_sg_flags, "  ");
  x_line("flags", t.flags, "  ");
  u_line("sg_count", t.sg_count, "  ");
  p_line("sg_ptr", t.sg_ptr, "  ");
  p_line("PAL_sg_ptr", t.PAL_sg_ptr, "  ");
  // Only the inline array is listed. A larger sg_count means the list in use lies elsewhere, at
  // sg_ptr, so the count is clamped to keep the loop inside t.sg.
  u32 inline_count = t.sg_count < SG_INLINE_COUNT ? t.sg_count : SG_INLINE_COUNT;
  for (u32 i = 0; i < inline_count; ++i)
    UART_Print("  sg[%u]: Address -- 0x%x%08x, Count -- %u, Flags -- 0x%X\n", i, t.sg[i].address_high,
               t.sg[i].address_low, t.sg[i].count, t.sg[i].flags);
  x_line("next_address", t.next_address, "  ");
  u_line("next_length", t.next_length, "  ");
  UART_Print("  Private Transfer:\n");
  u_line("sg_offset", t.private_transfer.sg_offset, "    ");
  u_line("stripe_size", t.private_transfer.stripe_size, "    ");
  u_line("bytes_to_transfer", t.private_transfer.bytes_to_transfer, "    ");
  u_line("next_sg_length", t.private_transfer.next_sg_length, "    ");
  x_line("next_sg_addr", t.private_transfer.next_sg_addr, "    ");

  UART_Print("%s", kFirmwareHeader);
  u_line("path", r->path);
  named_line("priority", r->priority, priority_name(r->priority));
  x_line("abort_on_timeout", r->abort_on_timeout);
  x_line("queue_flags", r->queue_flags);
  u_line("outstanding", r->outstanding);
  // Printed as a bare number because its codes differ from the PAL types: 1 is SMP here, while
  // PAL_REQ_TYPE_SMP is 2. request_type_name would give wrong names for it.
  u_line("request_type", r->request_type);
  u_line("msix_vector", r->msix_vector);
  p_line("elevator_down", r->elevator_down);
  p_line("next_stripe", r->next_stripe);
  p_line("next_free", r->next_free);
  p_line("prev_outst", r->prev_outst);
  p_line("next_outst", r->next_outst);
  p_line("next_complete", r->next_complete);
  p_line("next_recover", r->next_recover);
  // The handler takes a physical_request*, not the void* that fp_line expects, so it is converted
  // here and printed as a plain pointer.
  p_line("timeout_handler", reinterpret_cast<const void*>(r->timeout_handler));
  u_line("timeout_value", r->timeout_value);
  u_line("scsi_id", r->scsi_id);
  u_line("bus_resets_occurred", r->bus_resets_occurred);
  u_line("q_type", r->q_type);
  u_line("reject_code", r->reject_code);
  u_line("cache_req_status", r->cache_req_status);
  u_line("recover_retry_count", r->recover_retry_count);
  u_line("retry_count", r->retry_count);
  u_line("reset_count", r->reset_count);

  UART_Print("%s", kCommonHeader);
  u_line("actual_drive", r->actual_drive);
  u_line("bus_id", r->bus_id);
  x_line("iop_error", r->iop_error);
  x_line("iop_scsi_status", r->iop_scsi_status);
  u_line("iop_residual", r->iop_residual);
  p_line("iop", r->iop);
  p_line("parity_buffer_address", r->parity_buffer_address);
  u_line("xor_read", r->xor_read);
  u_line("xor_rd_count", r->xor_rd_count);
  bytes_line("xor_align", r->xor_align, sizeof r->xor_align);
  p_line("next_xor", r->next_xor);
  x_line("iop_sense_byte_0", r->iop_sense_byte_0);
  x_line("iop_sense_byte_1", r->iop_sense_byte_1);
  x_line("iop_sense_key", r->iop_sense_key);
  bytes_line("iop_info_dword", r->iop_info_dword, sizeof r->iop_info_dword);
  x_line("iop_sense_addl_length", r->iop_sense_addl_length);
  bytes_line("iop_sense_reserved", r->iop_sense_reserved, sizeof r->iop_sense_reserved);
  x_line("iop_sense_code", r->iop_sense_code);
  x_line("iop_sense_qual", r->iop_sense_qual);
  x_line("iop_sense_fru_code", r->iop_sense_fru_code);
  x_line("iop_sense_bit_pointer", r->iop_sense_bit_pointer);
  x_line("iop_sense_field_pointer", r->iop_sense_field_pointer);
  x_line("iop_sense_product_unique", r->iop_sense_product_unique);
  bytes_line("iop_sense_align", r->iop_sense_align, sizeof r->iop_sense_align);

  const PALPhyReq_t& pal = r->PALPhyReq;
  UART_Print("PALPhyReq (%p)\n", static_cast<const void*>(&pal));
  p_line("PALRootPtr", pal.PALRootPtr, "  ");
  // Written out by hand because named_line has no prefix argument; the label carries its own
  // indentation and is padded to the same 27 columns.
  UART_Print("%-27s%s (%u)\n", "  RequestType:", request_type_name(pal.RequestType), pal.RequestType);
  p_line("UserCmdPtr", pal.UserCmdPtr, "  ");
  x_line("Handle", pal.Handle, "  ");
  u_line("Bus", pal.Bus, "  ");
  u_line("TargetID", pal.TargetID, "  ");
  x_line("PLErr", pal.PLErr, "  ");
  x_line("PLErrLog", pal.PLErrLog, "  ");
  hal_status_lines("  hal_status", pal.hal_status);
  p_line("hal_sequence", pal.hal_sequence, "  ");
  p_line("pal_next_request", pal.pal_next_request, "  ");

  UART_Print("start_time:                %u\n", r->start_time);
}

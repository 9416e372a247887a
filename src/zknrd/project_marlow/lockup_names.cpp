// The names the lockup lines print for the lockup codes.
#include "project_marlow/lockup.h"

namespace {

// Turns a numeric lockup code into the text that HAL_CO_LockUp puts in its console line and in its
// fatal-stop notification. The codes and names sit in one constant table, a compile-time check
// keeps that table strictly ascending, and the lookup scans it from the front. The lookup takes no
// lock, allocates nothing and changes no state, so it can run while the global lock is held for
// good.
struct lockup_name {
  // A row's code must fit in 8 bits: a larger constant in the braces is a narrowing error and does
  // not compile.
  u8 code;
  // Points at a string literal, so the pointer handed out stays valid for the whole run and is not
  // the caller's to free.
  const char* name;
};

// One row per value, so enum names that share a value print alike: HAL_INIT_FAILED (19) shows as
// HAL_SHIM_ASSERT_ERROR, while the row for 192 spells out both names. The numbers are typed in
// separately from enum lockup_code, and nothing here compares the two, so change both together.
constexpr lockup_name lockup_names[] = {
    {17, "HAL_UNCORRECTABLE_ECC_ERROR"},
    {18, "HAL_PCI_ERROR"},
    {19, "HAL_SHIM_ASSERT_ERROR"},
    {20, "HAL_COP1_ASSERT_ERROR"},
    {21, "HAL_COP2_ASSERT_ERROR"},
    {22, "HAL_BAD_DMA_CDB"},
    {23, "HAL_BOGUS_DATA_AT_RESET"},
    {24, "HAL_SPURIOUS_INTERRUPT"},
    {25, "HAL_API_UNEXPECTED_FAILURE"},
    {31, "HAL_CACHE_NOT_RESPONDING"},
    {128, "LU_UNHANDLED_INTERRUPT: Critical Input"},
    {129, "LU_UNHANDLED_INTERRUPT: Machine Check"},
    {130, "LU_UNHANDLED_INTERRUPT: Data Storage"},
    {131, "LU_UNHANDLED_INTERRUPT: Instruction Storage"},
    {132, "LU_UNHANDLED_INTERRUPT: External Input"},
    {133, "LU_UNHANDLED_INTERRUPT: Alignment"},
    {134, "LU_UNHANDLED_INTERRUPT: Program"},
    {135, "LU_UNHANDLED_INTERRUPT: Reserved (IVOR7)"},
    {136, "LU_UNHANDLED_INTERRUPT: System Call"},
    {137, "LU_UNHANDLED_INTERRUPT: Reserved (IVOR9)"},
    {138, "LU_UNHANDLED_INTERRUPT: Decrementer"},
    {139, "LU_UNHANDLED_INTERRUPT: Fixed-Interval Timer"},
    {140, "LU_UNHANDLED_INTERRUPT: Watchdog Timer"},
    {141, "LU_UNHANDLED_INTERRUPT: Data TLB Error"},
    {142, "LU_UNHANDLED_INTERRUPT: Instruction TLB Error"},
    {143, "LU_UNHANDLED_INTERRUPT: Debug"},
    {160, "LU_MEM_INVALID_CFG"},
    {161, "LU_MEM_INVALID_MOVE"},
    {162, "LU_MEM_BAD_ADDR"},
    {163, "LU_MEM_ALLOC_PHYSICAL_STARTUP"},
    {164, "LU_MEM_PHYSICAL_POOL_UNAVAILABLE"},
    {165, "LU_MEM_LOGICAL_POOL_UNAVAILABLE"},
    {166, "LU_MEM_COMMAND_POOL_UNAVAILABLE"},
    {167, "LU_SMGR_ROOT_MALLOC_ERROR"},
    {168, "LU_SMGR_ABORT_ERROR"},
    {169, "LU_SMGR_TIMEOUT_ERROR"},
    {170, "LU_SMGR_FREE_ERROR"},
    {171, "LU_SMGR_RESET_TARGET_ERROR"},
    {172, "LU_SMGR_RESET_BUS_ERROR"},
    {173, "LU_SMGR_REJECTED_IOP"},
    {174, "LU_NU_ACTIVATE_HISR"},
    {175, "LU_NU_INVALID_TASK_ID"},
    {176, "LU_NU_RECV_MAILBOX"},
    {177, "LU_NU_SEND_MAILBOX"},
    {178, "LU_NU_HISR_CMD_UNAVAILABLE"},
    {179, "LU_NU_HISR_SCSI_UNAVAILABLE"},
    {180, "LU_THREAD_OUT_OF_ORDER"},
    {181, "LU_THREAD_UNAVAILABLE"},
    {182, "LU_NU_HISR_POWER_UNAVAILABLE"},
    {183, "LU_RIS_MALLOC_ERROR"},
    {184, "LU_RIS_INVALID_FAIL_DRIVE"},
    {185, "LU_SG_BAD_ELEMENT"},
    {186, "LU_SG_BAD_LIST"},
    {187, "LU_REQ_INVALID_LIST_TYPE"},
    {188, "LU_REQ_INVALID_INTERNAL"},
    {189, "LU_REQ_NOT_OUTSTANDING"},
    {190, "LU_REQ_ALREADY_OUTSTANDING"},
    {191, "LU_REQ_EXCESS_COMPLETIONS"},
    {192, "LU_REQ_NEGATIVE_CURRENT_COUNT or LU_HW_POST_ERROR"},
    {193, "LU_REQ_ALREADY_PENDING_TEST"},
    {194, "LU_REQ_WRITE_THRU_COUNT"},
    {195, "LU_REQ_INVALID_XFER_TYPE"},
    {196, "LU_REQ_INVALID_UNIT"},
    {197, "LU_REQ_INVALID_REBUILD_STATE"},
    {198, "LU_REQ_INVALID_STRIPE_TO_UNLOCK"},
    {199, "LU_REQ_INVALID_PHYSICAL_OP"},
    {200, "LU_REQ_INVALID_IOP_TIMEOUT"},
    {201, "LU_REQ_EXCESS_LOGICAL_COMPLETIONS"},
    {202, "LU_TAPE_PARAMS_DONT_EXIST"},
    {203, "LU_MEM_ZLPALLOC_FAILED"},
    {204, "LU_BAD_SCSI_OPCODE"},
    {205, "LU_BAD_SCSI_BUS_NUMBER"},
    {206, "LU_HW_SCSI_CHIP_PCI_ERROR"},
    {207, "LU_NULL_PAL_PTR"},
    {211, "LU_PHY_CONTROL_FAILED"},
    {212, "LU_ON_BOARD_EXP_FAILED"},
    {221, "LU_DROP_DEAD"},
    {224, "LU_XRRAM_ZERO_FREE_COUNT"},
    {225, "LU_XRRAM_INVALID_XFER_SIZE"},
    {226, "LU_FAULT_INJECTION"},
    {227, "LU_ASSERTION_ERROR"},
    {228, "LU_SG_LIST_TOO_MANY_ELEMENTS"},
    {229, "LU_INVALID_BACKUP_DRIVE"},
    {230, "LU_MPI_INVALID_STATE"},
    {231, "LU_MPI_INVALID_PTR"},
    {232, "DLU_STARTUP_DISABLED"},
    {233, "DLU_MEMORY_CORR_ERR"},
    {234, "LU_PAL_EVENT_OVERFLOW"},
    {235, "LU_MPI_INVALID_REQ"},
    {236, "LU_MPI_INTERNAL_FAILED"},
    {237, "LU_MPI_RESET_FAILED"},
    {238, "LU_SMGR_RESET_LOGUNIT_ERROR"},
    {239, "LU_CLI_FORCED_LOCKUP"},
    {240, "LU_INVALID_CALLBACK_STATE"},
    {252, "LU_UNEXPECTED_PROGRAM_ERROR"},
    {253, "LU_INVALID_BOARD"},
    {255, "LU_NO_A1_LSI_SUPPORT"},
};

constexpr bool names_sorted_and_unique() {
  // Starts at 1 because each row is compared with the one before it.
  for (size_t i = 1; i < sizeof lockup_names / sizeof lockup_names[0]; ++i)
    if (lockup_names[i - 1].code >= lockup_names[i].code) return false;
  return true;
}
// A duplicate or misplaced row stops the build; 192 followed by another 192 fails the >= test.
static_assert(names_sorted_and_unique());

}  // namespace

const char* lockup_code_name(u32 code) {
  // The row's code is widened to 32 bits for the comparison, so a value above 255 matches nothing:
  // 483 gives "Other", although its low byte is 227.
  for (const lockup_name& n : lockup_names)
    if (n.code == code) return n.name;
  // Never null, so callers can pass the result straight to %s. Code 26, which has no row, ends
  // here.
  return "Other";
}

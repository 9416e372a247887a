// A tape behind the drive adapter, reached by the host: TAPE_INQ collects
// its three inquiries (and answers a tape it cannot ask with an error, the
// controller going on), CISS pass-through commands reach the tape and carry
// its data and its own errors back, and what the tape path refuses. Also the
// CSMI form's buffer checks and the discard buffer of a pass-through.
#include <sstream>
#include <thread>

#include "halapi/ciss.h"
#include "machine/machine.h"
#include "management_client.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "parse/direct_scsi.h"
#include "parse/tape.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "scsi/scsi.h"
#include "project_marlow/lockup.h"
#include "support/scsi_test_tape.h"
#include "engine/engine_fixture.h"
#include "passthru_output.h"

namespace {

constexpr u32 kTape = 3, kExpander = 4;

std::string tape_lun() { return bringup::drive_lun(kTape); }
using bringup::data_of;
using bringup::hex;


class TapePath : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    adapter_->responder = [this](physical_request* r) {
      if (r->actual_drive == kTape) return tape_.answer(r);
      r->driver_status = 4;
      r->iop_error = 11;  // no such device
    };
    // Where the SAS adapter reports a tape: an end device of its own in the
    // device table, kept as a device of inquiry type 1 rather than a disk.
    // An expander beside it.
    adapter_->add_drive(kTape, PAL_DEVICE_SAS);
    adapter_->add_drive(kExpander, PAL_DEVICE_EXPANDER);
    OS_global_lock_guard g;
    for (u32 d : {kTape, kExpander}) {
      drive_params[d].drive_present = 0;
      drive_params[d].non_disk_device_present = 1;
    }
    drive_params[kTape].inquiry_data[0] = 1;
  }

  zkhost::BmicResult tape_inquiry(u32 drive) { return zkhost::bmic_command(sim(), {0x92, 0, drive << 24, 0, {}, 802}); }

  // A logical request as parsing leaves a pass-through to `drive`; its
  // completion is told to `done`.
  logical_request* pass_through(u32 drive, std::vector<uint8_t> cdb, listbuff* command, CommandList_struct* list,
                                enginetest::Completions* done) {
    std::memset(list, 0, sizeof *list);
    list->LUN[6] = static_cast<u8>(drive);
    list->LUN[7] = 1;
    list->CDBLen = static_cast<u8>(cdb.size());
    *command = listbuff{};
    command->command = list;
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    l->Command = 0x90;
    l->wake_id = 6;
    l->fatal_phys_drive = 0xFF;
    l->parent = command;
    std::memcpy(l->cdb, cdb.data(), cdb.size());
    l->callback = nullptr;
    l->notifier = enginetest::Completions::notifier;
    l->notifier_arg = done;
    return l;
  }

  zktest::ScsiTestTape tape_;
};

// TAPE_INQ asks the tape for its standard inquiry, serial number page and
// vendor page, keeps them as the tape's records and gives them to the host
// with their outcomes; the tape's serial number is taken from them.
TEST_F(TapePath, TapeInquiryCollectsTheTapesThreeInquiries) {
  zkhost::BmicResult r = tape_inquiry(kTape);
  ASSERT_TRUE(r.ok()) << r.command_status;
  ASSERT_EQ(r.data.size(), 802u);
  EXPECT_EQ(r.data[0], 3) << "three sections";
  const uint8_t* standard = &r.data[4];
  EXPECT_EQ(standard[0], 0) << "the INQUIRY succeeded";
  EXPECT_EQ(standard[10] & 0x1F, 1) << "sequential access";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(standard + 10 + 16), 15), "TEST TAPE DRIVE");
  const uint8_t* serial = &r.data[270];
  EXPECT_EQ(serial[0], 0);
  EXPECT_EQ(serial[10 + 1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial + 10 + 4), 12), "TAPESN000001");
  const uint8_t* vendor = &r.data[536];
  EXPECT_EQ(vendor[0], 0);
  EXPECT_EQ(std::vector<uint8_t>(vendor + 10, vendor + 46), tape_.vendor_page());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[kTape].serial_number), 12), "TAPESN000001");
  ASSERT_NE(spl_inq_struct_ptr[kTape], nullptr);
  EXPECT_EQ(std::vector<uint8_t>(spl_inq_struct_ptr[kTape] + 78, spl_inq_struct_ptr[kTape] + 132),
            std::vector<uint8_t>(serial, serial + 54));

  // Each inquiry is one page (its header may be asked for first).
  std::vector<std::pair<uint8_t, uint8_t>> asked;  // EVPD, page
  for (const auto& c : tape_.commands()) {
    std::pair<uint8_t, uint8_t> page{uint8_t(c.cdb[1] & 1), c.cdb[2]};
    if (c.cdb[0] == 0x12 && (asked.empty() || asked.back() != page)) asked.push_back(page);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 0x80}, {1, 0xCC}}));
}

// Each record of TAPE_INQ keeps the whole outcome of its inquiry: the one
// the tape refuses holds the adapter error, the SCSI status, the sense code
// and key, the information field and the qualifier; the others stay clean.
TEST_F(TapePath, TapeInquiryRecordsTheWholeOutcomeOfARefusedInquiry) {
  adapter_->responder = [this](physical_request* r) {
    if (r->actual_drive != kTape) {
      r->driver_status = 4;
      r->iop_error = 11;
      return;
    }
    if (r->cdb[0] != 0x12 || !(r->cdb[1] & 1) || r->cdb[2] != 0xCC) return tape_.answer(r);
    r->driver_status = 4;
    r->iop_error = 4;
    r->iop_scsi_status = 1;
    const uint8_t sense[18] = {0xF0, 0, 0x05, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 0, 0, 0x24, 0x07, 0, 0, 0, 0};
    std::memcpy(&r->iop_sense_byte_0, sense, sizeof sense);
  };
  zkhost::BmicResult r = tape_inquiry(kTape);
  ASSERT_TRUE(r.ok()) << r.command_status;
  ASSERT_EQ(r.data.size(), 802u);
  const std::vector<uint8_t> refused = {4, 1, 0x24, 0x05, 0x01, 0x02, 0x03, 0x04, 0, 0x07};
  EXPECT_EQ(std::vector<uint8_t>(&r.data[536], &r.data[546]), refused) << "the vendor page's record";
  for (size_t at : {4u, 270u}) EXPECT_EQ(std::vector<uint8_t>(&r.data[at], &r.data[at + 10]), std::vector<uint8_t>(10, 0)) << at;
}

// A tape busy with a command when it is first asked has no records to give:
// the host gets an error and the controller goes on; once the tape is idle
// the inquiry is made.
TEST_F(TapePath, ABusyTapeWithoutRecordsAnswersWithAnError) {
  ASSERT_EQ(spl_inq_struct_ptr[kTape], nullptr);
  adapter_->set_mode(zktest::TestAdapter::Mode::Hold);
  listbuff command;
  CommandList_struct list;
  enginetest::Completions done;
  logical_request* held = pass_through(kTape, {0x01, 0, 0, 0, 0, 0}, &command, &list, &done);  // REWIND
  ASSERT_EQ(bmic_CissScsiMapper(held), 0u);
  ASSERT_TRUE(eventually([&] { return adapter_->outstanding() == 1; }));

  zkhost::BmicResult r = tape_inquiry(kTape);
  // Status 4, as a controller command's error reaches the host.
  EXPECT_EQ(r.command_status, unsigned(CMD_TARGET_STATUS));
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 3);
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_EQ(spl_inq_struct_ptr[kTape], nullptr);
  EXPECT_EQ(current_lockup_code, 0u);

  ASSERT_TRUE(adapter_->complete());
  ASSERT_TRUE(eventually([&] { return done.count == 1u && __atomic_load_n(&pdd[kTape].outstanding, __ATOMIC_RELAXED) == 0; }));
  adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
  r = tape_inquiry(kTape);
  ASSERT_TRUE(r.ok()) << r.command_status;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[270 + 10 + 4]), 12), "TAPESN000001");
}

// CISS commands addressed to the tape reach it: a record written, the tape
// rewound and the record read back; its limits; its own refusal (no
// cartridge) comes back as its sense.
TEST_F(TapePath, PassThroughCommandsReachTheTape) {
  std::vector<uint8_t> record(300);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 13 + 1);
  std::string out = run("passthru " + tape_lun() + " 0A00012C0000 out " + hex(record));
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  ASSERT_EQ(tape_.records.size(), 1u);
  EXPECT_EQ(tape_.records[0], record);
  out = run("passthru " + tape_lun() + " 010000000000");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  out = run("passthru " + tape_lun() + " 0800012C0000 in 300");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  EXPECT_EQ(data_of(out), record);

  out = run("passthru " + tape_lun() + " 050000000000 in 6");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  EXPECT_EQ(data_of(out), (std::vector<uint8_t>{0, 0x04, 0x00, 0x00, 0x00, 0x01}));

  tape_.loaded = false;
  out = run("passthru " + tape_lun() + " 000000000000");
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x2 asc 0x3a"), std::string::npos) << out;
}

// What the tape path refuses: TAPE_INQ of an expander's slot (ILLEGAL
// REQUEST, medium not present), a plain pass-through to an expander, and a
// path the tape does not have.
TEST_F(TapePath, Refusals) {
  zkhost::BmicResult r = tape_inquiry(kExpander);
  EXPECT_EQ(r.command_status, unsigned(CMD_TARGET_STATUS));
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 5);
  EXPECT_EQ(r.sense[12], 0x3A);
  r = tape_inquiry(40);
  EXPECT_EQ(r.command_status, unsigned(CMD_INVALID));

  size_t sent = adapter_->sent_count();
  char lun[17];
  snprintf(lun, sizeof lun, "000000000000%02X01", kExpander);
  std::string out = run(std::string("passthru ") + lun + " 000000000000");
  EXPECT_NE(out.find("command_status 4"), std::string::npos) << out;
  out = run("passthru 0000000000810301 000000000000");  // path 1 of the tape
  EXPECT_NE(out.find("command_status 4"), std::string::npos) << out;
  EXPECT_EQ(adapter_->sent_count(), sent) << "a refusal sends nothing";
}

// The CSMI form reads the destination's address, its LUN and its CDB from
// the host's buffer: a buffer too short for them, or longer than what the
// host gave, is refused before anything is read or sent.
TEST_F(TapePath, ACsmiBufferTooShortForItsFieldsIsRefused) {
  struct Case {
    u32 count, host_bytes;
  };
  const Case cases[] = {{27, 27}, {44, 44}, {59, 59}, {100, 64}};
  auto& arena = kernel().arena();
  uint64_t phys = *arena.host_pool().alloc(128, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    logical_request l{};
    l.Command = CSMI_PASS_THRU_COMMAND;
    l.block = CSMI_PASS_THRU_SSP_SMP;
    l.count = c.count;
    l.sg = l.simple_array;
    l.sg_count = 1;
    l.simple_array[0] = {static_cast<u32>(phys), static_cast<u32>(phys >> 32), c.host_bytes, 0};
    EXPECT_EQ(bmic_CissScsiMapper(&l), 1u);
    EXPECT_EQ(l.Status, LREQ_INVALID);
  }
  EXPECT_EQ(adapter_->sent_count(), 0u);
}

// Data the host discards goes to the shared discard buffer, given to the
// adapter as a bus address like the host's own entries beside it.
TEST_F(TapePath, DiscardedDataGoesToTheDiscardBuffer) {
  std::vector<uint8_t> record(1024);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7 + 5);
  tape_.records = {record};
  listbuff command;
  CommandList_struct list;
  enginetest::Completions done;
  logical_request* l = pass_through(kTape, {0x08, 0, 0, 0x04, 0x00, 0}, &command, &list, &done);  // READ 1024
  auto& arena = kernel().arena();
  uint64_t phys = *arena.host_pool().alloc(512, 16);
  std::memset(arena.ptr(phys), 0, 512);
  l->sg_count = 2;
  l->simple_array[0] = {static_cast<u32>(phys), static_cast<u32>(phys >> 32), 512, 0};
  l->simple_array[1] = {0xFFFFFFFFu, 0xFFFFFFFFu, 512, 0};
  ASSERT_EQ(bmic_CissScsiMapper(l), 0u);
  ASSERT_TRUE(eventually([&] { return done.count == 1u; }));
  EXPECT_EQ(done.failed, 0u);
  EXPECT_EQ(tape_.position, 1u);
  const auto* host = static_cast<const uint8_t*>(arena.ptr(phys));
  EXPECT_EQ(std::vector<uint8_t>(host, host + 512), std::vector<uint8_t>(record.begin(), record.begin() + 512));
}

// What the mapper makes of the command list and the CDB, read off each
// request as the adapter takes it: the time limit (0 none; above 64,799 in
// hours past a base while the host asks for scaled limits), the queue type
// (head of queue 5 and ordered 6 named, others simple) and the direction of
// the data (an optical drive's by its ATAPI table, ATA PASS-THROUGH by its
// T_DIR bit, others by the SCSI table).
TEST_F(TapePath, TimeLimitsQueueTypesAndDirectionsOfAPassThrough) {
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    u16 timeout;
    bool scaled;
    u8 queue;
    u8 device_type;  // peripheral type in the slot's inquiry data
    u32 limit;
    u8 q_type;
    u32 direction;
  };
  const u32 in = TRANSFER_FROM_DRIVE, out = TRANSFER_TO_DRIVE;
  const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"no time limit", tur, 0, false, 0, 1, 0x7FFFFFFF, 0, in},
      {"the command list's limit", tur, 30, false, 0, 1, 30, 0, in},
      {"64,800 unscaled", tur, 64800, false, 0, 1, 64800, 0, in},
      {"64,800 scaled", tur, 64800, true, 0, 1, 3600, 0, in},
      {"65,535 scaled", tur, 65535, true, 0, 1, 2649600, 0, in},
      {"64,799 scaled", tur, 64799, true, 0, 1, 64799, 0, in},
      {"head of queue", tur, 30, false, 5, 1, 30, 1, in},
      {"ordered", tur, 30, false, 6, 1, 30, 2, in},
      {"simple", tur, 30, false, 1, 1, 30, 0, in},
      {"WRITE(6)", {0x0A, 0, 0, 1, 0, 0}, 30, false, 0, 1, 30, 0, out},
      {"READ(6)", {0x08, 0, 0, 1, 0, 0}, 30, false, 0, 1, 30, 0, in},
      {"ATA PASS-THROUGH(16) to the device", {0x85, 0x0B, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, 30, false,
       0, 1, 30, 0, out},
      {"ATA PASS-THROUGH(16) from it", {0x85, 0x08, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, 30, false, 0, 1,
       30, 0, in},
      {"ATA PASS-THROUGH(12) to the device", {0xA1, 0x0B, 0x00, 0, 0, 0, 0, 0, 0, 0xEC, 0, 0}, 30, false, 0, 1, 30, 0,
       out},
      {"an optical drive's WRITE(10)", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 30, false, 0, 5, 30, 0, out},
      {"an optical drive's READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 30, false, 0, 5, 30, 0, in},
  };
  struct Seen {
    u32 limit;
    u8 q_type;
    u32 direction;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  // The limit is armed as a second count when the command is sent: time
  // stands still, so the count it starts from is the one read here.
  hold_time();
  adapter_->on_send = [&](physical_request* r) {
    std::lock_guard lk(mu);
    seen.push_back({r->timeout_value - one_sec_tick, r->q_type, r->physical_transfer.flags & (in | out)});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_params[kTape].inquiry_data[0] = c.device_type;
    TimeoutScaleMode = c.scaled ? 1 : 0;
    listbuff command;
    CommandList_struct list;
    enginetest::Completions done;
    logical_request* l = pass_through(kTape, c.cdb, &command, &list, &done);
    list.Timeout = c.timeout;
    l->task_attribute = c.queue;
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    ASSERT_EQ(bmic_CissScsiMapper(l), 0u);
    ASSERT_TRUE(eventually([&] { return done.count == 1u; }));
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].limit, c.limit);
    EXPECT_EQ(seen[0].q_type, c.q_type);
    EXPECT_EQ(seen[0].direction, c.direction);
  }
  TimeoutScaleMode = 0;
  drive_params[kTape].inquiry_data[0] = 1;
  adapter_->on_send = nullptr;
}

// A block read of a physical slot is refused at once, with nothing sent,
// when the slot holds no device (the command would wait in its queue with
// no time limit) or when the host's buffer is shorter than the blocks asked
// for; a read the host's buffer holds is sent.
TEST_F(TapePath, DirectBlockReadsTheDirectPathRefuses) {
  auto& arena = kernel().arena();
  uint64_t phys = *arena.host_pool().alloc(1024, 16);
  // The tape takes the read and moves nothing.
  adapter_->responder = [](physical_request* r) {
    r->driver_status = 0;
    r->iop_error = 0;
  };
  struct Case {
    const char* name;
    u32 drive;
    u32 count;
    u32 host_bytes;
    bool sent;
  };
  const Case cases[] = {
      {"an empty slot", 7, 1, 512, false},
      {"a buffer short of the blocks", kTape, 2, 1023, false},
      {"a buffer that holds them", kTape, 2, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enginetest::Completions done;
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    l->unit = static_cast<u8>(0x80 | c.drive);
    l->Command = 0x20;
    l->block = 100;
    l->count = c.count;
    l->wake_id = 6;
    l->fatal_phys_drive = 0xFF;
    l->notifier = enginetest::Completions::notifier;
    l->notifier_arg = &done;
    l->sg_count = 1;
    l->simple_array[0] = {static_cast<u32>(phys), static_cast<u32>(phys >> 32), c.host_bytes, 0};
    u32 before = adapter_->sent_count();
    u32 r = direct_scsi_access(l);
    if (c.sent) {
      EXPECT_EQ(r, 0u);
      ASSERT_TRUE(eventually([&] { return done.count == 1u; }));
      EXPECT_EQ(adapter_->sent_count(), before + 1);
    } else {
      EXPECT_EQ(r, 1u);
      EXPECT_EQ(l->Status, LREQ_INVALID);
      EXPECT_EQ(adapter_->sent_count(), before);
      free_logical_request(l);
    }
  }
}

}  // namespace

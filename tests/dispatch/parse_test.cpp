// Parsing host commands into logical requests: routing by address form and
// CDB, the descriptor list (in place, beyond 64, through chains), the
// refusals with the field they record, and the command-list check.
#include <vector>

#include "dispatch_fixture.h"
#include "hal_marlow/i2c.h"

namespace {

using dispatch_test::DispatchTest;
using dispatch_test::HostCommand;

using Bytes = std::vector<uint8_t>;

// Byte 0 holds the volume number and byte 3 the 0x40 that marks the volume form. Read as a
// little-endian word, the first four bytes are 0x40000005, which is how a refused address shows up
// in kRefusals.
const Bytes kVolume5 = {5, 0, 0, 0x40, 0, 0, 0, 0};
const Bytes kController = {0, 0, 0, 0, 0, 0, 0, 0};

// The address, request type and CDB go in; the remaining fields are what the parsed request must
// hold. They are compared for equality, so a stray extra bit in request_type fails the row as
// surely as a missing one.
struct Route {
  const char* name;
  Bytes lun;
  uint8_t type;
  Bytes cdb;
  uint8_t unit;
  uint8_t command;
  uint32_t request_type;
  uint64_t block;
  uint32_t count;
};

// Clearing both arrays first lets a row give just the leading bytes, with the rest read as zero.
// The copies have no bound of their own, so a row must keep to 8 address bytes and 16 CDB bytes.
void fill(HostCommand& c, const Bytes& lun, uint8_t type, const Bytes& cdb) {
  std::memset(c.cl()->LUN, 0, 8);
  std::copy(lun.begin(), lun.end(), c.cl()->LUN);
  c.type(type);
  std::memset(c.cl()->CDB, 0, 16);
  std::copy(cdb.begin(), cdb.end(), c.cl()->CDB);
}

// No configuration is loaded, so a FUA write of 10, 12 or 16 bytes goes
// to the media (0x31).
const Route kRoutes[] = {
    {"READ6 count 0 is 256", kVolume5, 0, {0x08, 0x3F, 0x12, 0x34, 0}, 5, 0x20, 0x2000003, 0x1F1234, 256},
    {"WRITE6 never FUA", kVolume5, 0, {0x0A, 0x08, 0x01, 0x02, 7}, 5, 0x30, 0x2000003, 0x080102, 7},
    {"READ10", kVolume5, 0, {0x28, 0, 1, 2, 3, 4, 0, 1, 0}, 5, 0x20, 0x2000003, 0x01020304, 256},
    {"WRITE10", kVolume5, 0, {0x2A, 0, 0, 0, 0, 16, 0, 0, 8}, 5, 0x30, 0x2000003, 16, 8},
    {"WRITE10 FUA", kVolume5, 0, {0x2A, 0x08, 0, 0, 0, 16, 0, 0, 8}, 5, 0x31, 0x2000003, 16, 8},
    {"VERIFY10", kVolume5, 0, {0x2F, 0, 0, 0, 0, 32, 0, 0, 4}, 5, 0x90, 0x2000003, 32, 4},
    {"READ12", kVolume5, 0, {0xA8, 0, 0, 0, 1, 0, 0, 1, 0, 0}, 5, 0x20, 0x2000003, 256, 0x10000},
    {"WRITE12 FUA", kVolume5, 0, {0xAA, 0x08, 0, 0, 0, 9, 0, 0, 0, 3}, 5, 0x31, 0x2000003, 9, 3},
    {"VERIFY12", kVolume5, 0, {0xAF, 0, 0, 0, 0, 9, 0, 0, 0, 3}, 5, 0x90, 0x2000003, 9, 3},
    {"READ16", kVolume5, 0, {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9}, 5, 0x20, 0x2000003, 0x100000002, 9},
    {"WRITE16", kVolume5, 0, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 5, 0x30, 0x2000003, 2, 256},
    {"WRITE16 FUA", kVolume5, 0, {0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 5, 0x31, 0x2000003, 2, 256},
    {"VERIFY16", kVolume5, 0, {0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 5, 0x90, 0x2000003, 2, 256},
    {"other SCSI to a volume", kVolume5, 0, {0x12, 0, 0, 0, 96}, 5, 0x90, 0x2000003, 0, 0},
    {"vendor 0xC0 to a volume", kVolume5, 0, {0xC0, 0x11, 0, 0, 0, 0, 0, 5, 0, 0, 0, 7}, 5, 0xFF, 3, 5, 7},
    {"vendor 0xC1 notify to a volume", kVolume5, 0, {0xC1, 0xD0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 5, 0xD0, 3, 256, 1},
    {"physical form, byte 2", {0, 0, 1, 0, 0, 0, 0, 0}, 0, {0x28}, 0x40, 0x91, 0x10000003, 0, 0},
    {"physical form, byte 3", {0, 0, 0, 0x01, 0, 0, 0, 0}, 0, {0x28}, 0x40, 0x91, 0x10000003, 0, 0},
    {"message to the controller", kController, 1, {0x01, 0x04}, 0x40, 0x96, 0x20000003, 0, 0},
    {"message to a volume", kVolume5, 1, {0x01, 0x04}, 0x40, 0x96, 0x20000003, 0, 0},
    {"byte-7 form", {0, 0, 0, 0, 0, 0, 0x01, 0x41}, 0, {0x28}, 0x40, 0x90, 0x40000003, 0, 0},
    {"BMIC read", kController, 0, {0x26, 3, 0, 0, 0, 16, 0x20, 0, 8}, 3, 0x20, 0x2000003, 16, 8},
    {"BMIC other", kController, 0, {0x27, 3, 0, 0, 1, 0, 0x11, 0, 1}, 3, 0x11, 3, 256, 1},
    {"BMIC notify to unit 70", kController, 0, {0x26, 70, 0, 0, 0, 0, 0xD0, 0, 0}, 70, 0xD0, 3, 0, 0},
    {"vendor cancel", kController, 0, {0xC1, 0xD1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4}, 0x40, 0xD1, 3, 256, 4},
    {"vendor unknown", kController, 0, {0xC0, 0x11, 0, 0, 0, 0, 0, 1}, 0x40, 0xFF, 3, 1, 0},
    {"SCSI to the controller", kController, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0x40, 0x90, 0x1000003, 0, 0},
};

TEST_F(DispatchTest, RoutesEveryAddressFormAndCdb) {
  for (const Route& t : kRoutes) {
    SCOPED_TRACE(t.name);
    HostCommand c;
    fill(c, t.lun, t.type, t.cdb);
    // Parsing refuses a read whose descriptor is shorter than its blocks, which would hide the
    // route under test. READ6 with count 0 therefore gets 256 * 512 = 131072 bytes, and READ12
    // gets 0x10000 * 512 = 32 MiB, in a single descriptor. A row with count 0 gets no buffer.
    if (t.count) c.data(1, t.count * 512);  // room for the blocks a read or write names
    logical_request* r = parse_ciss_request(c.record());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->unit, t.unit);
    EXPECT_EQ(r->Command, t.command);
    EXPECT_EQ(r->request_type, t.request_type);
    EXPECT_EQ(r->block, t.block);
    EXPECT_EQ(r->count, t.count);
    EXPECT_EQ(r->parent, c.record());
    EXPECT_EQ(r->Status, 0);
    // This is the number of retries after the first attempt, so a read that keeps failing reaches
    // the mapper four times.
    EXPECT_EQ(r->retry_count, 3);
    EXPECT_EQ(r->task_attribute, CISS_ATTR_SIMPLE);
    EXPECT_EQ(std::memcmp(r->cdb, c.cl()->CDB, 16), 0);
    // The request is parsed but not executed, so no completion gives it back. The pool is finite,
    // and the test must return what it takes.
    free_logical_request(r);
  }
}

TEST_F(DispatchTest, FuaWritesGoToTheMediaOnlyWhenTheConfigurationSaysSo) {
  // With no configuration a FUA write becomes 0x31 whatever the flags say, so one must be loaded
  // before the flags can decide. The loop also writes through global_ris.
  configure();
  struct {
    uint8_t drive_flags, cache_flags, command;
  } cases[] = {{0, 0, 0x30}, {0x01, 0, 0x31}, {0, 0x02, 0x31}, {0xFE, 0xFD, 0x30}};
  // Bit 0 of the drive flags or bit 1 of the cache flags is enough to send the write to the media.
  // The last row sets the other seven bits in both bytes: 0xFE & 0x01 and 0xFD & 0x02 are both 0,
  // so the command stays 0x30.
  for (auto& t : cases) {
    global_ris->ctlr.drive_cfg_flags = t.drive_flags;
    global_ris->ctlr.cache_cfg_flags = t.cache_flags;
    HostCommand c;
    c.volume(0).cdb({0x2A, 0x08, 0, 0, 0, 0, 0, 0, 1}).data(1);
    logical_request* r = parse_ciss_request(c.record());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Command, t.command) << int(t.drive_flags) << "/" << int(t.cache_flags);
    free_logical_request(r);
  }
}

TEST_F(DispatchTest, TaskAttributeIsTakenOnlyWhenTheSwitchIsOn) {
  for (uint8_t on : {0, 1}) {
    IoPathVars.queue_attribute = on;
    for (uint8_t attribute : {4, 5, 6}) {
      HostCommand c;
      c.volume(0).type(0, attribute).cdb({0x28, 0, 0, 0, 0, 0, 0, 0, 1}).data(1);
      logical_request* r = parse_ciss_request(c.record());
      ASSERT_NE(r, nullptr);
      // The condition groups as (on && attribute >= 5) ? attribute : 4. With the switch off, 5 and
      // 6 fall back to 4; with it on they are kept. Attribute 4 gives 4 either way.
      EXPECT_EQ(r->task_attribute, on && attribute >= 5 ? attribute : 4);
      free_logical_request(r);
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(DispatchTest, DescriptorsHeldInTheCommandListAreUsedInPlace) {
  // A command without descriptors is valid and leaves the list pointer null, so code that walks
  // the list must go by sg_count.
  HostCommand none;
  none.volume(0).cdb({0x00});
  logical_request* r = parse_ciss_request(none.record());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sg, nullptr);
  EXPECT_EQ(r->sg_count, 0u);
  free_logical_request(r);

  HostCommand three;
  three.volume(0).cdb({0x28}).data(3);
  // A nonzero value is planted here so that the clearing done by parsing can be seen.
  three.sg(2).flags = 0x1234;
  r = parse_ciss_request(three.record());
  ASSERT_NE(r, nullptr);
  // Equal addresses prove that no copy was made: the request points into the command list, which
  // must therefore outlive it.
  EXPECT_EQ(static_cast<void*>(r->sg), static_cast<void*>(&three.sg(0)));
  EXPECT_EQ(r->sg_count, 3u);
  EXPECT_EQ(three.sg(2).flags, 0u);  // the last descriptor's flags are cleared in place
  free_logical_request(r);
}

// Chain arrays live in memory shared with the host, where a host address
// translates.
sg_descriptor* shared_array(uint32_t n) {
  // The caller owns the array and returns it to the same pool with __mem_free, after the last
  // request that was parsed from it.
  auto* a = static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_SHRAM, 1, n * sizeof(sg_descriptor)));
  // Addresses step by 0x1000, so entry 2 is at 0x9002000. Being distinct, they let a test tell
  // which entry landed in which slot.
  for (uint32_t i = 0; i < n; ++i) a[i] = {0x9000000u + 0x1000 * i, 0, 512, 0};
  return a;
}

// A chain's length is in bytes, at 16 per descriptor: three entries give 48. The address stored is
// the translated one, not the pointer.
void chain_to(SGDescriptor_struct& d, const void* array, uint32_t n) {
  d = {OS_virt_to_phys(array), n * 16, CISS_SG_CHAIN};
}

TEST_F(DispatchTest, ChainDescriptorIsReplacedByTheDescriptorsItNames) {
  sg_descriptor* array = shared_array(3);
  // Planted to show that the last descriptor's flags are cleared in the assembled list too, when
  // that descriptor came through a chain.
  array[2].flags = 0x77;
  HostCommand c;
  // Two descriptors are held in the command list and the total is 5: one plain, the chain itself
  // and the three it names. The chain drops out of the result, which leaves 4.
  c.volume(0).cdb({0x28}).data(2).descriptors(2, 5);
  chain_to(c.sg(1), array, 3);
  logical_request* r = parse_ciss_request(c.record());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sg_count, 4u);
  // A list with a chain in it cannot be used in place, so it is assembled in the request's own
  // array.
  EXPECT_EQ(r->sg, r->simple_array);
  EXPECT_EQ(r->sg[0].address_low, c.sg(0).address & 0xFFFFFFFF);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->sg[1 + i].address_low, array[i].address_low);
  EXPECT_EQ(r->sg[3].flags, 0u);
  free_logical_request(r);
  __mem_free(MEM_POOL_SHRAM, array);
}

TEST_F(DispatchTest, LongListsAreFetchedFromBeyondTheSixtyFourthAndThroughChains) {
  // 70 descriptors in the command list: the last six from byte 1076 on.
  HostCommand far(70);
  far.volume(0).cdb({0x28}).data(70);
  logical_request* r = parse_ciss_request(far.record());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sg_count, 70u);
  // The request's own array is used for up to 64 descriptors; 70 need a separate list.
  EXPECT_NE(r->sg, r->simple_array);
  // Index 64 is the first descriptor past the sixty-fourth, and index 69 the last, so both ends of
  // the separately fetched part are checked.
  EXPECT_EQ(r->sg[64].address_low, far.sg(64).address & 0xFFFFFFFF);
  EXPECT_EQ(r->sg[69].address_low, far.sg(69).address & 0xFFFFFFFF);
  free_logical_request(r);

  // A chain that brings the list to 80 (the total counts the chain descriptor).
  sg_descriptor* array = shared_array(79);
  HostCommand chained;
  // The total is 1 plain + 1 chain + 79 named = 81. Slot 0 keeps the plain descriptor and array[i]
  // lands in slot i + 1, so slot 79 holds array[78].
  chained.volume(0).cdb({0x28}).data(2).descriptors(2, 81);
  chain_to(chained.sg(1), array, 79);
  r = parse_ciss_request(chained.record());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sg_count, 80u);
  EXPECT_EQ(r->sg[79].address_low, array[78].address_low);
  free_logical_request(r);

  // 65 in all with one chain makes 64: the list moves into the request.
  HostCommand fits;
  fits.volume(0).cdb({0x28}).data(2).descriptors(2, 65);
  // The first 63 entries of the same array serve again, which is why it is freed after this case
  // and not after the previous one.
  chain_to(fits.sg(1), array, 63);
  r = parse_ciss_request(fits.record());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sg_count, 64u);
  // What picks the storage is the count left after the chain is replaced, 64, and not the total of
  // 65 that the host gave.
  EXPECT_EQ(r->sg, r->simple_array);
  EXPECT_EQ(r->sg[63].address_low, array[62].address_low);
  free_logical_request(r);
  __mem_free(MEM_POOL_SHRAM, array);
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  const char* name;
  std::function<void(HostCommand&, sg_descriptor* shared)> setup;
  const char* reason;
  // Where the refused field starts in the command list, its length in bytes and the value found
  // there. A size and value of 0 go with the descriptor faults.
  uint32_t offset, size, value;
};

// Offsets count from the start of the command list: 2 is the descriptor total, 12 the address, 21
// the request type and 25 CDB byte 1, where BMIC carries its unit. Descriptors start at 52, so the
// sixty-fifth is at 52 + 64 * 16 = 1076.
const Refusal kRefusals[] = {
    {"total above 544", [](HostCommand& c, sg_descriptor*) { c.data(5).descriptors(5, 545); }, "Invalid SG total", 2, 2, 545},
    {"held above total", [](HostCommand& c, sg_descriptor*) { c.data(3).descriptors(3, 2); }, "Invalid SG total", 2, 2, 2},
    {"total without held", [](HostCommand& c, sg_descriptor*) { c.descriptors(0, 4); }, "Invalid SG total", 2, 2, 4},
    {"held without total", [](HostCommand& c, sg_descriptor*) { c.data(2).descriptors(2, 0); }, "Invalid SG total", 2, 2, 0},
    {"no chain where one is owed", [](HostCommand& c, sg_descriptor*) { c.data(2).descriptors(2, 5); },
     "Missing SG chain ptr", 52, 0, 0},
    {"chain names more than owed",
     [](HostCommand& c, sg_descriptor* a) {
       // A total of 4, less the plain descriptor and the chain, leaves two owed; the chain names
       // three.
       c.data(2).descriptors(2, 4);
       chain_to(c.sg(1), a, 3);
     },
     "SG chain exceeds sg_total", 52, 0, 0},
    // Taking the short chain as naming nothing would step back onto the
    // chain before it and accept the command with the wrong descriptors.
    {"chain shorter than one descriptor",
     [](HostCommand& c, sg_descriptor* a) {
       c.descriptors(2, 4);
       chain_to(c.sg(0), a, 2);
       chain_to(c.sg(1), a, 0);
       // chain_to writes multiples of 16, so the odd length is set after it. In whole numbers 8 /
       // 16 is 0, though the length itself is not zero.
       c.sg(1).length = 8;
     },
     "SG chain exceeds sg_total", 52, 0, 0},
    {"chain of length 0 as first descriptor",
     [](HostCommand& c, sg_descriptor*) {
       // With the empty chain in slot 0 there is no earlier descriptor to step back onto, unlike
       // the case above.
       c.descriptors(1, 3);
       c.sg(0) = {0, 0, CISS_SG_CHAIN};
     },
     "SG chain exceeds sg_total", 52, 0, 0},
    {"chain at address 0",
     [](HostCommand& c, sg_descriptor*) {
       c.data(2).descriptors(2, 4);
       // The 32 bytes name two descriptors, just what the total of 4 still owes. The counts agree,
       // so the address is what gets the command refused.
       c.sg(1) = {0, 32, CISS_SG_CHAIN};
     },
     "Chained SGL fetch error", 52, 0, 0},
    {"far descriptors without a command list address",
     [](HostCommand& c, sg_descriptor*) {
       // The two descriptors past the sixty-fourth are fetched through the command list's own
       // address, and both halves of it are cleared below.
       c.data(66);
       c.record()->cl_addr_low = c.record()->cl_addr_high = 0;
     },
     "Contig SG fetch error", 1076, 0, 0},
    {"volume form with byte 1 set", [](HostCommand& c, sg_descriptor*) { c.lun({0, 1, 0, 0x40}); }, "Invalid LUN",
     12, 8, 0x40000100},
    {"volume form with request type 2",
     [](HostCommand& c, sg_descriptor*) { c.volume(5).type(2); }, "Invalid LUN", 12, 8, 0x40000005},
    {"request type 2 to the controller", [](HostCommand& c, sg_descriptor*) { c.lun({}).type(2); },
     "Invalid CISS ReqType", 21, 1, 2},
    {"BMIC unit 70",
     [](HostCommand& c, sg_descriptor*) { c.lun({}).cdb({0x26, 70, 0, 0, 0, 0, 0x20, 0, 1}); }, "Invalid BMIC unit",
     25, 1, 70},
    {"BMIC unit 127",
     [](HostCommand& c, sg_descriptor*) { c.lun({}).cdb({0x27, 127, 0, 0, 0, 0, 0x11, 0, 1}); },
     "Invalid BMIC unit", 25, 1, 127},
};

TEST_F(DispatchTest, RefusalsRecordTheOffendingFieldAndLeaveNothingAllocated) {
  sg_descriptor* shared = shared_array(8);
  // Where this is false, the loop still checks that each command is refused and that no request is
  // lost, but not the recorded field or the log line.
  bool recorded = dispatch_test::invalid_info_present();
  for (const Refusal& t : kRefusals) {
    SCOPED_TRACE(t.name);
    // Room for 70 descriptors covers the row that fills 66.
    HostCommand c(70);
    c.volume(0).cdb({0x28, 0, 0, 0, 0, 0, 0, 0, 1});
    t.setup(c, shared);
    u32 free_before = logical_requests_available();
    // Taken before parsing, so that a line from an earlier row with the same reason cannot satisfy
    // this one.
    uint64_t seq = kernel().klog().next_seq();
    EXPECT_EQ(parse_ciss_request(c.record()), nullptr);
    EXPECT_EQ(logical_requests_available(), free_before);
    if (recorded) {
      const ErrorInfo_struct& e = c.error();
      EXPECT_EQ(e.MoreErrInfo[2], t.size);
      // One byte holds the offset, so 1076 is recorded as 1076 - 4 * 256 = 52, the same as the
      // first descriptor's. The reason in the log line tells the two apart.
      EXPECT_EQ(e.MoreErrInfo[3], t.offset & 0xFF);
      EXPECT_EQ(dispatch_test::le32(&e.MoreErrInfo[4]), t.value);
      bool alerted = false;
      for (const auto& l : kernel().klog().lines_since(seq))
        alerted |= l.text.find(std::string("BAD Command: ") + t.reason + " (CL=") != std::string::npos;
      EXPECT_TRUE(alerted);
    }
  }
  __mem_free(MEM_POOL_SHRAM, shared);
}

TEST_F(DispatchTest, CommandListCheckComparesDescriptorsWithTheCdb) {
  IoPathVars.validate_command_lists = 1;
  struct {
    const char* name;
    Bytes cdb;
    uint32_t descriptors;
    uint32_t chain_at;  // index of a descriptor marked as a chain, or 99
    bool accepted;
    const char* line;
  } cases[] = {
      {"sizes agree", {0x28, 0, 0, 0, 0, 0, 0, 0, 2}, 2, 99, true, nullptr},
      {"sizes differ", {0x28, 0, 0, 0, 0, 0, 0, 0, 3}, 2, 99, false,
       "(Bad Command lreq_ptr=0x"},
      {"VERIFY12 passes", {0xAF, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 2, 99, true, nullptr},
      {"chain bit in the list", {0x28, 0, 0, 0, 0, 0, 0, 0, 3}, 3, 0, false, nullptr},
  };
  // Two descriptors of 512 bytes hold 1024, but three blocks need 1536, so that READ(10) is
  // refused; VERIFY12 with the same mismatch is accepted. In the last row three blocks match three
  // descriptors, and the chain mark is what is wrong. A null line means the log is not checked,
  // not that it must be silent.
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    HostCommand c;
    c.volume(0);
    std::memset(c.cl()->CDB, 0, 16);
    std::copy(t.cdb.begin(), t.cdb.end(), c.cl()->CDB);
    c.data(t.descriptors);
    if (t.chain_at != 99) c.sg(t.chain_at).flags = CISS_SG_CHAIN;
    u32 free_before = logical_requests_available();
    logical_request* r = parse_ciss_request(c.record());
    EXPECT_EQ(r != nullptr, t.accepted);
    if (r) free_logical_request(r);
    // This holds on both paths: an accepted request was freed just above, and a refused one must
    // have been given back by parsing.
    EXPECT_EQ(logical_requests_available(), free_before);
    if (t.line) {
      EXPECT_TRUE(wait_line(t.line));
    }
  }
  // These are the figures of the row whose sizes differ: 3 blocks against 2 * 512 = 0x400 bytes.
  EXPECT_TRUE(klog_has("block_count=0x3, sum_sg_byte_count=0x400)"));
}

TEST(ParseHelpers, DriveAddressFormsAndChecksums) {
  // 255 and 256 sit on either side of the point where the number needs its second byte. Drive 1000
  // is 0x3E8, so a[0] is 0xE8 and the rest must survive in a[1].
  for (uint32_t drive : {0u, 5u, 31u, 255u, 256u, 1000u}) {
    uint8_t a[2];
    set_lun_address(a, drive);
    EXPECT_EQ(a[0], drive & 0xFF);
    EXPECT_EQ(extract_drive_from_lun_address(a), drive);
  }
  logical_request r{};
  r.cdb[9] = 0x01;
  r.block = 0x12345678;
  // CDB byte 9 supplies the high part, 0x100, and the top byte of the block number the low part,
  // 0x12. The lower 24 bits of the block play no part.
  EXPECT_EQ(extract_drive_from_block(&r), 0x112u);
  const uint8_t bytes[] = {1, 2, 250};
  EXPECT_EQ(byte_checksum(bytes, 3), 253u);
  EXPECT_EQ(byte_checksum(bytes, 0), 0u);
}

TEST_F(DispatchTest, BootVolumesAreFoundByTheirIdentifiers) {
  configure(0);
  const uint8_t primary[16] = {1, 2, 3};
  const uint8_t secondary[16] = {9, 9, 9};
  // The primary identifier fills bytes 684 to 699, and the secondary follows directly at 700.
  std::memcpy(&local_nvram_contents[684], primary, 16);
  std::memcpy(&local_nvram_contents[700], secondary, 16);
  for (uint32_t u : {3u, 7u, 9u, 12u}) {
    zktest::unit_record(u).volume_state = VOL_STATE_OK;
    std::memcpy(zktest::unit_record(u).inquiry_vpd_page_83_id, u == 12 ? secondary : primary, 16);
  }
  // Unit 9 carries the primary identifier and comes after 7, so it would be the answer if hidden
  // units were considered.
  zktest::unit_record(9).more_unit_flags = UNIT_FLAG_HIDDEN;  // skipped
  // Marking the others unused, unit 0 from configure() included, leaves 3, 7, 9 and 12 as the
  // candidates.
  for (uint32_t u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (u != 3 && u != 7 && u != 9 && u != 12) zktest::unit_record(u).volume_state = VOL_STATE_UNUSED;
  u16 p, s;
  find_internal_boot_vols(&p, &s);
  EXPECT_EQ(p, 7);  // the later match wins
  EXPECT_EQ(s, 12);

  // The unit records and identifiers still match, so the count of configured units alone must stop
  // the search. p and s hold 7 and 12 from the first call, which shows that both are written even
  // when nothing is found.
  global_ris->array_config.configured_units = 0;  // no volume configured
  find_internal_boot_vols(&p, &s);
  EXPECT_EQ(p, NO_BOOT_VOLUME);
  EXPECT_EQ(s, NO_BOOT_VOLUME);
}

}  // namespace

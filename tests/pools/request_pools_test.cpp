// The logical and physical request pools: counts after start-up, waiting for
// a record, what allocation clears and free releases, the start-up
// allocator, and the listings, checks and dumps.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/vmk.h"
#include "pools_fixture.h"

namespace {

using pooltest::kLogicalRing;
using pooltest::Pools;
using pooltest::ring_count;

// The checks rest on what the *_is_free calls return: 0 for a record that is in use, otherwise its
// place in the free list counted from 1 at the head.
TEST_F(Pools, PoolsAfterStartup) {
  // With the 1036 records of the memory report this is 1036 - 8 = 1028; the 8 are already out of
  // the free list before a test allocates anything.
  EXPECT_EQ(logical_requests_available(), LOGICAL_REQUEST_COUNT - 8);
  EXPECT_EQ(physical_requests_available(), PHYSICAL_REQUEST_COUNT);
  for (u32 i = 0; i < THREAD_LOGICAL_COUNT; ++i) {
    ASSERT_NE(thread_logical[i], nullptr);
    EXPECT_EQ(logical_request_is_free(thread_logical[i]), 0u);
    // Compares with the earlier entries, so no two tasks can share a reserved record.
    for (u32 j = 0; j < i; ++j) EXPECT_NE(thread_logical[i], thread_logical[j]);
  }
  EXPECT_EQ(logical_request_is_free(IoPathVars.logical_pool), 1u);
  // The last record of the array sits at the tail of the fresh list, so its position equals the
  // record count.
  EXPECT_EQ(physical_request_is_free(&physical_pool_start[PHYSICAL_REQUEST_COUNT - 1]), PHYSICAL_REQUEST_COUNT);
  EXPECT_EQ(get_thread_logical(), nullptr);  // not a task
}

// With every logical request in use, tasks that ask for one wait and are
// served in the order they came, one per free; wakes that are not the
// pool's change nothing; each task still has its reserved request.
TEST_F(Pools, FullLogicalPoolMakesTasksWaitInArrivalOrder) {
  // The loop asks for the count instead of allocating until null, because a task that allocates
  // from an empty pool waits rather than getting null.
  std::vector<logical_request*> taken;
  while (logical_requests_available()) taken.push_back(alloc_logical_request());
  ASSERT_EQ(taken.size(), LOGICAL_REQUEST_COUNT - 8u);

  std::atomic<int> order{0}, first{0}, second{0};
  std::atomic<logical_request*> reserved{nullptr};
  // Task 5 is started after task 4 is seen in the wait ring; without that the two could queue in
  // either order and the checks on first and second would mean nothing.
  run_task(4, [&] {
    alloc_logical_request();
    first = ++order;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kLogicalRing, 4); }));
  run_task(5, [&] {
    alloc_logical_request();
    second = ++order;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kLogicalRing, 5); }));
  // The pool is still empty here and two tasks are queued, yet task 6 gets its record at once and
  // never enters the ring.
  run_task(6, [&] { reserved = get_thread_logical(); });
  ASSERT_TRUE(eventually([&] { return reserved.load() != nullptr; }));
  EXPECT_EQ(reserved.load(), thread_logical[6]);

  // These messages wake task 4 although no record came free. It has to find the pool still empty
  // and go on waiting without losing its place before task 5.
  for (int i = 0; i < 5; ++i) OS_queue_send(mailbox[4], nullptr, 0);
  settle();
  EXPECT_EQ(order, 0);
  // Both waiters are still queued: a stray wake neither removes an entry nor adds a second one for
  // the same task.
  EXPECT_EQ(ring_count(kLogicalRing), 2u);

  free_logical_request(taken.back());
  ASSERT_TRUE(eventually([&] { return first != 0; }));
  // Gives task 5 time to run wrongly; without the pause, second could be 0 merely because the task
  // had not been scheduled yet.
  settle();
  EXPECT_EQ(second, 0);
  free_logical_request(taken.front());
  ASSERT_TRUE(eventually([&] { return second != 0; }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(ring_count(kLogicalRing), 0u);
  // A lower bound, as the test fixes that both tasks stalled but not how often a stall may be
  // counted.
  EXPECT_GE(alloc_logical_stall_cnt, 2u);
}

TEST_F(Pools, FullPhysicalPoolMakesATaskWait) {
  std::vector<physical_request*> taken;
  while (physical_requests_available()) taken.push_back(alloc_physical_request());
  std::atomic<physical_request*> got{nullptr};
  run_task(1, [&] { got = alloc_physical_request(); });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(pooltest::kPhysicalRing, 1); }));
  settle();
  EXPECT_EQ(got.load(), nullptr);
  // The freed record is the sole one in the list, so the waiter must come back with exactly this
  // one, whichever index is chosen.
  free_physical_request(taken[10]);
  ASSERT_TRUE(eventually([&] { return got.load() != nullptr; }));
  EXPECT_EQ(got.load(), taken[10]);
}

// Dirties a record, returns it and takes it again, which works because the same record comes
// straight back. Fields that neither step clears keep the last user's value, so a new owner has to
// set them.
TEST_F(Pools, AllocationClearsTheFieldsItOwns) {
  logical_request* l = alloc_logical_request();
  l->parent = l;
  l->dma_status.flags = 3;
  l->unit = 7;
  l->completion_flags = 0x44;
  free_logical_request(l);
  // Read before the record is taken again, which shows that the free clears this field and not the
  // next allocation.
  EXPECT_EQ(l->completion_flags, 0);
  ASSERT_EQ(alloc_logical_request(), l);  // the free list is last in, first out
  EXPECT_EQ(l->parent, nullptr);
  EXPECT_EQ(l->dma_status.flags, 0);
  // The unit survives both the free and the allocation; the drive of a physical request below
  // behaves the same way.
  EXPECT_EQ(l->unit, 7);

  physical_request* p = alloc_physical_request();
  p->wcxc_transfer_status.status = 1;
  p->wcxc_transfer_status.flags = 2;
  // The top bit of the 64-bit field is set so that a clear of just the lower half would be
  // noticed.
  p->physical_transfer.host_sg_flags = 1ull << 63;
  p->scsi_lun = 0x102;
  p->request_type = 3;
  p->q_type = 4;
  p->priority = SMGR_PRIORITY_LOWEST;
  p->drive = 9;
  free_physical_request(p);
  ASSERT_EQ(alloc_physical_request(), p);
  EXPECT_EQ(p->wcxc_transfer_status.status, 0);
  EXPECT_EQ(p->wcxc_transfer_status.flags, 0);
  EXPECT_EQ(p->physical_transfer.host_sg_flags, 0u);
  EXPECT_EQ(p->scsi_lun, 0);
  EXPECT_EQ(p->request_type, 0);
  EXPECT_EQ(p->q_type, 0);
  // The priority goes back to its named "none" value, whereas the fields around it are compared
  // with 0.
  EXPECT_EQ(p->priority, SMGR_PRIORITY_NONE);
  EXPECT_EQ(p->drive, 9);
}

// Takes a descriptor list from pool 0 and leaves its contents unset. It belongs to the caller
// until it is hung on a request whose free releases it, and it counts in dmo_count meanwhile.
sg_descriptor* external_list(u32 entries) {
  return static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 1, entries * sizeof(sg_descriptor)));
}

// Walks the limit from both sides: 64 descriptors leave sg and sg_count untouched, 65 make the
// free release the list and point sg back at the inline array. Where the list goes then depends on
// whether the caller is a task.
TEST_F(Pools, LogicalFreeReleasesExternalListsAndTheSecondaryBuffer) {
  u32 live = dmo_count;
  // 64 descriptors stay inline: the free leaves the list alone.
  logical_request* inl = alloc_logical_request();
  inl->sg = inl->simple_array;
  inl->sg_count = 64;
  free_logical_request(inl);
  EXPECT_EQ(inl->sg_count, 64u);
  EXPECT_EQ(inl->sg, inl->simple_array);

  // 65 outside a task: the list goes to the CMPLT task's deferred frees.
  logical_request* ext = alloc_logical_request();
  sg_descriptor* list = external_list(65);
  ext->sg = list;
  ext->sg_count = 65;
  ext->secondary = __mem_alloc(MEM_POOL_LPRAM, 1, 256);
  ext->secondary_size = 256;
  free_logical_request(ext);
  EXPECT_EQ(ext->sg, ext->simple_array);
  EXPECT_EQ(ext->sg_count, 0u);
  EXPECT_EQ(ext->secondary, nullptr);
  EXPECT_EQ(ext->secondary_size, 0u);
  // The list itself becomes the head of the deferred chain, so its memory must stay allocated
  // until the CMPLT task has dealt with it.
  EXPECT_EQ(IoPathVars.deferred_free_lpram_head, list);
  EXPECT_EQ(IoPathVars.complete_wake, 1u);
  // Two blocks were taken, the list and the secondary buffer, and one was given back: live + 2 -
  // 1.
  EXPECT_EQ(dmo_count, live + 1);  // the secondary buffer is freed, the list waits

  // 65 inside a task: the list is freed at once.
  std::atomic<bool> done{false};
  run_task(2, [&] {
    logical_request* r = alloc_logical_request();
    r->sg = external_list(65);
    r->sg_count = 65;
    free_logical_request(r);
    // Set after the free, so the count below is not read while the task is still releasing its
    // list.
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  // The one block still counted is the deferred list from before; the task's own list has left no
  // trace.
  EXPECT_EQ(dmo_count, live + 1);
}

// The list has 3 entries, far below the 65 used above, and is released all the same: this call
// does not apply the limit of 64 descriptors.
TEST_F(Pools, FreeLogicalSgDropsTheListButKeepsTheRecord) {
  logical_request* r = alloc_logical_request();
  sg_descriptor* list = external_list(3);
  r->sg = list;
  r->sg_count = 3;
  free_logical_sg(r);
  EXPECT_EQ(r->sg, r->simple_array);
  EXPECT_EQ(r->sg_count, 0u);
  EXPECT_EQ(IoPathVars.deferred_free_lpram_head, list);  // not in a task
  // Position 0 means the record is still allocated, so the caller can attach a new list and has to
  // free the request later.
  EXPECT_EQ(logical_request_is_free(r), 0u);
}

// A shared external list stays while others use it; the adapter's copy goes
// with every request.
TEST_F(Pools, PhysicalFreeHonoursTheListShareCount) {
  // A share count of 2 must leave the list alive with a count of 1; a count of 0 means nobody else
  // uses it and it is freed.
  for (u32 share : {2u, 0u}) {
    SCOPED_TRACE(share);
    u32 live = dmo_count;
    physical_request* p = alloc_physical_request();
    // The share count lives in the first 32-bit word of the list's own memory, so it has to be
    // written before the request is freed.
    auto* list = external_list(80);
    *reinterpret_cast<u32*>(list) = share;
    p->physical_transfer.sg_ptr = list;
    p->physical_transfer.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1, 512);
    p->physical_transfer.sg_count = 80;
    free_physical_request(p);
    EXPECT_EQ(p->physical_transfer.sg_ptr, nullptr);
    EXPECT_EQ(p->physical_transfer.PAL_sg_ptr, nullptr);
    EXPECT_EQ(p->physical_transfer.sg_count, 0u);
    // All shared memory is available again, 0x7FF000 = 8384512 bytes, so the adapter's copy was
    // returned in both cases, whatever the share count.
    EXPECT_EQ(SHRAM_Avail(), 0x7FF000u);
    // With 2 the count drops to 1, the block is still live and the test frees it itself. With 0
    // the block is gone at once, although this is not a task: unlike a logical request's list, it
    // is not deferred.
    if (share) {
      EXPECT_EQ(*reinterpret_cast<u32*>(list), share - 1);
      EXPECT_EQ(dmo_count, live + 1);
      __mem_free(MEM_POOL_LPRAM, list);
    } else {
      EXPECT_EQ(dmo_count, live);
    }
  }
}

// A normal allocation would reset the priority to SMGR_PRIORITY_NONE; here the 5 written into the
// free record comes through unchanged, so start-up callers get whatever the record held.
TEST_F(Pools, StartupAllocatorTakesWithoutClearingAndLocksUpWhenEmpty) {
  physical_request* head = IoPathVars.physical_pool;
  head->priority = 5;
  EXPECT_EQ(alloc_physical_startup(), head);
  EXPECT_EQ(head->priority, 5);
  while (physical_requests_available()) alloc_physical_startup();
  // On an empty pool this allocator stops the firmware with code 163 instead of waiting for a free
  // as alloc_physical_request does in a task.
  EXPECT_EQ(lockup_of([] { alloc_physical_startup(); }), 163u);
  EXPECT_TRUE(klog_has("LOCKUP: function=alloc_physical_startup, file=resource/physical_request"));
}

// The start-up allocator pops under the pool's spinlock like every other
// user of the list (the tasks that free requests already run then).
TEST_F(Pools, StartupAllocatorTakesThePoolLock) {
  // The test holds the lock itself, so the other thread has to stall inside the allocator; one
  // that popped without the lock would fill in got during the settle.
  OS_AcquireSpinLock(&IoPathVars.physical_pool_lock);
  std::atomic<physical_request*> got{nullptr};
  std::thread t([&] { got = alloc_physical_startup(); });
  settle();
  EXPECT_EQ(got.load(), nullptr);
  OS_ReleaseSpinLock(&IoPathVars.physical_pool_lock);
  // Joined before the result is read, as the thread can finish only once the lock is released.
  t.join();
  EXPECT_EQ(got.load(), &physical_pool_start[0]);
}

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition; it makes the compiler check the arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats as the firmware's prints do (the kernel's %p).
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vmk_Vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

TEST_F(Pools, LogicalListingShowsUsedRecordsWithTheirFreePosition) {
  logical_request* busy = alloc_logical_request();
  busy->unit = 3;
  busy->request_type = 0x02000001;  // a host request to a volume
  busy->Command = 0x20;
  busy->block = 0x1234;
  busy->count = 8;
  busy->Status = 4;
  logical_request* returned = alloc_logical_request();
  returned->unit = 9;
  free_logical_request(returned);  // back at the head: position 1

  uint64_t seq = kernel_->klog().next_seq();
  show_logical_request_pool();
  auto lines = console_since(seq);
  // Title, heading and two records: one in use and one that was used and then returned.
  ASSERT_EQ(lines.size(), 4u);  // never-used records, the reserved ones included, are left out
  EXPECT_EQ(lines[0], "Logical Request Pool");
  EXPECT_EQ(lines[1], " Idx Ptr      Free Vol ReqType  CmdList  Op L-Block          Count    PhysC DMAf DMAsc Stat");
  u32 bi = static_cast<u32>(busy - logical_pool_start);
  u32 ri = static_cast<u32>(returned - logical_pool_start);
  // Records are listed by their index in the array, so the busy one is expected in lines[2] only
  // if it has the lower index.
  ASSERT_LT(bi, ri);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_EQ(lines[2], fmt("%4u %08p %4u U%02u %08X %08p %02X %016llX %08X %04X  %04X %04X  %02X", bi,
                          static_cast<void*>(busy), 0u, 3u, 0x02000001u, static_cast<void*>(nullptr), 0x20u,
                          0x1234ull, 8u, 0u, 0u, 0u, 4u));
#pragma GCC diagnostic pop
  EXPECT_EQ(lines[3].substr(0, 4), fmt("%4u", ri));
  EXPECT_NE(lines[3].find("    1 U09 "), std::string::npos) << lines[3];
}

TEST_F(Pools, PhysicalListingHeadingAndLine) {
  physical_request* p = alloc_physical_request();
  p->actual_drive = 5;
  // A SCSI READ(10): bytes 2 to 5 hold the block, high byte first, and bytes 7 and 8 the length,
  // so the line must show 00010203 and 0010.
  const u8 cdb[10] = {0x28, 0, 0x00, 0x01, 0x02, 0x03, 0, 0x00, 0x10, 0};
  std::memcpy(p->cdb, cdb, sizeof cdb);
  p->driver_status = 4;
  p->outstanding = 1;
  uint64_t seq = kernel_->klog().next_seq();
  show_physical_request_pool();
  auto lines = console_since(seq);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Physical Request Pool");
  EXPECT_EQ(lines[1],
            " Idx Ptr      Free LReqPtr  Drive Op P-Block  Count Rej Stat StartTicks DMAf DMAsc Callback Cb_sub   HA EE "
            "Outst?");
  EXPECT_NE(lines[2].find(" D005  28 00010203 0010  00  04   00000000   "), std::string::npos) << lines[2];
  // The last three columns are HA, EE and Outst?, so the closing 1 is the outstanding count set
  // above.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), "0  0  1");
}

TEST_F(Pools, CheckLogicalsFindsScatterGatherTotalsThatDisagree) {
  logical_request* good = alloc_logical_request();
  good->sg = good->simple_array;
  good->sg_count = 2;
  good->simple_array[0].count = 512;
  good->simple_array[1].count = 1024;
  // 512 + 1024 = 1536 bytes, which is 3 blocks of 512, so this request agrees with its list; the
  // next one claims 2 blocks, 1024 bytes, but describes 512.
  good->count = 3;
  logical_request* bad = alloc_logical_request();
  bad->sg = bad->simple_array;
  bad->sg_count = 1;
  bad->simple_array[0].count = 512;
  bad->count = 2;
  // Used once and now free: its descriptor list went back with it, so no
  // mode checks it (its pointers would be stale).
  logical_request* freed = alloc_logical_request();
  freed->count = 1;
  free_logical_request(freed);

  struct Case {
    u32 mode, flag;
    const char* tail;
  };
  // Modes 0 and 1 visit the two allocated requests and find the bad one. Flag 1 in mode 0 still
  // counts both but reports no error, and mode 2 checks neither of them.
  for (Case c : {Case{1, 0, "Logicals checked=2  Errors=1"}, Case{0, 0, "Logicals checked=2  Errors=1"},
                 Case{0, 1, "Logicals checked=2  Errors=0"}, Case{2, 0, "Logicals checked=0  Errors=0"}}) {
    SCOPED_TRACE(c.tail);
    uint64_t seq = kernel_->klog().next_seq();
    check_logicals(c.mode, c.flag);
    auto lines = console_since(seq);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.tail);
    // The details of the faulty request are pinned for mode 1 alone; for the others just the
    // closing total is compared.
    if (c.mode == 1) {
      EXPECT_EQ(lines[0], fmt("check_sg_data() error LREQ=%p", static_cast<void*>(bad)));
      EXPECT_EQ(lines[1], fmt("Logical request %p", static_cast<void*>(bad)));
    }
  }
}

TEST_F(Pools, LogicalDumpShowsInlineAndDifferingExternalDescriptors) {
  logical_request* r = alloc_logical_request();
  auto* list = external_list(66);
  // Gives the entries that are not set below known contents, so that what the dump compares and
  // prints does not depend on what the block held before.
  std::memset(list, 0, 66 * sizeof(sg_descriptor));
  // The second word is the upper half of the address: 0x1 and 0x1000 print as 0x100001000.
  r->simple_array[0] = {0x1000, 0x1, 512, 0};
  r->simple_array[1] = {0x2000, 0, 512, 0};
  list[0] = r->simple_array[0];  // the same: no second line
  list[1] = {0x3000, 0, 1024, 0};
  list[65] = {0x4000, 0, 8, 0};
  r->sg = list;
  r->sg_count = 66;
  r->retry_count = 3;
  r->count = 3;
  uint64_t seq = kernel_->klog().next_seq();
  print_logical_request(r);
  auto lines = console_since(seq);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("  Retry Count: 3"));
  EXPECT_TRUE(has("  block_count: 3"));
  EXPECT_TRUE(has("  SG Count: 66"));
  EXPECT_TRUE(has("   simple_array[0]: Address -- 0x100001000, Count -- 512"));
  EXPECT_FALSE(has("   sg[0]: Address -- 0x100001000, Count -- 512"));
  EXPECT_TRUE(has("   sg[1]: Address -- 0x000003000, Count -- 1024"));
  // The last of the 66 entries, index 65, lies beyond the 64 inline descriptors and must still be
  // printed.
  EXPECT_TRUE(has("   sg[65]: Address -- 0x000004000, Count -- 8"));
  EXPECT_EQ(lines.back().rfind("  private: ", 0), 0u);
}

TEST_F(Pools, PhysicalDumpNamesItsCodes) {
  struct Case {
    u8 originator, operation;
    const char* orig_name;
    const char* op_name;
  };
  for (Case c : {Case{ORIG_HOST_IO, DISK_OPERATION, "ORIG_HOST_IO", "DISK_OPERATION"},
                 Case{ORIG_ICL_COMPLETION, RECOVER_OPERATION_POTENTIAL, "ORIG_ICL_COMPLETION",
                      "RECOVER_OPERATION_POTENTIAL"},
                 Case{ORIG_RPI, 6, "Unknown", "Unknown"}}) {
    // A zeroed record on the stack is enough, as the dump does not need one that came from the
    // pool.
    physical_request p{};
    p.originator_code = c.originator;
    p.operation_type = c.operation;
    p.start_time = 42;
    uint64_t seq = kernel_->klog().next_seq();
    print_physical("label\n", &p);
    auto lines = console_since(seq);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "label");
    EXPECT_EQ(lines[2], "----- Corvane FW (above PAL) specific fields -----");
    EXPECT_EQ(lines[3], fmt("%-27s%s (%u)", "originator_code:", c.orig_name, c.originator));
    EXPECT_EQ(lines[4], fmt("%-27s%s (%u)", "operation_type:", c.op_name, c.operation));
    EXPECT_EQ(lines.back(), "start_time:                42");
  }
}

// Needs no kernel or pools, hence a plain TEST. The rows are compared by index, so their order in
// the table counts as well as their contents.
TEST(LogicalRequestFields, NameTheConsoleFields) {
  struct Row {
    const char* name;
    u32 count, size, offset;
  };
  const Row want[] = {{"unit", 1, 1, offsetof(logical_request, unit)},
                      {"pdrive", 1, 1, offsetof(logical_request, block) + 3},
                      {"block", 1, 8, offsetof(logical_request, block)},
                      {"count", 1, 4, offsetof(logical_request, count)},
                      {"cdb", 16, 1, offsetof(logical_request, cdb)}};
  for (u32 i = 0; i < 5; ++i) {
    EXPECT_STREQ(logical_request_fields[i].name, want[i].name);
    EXPECT_EQ(logical_request_fields[i].count, want[i].count);
    EXPECT_EQ(logical_request_fields[i].size, want[i].size);
    EXPECT_EQ(logical_request_fields[i].offset, want[i].offset);
  }
  // A null name ends the table, so code that walks it can stop there without knowing the number of
  // rows.
  EXPECT_EQ(logical_request_fields[5].name, nullptr);
  logical_request r{};
  // Stored low byte first this is 77 66 55 44 33 22 11 00, so the byte at offset 3 is 0x44.
  r.block = 0x11223344556677ull;
  EXPECT_EQ(r.pdrive, 0x44);  // bits 24-31 of the block
}

}  // namespace

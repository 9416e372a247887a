// Which drive is which member, across starts that find the drives
// elsewhere: a bay left empty (a SAS board numbers the drives behind it
// lower), drives carried to other ports or bays with the machine off, an
// unassigned drive or another directory's drive put where a member sat.
// A drive is a member only when it is that member; a volume whose
// up-to-date member is away waits for it (LOOSE_CABLE) instead of serving
// what a member that missed writes holds; and once every drive is back,
// every acknowledged block reads back.
#include <filesystem>
#include <string>
#include <vector>

#include "lives/lives_fixture.h"

namespace {

namespace fs = std::filesystem;
using livestest::LivesTest;

// A command and a text its answer holds ("!" first: a text it must not
// hold). Commands that wait for a state use `volumes_show`: "~TEXT".
struct Step {
  const char* command;
  const char* want;
};

// Between lives, with the machine off: drive files carried from one place
// to another ("stash" and "other" name a place outside the machine and
// another data directory's drive 0; "blank" a new drive of a third one,
// which no configuration knows).
struct Carry {
  const char* from;
  const char* to;
};

struct Life {
  std::vector<Carry> carries;  // before the life
  uint32_t empty;              // places left empty
  std::vector<Step> steps;
  bool cut = false;  // the life ends in a power cut instead of `quit`
};

struct Case {
  const char* name;
  const char* board;
  int drives;
  std::vector<Life> lives;
  bool cache = false;  // the module, and with it the controller's NVRAM
  bool timed = false;  // drives of 100 MB/s and 8 ms, so that a rebuild takes time
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The write every case checks, and what the checks answer.
#define WRITE "write 0:0:0:0 100 50 5"
#define CHECK "check 0:0:0:0 100 50 5"
constexpr const char* kWrote = "wrote 50 blocks";
constexpr const char* kChecked = "check ok 50 blocks";
constexpr const char* kNotServed = "!check ok";  // the check is refused or finds the other data, never OK

const Case kCases[] = {
    // The first bay empty: the unassigned drive of bay 1 takes number 8, the
    // member pulled before the last write takes 9 and its copy names 10.
    {"SasFirstBayEmptyAfterAMemberWasPulled",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,10 16M", "created U00"}, {"surface delay 0", ""}, {"pull 10", "ok"}, {WRITE, kWrote}}},
      {{}, 1u << 0, {{"volumes", "drives 27,9 "}, {"volumes", "state LOOSE_CABLE"}, {"drives", "D008 present unassigned"}, {CHECK, kNotServed}}},
      {{}, 0, {{"volumes", "~drives 8,10 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}}},
    // The same on the blade, a member failed by the host, the middle bay
    // empty at the start after.
    {"BladeBayEmptyAfterAMemberFailed",
     "sas-blade",
     4,
     {{{}, 0, {{"create 1 8,10 16M", "created U00"}, {"surface delay 0", ""}}},
      {{}, 0, {{"fail 8", "failed D008"}, {WRITE, kWrote}}},
      {{}, 1u << 2, {{"volumes", "state LOOSE_CABLE"}, {"drives", "D010 present unassigned"}, {CHECK, kNotServed}}},
      {{}, 0, {{"volumes", "~drives 8,10 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}}},
    // An unassigned drive carried into the place of the member that has
    // every write, while the member that missed them is present.
    {"AhciUnassignedDriveInTheCurrentMembersPort",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"surface delay 0", ""}, {"pull 1", "ok"}, {WRITE, kWrote}}},
      {{{"0", "stash"}, {"2", "0"}}, 1u << 2, {{"volumes", "state LOOSE_CABLE"}, {"drives", "D000 present unassigned"}, {CHECK, kNotServed}}},
      {{{"0", "2"}, {"stash", "0"}}, 0, {{"volumes", "~drives 0,1 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}}},
    {"SasUnassignedDriveInTheCurrentMembersBay",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"pull 9", "ok"}, {WRITE, kWrote}}},
      {{{"0", "stash"}, {"2", "0"}}, 1u << 2, {{"volumes", "state LOOSE_CABLE"}, {"drives", "D008 present unassigned"}, {CHECK, kNotServed}}},
      {{{"0", "2"}, {"stash", "0"}}, 0, {{"volumes", "~drives 8,9 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}}},
    // Another directory's drive, with a volume of its own, put in the
    // current member's place: the controller's NVRAM names this
    // configuration, so its member that missed the write votes.
    {"AhciForeignDriveInTheCurrentMembersPort",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"surface delay 0", ""}, {"pull 1", "ok"}, {WRITE, kWrote}}},
      {{{"0", "stash"}, {"other", "0"}}, 1u << 2, {{"volumes", "drives 27,1 "}, {"volumes", "state LOOSE_CABLE"}, {CHECK, kNotServed}}},
      {{{"0", "other"}, {"stash", "0"}}, 0, {{"volumes", "~drives 0,1 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}},
     true},
    // A start that holds a unit as a wrong replacement (the erased drive in
    // its member's place) over copies from before the last saves: a reorder
    // would save those copies as the configuration and let the other unit,
    // which waits too, take writes on its one stale member. It is refused
    // until the host accepts.
    {"AhciReorderRefusedWhileAWrongReplacementWaits",
     "ahci",
     4,
     {{{}, 0, {{"create n-way 0,3,1 12M 512", "created U00"}, {"create n-way 3,2,0 4M", "created U01"}, {"surface delay 0", ""},
               {WRITE, kWrote}, {"fail 0", "failed D000"}, {"pull 1", "ok"}, {"delete 1", "deleted U01"}, {"erase drive 2", "ok"}}},
      {{}, 9u, {{"volumes", "U01 RAID n-way drives 3,2,0 blocks 8192 strip 128 state WRONG_REPLACE"}, {"reorder 1,0", "refused"},
                {"volumes", "U00 RAID n-way drives 0,3,1"}, {WRITE, "!wrote"}}},
      {{}, 0, {{"volumes", "~U00 RAID n-way drives 0,3,1 blocks 24576 strip 512 state OK"}, {CHECK, kChecked}}}},
     true},
    // A member carried to a new place with a blank drive in its old one: it
    // keeps its part, the blank stays unassigned, nothing is rebuilt.
    {"AhciRaid5MemberCarriedElsewhereWithABlankInItsPlace",
     "ahci",
     4,
     {{{}, 1u << 3, {{"create 5 0,1,2 16M", "created U00"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"1", "3"}}, 0, {{"volumes", "drives 0,3,2 blocks 32768 strip 128 state OK"}, {"drives", "D001 present unassigned"}, {CHECK, kChecked}}},
      {{}, 0, {{"volumes", "drives 0,3,2 blocks 32768 strip 128 state OK"}, {CHECK, kChecked}}}}},
    {"SasRaid5MemberCarriedElsewhereWithABlankInItsPlace",
     "sas",
     4,
     {{{}, 1u << 3, {{"create 5 8,9,10 16M", "created U00"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"0", "3"}}, 0, {{"volumes", "drives 11,9,10 blocks 32768 strip 128 state OK"}, {"drives", "D008 present unassigned"}, {CHECK, kChecked}}}}},
    // The member that missed the write and the unassigned drive exchanged
    // bays: the member is found where it went and rebuilt there.
    {"SasStaleMemberAndUnassignedDriveExchanged",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"fail 9", "failed D009"}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"2", "1"}, {"stash", "2"}}, 0, {{"volumes", "~drives 8,10 blocks 32768 strip 128 state OK"}, {"drives", "D009 present unassigned"}, {"fail 8", "failed D008"}, {CHECK, kChecked}}}}},
    // A member pulled while another volume waits for its drives: the load
    // holds every save back, so the failure cannot reach the drives and the
    // next start would take the pulled member as current. Its volume takes
    // no write until the host accepts, instead of acknowledging writes the
    // member misses.
    {"AhciMemberPulledWhileAnotherVolumeWaits",
     "ahci",
     4,
     {{{}, 0, {{"create 1 0,1 8M", "created U00"}, {"create 1 2,3 8M", "created U01"}, {"surface delay 0", ""}, {"write 0:0:0:0 100 50 4", kWrote}}},
      {{}, 1u << 2, {{"pull 0", "ok"}, {"volumes", "~U00 RAID 1 drives 0,1 blocks 16384 strip 128 state NOT_AVAILABLE"}, {WRITE, "!wrote"},
                     // The host's accept of the waiting unit takes every unit's state and saves the failure.
                     {"accept 1", "accepted U01"}, {"volumes", "U00 RAID 1 drives 0,1 blocks 16384 strip 128 state DEGRADED"}, {"write 0:0:0:0 300 50 6", kWrote}}},
      {{}, 0, {{"volumes", "~U00 RAID 1 drives 0,1 blocks 16384 strip 128 state OK"}, {"check 0:0:0:0 100 50 4", kChecked}, {"check 0:0:0:0 300 50 6", kChecked}}}}},
    // The only drive with the saves after a member failed is replaced by a
    // new one while the machine is off: the copy left on the failed member
    // calls it current. The controller's NVRAM knows a later save, so the
    // new drive is no replacement to rebuild from it: the volume waits.
    {"SasMemberWithTheLastSavesReplacedByABlankWhileAFailedMemberStays",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"fail 8", "failed D008"}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "state LOOSE_CABLE"}, {CHECK, kNotServed}}},
      {{{"1", "blank"}, {"stash", "1"}}, 0, {{CHECK, kChecked}}}},
     true},
    {"AhciMemberWithTheLastSavesReplacedByABlankWhileAFailedMemberStays",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"surface delay 0", ""}, {"fail 0", "failed D000"}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "state LOOSE_CABLE"}, {CHECK, kNotServed}}},
      {{{"1", "blank"}, {"stash", "1"}}, 0, {{CHECK, kChecked}}}},
     true},
    // The same after two members exchanged bays in a life, missing the
    // saves that failed them.
    {"SasMembersExchangedInALifeAndTheMemberWithTheLastSavesReplaced",
     "sas",
     4,
     {{{}, 0, {{"create 4 8,9,11 4M 128", "created U00"}, {"create 1 8,9 12M", "created U01"}, {"surface delay 0", ""},
               {"pull 8", "ok"}, {"pull 11", "ok"}, {"insert bay:0 11", "ok"}, {"insert bay:3 8", "ok"},
               {"write 0:0:0:1 100 50 5", kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "U01 RAID 1 drives 11,27 "}, {"volumes", "state LOOSE_CABLE"}, {"check 0:0:0:1 100 50 5", kNotServed}}}},
     true},
    // Without the module there is no NVRAM to tell the copies are behind:
    // every copy here calls every member current. A drive the device table
    // does not name, put where a member they call current sat, is held as
    // a wrong replacement instead of being rebuilt from members that may
    // have missed writes; with the member back the volume has them. Two
    // members of three pulled (the saves that fail them reach the third
    // alone) and put back in each other's bays before the write; one put
    // back in another bay; one failed by the host; one pulled and put back
    // in a life cut short.
    {"SasMembersPutBackInEachOthersBaysThenTheCurrentMemberReplaced",
     "sas",
     3,
     {{{}, 0, {{"create n-way 9,10,8 4M 128", "created U00"}, {"volumes", "state OK"}, {"pull 10", "ok"}, {"pull 9", "ok"},
               {"insert bay:2 9", "ok"}, {"insert bay:1 10", "ok"}, {WRITE, kWrote}}},
      {{{"0", "stash"}, {"blank", "0"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {CHECK, kNotServed}}},
      {{{"0", "blank"}, {"stash", "0"}}, 0, {{CHECK, kChecked}}}}},
    {"SasMemberPutBackInAnotherBayThenTheCurrentMemberReplaced",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"pull 9", "ok"}, {"pull 10", "ok"},
               {"insert bay:2 9", "ok"}, {WRITE, kWrote}}},
      {{{"0", "stash"}, {"blank", "0"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {CHECK, kNotServed}}},
      {{{"0", "blank"}, {"stash", "0"}}, 0, {{CHECK, kChecked}}}}},
    {"SasMemberWithTheLastSavesReplacedByABlankWithoutTheModule",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"fail 8", "failed D008"}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {CHECK, kNotServed}}},
      {{{"1", "blank"}, {"stash", "1"}}, 0, {{CHECK, kChecked}}}}},
    // The same, and the host gives the held unit a spare: refused, since
    // the spare would be rebuilt from the member the host failed.
    {"SasSpareRefusedWhileTheMemberWithTheLastSavesIsReplaced",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {"fail 8", "failed D008"}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {"spare 0 10", "refused"}, {CHECK, kNotServed}}},
      {{{"1", "blank"}, {"stash", "1"}}, 0, {{CHECK, kChecked}}}}},
    {"AhciMemberPutBackInALifeCutShortThenTheCurrentMemberReplaced",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"surface delay 0", ""}, {"pull 1", "ok"}, {"insert 1", "ok"}, {WRITE, kWrote}}, true},
      {{{"0", "stash"}, {"blank", "0"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {CHECK, kNotServed}}},
      {{{"0", "blank"}, {"stash", "0"}}, 0, {{CHECK, kChecked}}}}},
    // A member whose copies are all current replaced by a new drive with
    // the machine off is held the same way: the host's accept has it
    // rebuilt.
    {"SasCurrentMemberReplacedByABlankIsRebuiltOnceAccepted",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "state WRONG_REPLACE"}, {CHECK, kNotServed}, {"accept 0", "accepted U00"},
                                             {"volumes", "~U00 RAID 1 drives 8,9 blocks 32768 strip 128 state OK"}, {"fail 8", "failed D008"}, {CHECK, kChecked}}}}},
    // With the module, whose NVRAM names no save after the copies here,
    // the new drive is rebuilt at once.
    {"SasCurrentMemberReplacedByABlankWithTheModuleIsRebuiltAtOnce",
     "sas",
     3,
     {{{}, 0, {{"create 1 8,9 16M", "created U00"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"1", "stash"}, {"blank", "1"}}, 0, {{"volumes", "~U00 RAID 1 drives 8,9 blocks 32768 strip 128 state OK"}, {"fail 8", "failed D008"}, {CHECK, kChecked}}}},
     true},
    // A blank drive put in a RAID 0 member's bay holds none of the unit's
    // data and cannot be rebuilt: the unit stays FAILED, through the
    // accept of the unit and through the accept of another, waiting unit
    // (which accepts every unit's state) at a start that numbers the blank
    // otherwise.
    {"BladeBlankInARaid0MembersBayIsNeverMadeCurrentByAnAccept",
     "sas-blade",
     4,
     {{{}, 0, {{"create 0 10,11,8 16M 64", "created U00"}, {"create 1 9,10 8M", "created U01"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"blank", "3"}}, 0, {{"volumes", "U00 RAID 0 drives 10,11,8 blocks 32768 strip 64 state FAILED"}, {"accept 0", "!accepted"},
                             {"volumes", "U00 RAID 0 drives 10,11,8 blocks 32768 strip 64 state FAILED"}, {CHECK, kNotServed}}},
      {{}, 1u << 1, {{"volumes", "state LOOSE_CABLE"}, {"accept 1", "accepted U01"},
                     {"volumes", "U00 RAID 0 drives 9,10,8 blocks 32768 strip 64 state FAILED"}, {CHECK, kNotServed}}},
      {{}, 0, {{"accept 0", "!accepted"}, {"volumes", "state FAILED"}, {CHECK, kNotServed}}}},
     true},
    // The same on a mirror whose other member is away: the blank cannot be
    // rebuilt, so the accepted unit stays FAILED; once the member is back
    // the blank is rebuilt from it.
    {"AhciBlankInAMirrorWhileItsOtherMemberIsAway",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"create 0 2 8M", "created U01"}, {"surface delay 0", ""}, {WRITE, kWrote}}},
      {{{"blank", "1"}}, 1u << 0, {{"accept 0", "accepted U00"}, {"volumes", "U00 RAID 1 drives 0,1 blocks 32768 strip 128 state FAILED"},
                                   {"accept 0", "!accepted"}, {"volumes", "U00 RAID 1 drives 0,1 blocks 32768 strip 128 state FAILED"}, {CHECK, kNotServed}}},
      {{}, 0, {{"accept 0", "accepted U00"}, {"volumes", "~U00 RAID 1 drives 0,1 blocks 32768 strip 128 state OK"}, {"fail 0", "failed D000"}, {CHECK, kChecked}}}}},
    // A member carried to the first bay while another was pulled; at the
    // next start, the middle bay empty, the host accepts the unit with the
    // carried member, which then takes a write. At the start after, with
    // the first bay empty, the member left in the middle bay holds a copy
    // calling it current, while the controller saved later: the volumes
    // wait for the member with their writes, and have them when it is back.
    {"BladeMemberMovedAndAcceptedThenAwayWhileTheOtherReturns",
     "sas-blade",
     3,
     {{{}, 0, {{"create 1 9,10 12M 32", "created U00"}, {"create 1 9,10 12M", "created U01"}, {"surface delay 0", ""},
               {"pull 10", "ok"}, {"pull 8", "ok"}, {"insert bay:0 10", "ok"}}},
      {{}, 1u << 1, {{"volumes", "state LOOSE_CABLE"}, {"accept 1", "accepted U00 with it"}, {WRITE, kWrote}}},
      {{}, 1u << 0, {{"volumes", "U00 RAID 1 drives 8,10 blocks 24576 strip 32 state LOOSE_CABLE"}, {CHECK, kNotServed}}},
      {{}, 0, {{CHECK, kChecked}}}},
     true},
    // The same on a board that keeps its port numbers: the pulled member
    // alone, accepted and written; then the other alone, whose copy calls
    // it current.
    {"AhciPulledMemberAcceptedThenAwayWhileTheOtherReturns",
     "ahci",
     3,
     {{{}, 0, {{"create 1 0,1 16M", "created U00"}, {"surface delay 0", ""}, {"pull 1", "ok"}}},
      {{}, 1u << 0, {{"volumes", "state LOOSE_CABLE"}, {"accept 0", "accepted U00"}, {WRITE, kWrote}}},
      {{}, 1u << 1, {{"volumes", "U00 RAID 1 drives 0,1 blocks 32768 strip 128 state LOOSE_CABLE"}, {CHECK, kNotServed}}},
      {{}, 0, {{CHECK, kChecked}}}},
     true},
    // A new drive takes the place of a RAID 0's only member (and a RAID 5
    // member): the RAID 0 fails with its data. Once that drive is failed
    // too, the copy it kept from before still holds the RAID 0 FAILED with
    // the drive as it stood: it does not bring the volume back.
    {"SasNewDriveInARaid0MemberPlaceFailedAfterwards",
     "sas",
     4,
     {{{}, 0, {{"create 5 8,9,10 4M", "created U00"}, {"create 0 10 12M 64", "created U01"}, {"surface delay 0", ""},
               {"write 0:0:0:1 100 50 5", kWrote}}},
      {{{"2", "stash"}, {"blank", "2"}}, 0, {{"volumes", "U01 RAID 0 drives 10 blocks 24576 strip 64 state FAILED"}, {"pull 10", "ok"}}},
      {{}, 0, {{"volumes", "U01 RAID 0 drives 10 blocks 24576 strip 64 state FAILED"}, {"check 0:0:0:1 100 50 5", kNotServed}}}}},
    // A mirror pair's member is rebuilt from the other, which fails during
    // the rebuild; both are pulled and put back in each other's bay. The
    // drive that missed the writes is the one the rebuild was writing,
    // wherever it sits now: it is never taken as the pair's current copy.
    {"SasMirrorPairSwappedBaysAfterItsSourceFailedDuringARebuild",
     "sas",
     4,
     {{{}, 0, {{"create 1+0 8,11,9,10 16M 128", "created U00"}, {"surface delay 0", ""}}},
      {{}, 0, {{"pull 8", "ok"}, {"volumes", "state DEGRADED"}, {"latency 11 5000", "ok"}, {"latency 9 5000", "ok"},
               {"write 0:0:0:0 13067 1335 11", "wrote 1335 blocks"}, {"insert 8", "ok"}, {"cache disable", ""}, {"pull 9", "ok"},
               {"pull 8", "ok"}, {"insert bay:1 8", "ok"}, {"insert bay:0 9", "ok"}}},
      {{}, 0, {{"volumes", "U00 RAID 1+0 drives 9,11,8,10"}, {"check 0:0:0:0 13067 1335 11", "!mismatch"}}}},
     true,
     true},
    // A new drive in a member's place while another member is failed: a
    // wrong replacement, held. A spare is refused while the start holds it;
    // once the host accepts, the new drive is a member to rebuild, never
    // current.
    {"SasWrongReplacementGivenASpare",
     "sas",
     5,
     {{{}, 0, {{"create 5 8,9,10 4M", "created U00"}, {"create 1 9,12 4M", "created U01"}, {"surface delay 0", ""},
               {WRITE, kWrote}, {"pull 12", "ok"}}},
      {{{"0", "stash"}, {"blank", "0"}}, 1u << 4,
       {{"volumes", "U00 RAID 5 drives 8,9,10 blocks 8192 strip 128 state WRONG_REPLACE"}, {"spare 0 11", "refused"},
        {"accept 0", "accepted U00"}, {"spare 0 11", "spares of U00 set"}, {CHECK, "!mismatch"}}}}},
    {"SasRenumberedMemberPulledWhileAnotherVolumeWaits",
     "sas",
     4,
     {{{}, 0, {{"create 1 11,9 8M", "created U00"}, {"create 0 10,11 4M", "created U01"}, {"surface delay 0", ""}, {"write 0:0:0:0 100 50 4", kWrote}}},
      {{}, 1u << 2, {{"pull 11", "ok"}, {"volumes", "~U00 RAID 1 drives 10,9 blocks 16384 strip 128 state NOT_AVAILABLE"}, {WRITE, "!wrote"}}},
      {{}, 0, {{"volumes", "~U00 RAID 1 drives 11,9 blocks 16384 strip 128 state OK"}, {"check 0:0:0:0 100 50 4", kChecked}}}}},
    // A mirror whose member was pulled, started with the bays before the
    // other drives empty (they take other numbers): the erase of the
    // degraded mirror runs slowly on its remaining member when the host
    // gives it a spare. The unit stays ERASING and refuses the host's write,
    // which the erase, resumed at the next start, would overwrite.
    {"SasSpareGivenToAMirrorWhileItsEraseRuns",
     "sas",
     6,
     {{{}, 0, {{"create 1 10,8 10000 128", "created U00"}, {"surface delay 0", ""}}},
      {{}, 0, {{"pull 10", "ok"}}},
      {{}, 7u << 2, {{"latency 8 5000", "ok"}, {"erase volume 0", "ok"}, {"spare 0 9", "spares of U00 set"},
                     {"volumes", "state ERASING"}, {WRITE, "!wrote"}}},
      {{}, 0, {{"volumes", "~U00 RAID 1 drives 10,8 blocks 10000 strip 128 state OK"}, {WRITE, kWrote}, {CHECK, kChecked}}}},
     true},
};

class Identity : public LivesTest, public testing::WithParamInterface<Case> {
 protected:
  zkhost::SimOptions machine_for(const Case& c, const Life& l) {
    const bool blade = std::string(c.board) == "sas-blade";
    zkhost::SimOptions o = machine(c.drives, blade || c.cache, c.board);
    // The module for its NVRAM (a blade takes its phy mask from there): the
    // smallest one is enough.
    if (blade || c.cache) o.machine.cache_memory = 64ull << 20;
    if (blade) o.machine.phy_enable = 0x0f;
    o.machine.empty_ports = l.empty;
    if (c.timed) o.machine.drive_speed = zksim::DriveSpeed{8'000'000, 100'000'000};
    return o;
  }
  std::string place(const char* name) {
    std::string n(name);
    if (n == "stash") return stash_.path() + "/drive0";
    if (n == "other") return other_.path() + "/drive0";
    if (n == "blank") return blank_.path() + "/drive0";
    return dir_.path() + "/drive" + n;
  }
  void carry(const Carry& c) {
    for (const char* ext : {".img", ".id"}) fs::rename(place(c.from) + ext, place(c.to) + ext);
  }
  // Another directory's drive 0, holding a volume of its own.
  void make_other() {
    zkhost::SimOptions o = zktest::memory_machine("ahci", false);
    o.machine.drives = 2;
    o.machine.data_dir = other_.path();
    o.seed = 99;
    earlier_run([&] {
      sim_.reset();
      ASSERT_EQ(boot(o), 0);
      ASSERT_NE(run("create 0 0,1 16M").find("created U00"), std::string::npos);
      ASSERT_EQ(run("write 0:0:0:0 100 50 9"), "wrote 50 blocks\n");
    });
  }
  // A third directory's drive 0, new.
  void make_blank() {
    zkhost::SimOptions o = zktest::memory_machine("sas", false);
    o.machine.drives = 1;
    o.machine.data_dir = blank_.path();
    o.seed = 98;
    earlier_run([&] {
      sim_.reset();
      ASSERT_EQ(boot(o), 0);
    });
  }
  void step(const Step& s, size_t life) {
    std::string want = s.want;
    SCOPED_TRACE("life " + std::to_string(life + 1) + ": " + s.command);
    if (!want.empty() && want[0] == '~') {
      EXPECT_TRUE(volumes_show(want.substr(1), 30000)) << volumes();
      return;
    }
    std::string got = run(s.command);
    if (!want.empty() && want[0] == '!')
      EXPECT_EQ(got.find(want.substr(1)), std::string::npos) << got;
    else
      EXPECT_NE(got.find(want), std::string::npos) << got;
  }

  zktest::TempDir stash_{"../dev/shm/zknrd-identity-stash"};
  zktest::TempDir other_{"../dev/shm/zknrd-identity-other"};
  zktest::TempDir blank_{"../dev/shm/zknrd-identity-blank"};
};

TEST_P(Identity, ADriveIsTheMemberItIsAndAVolumeWaitsForTheMemberThatHasItsWrites) {
  const Case& c = GetParam();
  for (const Life& l : c.lives)
    for (const Carry& k : l.carries)
      if (std::string(k.from) == "other") make_other();
      else if (std::string(k.from) == "blank") make_blank();
  for (size_t i = 0; i < c.lives.size(); ++i) {
    const Life& l = c.lives[i];
    for (const Carry& k : l.carries) carry(k);
    if (l.cut) {
      life_ending_in_a_cut(machine_for(c, l), [&] {
        for (const Step& s : l.steps) step(s, i);
        return !HasFailure();
      });
    } else {
      life(machine_for(c, l), [&] {
        for (const Step& s : l.steps) step(s, i);
      });
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Identity, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

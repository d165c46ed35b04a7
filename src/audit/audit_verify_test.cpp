#include "audit/audit_verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_text.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;

// Lines of a month file, without their line ends.
std::vector<std::string> lines_of(const fs::path& file) {
  // The lines are copied out because the views point into this local text, which ends with the
  // function.
  const std::string text = month_records(file);
  std::vector<std::string> lines;
  for (std::string_view line : audit_text_lines(text)) lines.emplace_back(line);
  return lines;
}

// Replaces the whole month file and leaves head.json as it was, so a changed end of the log shows
// against the old head unless the test rewrites that too.
void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_bytes(file, text);
}

// Three records in April 2024 (seq 1-3), three in May (seq 4-6), with the
// plain hashes of the versions before records were sealed.
class AuditVerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The same head goes through all six appends and carries seq and hash from one record to the
    // next, over the change of month as well. Seq 0 with the chain's start hash makes the first
    // record number 1.
    Head head{0, std::string(kChainStartHash)};
    fs::create_directories(folder());
    for (int index = 0; index < 6; ++index) {
      Record record =
          build_audit_record(write_event(), utc(index < 3 ? 2024y / April / 10 : 2024y / May / 10, hours(index)), 0,
                             AuditOutcome::ok, 1, std::nullopt, {});
      ASSERT_TRUE(append_to_chain(folder(), record, head));
    }
    // Later than the last record, which is stamped 05:00 that day, so whatever a test appends
    // lands at the end of the May file.
    clock_.set(utc(2024y / May / 10, 9h));
  }
  std::shared_ptr<ChainedAuditLog> open_log(HeadKeeper keeper = {}) {
    // Each call opens a new writer on the same folder, as a restart of the program would. Without
    // a keeper no head is kept outside the folder.
    return open_audit_log(data_.path(), keyed({clock_.clock(), {}, std::move(keeper)}));
  }
  fs::path folder() const { return data_ / "audit"; }
  fs::path april() const { return folder() / "2024-04.jsonl"; }
  fs::path may() const { return folder() / "2024-05.jsonl"; }
  VerifyReport verified() const {
    // No kept head is passed, so the result rests on the month files, head.json and the test key
    // alone.
    auto report = verify_audit_chain(folder(), std::nullopt, test_verify_key());
    // EXPECT, since ASSERT can't be used in a function that returns a value. The message is read
    // only on failure, when there is an error to read.
    EXPECT_TRUE(report) << report.error().message;
    return report ? *report : VerifyReport{};
  }

  TestFolder data_;
  TestClock clock_{utc(2024y / April / 10)};
};

TEST_F(AuditVerifyTest, IntactLogIsOk) {
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.records, 6u);
  EXPECT_EQ(report.first_seq, 1u);
  EXPECT_EQ(report.last_seq, 6u);
  // The order counts: the chain runs on from April into May, and files walked the other way round
  // would give broken links.
  EXPECT_EQ(report.files, (std::vector<std::string>{"2024-04.jsonl", "2024-05.jsonl"}));
  EXPECT_FALSE(report.starts_after_retention);
  EXPECT_TRUE(report.problems.empty());
}

TEST_F(AuditVerifyTest, EachTamperingIsReportedWhereItHappened) {
  struct Case {
    std::string name;
    std::function<void(AuditVerifyTest&)> tamper;
    std::vector<std::string> problems;
  };
  // Problems are listed in the order they are found: those of a line while the files are read,
  // those of the head after the last file.
  const std::vector<Case> cases = {
      {"one byte of a statement edited",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.april());
         // The stored hash is left alone, so record 2 no longer matches it, but record 3 still
         // names that same stored hash. That is why one problem is expected and no broken link.
         lines[1].replace(lines[1].find("a = 1"), 5, "a = 2");
         write_lines(test.april(), lines);
       },
       {"2024-04.jsonl:2: record 2 was changed after it was written (hash mismatch)"}},
      {"a record deleted",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.april());
         lines.erase(lines.begin() + 1);
         write_lines(test.april(), lines);
       },
       {"2024-04.jsonl:2: records 2\u20132 are missing (seq jumps from 1 to 3)",
        "2024-04.jsonl:2: record 3 doesn't follow record 1 (broken link)"}},
      {"two records swapped",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.may());
         // Each record is compared with the one read just before it, so the order 3, 5, 4, 6 gives
         // three wrong steps with two problems each. The last record is still 6, and the head
         // agrees.
         std::swap(lines[0], lines[1]);
         write_lines(test.may(), lines);
       },
       {"2024-05.jsonl:1: records 4\u20134 are missing (seq jumps from 3 to 5)",
        "2024-05.jsonl:1: record 5 doesn't follow record 3 (broken link)",
        "2024-05.jsonl:2: record 4 is out of order (it comes after record 5)",
        "2024-05.jsonl:2: record 4 doesn't follow record 5 (broken link)",
        "2024-05.jsonl:3: records 5\u20135 are missing (seq jumps from 4 to 6)",
        "2024-05.jsonl:3: record 6 doesn't follow record 4 (broken link)"}},
      {"the newest month truncated in its last line",
       [](AuditVerifyTest& test) {
         const std::string text = month_records(test.may());
         // The cut takes the line end and 19 bytes of the record. An unreadable line doesn't count
         // as a record, so the log ends at 5 while the head says 6.
         write_bytes(test.may(), text.substr(0, text.size() - 20));
       },
       {"2024-05.jsonl:3: unreadable line (torn by a crash or edited)",
        "records 6\u20136 were removed from the end of the log"}},
      {"the last record removed",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.may());
         // What is left is a whole chain from 1 to 5; only head.json knows of a sixth record.
         lines.pop_back();
         write_lines(test.may(), lines);
       },
       {"records 6\u20136 were removed from the end of the log"}},
      {"the newest month file removed",
       [](AuditVerifyTest& test) { fs::remove(test.may()); },
       {"records 4\u20136 were removed from the end of the log"}},
      {"the head removed",
       [](AuditVerifyTest& test) { fs::remove(test.folder() / "head.json"); },
       {"the chain head (head.json) is missing"}},
      {"the head replaced by something else",
       [](AuditVerifyTest& test) { write_bytes(test.folder() / "head.json", "[]"); },
       {"the chain head (head.json) is damaged: it doesn't hold the seq and hash of a record"}},
      {"the last record replaced by a rehashed forgery",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.may());
         auto record = *parse_audit_line(lines[2]);
         record.sql = "select 1";
         // The plain hash needs no key, so the forged record is consistent in itself and still
         // links to record 5. Only the hash in head.json differs.
         record.hash = audit_record_hash(record);
         lines[2] = serialize_audit_record(record);
         write_lines(test.may(), lines);
       },
       {"the last record (6) isn't the one the head recorded"}},
      {"the first record of the log rewritten to start elsewhere",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.april());
         auto record = *parse_audit_line(lines[0]);
         record.prev = std::string(64, 'f');
         // Rehashed after prev was changed, so the record passes its own hash check. What remains
         // is that it doesn't begin at the chain's start hash, and that record 2 names the old
         // hash.
         record.hash = audit_record_hash(record);
         lines[0] = serialize_audit_record(record);
         write_lines(test.april(), lines);
       },
       {"2024-04.jsonl:1: the first record doesn't start the chain",
        "2024-04.jsonl:2: record 2 doesn't follow record 1 (broken link)"}},
  };
  for (const Case& test_case : cases) {
    // The tampering works on the fixture's own folder; this copy is what the folder is restored
    // from at the end of the turn.
    TestFolder copy;
    fs::copy(folder(), copy / "audit");
    test_case.tamper(*this);
    const VerifyReport report = verified();
    EXPECT_EQ(report.problems, test_case.problems) << test_case.name;
    EXPECT_EQ(report.ok, test_case.problems.empty()) << test_case.name;
    fs::remove_all(folder());
    fs::copy(copy / "audit", folder());
  }
}

// Only retention may remove the start of the log, and it leaves a record
// saying so (the audit log's own tests run it); a start removed otherwise,
// even with records appended since, is reported.
TEST_F(AuditVerifyTest, StartRemovedWithoutARetentionRecordIsReported) {
  const std::string missing =
      "2024-05.jsonl:1: records 1\u20133 are missing from the start of the log, and no retention record removed them";
  const std::vector<std::pair<std::string, std::function<void(AuditVerifyTest&)>>> cases = {
      {"the oldest month file removed", [](AuditVerifyTest& test) { fs::remove(test.april()); }},
      {"the oldest month file emptied, one more record appended",
       [](AuditVerifyTest& test) {
         // The file stays in the listing but yields no record, so the first one read is record 4
         // in the May file, as when April is gone.
         write_bytes(test.april(), "");
         ASSERT_TRUE(record_ok(*test.open_log()));
       }},
      {"a retention record of another removal",
       [](AuditVerifyTest& test) {
         fs::remove(test.april());
         AuditEvent event = new_audit_event(AuditActor::gui(), std::string(kRetentionAction), AuditClass::audit);
         // To account for the gap, the detail would have to end in "records up to seq 3, last
         // hash" and the hash that record 4 names as its predecessor. This one stops at 2 with
         // another hash, so it accounts for nothing.
         event.detail = "removed 2024-04.jsonl by retention (90 days): records up to seq 2, last hash x";
         auto log = test.open_log();
         ASSERT_TRUE(log->append_audit_record(log->build_record(event, 0, AuditOutcome::ok, {}, {})));
       }},
  };
  for (const auto& [name, tamper] : cases) {
    TestFolder copy;
    fs::copy(folder(), copy / "audit");
    tamper(*this);
    const VerifyReport report = verified();
    EXPECT_EQ(report.problems, std::vector<std::string>{missing}) << name;
    // This flag says only that the first seq is above 1. It is set even when no retention record
    // explains the missing start, so it must be read together with the problems.
    EXPECT_TRUE(report.starts_after_retention) << name;
    EXPECT_EQ(report.first_seq, 4u) << name;
    fs::remove_all(folder());
    fs::copy(copy / "audit", folder());
  }
}

// A forger with the folder but without the key: whatever they append or
// rewrite at the end of a sealed log, with head.json to match or not, shows
// against the key alone, and whatever the keyring kept of the head (none,
// as after a kill before the first pause; one that lags, as while the
// window runs; the exact one, as after a close).
TEST_F(AuditVerifyTest, ForgedRecordsAtTheEndOfASealedLogAreReported) {
  // Declared before the log, whose keeper writes to it by reference, so that it is still there
  // when the log closes.
  std::optional<KeptHead> kept;
  auto log = open_log([&](const KeptHead& head) {
    kept = head;
    return true;
  });
  ASSERT_TRUE(record_ok(*log));
  // Closing hands the keeper the head of record 8, the last one written. The value() below throws
  // if the keeper was never called.
  log.reset();
  const KeptHead closed = kept.value();
  ASSERT_TRUE(record_ok(*open_log()));  // not kept: as if killed
  const KeptHead lagging = closed;
  const auto lines = lines_of(may());
  const Record last = *parse_audit_line(lines.back());
  ASSERT_EQ(last.seq, 9u) << "7 marks the start of sealing";
  EXPECT_EQ(parse_audit_line(lines[3])->action, kSealingStartAction);
  // The head of record 9, which the keeper never got; the closed one lags by this one record.
  const KeptHead exact = kept_head(9, *last.hash);

  enum class Form { appended, rewritten, appended_unsealed };
  // Takes the last real record as its model. An appended forgery becomes record 10 and links to 9;
  // a rewritten one keeps seq and prev of 9 and takes its place.
  const auto forge = [&](Form form, bool with_head) {
    auto forged_lines = lines;
    Record record = last;
    if (form == Form::rewritten) {
      forged_lines.pop_back();
    } else {
      record.seq += 1;
      record.prev = *record.hash;
    }
    // As version 1 the record is judged by its plain hash, which the forger can get right, so the
    // sealed records before it are what give it away. This has to come before the hash is
    // computed.
    if (form == Form::appended_unsealed) record.v = 1;
    record.sql = "update settings set retention_days = 3650";
    record.hash = audit_record_hash(record);
    forged_lines.push_back(serialize_audit_record(record));
    write_lines(may(), forged_lines);
    if (with_head) write_bytes(folder() / "head.json", serialize_audit_head(Head{record.seq, *record.hash}));
  };
  const std::string seal_of_10 =
      "2024-05.jsonl:7: record 10 was changed after it was written, or Pelmar didn't write it (its seal doesn't "
      "match the audit key)";
  const std::string seal_of_9 =
      "2024-05.jsonl:6: record 9 was changed after it was written, or Pelmar didn't write it (its seal doesn't "
      "match the audit key)";
  const std::string unsealed_10 =
      "2024-05.jsonl:7: record 10 isn't sealed, though the records from 7 on are: Pelmar "
      "didn't write it";
  struct Case {
    Form form;
    bool with_head;
    std::optional<KeptHead> kept;
    std::vector<std::string> problems;
  };
  // A head.json left at 9 while the log runs to 10 is no problem of its own, so appending gives
  // the same result with and without a new head. A kept head at 8 doesn't object to a sealed
  // record after it either; there the seal decides. For an unsealed one it does: the range starts
  // at the larger of 8 + 1 and the start of the unsealed run, 10, so the genuine sealed record 9
  // isn't counted as added.
  const std::vector<Case> cases = {
      {Form::appended, true, std::nullopt, {seal_of_10}},
      {Form::appended, false, std::nullopt, {seal_of_10}},
      {Form::appended, true, lagging, {seal_of_10}},
      {Form::appended, true, exact, {seal_of_10}},
      {Form::rewritten, true, std::nullopt, {seal_of_9}},
      {Form::rewritten, false, std::nullopt, {seal_of_9, "the last record (9) isn't the one the head recorded"}},
      {Form::rewritten,
       true,
       exact,
       {seal_of_9, "record 9 isn't the one the program wrote (the head kept in the Secret Service differs)"}},
      {Form::appended_unsealed, true, std::nullopt, {unsealed_10}},
      {Form::appended_unsealed,
       false,
       lagging,
       {unsealed_10,
        "records 10\u201310 were added after the last record the program wrote (8, as kept in the "
        "Secret Service)"}},
      {Form::appended_unsealed,
       true,
       exact,
       {unsealed_10,
        "records 10\u201310 were added after the last record the program wrote (9, as kept in the "
        "Secret Service)"}},
  };
  // Before any forging both heads pass: record 9 after the lagging head is sealed, and its seal
  // checks.
  for (const KeptHead& each : {closed, exact}) EXPECT_TRUE(verify_audit_chain(folder(), each, test_verify_key())->ok);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    TestFolder copy;
    fs::copy(folder(), copy / "audit");
    forge(cases[index].form, cases[index].with_head);
    auto report = verify_audit_chain(folder(), cases[index].kept, test_verify_key());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems, cases[index].problems) << "case " << index;
    fs::remove_all(folder());
    fs::copy(copy / "audit", folder());
  }

  // Records removed from the end with head.json set back show only against the kept head.
  auto shortened = lines;
  shortened.pop_back();
  write_lines(may(), shortened);
  const Record before = *parse_audit_line(shortened.back());
  // Head and log now agree on 8 records, so nothing in the folder hints at a ninth.
  write_bytes(folder() / "head.json", serialize_audit_head(Head{before.seq, *before.hash}));
  EXPECT_TRUE(verify_audit_chain(folder(), std::nullopt, test_verify_key())->ok);
  EXPECT_EQ(
      verify_audit_chain(folder(), exact, test_verify_key())->problems,
      std::vector<std::string>{"records 9\u20139 were removed from the end of the log (the Secret Service keeps 9)"});
}

// Without the key the sealed records can't be checked, and the report says
// so once; with another key every one of them fails.
TEST_F(AuditVerifyTest, SealedRecordsWithoutTheirKeyAreReported) {
  ASSERT_TRUE(record_ok(*open_log()));
  VerifyKey none;
  none.no_key = "the keyring is locked";
  EXPECT_EQ(verify_audit_chain(folder(), std::nullopt, none)->problems,
            std::vector<std::string>{"2024-05.jsonl:4: the records from 7 on are sealed with the audit key, and their "
                                     "seals weren't checked: the keyring is locked"});
  // Under a different key records 7 and 8 each fail, hence two problems. The six unsealed ones are
  // checked by their plain hash and need no key.
  VerifyKey other{AuditKey{}};
  EXPECT_EQ(verify_audit_chain(folder(), std::nullopt, other)->problems.size(), 2u);
  EXPECT_TRUE(verify_audit_chain(folder(), std::nullopt, test_verify_key())->ok);
}

// Heads kept by the versions before sealing: a record kept as pending is
// still the program's own, but a horizon admits nothing past the kept head
// that isn't sealed.
TEST_F(AuditVerifyTest, HeadsKeptByEarlierVersionsStillRead) {
  const auto lines = lines_of(may());
  const std::string h4 = *parse_audit_line(lines[0])->hash;
  const std::string h5 = *parse_audit_line(lines[1])->hash;
  const std::string h6 = *parse_audit_line(lines[2])->hash;
  const std::string other(64, 'a');
  const std::string gone =
      "record 7 isn't in the log: the program stopped or failed while writing it, unless it was removed since";
  // The last number is the highest record the program is known to have written, the pending one
  // included: kept 4 with pending 5 gives 5 here, and the range starts at 6.
  const auto added = [](int from, int to, int kept) {
    return fmt::format(
        "records {}\u2013{} were added after the last record the program wrote ({}, as kept in the Secret Service)",
        from, to, kept);
  };
  // The fifth argument changes no verdict: kept 4 with pending 5 reports record 6 with or without
  // the 70. When pending names a record the log holds, its hash must match; when the log ends at
  // the kept record, the pending one is reported as not in the log. Kept 7 is past both the log
  // and head.json, which end at 6, so a record was removed.
  const std::vector<std::pair<KeptHead, std::vector<std::string>>> cases = {
      {kept_head(5, h5, 6, h6), {}},
      {kept_head(6, h6), {}},
      {kept_head(6, h6, 7, other), {gone}},
      {kept_head(5, h5, 6, other),
       {"record 6 isn't the one the program wrote (the head kept in the Secret Service differs)"}},
      {kept_head(4, h4, 5, h5), {added(6, 6, 5)}},
      {kept_head(4, h4, 6, h6), {}},  // a group whose last record is the log's
      {kept_head(4, h4, 5, h5, 70), {added(6, 6, 5)}},
      {kept_head(4, h4, std::nullopt, std::nullopt, 6), {added(5, 6, 4)}},
      {kept_head(7, other, std::nullopt, std::nullopt, 72),
       {"records 7\u20137 were removed from the end of the log (the Secret Service keeps 7)"}},
      {kept_head(4, other, std::nullopt, std::nullopt, 70),
       {"record 4 isn't the one the program wrote (the head kept in the Secret Service differs)", added(5, 6, 4)}},
  };
  for (const auto& [kept, problems] : cases) {
    auto report = verify_audit_chain(folder(), kept, test_verify_key());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems, problems) << serialize_kept_head(kept);
  }
  // A kill before the first head.json leaves none; a kept head that names the last record covers it.
  fs::remove(folder() / "head.json");
  for (const KeptHead& kept : {kept_head(5, h5, 6, h6), kept_head(6, h6)})
    EXPECT_TRUE(verify_audit_chain(folder(), kept, test_verify_key())->ok) << serialize_kept_head(kept);
  // Neither 4 nor the pending 5 names the last record, 6, so this kept head can't stand in for
  // head.json.
  EXPECT_FALSE(verify_audit_chain(folder(), kept_head(4, h4, 5, h5, 70), test_verify_key())->ok);
  // The forms kept before pending heads and horizons existed still read.
  EXPECT_EQ(deserialize_kept_head(serialize_audit_head(Head{6, h6})), kept_head(6, h6));
  EXPECT_EQ(deserialize_kept_head(fmt::format(R"({{"seq":5,"hash":"{}","pendingSeq":6,"pendingHash":"{}"}})", h5, h6)),
            kept_head(5, h5, 6, h6));

  // The first append of this version marks where sealing begins; a head
  // kept before it lags and reads nothing as added.
  ASSERT_TRUE(record_ok(*open_log()));
  ASSERT_TRUE(record_ok(*open_log()));
  const auto now_lines = lines_of(may());
  // Three unsealed records, the sealing mark, and one record from each of the two openings.
  ASSERT_EQ(now_lines.size(), 6u);
  EXPECT_EQ(parse_audit_line(now_lines[3])->action, kSealingStartAction);
  EXPECT_EQ(parse_audit_line(now_lines[3])->v, kSealedVersion);
  EXPECT_EQ(parse_audit_line(now_lines[5])->v, kSealedVersion);
  EXPECT_EQ(
      std::ranges::count(now_lines, true,
                         [](const std::string& line) { return parse_audit_line(line)->action == kSealingStartAction; }),
      1);
  // The last unsealed record is 6, which both heads cover; 7 to 9 are sealed and may follow a head
  // that lags.
  for (const KeptHead& kept : {kept_head(6, h6), kept_head(5, h5, 6, h6)})
    EXPECT_TRUE(verify_audit_chain(folder(), kept, test_verify_key())->ok) << serialize_kept_head(kept);
}

// A log whose end was torn (a crash mid-write) still holds sealed records: the writer goes on sealed, without
// a second mark of where sealing began, which would claim the records before it were unsealed.
TEST_F(AuditVerifyTest, ALogTornAtItsEndGoesOnSealedWithoutASecondSealingMark) {
  ASSERT_TRUE(record_ok(*open_log()));  // the sealing mark, then a sealed record
  ASSERT_TRUE(record_ok(*open_log()));
  const std::string text = month_records(may());
  // Tears record 9 only. The mark and record 8 before it stay readable.
  write_bytes(may(), text.substr(0, text.size() - 20));
  ASSERT_TRUE(record_ok(*open_log()));
  const auto marks = std::ranges::count_if(lines_of(may()), [](const std::string& line) {
    const auto record = parse_audit_line(line);
    // A torn line parses to nothing, so the record is tested before its action is read.
    return record && record->action == kSealingStartAction;
  });
  EXPECT_EQ(marks, 1);
}

// A long action's "started" record stands open until a record tells its
// outcome; the steps recorded between don't close it.
TEST_F(AuditVerifyTest, AStartWithoutAnOutcomeDidNotFinish) {
  auto log = open_log();
  // Moved after the log is opened, so the start of record 8 carries a time of its own, which the
  // problem text below must repeat.
  clock_.set(utc(2024y / May / 11, 9h));
  auto pending = log->audit_before_run(write_event("diff_apply"));
  // Two checks, since the call can fail and can also succeed without handing out anything to
  // complete.
  ASSERT_TRUE(pending && *pending);
  ASSERT_TRUE((*pending)->record_start());
  (*pending)->record_step("create table a (id int)", "step 1 of 2 ran");
  // Read while the log is still open and the action still runs; the verifier can't tell this from
  // a program that stopped, and its text names both.
  VerifyReport open = verified();
  EXPECT_EQ(open.problems, std::vector<std::string>{
                               "2024-05.jsonl:5: diff_apply on Orders did not finish: record 8 says it started at "
                               "2024-05-11T09:00:00.000Z, and no record tells its outcome (the program stopped while "
                               "it ran, or it is still running)"});
  EXPECT_EQ(open.unfinished, std::vector<std::uint64_t>{8});
  const auto lines = lines_of(may());
  EXPECT_EQ(parse_audit_line(lines[4])->outcome, AuditOutcome::started);
  // A start is closed only by a detail that begins with "outcome of record ". This one begins
  // differently, so record 8 stays open.
  EXPECT_EQ(parse_audit_line(lines[5])->detail, "a step of record 8: step 1 of 2 ran");
  EXPECT_EQ(parse_audit_line(lines[5])->sql, "create table a (id int)");

  (*pending)->complete(AuditOutcome::ok, std::nullopt, std::nullopt);
  EXPECT_EQ(parse_audit_line(lines_of(may()).back())->detail, "outcome of record 8");
  const VerifyReport closed = verified();
  // The streamed text is evaluated only on failure; ok is false only when there is a problem, so
  // front() has something to return.
  EXPECT_TRUE(closed.ok) << closed.problems.front();
  EXPECT_TRUE(closed.unfinished.empty());
}

TEST_F(AuditVerifyTest, LinesKeepTheirNumbersAndLineEnds) {
  auto lines = lines_of(may());
  write_bytes(may(), lines[0] + "\r\n\n" + lines[1] + "\n\r\n" + lines[2] + "\n");
  write_bytes(folder() / "2024-5.jsonl", "not listed");
  write_bytes(folder() / "2024-06.json", "not listed");
  const VerifyReport report = verified();
  EXPECT_EQ(report.problems, std::vector<std::string>{"2024-05.jsonl:4: unreadable line (torn by a crash or edited)"});
  EXPECT_EQ(report.records, 6u);
  EXPECT_EQ(report.files.size(), 2u);
}

TEST(AuditVerifyEmpty, MissingFolderAndEmptyLogs) {
  TestFolder data;
  auto report = verify_audit_chain(data / "audit");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->records, 0u);
  EXPECT_EQ(report->first_seq, std::nullopt);

  fs::create_directories(data / "audit");
  // With no records only the head's seq is looked at: 0 agrees with an empty log, whatever the
  // hash.
  write_bytes(data / "audit" / "head.json", R"({"seq":0,"hash":"x"})");
  EXPECT_TRUE(verify_audit_chain(data / "audit")->ok);
  write_bytes(data / "audit" / "head.json", R"({"seq":3,"hash":"x"})");
  EXPECT_EQ(verify_audit_chain(data / "audit")->problems,
            std::vector<std::string>{"the log is empty but the head says 3 records were written"});

  // A folder with the name of a month file is listed but can't be read. That fails the whole call,
  // with the file's name in front of the message, and isn't a problem in a report.
  fs::create_directory(data / "audit" / "2024-04.jsonl");
  auto broken = verify_audit_chain(data / "audit");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::internal);
  EXPECT_EQ(broken.error().message, "2024-04.jsonl: it is a folder");
}

// Bytes that aren't UTF-8 spoil their line only, and the report says which.
TEST_F(AuditVerifyTest, ALineThatIsNotUtf8IsNamedByFileAndLine) {
  auto lines = lines_of(may());
  lines.insert(lines.begin() + 1, "{\"v\":1,\"sql\":\"\xff\xfe\"}");
  write_lines(may(), lines);
  const VerifyReport report = verified();
  EXPECT_EQ(report.problems, std::vector<std::string>{"2024-05.jsonl:2: unreadable line (not UTF-8 text)"});
  EXPECT_EQ(report.records, 6u);
}

}  // namespace
}  // namespace pelmar::audit

#include "audit/audit_verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;

// Lines of a month file, without their line ends.
std::vector<std::string> lines_of(const fs::path& file) {
  const std::string text = read_bytes(file);
  std::vector<std::string> lines;
  for (std::string_view line : audit_text_lines(text)) lines.emplace_back(line);
  return lines;
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_bytes(file, text);
}

// Three records in April 2024 (seq 1-3), three in May (seq 4-6).
class AuditVerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto log = open_audit_log(data_.path(), {clock_.clock(), {}, {}});
    for (int index = 0; index < 6; ++index) {
      clock_.set(utc(index < 3 ? 2024y / April / 10 : 2024y / May / 10, hours(index)));
      ASSERT_TRUE(record_ok(*log));
    }
  }
  fs::path folder() const { return data_ / "audit"; }
  fs::path april() const { return folder() / "2024-04.jsonl"; }
  fs::path may() const { return folder() / "2024-05.jsonl"; }
  VerifyReport verified() const {
    auto report = verify_audit_chain(folder());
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
  const std::vector<Case> cases = {
      {"one byte of a statement edited",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.april());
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
         std::swap(lines[0], lines[1]);
         write_lines(test.may(), lines);
       },
       {"2024-05.jsonl:1: records 4\u20134 are missing (seq jumps from 3 to 5)",
        "2024-05.jsonl:1: record 5 doesn't follow record 3 (broken link)",
        "2024-05.jsonl:2: records 6\u20133 are missing (seq jumps from 5 to 4)",
        "2024-05.jsonl:2: record 4 doesn't follow record 5 (broken link)",
        "2024-05.jsonl:3: records 5\u20135 are missing (seq jumps from 4 to 6)",
        "2024-05.jsonl:3: record 6 doesn't follow record 4 (broken link)"}},
      {"the newest month truncated in its last line",
       [](AuditVerifyTest& test) {
         const std::string text = read_bytes(test.may());
         write_bytes(test.may(), text.substr(0, text.size() - 20));
       },
       {"2024-05.jsonl:3: unreadable line (torn by a crash or edited)",
        "records 6\u20136 were removed from the end of the log"}},
      {"the last record removed",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.may());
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
         record.hash = audit_record_hash(record);
         lines[0] = serialize_audit_record(record);
         write_lines(test.april(), lines);
       },
       {"2024-04.jsonl:1: the first record doesn't start the chain",
        "2024-04.jsonl:2: record 2 doesn't follow record 1 (broken link)"}},
  };
  for (const Case& test_case : cases) {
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
         write_bytes(test.april(), "");
         ASSERT_TRUE(record_ok(*open_audit_log(test.data_.path(), {test.clock_.clock(), {}, {}})));
       }},
      {"a retention record of another removal",
       [](AuditVerifyTest& test) {
         fs::remove(test.april());
         AuditEvent event = new_audit_event(AuditActor::gui(), std::string(kRetentionAction), AuditClass::audit);
         event.detail = "removed 2024-04.jsonl by retention (90 days): records up to seq 2, last hash x";
         auto log = open_audit_log(test.data_.path(), {test.clock_.clock(), {}, {}});
         ASSERT_TRUE(log->append_audit_record(log->build_record(event, 0, AuditOutcome::ok, {}, {})));
       }},
  };
  for (const auto& [name, tamper] : cases) {
    TestFolder copy;
    fs::copy(folder(), copy / "audit");
    tamper(*this);
    const VerifyReport report = verified();
    EXPECT_EQ(report.problems, std::vector<std::string>{missing}) << name;
    EXPECT_TRUE(report.starts_after_retention) << name;
    EXPECT_EQ(report.first_seq, 4u) << name;
    fs::remove_all(folder());
    fs::copy(copy / "audit", folder());
  }
}

// A forger who rewrites the tail and head.json together is caught by the
// head kept outside the folder, which the log hands to its keeper with
// every append and confirms when it closes.
TEST_F(AuditVerifyTest, HeadKeptOutsideTheFolderCatchesARewrittenTail) {
  std::optional<KeptHead> kept;
  auto log = open_audit_log(data_.path(), {clock_.clock(), {}, [&](const KeptHead& head) {
                                             kept = head;
                                             return true;
                                           }});
  ASSERT_TRUE(record_ok(*log));
  log.reset();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, kept_head(7, *parse_audit_line(lines_of(may()).back())->hash));
  const auto forge = [](AuditVerifyTest& test, std::optional<std::uint64_t> replaced_seq) {
    auto lines = lines_of(test.may());
    auto record = *parse_audit_line(lines.back());
    if (replaced_seq) {
      lines.pop_back();
    } else {
      record.seq += 1;
      record.prev = *record.hash;
    }
    record.sql = "select 1";
    record.hash = audit_record_hash(record);
    lines.push_back(serialize_audit_record(record));
    write_lines(test.may(), lines);
    write_bytes(test.folder() / "head.json", serialize_audit_head(Head{record.seq, *record.hash}));
  };
  const std::vector<std::pair<std::string, std::function<void(AuditVerifyTest&)>>> cases = {
      {"a record appended with its hash and head.json", [&](AuditVerifyTest& test) { forge(test, std::nullopt); }},
      {"the last record rewritten with its hash and head.json", [&](AuditVerifyTest& test) { forge(test, 7); }},
      {"the last record removed, head.json set back",
       [](AuditVerifyTest& test) {
         auto lines = lines_of(test.may());
         lines.pop_back();
         write_lines(test.may(), lines);
         const Record last = *parse_audit_line(lines.back());
         write_bytes(test.folder() / "head.json", serialize_audit_head(Head{last.seq, *last.hash}));
       }},
  };
  const std::vector<std::vector<std::string>> expected = {
      {"records 8\u20138 were added after the last record the program wrote (7, as kept in the Secret Service)"},
      {"record 7 isn't the one the program wrote (the head kept in the Secret Service differs)"},
      {"records 7\u20137 were removed from the end of the log (the Secret Service keeps 7)"},
  };
  EXPECT_TRUE(verify_audit_chain(folder(), kept)->ok);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    TestFolder copy;
    fs::copy(folder(), copy / "audit");
    cases[index].second(*this);
    EXPECT_TRUE(verify_audit_chain(folder())->ok) << cases[index].first << ": unseen without the kept head";
    auto report = verify_audit_chain(folder(), kept);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems, expected[index]) << cases[index].first;
    fs::remove_all(folder());
    fs::copy(copy / "audit", folder());
  }
}

// The keeper hears of a record before its line is written, with a horizon
// of records that may follow it, so a kill between the line and the next
// keep leaves a kept head that covers it. Closing keeps the exact head.
TEST_F(AuditVerifyTest, ARecordKeptAsPendingOrWithinTheHorizonIsTheProgramsOwn) {
  std::vector<KeptHead> heard;
  auto log = open_audit_log(data_.path(), hearing_options(clock_, heard));
  ASSERT_TRUE(record_ok(*log));
  const auto lines = lines_of(may());
  const std::string h4 = *parse_audit_line(lines[0])->hash;
  const std::string h5 = *parse_audit_line(lines[1])->hash;
  const std::string h6 = *parse_audit_line(lines[2])->hash;
  const std::string h7 = *parse_audit_line(lines[3])->hash;
  EXPECT_EQ(heard, (std::vector<KeptHead>{kept_head(6, h6, 7, h7, 7 + kHeadHorizon)}));
  log.reset();  // closing confirms it
  EXPECT_EQ(heard.back(), kept_head(7, h7));

  const std::string other(64, 'a');
  const std::string gone =
      "record 8 isn't in the log: the program stopped or failed while writing it, unless it was removed since";
  const std::vector<std::pair<KeptHead, std::vector<std::string>>> cases = {
      {kept_head(6, h6, 7, h7), {}},
      {kept_head(7, h7, 8, other), {gone}},
      {kept_head(6, h6, 7, other),
       {"record 7 isn't the one the program wrote (the head kept in the Secret Service differs)"}},
      {kept_head(5, h5, 6, h6),
       {"records 7\u20137 were added after the last record the program wrote (6, as kept in the Secret Service)"}},
      // Two records written together, neither of them in the log.
      {kept_head(7, h7, 9, other), {gone}},
      {kept_head(5, h5, 7, h7), {}},  // a group whose last record is the log's
      // A kill after records the horizon let follow.
      {kept_head(5, h5, 6, h6, 70), {}},
      {kept_head(5, h5, std::nullopt, std::nullopt, 7), {}},
      {kept_head(7, h7, 8, other, 72), {gone}},
      {kept_head(4, h4, 5, h5, 6),
       {"records 7\u20137 were added after the last record the program could have written (6, as kept in the "
        "Secret Service)"}},
      {kept_head(8, other, std::nullopt, std::nullopt, 72),
       {"records 8\u20138 were removed from the end of the log (the Secret Service keeps 8)"}},
      {kept_head(5, other, std::nullopt, std::nullopt, 70),
       {"record 5 isn't the one the program wrote (the head kept in the Secret Service differs)"}},
      {kept_head(5, h5, 6, other, 70),
       {"record 6 isn't the one the program wrote (the head kept in the Secret Service differs)"}},
  };
  for (const auto& [kept, problems] : cases) {
    auto report = verify_audit_chain(folder(), kept);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems, problems) << serialize_kept_head(kept);
  }
  // A kill before the first head.json leaves none; the kept head covers the log.
  fs::remove(folder() / "head.json");
  for (const KeptHead& kept : {kept_head(6, h6, 7, h7), kept_head(7, h7), kept_head(5, h5, 6, h6, 70)})
    EXPECT_TRUE(verify_audit_chain(folder(), kept)->ok) << serialize_kept_head(kept);
  EXPECT_FALSE(verify_audit_chain(folder(), kept_head(5, h5, 6, h6, 6))->ok) << "past the horizon";
  // The forms kept before pending heads and horizons existed still read.
  EXPECT_EQ(deserialize_kept_head(serialize_audit_head(Head{7, h7})), kept_head(7, h7));
  EXPECT_EQ(deserialize_kept_head(fmt::format(R"({{"seq":6,"hash":"{}","pendingSeq":7,"pendingHash":"{}"}})", h6, h7)),
            kept_head(6, h6, 7, h7));
}

// A long action's "started" record stands open until a record tells its
// outcome; the steps recorded between don't close it.
TEST_F(AuditVerifyTest, AStartWithoutAnOutcomeDidNotFinish) {
  auto log = open_audit_log(data_.path(), {clock_.clock(), {}, {}});
  clock_.set(utc(2024y / May / 11, 9h));
  auto pending = log->audit_before_run(write_event("diff_apply"));
  ASSERT_TRUE(pending && *pending);
  ASSERT_TRUE((*pending)->record_start());
  (*pending)->record_step("create table a (id int)", "step 1 of 2 ran");
  VerifyReport open = verified();
  EXPECT_EQ(open.problems, std::vector<std::string>{
                               "2024-05.jsonl:4: diff_apply on Orders did not finish: record 7 says it started at "
                               "2024-05-11T09:00:00.000Z, and no record tells its outcome (the program stopped while "
                               "it ran, or it is still running)"});
  EXPECT_EQ(open.unfinished, std::vector<std::uint64_t>{7});
  const auto lines = lines_of(may());
  EXPECT_EQ(parse_audit_line(lines[3])->outcome, AuditOutcome::started);
  EXPECT_EQ(parse_audit_line(lines[4])->detail, "a step of record 7: step 1 of 2 ran");
  EXPECT_EQ(parse_audit_line(lines[4])->sql, "create table a (id int)");

  (*pending)->complete(AuditOutcome::ok, std::nullopt, std::nullopt);
  EXPECT_EQ(parse_audit_line(lines_of(may()).back())->detail, "outcome of record 7");
  const VerifyReport closed = verified();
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
  write_bytes(data / "audit" / "head.json", R"({"seq":0,"hash":"x"})");
  EXPECT_TRUE(verify_audit_chain(data / "audit")->ok);
  write_bytes(data / "audit" / "head.json", R"({"seq":3,"hash":"x"})");
  EXPECT_EQ(verify_audit_chain(data / "audit")->problems,
            std::vector<std::string>{"the log is empty but the head says 3 records were written"});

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

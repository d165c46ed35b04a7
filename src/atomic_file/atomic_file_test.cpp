/*
 * Runs the savers, sweepers and loader on real folders. A test places bytes, leftovers or odd
 * entries in a TestFolder, makes its call, and reads the folder back to see what was replaced,
 * kept aside or removed. Where a table of cases works on disk, each case has its own folder, so
 * none sees another's files. Standard error is captured around the calls whose message matters.
 * Two tests fork a child to get the id of a dead process, and two change the current folder, which
 * the whole process shares, through CurrentFolder.
 */
#include "atomic_file/atomic_file.hpp"
#include "atomic_file/target_notes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing_support::read_bytes;
using testing_support::temp_names_in;
using testing_support::TestFolder;
using testing_support::write_bytes;

// The caller's parser stand-in: the compact text of the parsed JSON.
Result<std::string> parse_compact(std::string_view text) {
  try {
    // dump() drops whitespace and sorts the keys, so tests compare a loaded value with
    // parse_compact of the saved bytes, not with the bytes themselves.
    return nlohmann::json::parse(text).dump();
  } catch (const nlohmann::json::exception& error) {
    // The loader expects a failure as a Result, so the exception must not leave this function. Its
    // text becomes the reason that the messages quote.
    return fail(AppError::internal(error.what()));
  }
}
const std::function<Result<std::string>(std::string_view)> kParser = parse_compact;

// The message the parser gives for this text, for building expected messages. The text must fail
// to parse, as error() is taken without a check.
std::string parse_message(const std::string& text) { return parse_compact(text).error().message; }

// Sets the last write time, by which the sweeps judge age. Call it after write_bytes, since
// writing sets the time anew.
void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(AtomicFileNames, BackupPathAndTempPrefix) {
  struct NameCase {
    fs::path target;
    fs::path backup;
    std::string prefix;
  };
  // "/" and "state/" have no final name, so the prefix falls back to "file" while the copy's path
  // is still the text plus ".bak". The byte FF becomes the three bytes of U+FFFD in the prefix
  // only; the copy's path keeps it as it is.
  const NameCase cases[] = {
      {"connections.json", "connections.json.bak", ".connections.json.tmp-"},
      {"/data/pelmar/history.json", "/data/pelmar/history.json.bak", ".history.json.tmp-"},
      {"/", "/.bak", ".file.tmp-"},
      {"state/", "state/.bak", ".file.tmp-"},
      {"/x/\xFFname", "/x/\xFFname.bak", ".\xEF\xBF\xBDname.tmp-"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.target.string());
    EXPECT_EQ(backup_path(test_case.target), test_case.backup);
    EXPECT_EQ(temp_prefix(test_case.target), test_case.prefix);
  }
}

TEST(AtomicFileWrite, SaveInMissingFolderLeavesTargetAndIdenticalCopyOnly) {
  TestFolder folder;
  // Neither "new" nor "nested" exists, so the save has to make both levels itself.
  const fs::path target = folder / "new/nested/a.json";

  ASSERT_TRUE(write_atomic_with_backup(target, R"({"n": 1})"));

  EXPECT_EQ(read_bytes(target), R"({"n": 1})");
  EXPECT_EQ(read_bytes(backup_path(target)), R"({"n": 1})");
  EXPECT_THAT(temp_names_in(target.parent_path()), IsEmpty());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. State files are for their owner alone: 0600, with nothing
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFileWrite, WriteAtomicReplacesTargetWithoutCopy) {
  TestFolder folder;
  const fs::path target = folder / "a.json";
  // Longer than the new bytes, so a tail left by writing over the file in place would show.
  // Neither text is JSON, so the save applies no check and keeps nothing aside.
  write_bytes(target, "old and longer content");

  ASSERT_TRUE(write_atomic(target, "new"));

  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(backup_path(target)));
  EXPECT_THAT(temp_names_in(folder.path()), IsEmpty());
}

TEST(AtomicFileWrite, SaveSweepsOnlyOldTempsOfItsOwnTarget) {
  TestFolder folder;
  // The limit is 60 seconds, so 120 is old enough to go and 10 is not. The third file is old
  // enough too; only its name, that of another target, keeps it.
  const std::pair<const char*, std::chrono::seconds> leftovers[] = {
      {".a.json.tmp-99-7", std::chrono::seconds(120)},
      {".a.json.tmp-99-8", std::chrono::seconds(10)},
      {".b.json.tmp-99-7", std::chrono::seconds(120)},
  };
  for (const auto& [name, age] : leftovers) {
    write_bytes(folder / name, "{");
    set_age(folder / name, age);
  }

  ASSERT_TRUE(write_atomic_with_backup(folder / "a.json", "{}"));

  EXPECT_FALSE(fs::exists(folder / ".a.json.tmp-99-7"));
  EXPECT_TRUE(fs::exists(folder / ".a.json.tmp-99-8"));
  EXPECT_TRUE(fs::exists(folder / ".b.json.tmp-99-7"));
}

// An export killed mid-way leaves its temporary file, however young; the
// next export to that target removes the files of processes that are gone.
TEST(AtomicFileWrite, TempsOfDeadProcessesGoWhateverTheirAge) {
  TestFolder folder;
  // A child that has ended gives an id that was real and now belongs to no process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, so the child neither runs the rest of the tests nor flushes output
  // buffers it shares with the parent.
  if (child == 0) ::_exit(0);
  // The child must be waited for: until then it stays as a zombie whose id still counts as in use.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  // The parent of the test process: an id that is in use and is not this process's own.
  const std::string live = std::to_string(::getppid());
  // Of these four only the first may go. The others are kept for one reason each: a live process,
  // another target, and an ending "z" that is not a counter.
  for (const std::string& name : {".x.csv.tmp-" + dead + "-0", ".x.csv.tmp-" + live + "-0", ".y.csv.tmp-" + dead + "-0",
                                  ".x.csv.tmp-" + dead + "-z"}) {
    write_bytes(folder / name, "a,b");
  }
  sweep_dead_process_temps(folder / "x.csv");
  auto names = temp_names_in(folder.path());
  std::vector<std::string> kept{".x.csv.tmp-" + dead + "-z", ".x.csv.tmp-" + live + "-0", ".y.csv.tmp-" + dead + "-0"};
  // A folder is listed in no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(names);
  std::ranges::sort(kept);
  EXPECT_EQ(names, kept);
}

// A job killed mid-way leaves its note; the next start removes what the
// dead process left beside its target, and keeps a live job's pieces.
TEST(AtomicFileWrite, NotedTargetsOfDeadProcessesAreSweptAtStart) {
  TestFolder folder;
  const fs::path notes = target_notes_folder(folder.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both notes are held in variables until the exit: a note that ended earlier would take its
    // file with it, and the sweep would have nothing to go by.
    auto exported = note_target(notes, folder / "rows.csv", false);
    auto backed_up = note_target(notes, folder / "shop.dump", true);
    write_bytes(folder / (".rows.csv.tmp-" + std::to_string(::getpid()) + "-0"), "a,b");
    write_bytes(folder / "shop.dump.part", "PGDMP");
    // A failed assertion in the child would not reach the parent's test run, so the exit code
    // carries the outcome.
    if (!exported || !backed_up) ::_exit(1);
    std::quick_exit(0);  // as a kill: the notes stay
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The status is zero only for a normal exit with code 0, so a crash or a failed note in the
  // child stops the test here.
  ASSERT_EQ(status, 0);
  // A note of this process, which is alive, so the sweep has a job in the same folder that it must
  // leave alone.
  auto live = note_target(notes, folder / "other.csv", false);
  ASSERT_TRUE(live);
  write_bytes(folder / (".other.csv.tmp-" + std::to_string(::getpid()) + "-0"), "a,b");

  sweep_noted_targets(notes);
  // The dead child's .rows.csv piece is gone and the live job's piece is the only temporary file
  // left.
  EXPECT_EQ(temp_names_in(folder.path()),
            std::vector<std::string>{".other.csv.tmp-" + std::to_string(::getpid()) + "-0"});
  EXPECT_FALSE(fs::exists(folder / "shop.dump.part"));
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), 1) << "the live job's note stays";
  *live = TargetNote();
  // Assigning an empty TargetNote ends the live note, which removes its file and leaves the notes
  // folder empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), 0) << "a finished job's note goes";
}

// A crash between a copy's temporary file and its rename leaves a
// ".<name>.bak.tmp-" file, which only the copy's own prefix matches.
TEST(AtomicFileWrite, SaveSweepsOldTempsOfItsCopyToo) {
  TestFolder folder;
  const std::pair<const char*, std::chrono::seconds> leftovers[] = {
      {".a.json.bak.tmp-99-7", std::chrono::seconds(120)},
      {".a.json.bak.tmp-99-8", std::chrono::seconds(10)},
  };
  for (const auto& [name, age] : leftovers) {
    write_bytes(folder / name, "{");
    set_age(folder / name, age);
  }

  ASSERT_TRUE(write_atomic_with_backup(folder / "a.json", "{}"));

  EXPECT_FALSE(fs::exists(folder / ".a.json.bak.tmp-99-7"));
  EXPECT_TRUE(fs::exists(folder / ".a.json.bak.tmp-99-8"));
}

// Finds kept copies by the start of their name, as the time in the rest can't be known beforehand.
// The result has no fixed order, so a caller with more than one must not rely on which comes
// first.
std::vector<fs::path> damaged_copies_in(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(name + ".damaged-")) found.push_back(entry.path());
  }
  return found;
}

// A save never drops bytes it could not read as a document: they are kept
// beside the file, and the copy keeps the last good save it had.
TEST(AtomicFileWrite, DamagedTargetIsKeptAsideAndCopyStaysGood) {
  struct DamageCase {
    const char* name;
    std::string damaged;
    bool with_backup;
  };
  // An empty file is damage too, because no bytes are not a JSON document. The bytes C0 80 are an
  // overlong form that UTF-8 forbids.
  const DamageCase cases[] = {
      {"lone brace, saved with a copy", "{", true},
      {"invalid UTF-8 in a string, saved with a copy", "{\"a\": \"\xFF\"}", true},
      {"empty file, saved with a copy", "", true},
      {"lone brace, saved without a copy", "{", false},
      {"invalid UTF-8, saved without a copy", "[\"\xC0\x80\"]", false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder folder;
    const fs::path target = folder / "a.json";
    write_bytes(target, test_case.damaged);
    // A good copy with bytes of its own, so it shows if the save writes over it.
    write_bytes(backup_path(target), R"({"good": 1})");

    ::testing::internal::CaptureStderr();
    // The new bytes are JSON, so these calls without a check judge the old target as JSON as well.
    const auto saved = test_case.with_backup ? write_atomic_with_backup(target, R"({"new": 2})")
                                             : write_atomic(target, R"({"new": 2})");
    const std::string standard_error = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_bytes(target), R"({"new": 2})");
    // Even the save with a copy leaves it alone here: the target was damaged, so the copy is the
    // last good save there is.
    EXPECT_EQ(read_bytes(backup_path(target)), R"({"good": 1})");
    const auto kept = damaged_copies_in(folder.path(), "a.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_bytes(kept[0]), test_case.damaged);
    EXPECT_THAT(standard_error, ::testing::HasSubstr(target.string()));
    EXPECT_THAT(standard_error, ::testing::HasSubstr(kept[0].string()));
  }
}

TEST(AtomicFileWrite, GoodTargetsAndOtherFormatsAreReplacedInPlace) {
  TestFolder folder;
  const fs::path target = folder / "a.json";
  ASSERT_TRUE(write_atomic_with_backup(target, "[1]"));
  // The first save had no target to judge; this one finds "[1]", which is good, and replaces it
  // without keeping it aside.
  ASSERT_TRUE(write_atomic_with_backup(target, "[2]"));
  // A store whose bytes are not JSON (sealed, say) is not judged as JSON.
  const fs::path sealed = folder / "b.bin";
  ASSERT_TRUE(write_atomic(sealed, "\x01\xFF"));
  // The bytes to write are not JSON, so no check is applied. A JSON check would have put the first
  // save's bytes aside as damaged.
  ASSERT_TRUE(write_atomic(sealed, "\x02\xFE"));

  // A JSON-lines store shrinking to one line is no damage.
  const fs::path lines = folder / "c.jsonl";
  ASSERT_TRUE(write_atomic_with_backup(lines, "{\"n\": 1}\n{\"n\": 2}\n", check_json_lines_document));
  // The check has to be passed here. These bytes are one JSON document, so the call without a
  // check would judge the two-line target as JSON and keep it aside as damaged.
  ASSERT_TRUE(write_atomic_with_backup(lines, "{\"n\": 2}\n", check_json_lines_document));
  // An empty store is a valid JSON-lines document, as it has no line that is not blank.
  ASSERT_TRUE(write_atomic_with_backup(lines, "", check_json_lines_document));

  EXPECT_EQ(read_bytes(target), "[2]");
  EXPECT_EQ(read_bytes(sealed), "\x02\xFE");
  EXPECT_EQ(read_bytes(lines), "");
  for (const char* name : {"a.json", "b.bin", "c.jsonl"}) {
    EXPECT_THAT(damaged_copies_in(folder.path(), name), IsEmpty()) << name;
  }
}

TEST(AtomicFileWrite, JsonLinesWithACutLineAreKeptAside) {
  TestFolder folder;
  const fs::path target = folder / "h.jsonl";
  // The first line is whole and the second stops before its value. One bad line makes the whole
  // file damaged.
  const std::string cut = "{\"n\": 1}\n{\"n\": ";
  write_bytes(target, cut);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_atomic(target, "{\"n\": 1}\n", check_json_lines_document));
  ::testing::internal::GetCapturedStderr();

  const auto kept = damaged_copies_in(folder.path(), "h.jsonl");
  ASSERT_EQ(kept.size(), 1u);
  // The file is kept as it was, good first line included, not only the part that failed.
  EXPECT_EQ(read_bytes(kept[0]), cut);
}

TEST(AtomicFileWrite, TwoDamagedSavesInOneSecondKeepBoth) {
  TestFolder folder;
  const fs::path target = folder / "a.json";
  // Both saves usually fall in the same second and so ask for the same name with the same time.
  // The second must find another name, not replace the first kept file.
  write_bytes(target, "{1");
  ASSERT_TRUE(write_atomic(target, "[1]"));
  write_bytes(target, "{2");
  ASSERT_TRUE(write_atomic(target, "[2]"));

  const auto kept = damaged_copies_in(folder.path(), "a.json");
  ASSERT_EQ(kept.size(), 2u);
  // Only a difference is checked, since the order of the two is not fixed. Equal bytes would mean
  // that "{1" or "{2" was lost.
  EXPECT_NE(read_bytes(kept[0]), read_bytes(kept[1]));
}

// A save reads no more of its target than the store's cap, and never waits
// on a pipe: what it can't judge is kept aside like damage.
TEST(AtomicFileWrite, TargetsPastTheCapOrNotFilesAreKeptAsideUnread) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> place;
    std::size_t cap;
    std::string reason;  // empty: the target is good and replaced in place
  };
  // The cap itself is allowed: "[1, 2, 3, 4, 5, 66]" is 19 bytes and is read, while 666 makes it
  // 20 and it is refused for its size although it is good JSON. The default cap is 256 << 20,
  // which is 268435456.
  const std::vector<Case> cases = {
      {"a good target at the cap", [](const fs::path& path) { write_bytes(path, "[1, 2, 3, 4, 5, 66]"); }, 19, ""},
      {"a good target one byte past the cap", [](const fs::path& path) { write_bytes(path, "[1, 2, 3, 4, 5, 666]"); },
       19, "it is larger than 19 bytes"},
      {"a huge target with the default cap",
       [](const fs::path& path) {
         write_bytes(path, "[]");
         fs::resize_file(path, kMaxInspectedTargetBytes + 1);  // sparse: no disk taken
       },
       kMaxInspectedTargetBytes, "it is larger than 268435456 bytes"},
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       kMaxInspectedTargetBytes, "it is a named pipe"},
  };
  for (const Case& test_case : cases) {
    // Both savers must judge the target by the same rule, so each case runs through each of them.
    for (const bool with_copy : {false, true}) {
      SCOPED_TRACE(test_case.name + (with_copy ? ", saved with a copy" : ""));
      TestFolder folder;
      const fs::path target = folder / "a.json";
      test_case.place(target);
      ::testing::internal::CaptureStderr();
      const auto saved = with_copy ? write_atomic_with_backup(target, "[9]", check_json_document, test_case.cap)
                                   : write_atomic(target, "[9]", check_json_document, test_case.cap);
      const std::string standard_error = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(saved) << saved.error().message();
      // By now the path must hold a regular file; reading would wait if the pipe were still there.
      EXPECT_EQ(read_bytes(target), "[9]");
      const auto kept = damaged_copies_in(folder.path(), "a.json");
      if (test_case.reason.empty()) {
        EXPECT_THAT(kept, IsEmpty());
        continue;
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_THAT(standard_error, ::testing::HasSubstr("(" + test_case.reason + ")"));
    }
  }
}

// Moves the process into a folder for the life of the object. Declare it after the TestFolder it
// enters, so it is destroyed first and the process has left before that folder's own destructor
// runs.
class CurrentFolder {
 public:
  // The old folder is read in the initialiser, before the body changes it.
  explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~CurrentFolder() { fs::current_path(previous_); }
  // A copy would set the current folder a second time when it is destroyed, so copying is ruled
  // out.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path previous_;
};

TEST(AtomicFileWrite, TargetWithoutFolderPartIsWrittenInCurrentFolder) {
  TestFolder folder;
  // An old leftover of the same target, to show that the sweep also looks in the current folder
  // when the target names none.
  write_bytes(folder / ".plain.json.tmp-99-1", "{");
  set_age(folder / ".plain.json.tmp-99-1", std::chrono::seconds(120));
  {
    CurrentFolder inside(folder.path());
    // The parent path of "plain.json" is empty, so the temporary files, the sweep and the folder
    // flush all have to take that as the current folder.
    ASSERT_TRUE(write_atomic_with_backup("plain.json", "[1]"));
  }
  EXPECT_EQ(read_bytes(folder / "plain.json"), "[1]");
  EXPECT_EQ(read_bytes(folder / "plain.json.bak"), "[1]");
  EXPECT_THAT(temp_names_in(folder.path()), IsEmpty());
}

TEST(AtomicFileWrite, FailuresReturnTheOsErrorAndLeaveNoTemporaryFile) {
  struct FailureCase {
    const char* name;
    std::function<void(const fs::path& folder)> setup;
    std::function<WriteResult(const fs::path& folder)> save;
    std::errc expected;
    const char* untouched;  // file that must keep the bytes "old"
  };
  // Each case fails at a different step: the target's rename, as a file can't replace a folder;
  // the copy's rename, which comes before the target is touched; and making the parent folder,
  // where "plain" is a file.
  const FailureCase cases[] = {
      {"rename over a folder fails at once", [](const fs::path& folder) { fs::create_directory(folder / "a.json"); },
       [](const fs::path& folder) { return write_atomic(folder / "a.json", "new"); }, std::errc::is_a_directory,
       nullptr},
      {"copy failure leaves target as it was",
       [](const fs::path& folder) {
         write_bytes(folder / "a.json", "old");
         fs::create_directory(folder / "a.json.bak");
       },
       [](const fs::path& folder) { return write_atomic_with_backup(folder / "a.json", "new"); },
       std::errc::is_a_directory, "a.json"},
      {"folder that is a file cannot be created", [](const fs::path& folder) { write_bytes(folder / "plain", "old"); },
       [](const fs::path& folder) { return write_atomic(folder / "plain/a.json", "new"); }, std::errc::not_a_directory,
       "plain"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder folder;
    test_case.setup(folder.path());

    const auto outcome = test_case.save(folder.path());

    ASSERT_FALSE(outcome);
    // Two error_code values are equal only when category and number both match, so the save has to
    // report its error in the generic category.
    EXPECT_EQ(outcome.error(), std::make_error_code(test_case.expected)) << outcome.error().message();
    EXPECT_THAT(temp_names_in(folder.path()), IsEmpty());
    if (test_case.untouched) {
      EXPECT_EQ(read_bytes(folder / test_case.untouched), "old");
    }
  }
}

// The check makes a file as a save would, so the system's answer is the
// one a save would get; it leaves nothing behind either way.
TEST(AtomicFileWrite, FolderWritableCheckAnswersAsASaveWouldAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* folder;
    std::optional<std::errc> expected;
  };
  // A missing folder is an error here, although a save would create it: the check makes a file
  // only in a folder that exists.
  const Case cases[] = {
      {"a folder", ".", std::nullopt},
      {"no folder", "missing", std::errc::no_such_file_or_directory},
      {"a file", "plain", std::errc::not_a_directory},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder folder;
    // Serves the "a file" case and is also the one entry that must be left in the folder
    // afterwards.
    write_bytes(folder / "plain", "old");
    const auto checked = check_folder_writable(folder / test_case.folder);
    if (test_case.expected) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), std::make_error_code(*test_case.expected)) << checked.error().message();
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    // Lists every name, not only those of temporary files, so a file left under another name or a
    // "missing" folder made on the way would show.
    EXPECT_EQ(names, std::vector<std::string>{"plain"});
  }
}

TEST(AtomicFileWrite, IoErrorBecomesInternalAppError) {
  TestFolder folder;
  fs::create_directory(folder / "a.json");
  const auto outcome = write_atomic(folder / "a.json", "{}");
  ASSERT_FALSE(outcome);
  const AppError error = app_error_from_io(outcome.error());
  EXPECT_EQ(error.kind, ErrorKind::internal);
  // The message is the system's text alone, without a path; state_file_unwritable is what adds the
  // file's name.
  EXPECT_EQ(error.message, std::make_error_code(std::errc::is_a_directory).message());
}

// How a load should end, given the bytes of the target and of its copy.
enum class Expect { absent, target_value, copy_value, corrupted };

// A case that expects copy_value or corrupted must set target, because the expected message is
// worked out from its bytes.
struct LoadCase {
  const char* name;
  std::optional<std::string> target;  // absent: no file
  std::optional<std::string> copy;
  Expect expect;
};

// Written out here and not taken from kNotUtf8Message, so a change of the message's wording fails
// the test.
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

TEST(AtomicFileLoad, FallsBackToCopyAndNamesTheTargetsFailure) {
  // A missing target is absent even when a copy exists: the copy stands in for a file that can't
  // be read, not for one that is gone. When both are bad, as with "{" and "[", the error quotes
  // the failure of "{".
  const LoadCase cases[] = {
      {"missing file is absent", std::nullopt, std::nullopt, Expect::absent},
      {"missing file is absent even with a copy", std::nullopt, R"({"copy":1})", Expect::absent},
      {"good file wins over a bad copy", R"({"main":1})", "{", Expect::target_value},
      {"good file wins over a good copy", R"({"main":1})", R"({"copy":1})", Expect::target_value},
      {"lone brace with good copy", "{", R"({"copy":1})", Expect::copy_value},
      {"lone brace without copy", "{", std::nullopt, Expect::corrupted},
      {"lone brace with bad copy", "{", "[", Expect::corrupted},
      {"non-UTF-8 with good copy", "{\"a\":\"\xFF\xFE\"}", R"({"copy":1})", Expect::copy_value},
      {"non-UTF-8 without copy", "\xC0\x80", std::nullopt, Expect::corrupted},
      {"non-UTF-8 with non-UTF-8 copy", "\xFF", "\xFF", Expect::corrupted},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder folder;
    const fs::path target = folder / "a.json";
    if (test_case.target) write_bytes(target, *test_case.target);
    if (test_case.copy) write_bytes(backup_path(target), *test_case.copy);
    // The target's own failure, which every message must quote.
    const auto reason = [&]() -> std::string {
      // Looks only for the three invalid bytes this table uses. A new case with other invalid
      // bytes needs them added here, or the parser's message would be expected in place of the
      // reading rule's.
      const bool is_utf8 = test_case.target->find_first_of("\xFF\xFE\xC0") == std::string::npos;
      return is_utf8 ? parse_message(*test_case.target) : kNotUtf8;
    };

    ::testing::internal::CaptureStderr();
    const auto loaded = load_json_with_backup<std::string>(target, kParser);
    const std::string standard_error = ::testing::internal::GetCapturedStderr();

    switch (test_case.expect) {
      case Expect::absent:
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->has_value());
        EXPECT_EQ(standard_error, "");
        break;
      case Expect::target_value:
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->value(), *parse_compact(*test_case.target));
        EXPECT_EQ(standard_error, "");
        break;
      case Expect::copy_value:
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->value(), *parse_compact(*test_case.copy));
        // The whole output is compared, so exactly one line may be written, and it names the
        // target, the reason and the copy.
        EXPECT_EQ(standard_error,
                  target.string() + " is unreadable (" + reason() + "); using " + target.string() + ".bak\n");
        break;
      case Expect::corrupted:
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ErrorKind::internal);
        EXPECT_EQ(loaded.error().message, target.string() + " is corrupted and has no usable backup: " + reason());
        // The failure is returned and not printed as well; reporting it is left to the caller.
        EXPECT_EQ(standard_error, "");
        break;
    }
  }
}

// What a user's machine may leave at a state file's path instead of a file:
// each is refused at once (a named pipe is not waited on), the copy is used
// when there is one, and a save keeps the odd entry aside or fails cleanly.
TEST(AtomicFileLoad, NonFilesAtTheTargetAreRefusedNotWaitedFor) {
  struct NonFile {
    std::string name;
    std::function<void(const fs::path&)> place;
    std::string reason;
  };
  const std::vector<NonFile> cases = {
      {"folder", [](const fs::path& path) { fs::create_directory(path); }, "it is a folder"},
      {"named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is a named pipe"},
      {"link loop",
       [](const fs::path& path) {
         // Two relative links that point at each other, a.json to a.json.other and back, so
         // opening either one ends in the system's error for too many links.
         fs::create_symlink(path.filename().string() + ".other", path);
         fs::create_symlink(path.filename(), path.string() + ".other");
       },
       std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
  };
  for (const NonFile& non_file : cases) {
    for (const bool with_copy : {true, false}) {
      SCOPED_TRACE(non_file.name + (with_copy ? " with a copy" : " without a copy"));
      TestFolder folder;
      const fs::path target = folder / "a.json";
      non_file.place(target);
      if (with_copy) write_bytes(backup_path(target), "[2]");

      ::testing::internal::CaptureStderr();
      const auto loaded = load_json_with_backup<std::string>(target, kParser);
      const std::string standard_error = ::testing::internal::GetCapturedStderr();
      if (with_copy) {
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->value(), "[2]");
        // The reason stands in brackets in the line about the copy, so matching with the brackets
        // checks that it is the whole reason.
        EXPECT_THAT(standard_error, ::testing::HasSubstr("(" + non_file.reason + ")"));
      } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message,
                  target.string() + " is corrupted and has no usable backup: " + non_file.reason);
      }

      ::testing::internal::CaptureStderr();
      // Runs after the load on the same entry: loading writes nothing, so the odd entry is still
      // at the path when the save meets it.
      const auto saved = write_atomic_with_backup(target, "[3]");
      ::testing::internal::GetCapturedStderr();
      if (non_file.name == "folder") {
        EXPECT_FALSE(saved);  // nothing to keep aside: the rename refuses
        EXPECT_TRUE(fs::is_directory(target));
      } else {
        ASSERT_TRUE(saved) << saved.error().message();
        // A pipe or a link is no obstacle, because a rename acts on the entry itself and follows
        // no link. The path then holds a plain file with the new bytes.
        EXPECT_EQ(read_bytes(target), "[3]");
      }
    }
  }
}

TEST(AtomicFileLoad, RelativeTargetIsShownAsFullPath) {
  TestFolder folder;
  write_bytes(folder / "r.json", "{");
  // Declared after folder, so the process leaves the folder before it is destroyed.
  CurrentFolder inside(folder.path());

  const auto loaded = load_json_with_backup<std::string>("r.json", kParser);

  ASSERT_FALSE(loaded);
  // The expected path starts from current_path() and not from folder, as the system may give the
  // current folder with its symbolic links resolved.
  EXPECT_EQ(loaded.error().message,
            (fs::current_path() / "r.json").string() + " is corrupted and has no usable backup: " + parse_message("{"));
}

TEST(AtomicFileRoundTrip, SavedBytesLoadBack) {
  TestFolder folder;
  const fs::path target = folder / "deep/store.json";
  // Has line breaks, indentation and a two-byte character. The parser rewrites the whitespace, so
  // the loaded value is compared in compact form.
  const std::string document = "{\n  \"name\": \"caf\xC3\xA9\",\n  \"rows\": [1, 2, 3]\n}\n";

  ASSERT_TRUE(write_atomic_with_backup(target, document));
  const auto loaded = load_json_with_backup<std::string>(target, kParser);

  ASSERT_TRUE(loaded);
  // Checked before value(), which throws when the target was taken as absent.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(loaded->value(), *parse_compact(document));
}

}  // namespace
}  // namespace pelmar::atomic_file

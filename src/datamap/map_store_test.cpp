/*
 * Runs the map store against real files in a temporary folder and checks both the returned Results
 * and the bytes left on disk. Each test gets a fresh fixture whose store is rooted at a maps
 * subfolder that doesn't exist until something writes. Files are planted with put, bypassing the
 * store, to stage damaged, oversized or stale data, which the store then has to accept, refuse or
 * sweep. The last two tests make changes from several threads and from a second process to
 * exercise the two locks.
 */
#include "datamap/map_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "helpers/uuid.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

constexpr std::string_view kConnection = "conn-1";

class MapStoreTest : public ::testing::Test {
 protected:
  // Builds the path by hand, without connection_store_dir, so the tests also pin the folder
  // layout.
  fs::path file(std::string_view name) const { return folder_ / "maps" / kConnection / name; }
  void put(std::string_view name, const std::string& bytes) {
    fs::create_directories(file(name).parent_path());
    write_bytes(file(name), bytes);
  }

  // Drops the value type, so that load_error can return one type for loads of different record
  // lists.
  template <class T>
  static std::optional<AppError> error_of(const Result<T>& result) {
    return result ? std::nullopt : std::optional<AppError>(result.error());
  }
  // Picks the load by file name for the table of damaged files; a name not listed here goes to
  // load_domains.
  std::optional<AppError> load_error(std::string_view name) const {
    if (name == "notes.json") return error_of(load_notes(store_, kConnection));
    if (name == "vfks.json") return error_of(load_vfks(store_, kConnection));
    if (name == "evidence.json") return error_of(load_evidence(store_, kConnection));
    if (name == "rejected.json") return error_of(load_rejected(store_, kConnection));
    return error_of(load_domains(store_, kConnection));
  }

  // Leaves the id empty unless one is given, which makes upsert_vfk add rather than replace. The
  // creation time stays blank because the store sets it.
  static VirtualFk link(std::string child, std::string id = {}) {
    return VirtualFk{std::move(id), std::move(child), {"customer_id"}, "t:public.customers", {"id"}, std::nullopt, {}};
  }
  static ObjectNote note(std::string node, std::string text, std::string id = {}) {
    return ObjectNote{std::move(id), std::move(node), std::move(text), {}, {}};
  }
  // The endpoints are fixed, as the store matches edges by id alone.
  static Edge edge(std::string id, std::vector<Evidence> evidence) {
    return Edge{std::move(id), "t:s.a", "t:s.b", std::move(evidence)};
  }
  static Evidence item(EvidenceKind kind, std::string detail, std::string at = "2026-01-01T00:00:00Z") {
    return Evidence{kind, std::move(detail), {"b_id"}, {"id"}, std::move(at)};
  }

  // folder_ must stay above store_: members are initialized in declaration order, and store_ takes
  // its root from folder_.
  TestFolder folder_;
  MapStore store_ = new_map_store(folder_ / "maps");
};

TEST_F(MapStoreTest, EveryLoadAndSaveRefusesABadConnectionId) {
  // Covers the ways to fail: one character too long, empty, and characters outside the allowed
  // set. The last id ends in a letter, but not an ASCII one.
  const std::vector<std::string> bad = {std::string(65, 'a'), "", "a.b", "a b", "a\\b", "..", "a/b", "caf\u00e9"};
  for (const std::string& id : bad) {
    // Generic, because the calls below return Results of different value types. It checks kind and
    // message, so a failure for another reason doesn't pass as a refusal.
    const auto refused = [&](const auto& result) {
      return !result && result.error().kind == ErrorKind::queryError &&
             result.error().message == "invalid connection id";
    };
    EXPECT_TRUE(refused(load_vfks(store_, id))) << id;
    EXPECT_TRUE(refused(load_notes(store_, id))) << id;
    EXPECT_TRUE(refused(load_evidence(store_, id))) << id;
    EXPECT_TRUE(refused(load_rejected(store_, id))) << id;
    EXPECT_TRUE(refused(load_domains(store_, id))) << id;
    EXPECT_TRUE(refused(save_rejected(store_, id, {}))) << id;
    EXPECT_TRUE(refused(upsert_vfk(store_, id, link("t:public.orders")))) << id;
    EXPECT_TRUE(refused(upsert_note(store_, id, note("t:public.orders", "x")))) << id;
  }
  // The id is refused before any folder is made, for the saves and upserts too.
  EXPECT_FALSE(fs::exists(folder_ / "maps"));
  // The accepted side of the rule: 64 characters is the longest id allowed, and the next line
  // mixes the allowed kinds of character.
  EXPECT_TRUE(connection_store_dir(folder_.path(), std::string(64, 'Z')));
  EXPECT_TRUE(connection_store_dir(folder_.path(), "A-z_09"));
}

TEST_F(MapStoreTest, MissingFilesLoadEmptyAndTheFirstSaveMakesTheFolders) {
  EXPECT_TRUE(load_vfks(store_, kConnection)->empty());
  EXPECT_TRUE(load_rejected_set(store_, kConnection)->empty());
  EXPECT_FALSE(fs::exists(folder_ / "maps"));
  ASSERT_TRUE(save_rejected(store_, kConnection, {}));
  // The exact bytes are pinned here: an empty list stays on one line, a filled one is indented by
  // two spaces, and no newline follows the last bracket.
  EXPECT_EQ(read_bytes(file("rejected.json")), "[]");
  ASSERT_TRUE(save_rejected(store_, kConnection, {"e:a", "e:b"}));
  EXPECT_EQ(read_bytes(file("rejected.json")), "[\n  \"e:a\",\n  \"e:b\"\n]");
  const auto saved = upsert_vfk(store_, kConnection, link("t:public.orders"));
  ASSERT_TRUE(saved);
  // Pins the field order, the camelCase keys and that a missing note is written as null instead of
  // being left out.
  EXPECT_EQ(read_bytes(file("vfks.json")),
            "[\n  {\n    \"id\": \"" + saved->id +
                "\",\n    \"child\": \"t:public.orders\",\n    \"childColumns\": [\n      \"customer_id\"\n    ],\n"
                "    \"parent\": \"t:public.customers\",\n    \"parentColumns\": [\n      \"id\"\n    ],\n"
                "    \"note\": null,\n    \"createdAt\": \"" +
                saved->created_at + "\"\n  }\n]");
  EXPECT_EQ(*load_vfks(store_, kConnection), std::vector<VirtualFk>{*saved});
}

TEST_F(MapStoreTest, ASaveSweepsTheFoldersTemporaryFilesLeftByACrash) {
  // Plants a file and sets its modification time back, because the sweep decides by name and age.
  const auto age = [&](std::string_view name, std::chrono::seconds by) {
    put(name, "[");
    fs::last_write_time(file(name), fs::file_time_type::clock::now() - by);
  };
  age(".notes.json.tmp-4242-1", std::chrono::seconds(120));
  age(".vfks.json.tmp-4242-2", std::chrono::seconds(120));
  age(".vfks.json.tmp-4242-3", std::chrono::seconds(5));  // may be another process's save in flight
  age("keep.tmp-4242-4", std::chrono::seconds(120));      // not named like a temporary file
  // Saving rejected.json must also clear leftovers of notes.json and vfks.json, as the sweep
  // covers the whole folder.
  ASSERT_TRUE(save_rejected(store_, kConnection, {}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(file("").parent_path())) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".vfks.json.tmp-4242-3", "keep.tmp-4242-4", "rejected.json"}));
}

TEST_F(MapStoreTest, FilesAreCappedAtTwoMebibytesBothWays) {
  // A valid empty array of exactly the cap: 1 + 2097150 + 1 = 2097152 bytes. One more space, added
  // below, takes it over the cap while the JSON stays valid.
  const std::string padded = "[" + std::string(kMapFileCap - 2, ' ') + "]";
  put("rejected.json", padded);
  EXPECT_TRUE(load_rejected(store_, kConnection));
  put("rejected.json", padded + " ");
  EXPECT_EQ(load_rejected(store_, kConnection).error().message, "the file is larger than 2 MB");
  put("evidence.json", std::string(kMapFileCap + 1, ' '));
  EXPECT_EQ(load_evidence(store_, kConnection).error().message, "the file is larger than 2 MB");

  put("rejected.json", "[]");
  // One id is written as "[\n  \"<id>\"\n]": its length plus 8 bytes.
  std::vector<std::string> ids(1, std::string(kMapFileCap - 7, 'x'));
  // The id has 2097145 characters, so the file would be 2097145 + 8 = 2097153 bytes, one over the
  // cap.
  const auto refused = save_rejected(store_, kConnection, ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this would be larger than 2 MB: remove some items first");
  EXPECT_EQ(read_bytes(file("rejected.json")), "[]");
  // One character less gives exactly 2097152 bytes, which is accepted.
  ids[0].pop_back();
  EXPECT_TRUE(save_rejected(store_, kConnection, ids));
  EXPECT_EQ(fs::file_size(file("rejected.json")), kMapFileCap);
}

TEST_F(MapStoreTest, DamagedFilesAreRefusedWholeAndLeftAsTheyAre) {
  struct Case {
    std::string file;
    std::string bytes;
    std::string fragment;
  };
  // Each case is a file, its content and a piece of the expected parser message. They cover a
  // wrong top-level type, blank content, a repeated or missing field, an unknown kind, a bad
  // element in a list and text after the array. One bad element condemns the whole file: nothing
  // is loaded in part.
  const std::vector<Case> cases = {
      {"notes.json", R"({"id":"x"})", "invalid type"},
      {"notes.json", "", "EOF"},
      {"notes.json", "  \n", "EOF"},
      {"vfks.json", "\xEF\xBB\xBF[]", ""},
      {"vfks.json", R"([{"child":"t:.a","child":"t:.a","childColumns":[],"parent":"t:.b","parentColumns":[]}])",
       "duplicate field `child`"},
      {"evidence.json",
       R"([{"edge":{"id":"e:x","from":"t:.a","to":"t:.b","evidence":[{"kind":"guess","detail":"","at":""}]}}])",
       "unknown variant `guess`"},
      {"rejected.json", R"(["e:a", 1])", "invalid type"},
      {"rejected.json", "[] x", "trailing characters"},
      {"domains.json", R"([{"name":"d","tables":[]}])", "missing field `id`"},
  };
  for (const Case& c : cases) {
    put(c.file, c.bytes);
    const std::optional<AppError> error = load_error(c.file);
    ASSERT_TRUE(error) << c.bytes;
    EXPECT_EQ(error->kind, ErrorKind::queryError);
    EXPECT_TRUE(error->message.starts_with(c.file + " is damaged: ")) << error->message;
    EXPECT_NE(error->message.find(c.fragment), std::string::npos) << error->message;
  }
  put("notes.json", R"({"id":"x"})");
  // Both changes load before they write, so a damaged file stops them and keeps its bytes;
  // otherwise a save would replace the whole content with a short list.
  EXPECT_FALSE(upsert_note(store_, kConnection, note("t:public.orders", "hello")));
  EXPECT_FALSE(delete_note(store_, kConnection, "x"));
  EXPECT_EQ(read_bytes(file("notes.json")), R"({"id":"x"})");

  fs::remove(file("vfks.json"));
  fs::create_directories(file("vfks.json"));
  EXPECT_EQ(load_vfks(store_, kConnection).error().message, "not a file");
  EXPECT_EQ(upsert_vfk(store_, kConnection, link("t:public.orders")).error().message, "not a file");
}

TEST_F(MapStoreTest, DeclaredLinksAreAddedReplacedAndCapped) {
  // An id the store doesn't know is treated as a new link: it gets a fresh UUID and the given id
  // is dropped.
  auto first = upsert_vfk(store_, kConnection, link("t:public.orders", "not-stored"));
  ASSERT_TRUE(first);
  EXPECT_NE(first->id, "not-stored");
  EXPECT_TRUE(is_canonical_uuid(first->id));
  EXPECT_EQ(first->note, std::nullopt);

  VirtualFk changed = *first;
  // The no-break space shows that trimming follows Unicode white space rather than ASCII only.
  changed.note = "  \u00a0 paid by  \n";
  changed.created_at = "1999-01-01T00:00:00Z";
  auto replaced = upsert_vfk(store_, kConnection, changed);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->note, "paid by");
  EXPECT_EQ(replaced->created_at, first->created_at);
  changed.note = "   ";
  EXPECT_EQ(upsert_vfk(store_, kConnection, changed)->note, std::nullopt);

  std::vector<VirtualFk> full(kMaxDeclaredLinks, link("t:public.lines"));
  for (std::size_t index = 0; index < full.size(); ++index) full[index].id = "id-" + std::to_string(index);
  // Writes the list directly, which replaces the link from above and avoids 2000 separate upserts.
  ASSERT_TRUE(save_vfks(store_, kConnection, full));
  EXPECT_EQ(upsert_vfk(store_, kConnection, link("t:public.x")).error().message,
            "too many declared links on this connection");
  // At the cap a replacement still goes through, because the list doesn't grow.
  VirtualFk last = full.back();
  last.note = "kept";
  EXPECT_TRUE(upsert_vfk(store_, kConnection, last));
  EXPECT_EQ(load_vfks(store_, kConnection)->back().note, "kept");

  ASSERT_TRUE(delete_vfk(store_, kConnection, "id-0"));
  EXPECT_EQ(load_vfks(store_, kConnection)->size(), kMaxDeclaredLinks - 1);
  EXPECT_EQ(load_vfks(store_, kConnection)->front().id, "id-1");
}

TEST_F(MapStoreTest, NotesAreCheckedTrimmedAndNeverMoved) {
  struct Refusal {
    ObjectNote note;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {note("t:public.orders", " \n\t "), "the note is empty"},
      {note("t:public.orders", std::string(kMaxNoteChars + 1, 'x')), "a note holds at most 8000 characters"},
      {note("public.orders", "x"), "a note belongs to a table or column"},
      {note("c:public.orders", "x"), "a note belongs to a table or column"},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(upsert_note(store_, kConnection, refusal.note).error().message, refusal.message);
  }
  EXPECT_FALSE(fs::exists(file("notes.json")));

  // Each letter takes two bytes in UTF-8, so this is 16000 bytes but 8000 characters: it fits only
  // if the limit counts characters. The four spaces around it below are trimmed before counting.
  std::string longest;
  for (std::size_t index = 0; index < kMaxNoteChars; ++index) longest += "\u00e9";
  auto added = upsert_note(store_, kConnection, note("t:public.orders", "  " + longest + "  ", "mine"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->text, longest);
  EXPECT_NE(added->id, "mine");
  EXPECT_EQ(added->created_at, added->updated_at);
  EXPECT_TRUE(upsert_note(store_, kConnection, note("r:public.f(integer)", "routine")));
  EXPECT_TRUE(upsert_note(store_, kConnection, note("g:.audit", "trigger")));

  auto edited = upsert_note(store_, kConnection, note("t:public.orders", " second ", added->id));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->text, "second");
  EXPECT_EQ(edited->created_at, added->created_at);
  EXPECT_EQ(upsert_note(store_, kConnection, note("t:public.other", "x", added->id)).error().message,
            "a note can't move to another object");

  // save_notes neither checks nor deduplicates, so 5000 equal notes are enough to fill the list.
  std::vector<ObjectNote> full(kMaxNotes, note("t:.a", "n"));
  ASSERT_TRUE(save_notes(store_, kConnection, full));
  EXPECT_EQ(upsert_note(store_, kConnection, note("t:.a", "one more")).error().message,
            "too many notes on this connection");
}

TEST_F(MapStoreTest, DeletingAnUnknownIdRewritesTheFile) {
  // Deleting from a missing file still succeeds and saves, so an empty array is written.
  ASSERT_TRUE(delete_note(store_, kConnection, "nothing"));
  EXPECT_EQ(read_bytes(file("notes.json")), "[]");
  ASSERT_TRUE(delete_vfk(store_, kConnection, "nothing"));
  EXPECT_EQ(read_bytes(file("vfks.json")), "[]");
}

TEST_F(MapStoreTest, ChecksMoveLinksBetweenEvidenceAndRejected) {
  // older and newer share a kind and differ in detail and time, so the later asserts can tell
  // which one was kept.
  const Evidence older = item(EvidenceKind::verified_values, "checked 10", "2026-01-01T00:00:00Z");
  const Evidence newer = item(EvidenceKind::verified_values, "checked 20", "2026-01-02T00:00:00Z");
  const Evidence observed = item(EvidenceKind::observed_history, "joined 3 times");
  const VerifyOutcome confirmed{VerifyConfirmed{10, older}};
  const VerifyOutcome contradicted{VerifyContradicted{10, 2, "2 orphans"}};

  // A rejection with nothing stored writes rejected.json only.
  ASSERT_TRUE(store_check_outcome(store_, kConnection, CheckedLink{edge("e:1", {}), contradicted}));
  EXPECT_EQ(*load_rejected(store_, kConnection), std::vector<std::string>{"e:1"});
  EXPECT_FALSE(fs::exists(file("evidence.json")));
  ASSERT_TRUE(record_rejection(store_, kConnection, "e:1"));
  EXPECT_EQ(load_rejected(store_, kConnection)->size(), 1U);

  // Confirming a rejected link lifts the rejection; a second confirmation replaces the first.
  ASSERT_TRUE(store_check_outcome(store_, kConnection, CheckedLink{edge("e:1", {older}), confirmed}));
  EXPECT_TRUE(load_rejected(store_, kConnection)->empty());
  ASSERT_TRUE(record_evidence(store_, kConnection, StoredEvidence{edge("e:1", {newer})}));
  ASSERT_TRUE(record_evidence(store_, kConnection, StoredEvidence{edge("e:2", {observed, older})}));
  auto records = *load_evidence(store_, kConnection);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].edge.evidence, std::vector<Evidence>{newer});

  // A contradiction drops only the verified items, and a record left empty.
  ASSERT_TRUE(record_rejection(store_, kConnection, "e:2"));
  ASSERT_TRUE(record_rejection(store_, kConnection, "e:1"));
  records = *load_evidence(store_, kConnection);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].edge.id, "e:2");
  EXPECT_EQ(records[0].edge.evidence, std::vector<Evidence>{observed});
  EXPECT_EQ(*load_rejected(store_, kConnection), (std::vector<std::string>{"e:2", "e:1"}));

  // Inconclusive checks and links without columns store nothing.
  const std::string before = read_bytes(file("evidence.json"));
  EXPECT_TRUE(
      store_check_outcome(store_, kConnection, CheckedLink{edge("e:3", {}), VerifyOutcome{VerifyInconclusive{"x"}}}));
  EXPECT_TRUE(store_check_outcome(store_, kConnection, CheckedLink{std::nullopt, confirmed}));
  EXPECT_EQ(read_bytes(file("evidence.json")), before);
}

TEST_F(MapStoreTest, TheTwoFileStepsKeepTheFirstFileWhenTheSecondIsDamaged) {
  // record_rejection saves rejected.json before it loads evidence.json, so the call fails but the
  // rejection is already stored.
  put("evidence.json", "{");
  EXPECT_TRUE(record_rejection(store_, kConnection, "e:1").error().message.starts_with("evidence.json is damaged: "));
  EXPECT_EQ(*load_rejected(store_, kConnection), std::vector<std::string>{"e:1"});
  // Now the other way round: record_evidence writes evidence.json first and fails on
  // rejected.json.
  put("evidence.json", "[]");
  put("rejected.json", "{");
  EXPECT_TRUE(
      record_evidence(store_, kConnection, StoredEvidence{edge("e:1", {item(EvidenceKind::verified_values, "v")})})
          .error()
          .message.starts_with("rejected.json is damaged: "));
  EXPECT_EQ(load_evidence(store_, kConnection)->size(), 1U);
}

TEST_F(MapStoreTest, OnlyTheNewestRejectionsAndEvidenceAreKept) {
  std::vector<std::string> ids;
  std::vector<StoredEvidence> records;
  // kMaxRejected and kMaxStoredEvidence are both 5000, so one loop fills both lists to their caps;
  // if they come to differ, this needs two.
  for (std::size_t index = 0; index < kMaxRejected; ++index) {
    ids.push_back("e:" + std::to_string(index));
    records.push_back(StoredEvidence{edge("e:" + std::to_string(index), {item(EvidenceKind::verified_values, "v")})});
  }
  ASSERT_TRUE(save_rejected(store_, kConnection, ids));
  // This makes 5001 entries, and the oldest, e:0, is dropped, which leaves e:1 in front.
  ASSERT_TRUE(record_rejection(store_, kConnection, "e:new"));
  auto rejected = *load_rejected(store_, kConnection);
  EXPECT_EQ(rejected.size(), kMaxRejected);
  EXPECT_EQ(rejected.front(), "e:1");
  EXPECT_EQ(rejected.back(), "e:new");

  ASSERT_TRUE(save_evidence(store_, kConnection, records));
  ASSERT_TRUE(
      record_evidence(store_, kConnection, StoredEvidence{edge("e:next", {item(EvidenceKind::verified_values, "v")})}));
  auto stored = *load_evidence(store_, kConnection);
  EXPECT_EQ(stored.size(), kMaxStoredEvidence);
  EXPECT_EQ(stored.front().edge.id, "e:1");
  EXPECT_EQ(stored.back().edge.id, "e:next");
}

TEST_F(MapStoreTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int index = 0; index < kEach; ++index) {
        const std::string name = "t" + std::to_string(thread) + "_" + std::to_string(index);
        // Both calls rewrite a whole file, so without the lock two threads could load the same
        // list and the later save would erase the earlier one's entry.
        EXPECT_TRUE(upsert_note(store_, kConnection, note("t:.x", name)));
        EXPECT_TRUE(upsert_vfk(store_, kConnection, link("t:." + name)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 25 names each give 200 notes and 200 links.
  EXPECT_EQ(load_notes(store_, kConnection)->size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(load_vfks(store_, kConnection)->size(), static_cast<std::size_t>(kThreads * kEach));
}

// A second window on the same data folder is another process: every change
// either side was told is saved must be there afterwards.
TEST_F(MapStoreTest, TwoProcessesOnOneFolderLoseNoSavedChange) {
  constexpr int kEach = 80;
  // Reports failure through its return value, because a gtest failure recorded in the child would
  // not reach the parent.
  const auto save_all = [](const MapStore& store, const std::string& who) {
    for (int index = 0; index < kEach; ++index) {
      const std::string name = who + std::to_string(index);
      if (!upsert_note(store, kConnection, note("t:.x", name))) return false;
      if (!upsert_vfk(store, kConnection, link("t:." + name))) return false;
    }
    return true;
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child makes its own store, so the two sides share no mutex and only the lock file keeps
  // them apart. _exit ends the child at once, without exit handlers, so it never runs on into the
  // rest of the test program.
  if (other == 0) ::_exit(save_all(new_map_store(folder_ / "maps"), "b") ? 0 : 2);
  // An EXPECT, so that a failure here still goes on to waitpid and the child is collected.
  EXPECT_TRUE(save_all(store_, "a"));
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed a save";
  EXPECT_EQ(load_notes(store_, kConnection)->size(), 2U * kEach);
  EXPECT_EQ(load_vfks(store_, kConnection)->size(), 2U * kEach);
}

}  // namespace
}  // namespace pelmar

/*
 * Runs the conversation store against real files in a test folder, with an in-memory credential
 * store in place of the system keyring. Most tests save through the fixture and then compare both
 * the returned result and what lies on disk. Broken or misplaced files are made by writing bytes
 * straight to a chat's path, or by sealing chosen plaintext with the fixture's own key cache, so
 * that each one fails at a chosen stage of reading. Listings of such files capture standard error,
 * because the report of a skipped file is part of the behaviour under test.
 */
#include "ai/store/conversation_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/store/conversation_seal.hpp"
#include "atomic_file/test_folder.hpp"
#include "credentials/memory_store.hpp"
#include "records/connection_config.hpp"
#include "records/conversation_records.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// Both are in the lower-case hyphenated form the store accepts and differ only in their first
// digit.
constexpr std::string_view kFirst = "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";
constexpr std::string_view kSecond = "1b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";

// Leaves is_production at its default; the test of the loading rules turns it on for a config of
// its own.
ConnectionConfig connection(std::string id) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = "Shop";
  return config;
}

// The times are left as the record sets them, so tests that depend on created_at assign it
// themselves. The single turn is what the listing later counts as 1.
StoredConversation conversation(std::string_view id, std::string connection_id = "c1") {
  StoredConversation value;
  value.id = std::string(id);
  value.connection_id = std::move(connection_id);
  value.title = "Orders";
  value.turns = {nlohmann::json::parse(R"({"text":"how many orders?","blocks":[]})")};
  return value;
}

// Drops the value and keeps the error, so that calls with different result types can be compared
// in one vector.
template <class T>
Result<void> outcome_of(const Result<T>& result) {
  if (result) return {};
  return fail(result.error());
}

// GoogleTest builds a new fixture for each test, so no file or key carries over from one to the
// next. The members depend on each other in declaration order: keys_ needs credentials_, and
// store_ needs folder_ and keys_, so they must not be reordered.
class ConversationStoreTest : public ::testing::Test {
 protected:
  fs::path assistant() const { return folder_ / "assistant"; }
  // Spells the layout out by hand instead of calling conversation_file_path, so a change of the
  // store's layout makes tests fail.
  fs::path file(std::string_view connection_id, std::string_view id) const {
    return assistant() / "conversations" / std::string(connection_id) / (std::string(id) + ".json");
  }
  // The connection is made from the value's own id, so the refusal of a foreign connection cannot
  // occur through this helper; that test calls save_conversation directly.
  Result<ConversationSummary> save(StoredConversation value, std::optional<ClaudeSession> live = std::nullopt) {
    // Must be built before `value` is moved into the call below.
    const ConnectionConfig chat = connection(value.connection_id);
    return save_conversation(store_, chat, {chat}, std::move(value), live);
  }

  TestFolder folder_;
  MemoryCredentialStore credentials_;
  std::shared_ptr<ConversationKeyCache> keys_ = std::make_shared<ConversationKeyCache>(credentials_);
  ConversationStore store_{folder_ / "assistant" / "conversations", keys_};
};

TEST_F(ConversationStoreTest, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  // One byte over the limit of 64; the last check of this test shows that 64 bytes are still
  // accepted.
  const std::string long_id(65, 'a');
  struct Case {
    std::string connection_id;
    std::string conversation_id;
    std::string message;
  };
  const std::string invalid_connection = "Invalid connection id for a saved conversation.";
  const std::string invalid_conversation = "Invalid conversation id.";
  // Each row has one bad id, so the message shows which of the two checks refused it. The
  // conversation ids are mostly other spellings of a valid UUID: upper case, braces, no hyphens
  // and the URN form.
  const Case cases[] = {
      {long_id, std::string(kFirst), invalid_connection},
      {"", std::string(kFirst), invalid_connection},
      {"a.b", std::string(kFirst), invalid_connection},
      {"..", std::string(kFirst), invalid_connection},
      {"a/b", std::string(kFirst), invalid_connection},
      {"a b", std::string(kFirst), invalid_connection},
      {"c1", "0B6F3C4E-8F1A-4D2B-9C3E-5A6B7C8D9E0F", invalid_conversation},
      {"c1", "{0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f}", invalid_conversation},
      {"c1", "0b6f3c4e8f1a4d2b9c3e5a6b7c8d9e0f", invalid_conversation},
      {"c1", "urn:uuid:0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f", invalid_conversation},
      {"c1", "../../x", invalid_conversation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_id + " " + c.conversation_id);
    // All four calls run before the first assertion, so a file made by any of them would show in
    // the checks after the loop.
    const std::vector<Result<void>> outcomes = {
        outcome_of(save(conversation(c.conversation_id, c.connection_id))),
        outcome_of(read_conversation(store_, c.connection_id, c.conversation_id)),
        delete_conversation_file(store_, c.connection_id, c.conversation_id),
        outcome_of(rename_conversation(store_, c.connection_id, c.conversation_id, "t")),
    };
    for (const Result<void>& outcome : outcomes) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, ErrorKind::queryError);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
  // The listing takes no conversation id, so it is tested apart from the table.
  EXPECT_EQ(list_conversations(store_, long_id).error().message, invalid_connection);
  EXPECT_EQ(list_conversations(store_, "a/b").error().message, invalid_connection);
  // Neither a folder nor a key may exist after the refusals, which shows that the ids are checked
  // before anything is created or sealed.
  EXPECT_FALSE(fs::exists(folder_ / "assistant"));
  EXPECT_FALSE(credentials_.secret("assistant.key")) << "not even the key was asked for";
  EXPECT_TRUE(list_conversations(store_, std::string(64, 'a'))->chats.empty());
}

TEST_F(ConversationStoreTest, SaveKeepsCreatedAtAndTheEarlierSessionAndReadsBack) {
  StoredConversation first = conversation(kFirst);
  // 0 counts as unset, so the store fills in its own clock reading, the same one it uses for
  // updated_at.
  first.created_at = 0;
  // Put into the conversation itself and not passed as `live`; with no earlier file either, the
  // saved record must have no session.
  first.claude = ClaudeSession{"sent-by-the-panel", true, "s", std::nullopt, "opus"};
  auto saved = save(first);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_GE(saved->created_at, 1);
  EXPECT_EQ(saved->created_at, saved->updated_at);
  auto read = read_conversation(store_, "c1", kFirst);
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->claude) << "the panel's session is never taken";

  const ClaudeSession live{"5c1d", true, "sys", ServerVersion{"PostgreSQL", "16", "PostgreSQL 16"}, "sonnet"};
  StoredConversation again = conversation(kFirst);
  // 42 here and 7 below are valid times, but the file already has one, and that one must survive
  // both saves.
  again.created_at = 42;
  ASSERT_TRUE(save(again, live));
  again.created_at = 7;
  // Saved without a live session, so the one written by the save before must be carried over from
  // the file.
  auto third = save(again);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->created_at, saved->created_at);
  read = read_conversation(store_, "c1", kFirst);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->claude, live) << "without a live session the file's stays";
  EXPECT_EQ((*read)->created_at, saved->created_at);

  StoredConversation given = conversation(kSecond);
  // No file exists under the second id, so the caller's own time is taken.
  given.created_at = 1234;
  EXPECT_EQ(save(given)->created_at, 1234);
}

TEST_F(ConversationStoreTest, SizeLimitIsExact) {
  // One turn whose text fills the conversation; the store rewrites createdAt
  // and updatedAt to 13-digit times, so they are given that width here.
  StoredConversation value = conversation(kFirst);
  value.created_at = 1000000000000;
  value.updated_at = 1000000000000;
  // Measures the JSON with an empty text, then fills the text with one-byte characters that need
  // no escaping. Each "x" adds exactly one byte, so `bytes - base` of them reach the wanted
  // length.
  const auto sized = [&](std::size_t bytes) {
    value.turns = {nlohmann::json{{"text", ""}}};
    const std::size_t base = record::to_compact_json(value)->size();
    value.turns = {nlohmann::json{{"text", std::string(bytes - base, 'x')}}};
    return value;
  };
  // Checks the helper itself first; if its arithmetic were off, the two saves below would not test
  // the edge.
  ASSERT_EQ(record::to_compact_json(sized(kMaxConversationBytes))->size(), kMaxConversationBytes);
  auto fits = save(sized(kMaxConversationBytes));
  ASSERT_TRUE(fits) << fits.error().message;
  auto back = read_conversation(store_, "c1", kFirst);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(record::to_compact_json(**back)->size(), kMaxConversationBytes);

  // Taken before the refused save, to show that one byte too many leaves the earlier file as it
  // was.
  const std::string before = read_bytes(file("c1", kFirst));
  auto refused = save(sized(kMaxConversationBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message, "This conversation is too large to save (16 MB) — start a new chat.");
  EXPECT_EQ(read_bytes(file("c1", kFirst)), before);
}

TEST_F(ConversationStoreTest, WrongConnectionRenameAndDelete) {
  const ConnectionConfig other = connection("c2");
  // The config says "c2" and the conversation "c1": both ids are well formed, so only the
  // comparison between them can refuse this.
  auto refused = save_conversation(store_, other, {other}, conversation(kFirst, "c1"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This conversation belongs to another connection.");

  ASSERT_TRUE(save(conversation(kFirst)));
  // Leading and trailing blanks go, and the run with the line break in the middle becomes one
  // space.
  auto renamed = rename_conversation(store_, "c1", kFirst, "  Late \n orders\t");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "Late orders");
  EXPECT_EQ(rename_conversation(store_, "c1", kFirst, " \n ").error().message, "Give the conversation a name.");
  // A long title is cut and not refused: 200 characters come back as 120.
  EXPECT_EQ(rename_conversation(store_, "c1", kFirst, std::string(200, 'y'))->title, std::string(120, 'y'));

  ASSERT_TRUE(delete_conversation_file(store_, "c1", kFirst));
  ASSERT_TRUE(delete_conversation_file(store_, "c1", kFirst)) << "deleting twice succeeds";
  EXPECT_TRUE(fs::is_directory(file("c1", kFirst).parent_path()));
  // The result itself is a success; it is the optional inside that is empty.
  EXPECT_FALSE(*read_conversation(store_, "c1", kFirst));
  EXPECT_EQ(rename_conversation(store_, "c1", kFirst, "x").error().message, "That conversation no longer exists.");
}

// Puts good, misplaced, damaged and wrongly named files in one folder to show that each kind is
// treated differently. Later parts build on what the first listing left behind, so their order
// matters.
TEST_F(ConversationStoreTest, ListingSkipsFilesThatDoNotOpenWhereTheyLie) {
  EXPECT_TRUE(list_conversations(store_, "c1")->chats.empty()) << "never saved: empty, no error";
  StoredConversation older = conversation(kFirst);
  ASSERT_TRUE(save(older));
  StoredConversation newer = conversation(kSecond);
  newer.title = "Newer";
  ASSERT_TRUE(save(newer));
  const fs::path folder = file("c1", kFirst).parent_path();
  // Moved to another conversation's name: its label no longer matches.
  constexpr std::string_view kMoved = "2b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";
  fs::copy_file(file("c1", kFirst), file("c1", kMoved));
  write_bytes(folder / "3b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f.json", "{not sealed");
  // This name and the upper-case one below are no canonical ids, so the listing must pass over
  // them without reading or reporting them.
  write_bytes(folder / "notes.json", "x");
  write_bytes(folder / "0B6F3C4E-8F1A-4D2B-9C3E-5A6B7C8D9E0F.json", "x");

  ::testing::internal::CaptureStderr();
  auto listed = list_conversations(store_, "c1");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed);
  // Of the six files in the folder only the two saved ones are listed.
  ASSERT_EQ(listed->chats.size(), 2u);
  EXPECT_EQ(listed->chats[0].title, "Newer");
  EXPECT_EQ(listed->chats[1].id, kFirst);
  EXPECT_EQ(listed->chats[1].turns, 1u);
  EXPECT_NE(errors.find("skipping saved conversation 2b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f.json: A saved conversation "
                        "could not be decrypted (wrong key, or the file was changed).\n"),
            std::string::npos)
      << errors;
  // Bytes that are no sealed file are kept aside, not skipped.
  EXPECT_NE(errors.find("3b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f.json is damaged (A saved conversation is damaged.); its "
                        "bytes are kept in "),
            std::string::npos)
      << errors;
  // Only the file that is no envelope is moved. The copied one is a whole envelope that fails
  // under its new label, so it stays in place.
  EXPECT_EQ(listed->kept_aside.size(), 1u);
  EXPECT_EQ(errors.find("notes.json"), std::string::npos);
  // One line for the copied file and one for the damaged one; the two names that are no ids add
  // none.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2);

  // A file sealed for its place whose content names another conversation.
  StoredConversation foreign = conversation(kFirst);
  const std::string plain = *record::to_compact_json(foreign);
  // Sealed with the label of its new place, so decryption succeeds and only the comparison of the
  // ids inside the record can catch it.
  write_bytes(file("c1", kMoved), *encrypt_conversation(*keys_, conversation_label("c1", kMoved), plain));
  EXPECT_EQ(read_conversation(store_, "c1", kMoved).error().message,
            "A saved conversation doesn't belong where it was found.");

  // Without a usable key every file is skipped, while saving fails with the key's error.
  MemoryCredentialStore locked;
  locked.fail_with(MemoryCredentialStore::Operation::read, "locked");
  // Same folder but a key cache of its own, so the key already held by the fixture's cache is of
  // no help.
  const ConversationStore no_key(store_.folder(), std::make_shared<ConversationKeyCache>(locked));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(list_conversations(no_key, "c1")->chats.empty());
  EXPECT_TRUE(list_conversations(no_key, "c1")->kept_aside.empty()) << "a missing key damages no file";
  // Two listings of three files each, 2 x 3 = 6: the two saved chats and the misplaced one. The
  // damaged file was renamed by the first listing and is no longer seen.
  EXPECT_EQ(std::ranges::count(::testing::internal::GetCapturedStderr(), '\n'), 6);
  const ConnectionConfig chat = connection("c1");
  // The earlier file cannot be read without the key either, but that is treated as no file; the
  // error reported comes from sealing.
  EXPECT_EQ(save_conversation(no_key, chat, {chat}, conversation(kFirst), std::nullopt).error().message,
            "Could not read the assistant's encryption key. Could not read the secret from the Secret Service "
            "keyring: locked");
}

// Sealed for their place, but their plaintext does not read as a conversation.
TEST_F(ConversationStoreTest, DamagedPlaintextIsAnErrorAndListingKeepsItAside) {
  // Left open after "turns": so that each case can supply the rest of the object.
  const std::string head = R"({"id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","connectionId":"c1","turns":)";
  struct Case {
    std::string name;
    std::string plaintext;
    std::string message;
  };
  // Each case stops at another point after decryption. The byte 0xff never occurs in UTF-8, so
  // that case fails before parsing. 128 arrays inside the outer object make 129 levels. The last
  // case is valid JSON that lacks a required member.
  const Case cases[] = {
      {"not UTF-8", head + "[\"\xff\"]}", "stream did not contain valid UTF-8"},
      {"129 levels", head + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
      {"cut short", head + "[", "<any>"},
      {"no connection", R"({"id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f"})", "missing field `connectionId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the right label and key, so decryption succeeds and the failure must come from the
    // plaintext.
    const std::string sealed = *encrypt_conversation(*keys_, conversation_label("c1", kFirst), c.plaintext);
    fs::create_directories(file("c1", kFirst).parent_path());
    write_bytes(file("c1", kFirst), sealed);
    auto read = read_conversation(store_, "c1", kFirst);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::internal);
    // The text of the parser's message for a cut-off document is left open; the failure and its
    // kind are still checked.
    if (c.message != "<any>") {
      EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
    }
    // Only the listing renames damaged files; a plain read must leave them in place, whatever it
    // reports.
    EXPECT_EQ(read_bytes(file("c1", kFirst)), sealed) << "reading alone moves nothing";
    ::testing::internal::CaptureStderr();
    auto listed = list_conversations(store_, "c1");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listed->chats.empty());
    ASSERT_EQ(listed->kept_aside.size(), 1u);
    // The bytes aside are compared with the sealed text, to show that the file was moved and not
    // rewritten.
    EXPECT_EQ(read_bytes(listed->kept_aside[0]), sealed);
    EXPECT_FALSE(fs::exists(file("c1", kFirst)));
    // Clears the folder for the next case, which writes the same file name again.
    fs::remove(listed->kept_aside[0]);
  }
}

TEST_F(ConversationStoreTest, AFileCutShortEmptiedOrNotJsonIsKeptAsideOnceAndTheOthersListed) {
  ASSERT_TRUE(save(conversation(kFirst)));
  ASSERT_TRUE(save(conversation(kSecond)));
  // Read while the file is still good, so that the first case can be a true prefix of a sealed
  // file.
  const std::string whole = read_bytes(file("c1", kSecond));
  // The empty file matters as a case of its own: it exists, so it counts as damaged, while a
  // missing file is simply no conversation.
  const std::string cases[] = {whole.substr(0, whole.size() / 2), "", "not json at all"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    // Creates the file anew from the second case on, since the listing before has renamed it.
    write_bytes(file("c1", kSecond), bytes);
    ::testing::internal::CaptureStderr();
    auto listed = list_conversations(store_, "c1");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->chats.size(), 1u);
    // The good chat must still be listed although its neighbour is damaged.
    EXPECT_EQ(listed->chats[0].id, kFirst);
    ASSERT_EQ(listed->kept_aside.size(), 1u);
    const fs::path aside = listed->kept_aside[0];
    // The addition follows ".json", so the new name no longer reads as a conversation file.
    EXPECT_TRUE(aside.filename().string().starts_with(std::string(kSecond) + ".json.damaged-")) << aside;
    EXPECT_EQ(read_bytes(aside), bytes);
    EXPECT_NE(errors.find("its bytes are kept in " + aside.string()), std::string::npos) << errors;
    // Said once: the next listing finds nothing more to keep.
    EXPECT_TRUE(list_conversations(store_, "c1")->kept_aside.empty());
    fs::remove(aside);
  }
}

// Saves under a connection with default settings, then loads under the same id marked as
// production, so the difference comes from the policy at load time alone.
TEST_F(ConversationStoreTest, LoadingAppliesTheCurrentRules) {
  StoredConversation value = conversation(kFirst);
  value.turns = {nlohmann::json::parse(
      R"({"text":"q","blocks":[{"kind":"tool","ui":{"kind":"table","connection":{"id":"c1"},"rows":[[1],[2]]}}]})")};
  ASSERT_TRUE(save(value));
  ConnectionConfig now_production = connection("c1");
  now_production.is_production = true;
  auto loaded = load_conversation_stripped(store_, now_production, {now_production}, kFirst);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message);
  EXPECT_TRUE((*loaded)->stripped);
  EXPECT_EQ((*loaded)->title, "Orders");
  // The two saved rows are gone and storedFrom is 2 in the copy handed out.
  EXPECT_EQ((*loaded)->turns[0]["blocks"][0]["ui"]["rows"], nlohmann::json::array());
  EXPECT_EQ((*loaded)->turns[0]["blocks"][0]["ui"]["storedFrom"], 2);
  EXPECT_FALSE((*read_conversation(store_, "c1", kFirst))->stripped) << "the file itself is unchanged";
  // Nothing was saved under the second id: the load succeeds with no conversation, and the policy
  // has nothing to work on.
  EXPECT_FALSE(*load_conversation_stripped(store_, now_production, {}, kSecond));
}

TEST_F(ConversationStoreTest, FilesAndFoldersArePrivate) {
  ASSERT_TRUE(save(conversation(kFirst)));
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits, so the values compare directly with permission modes.
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(file("c1", kFirst)), 0600u);
  // All three levels are checked, because the first save has to create each of them and one made
  // with wider permissions would expose the names below it.
  EXPECT_EQ(mode(file("c1", kFirst).parent_path()), 0700u);
  EXPECT_EQ(mode(assistant() / "conversations"), 0700u);
  EXPECT_EQ(mode(assistant()), 0700u);
  std::size_t entries = 0;
  // directory_iterator also returns names with a leading dot, so a leftover temporary file would
  // raise the count to 2.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file("c1", kFirst).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

TEST_F(ConversationStoreTest, PurgeDeletesByAge) {
  const fs::path conversations = store_.folder();
  // Creates the file now and sets its modification time back, so ages are tested without waiting.
  // Creating folders here also allows ones that the store itself would refuse. A failed ASSERT
  // leaves only this lambda, not the test.
  const auto aged = [](const fs::path& path, std::int64_t seconds) {
    fs::create_directories(path.parent_path());
    write_bytes(path, "x");
    const std::time_t when = std::time(nullptr) - seconds;
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  const std::int64_t day = 24 * 3600;
  // One day past the 30 days of retention, with the next file one day short of it.
  aged(conversations / "c1" / (std::string(kFirst) + ".json"), 31 * day);
  aged(conversations / "c1" / (std::string(kSecond) + ".json"), 29 * day);
  // Two hours and 30 minutes lie on either side of the one-hour limit for temporary files.
  aged(conversations / "c1" / ".0b6f.json.tmp-1-1", 2 * 3600);
  aged(conversations / "c1" / ".1b6f.json.tmp-1-2", 30 * 60);
  // Far older than the retention, as is the upper-case name below, but neither is a conversation
  // file name, so both must stay.
  aged(conversations / "c1" / "notes.json", 90 * day);
  aged(conversations / "c1" / "0B6F3C4E-8F1A-4D2B-9C3E-5A6B7C8D9E0F.json", 90 * day);
  aged(conversations / "c2" / (std::string(kFirst) + ".json"), 40 * day);
  // The only file in its folder, so removing it must take the folder along even though no chat was
  // deleted there.
  aged(conversations / "c3" / ".2b6f.json.tmp-1-3", 3 * 3600);
  // The dots make this no connection id, so the folder is not entered, however old its files are.
  // The file after it lies directly in the conversations folder, outside any connection folder,
  // and must stay as well.
  aged(conversations / "not.an.id" / (std::string(kFirst) + ".json"), 40 * day);
  aged(conversations / (std::string(kFirst) + ".json"), 40 * day);

  // The expired chats in "c1" and "c2" make 2; the two temporary files removed in the same run are
  // not counted.
  EXPECT_EQ(purge_conversation_files(conversations, kConversationRetention), 2u);
  EXPECT_FALSE(fs::exists(conversations / "c1" / (std::string(kFirst) + ".json")));
  EXPECT_TRUE(fs::exists(conversations / "c1" / (std::string(kSecond) + ".json")));
  EXPECT_FALSE(fs::exists(conversations / "c1" / ".0b6f.json.tmp-1-1"));
  EXPECT_TRUE(fs::exists(conversations / "c1" / ".1b6f.json.tmp-1-2"));
  EXPECT_TRUE(fs::exists(conversations / "c1" / "notes.json"));
  EXPECT_TRUE(fs::exists(conversations / "c1" / "0B6F3C4E-8F1A-4D2B-9C3E-5A6B7C8D9E0F.json"));
  EXPECT_FALSE(fs::exists(conversations / "c2")) << "a folder left empty goes";
  EXPECT_FALSE(fs::exists(conversations / "c3"));
  EXPECT_TRUE(fs::exists(conversations / "not.an.id" / (std::string(kFirst) + ".json")));
  EXPECT_TRUE(fs::exists(conversations / (std::string(kFirst) + ".json")));
  // A folder that does not exist gives 0 and no error.
  EXPECT_EQ(purge_conversation_files(folder_ / "missing", kConversationRetention), 0u);
}

}  // namespace
}  // namespace pelmar

/*
 * Runs the synchronous shell commands by name and checks the JSON reply, the files on disk and the
 * grants that remain. Save grants come either from a scripted dialog through pick_for_save or
 * straight from the store's remember. Taking a grant at the end of a step both tests whether it
 * survived and clears it for the next one. The manual clock lets grants expire without waiting.
 */
#include "shell_commands/sync_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/json_node.hpp"
#include "shell_commands/test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::ManualClock;
using testing_support::read_file;
using testing_support::ShellApp;
using testing_support::TestFolder;

// json::escaped adds the quotes around the message, so the format has quotes only around the kind,
// which goes in as it is.
std::string error_json(std::string_view kind, std::string_view message) {
  return fmt::format(R"({{"detail":null,"kind":"{}","message":{}}})", kind, json::escaped(message));
}

// `path` is the spelling the command was sent, which may differ from the picked one.
std::string refusal(std::string_view path) {
  return error_json(
      "queryError",
      fmt::format("Refusing to write {}: files can only be saved to a location chosen in the Save dialog.", path));
}

std::string write_text_args(std::string_view path, std::string_view contents) {
  return fmt::format(R"({{"path": {}, "contents": {}}})", json::escaped(path), json::escaped(contents));
}

std::string write_base64_args(std::string_view path, std::string_view data) {
  return fmt::format(R"({{"path": {}, "data": {}}})", json::escaped(path), json::escaped(data));
}

class SyncCommands : public ::testing::Test {
 protected:
  // Picks the path in the Save dialog as the front end would.
  void pick_for_save(const fs::path& path) {
    shell.app.shell().script_dialog(DialogAnswer(std::optional<fs::path>(path)));
    // The reply is the text the grant was stored under. A failed ASSERT leaves only this helper,
    // so the calling test carries on without its grant.
    ASSERT_EQ(shell.app.call("pick_save_path", R"({"options": {}})").json, json::escaped(path.native()));
  }
  Reply call(std::string_view name, const std::string& arguments, std::string_view label = "main") {
    return shell.app.call(name, arguments, label);
  }

  // The shell is built from the clock, so the clock must come first.
  ManualClock clock;
  ShellApp shell{clock};
  TestFolder folder;
};

TEST_F(SyncCommands, WriteTextFileWritesAPickedPathOnce) {
  const fs::path target = folder / "notes.txt";
  pick_for_save(target);
  // The two-byte é and the CRLF show that the text is written byte for byte, with no conversion of
  // encoding or line ends.
  Reply written = call("write_text_file", write_text_args(target.native(), "h\xC3\xA9llo\r\n"));
  EXPECT_EQ(written.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(written.json, "null");
  EXPECT_EQ(read_file(target), "h\xC3\xA9llo\r\n");

  Reply again = call("write_text_file", write_text_args(target.native(), "second"));
  EXPECT_EQ(again.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(again.json, refusal(target.native()));
  // The refused second write must leave the first content as it was.
  EXPECT_EQ(read_file(target), "h\xC3\xA9llo\r\n");
}

TEST_F(SyncCommands, WriteTextFileReplacesTheWholeContent) {
  const fs::path target = folder / "notes.txt";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the command runs. It is longer than "short", so a write without truncation would leave a
  // visible tail.
  std::ofstream(target) << "a much longer earlier content";
  pick_for_save(target);
  EXPECT_EQ(call("write_text_file", write_text_args(target.native(), "short")).json, "null");
  EXPECT_EQ(read_file(target), "short");
}

TEST_F(SyncCommands, WritesWithoutAValidSaveGrantAreRefusedAndTouchNothing) {
  const fs::path picked = folder / "Report.csv";
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    fs::path sent;
    // Whether a grant for `picked` can still be taken after the refusal. A path that does not
    // match leaves the grant alone; an expired one is removed by the attempt.
    bool save_grant_survives;
    bool open_grant_survives;
  } cases[] = {
      {"never picked", [] {}, folder / "other.csv", false, false},
      {"picked in the open dialog", [&] { shell.open_grants->remember(picked); }, picked, false, true},
      {"picked 30 minutes ago",
       [&] {
         shell.save_grants->remember(picked);
         // The clock stays advanced for the later rows, which is harmless because they remember
         // the path again at the new time.
         clock.advance(seconds(1800));
       },
       picked, false, false},
      {"other letter case", [&] { shell.save_grants->remember(picked); }, folder / "report.csv", true, false},
      {"dot-dot alias", [&] { shell.save_grants->remember(picked); }, folder / "sub" / ".." / "Report.csv", true,
       false},
  };
  // With "sub" present, "sub/../Report.csv" leads to a real place, so its refusal comes from the
  // comparison and not from a missing folder.
  fs::create_directory(folder / "sub");
  for (const auto& test : cases) {
    test.arrange();
    Reply reply = call("write_text_file", write_text_args(test.sent.native(), "x"));
    EXPECT_EQ(reply.json, refusal(test.sent.native())) << test.name;
    EXPECT_FALSE(fs::exists(picked)) << test.name;
    EXPECT_FALSE(fs::exists(folder / "report.csv")) << test.name;
    EXPECT_FALSE(fs::exists(folder / "other.csv")) << test.name;
    // These takes also empty both stores, so no grant reaches the next row.
    EXPECT_EQ(take_path_grant(*shell.save_grants, picked.native()), test.save_grant_survives) << test.name;
    EXPECT_EQ(take_path_grant(*shell.open_grants, picked.native()), test.open_grant_survives) << test.name;
  }
}

// Spellings that compare equal to the picked path are accepted, and the
// bytes go to the picked file even where the spelling would name another.
TEST_F(SyncCommands, EquivalentSpellingsWriteThePickedFile) {
  // Lets "x/y.txt" be created, so its absence at the end means something.
  fs::create_directory(folder / "x");
  const struct {
    fs::path picked;
    std::string sent;
  } cases[] = {
      {folder / "a.txt", (folder / "a.txt").native() + "/"},
      {folder / "b.txt", folder.path().native() + "//./b.txt"},
      {folder / "x\\y.txt", (folder / "x" / "y.txt").native()},
  };
  for (const auto& test : cases) {
    pick_for_save(test.picked);
    EXPECT_EQ(call("write_text_file", write_text_args(test.sent, "ok")).json, "null") << test.sent;
    EXPECT_EQ(read_file(test.picked), "ok") << test.sent;
  }
  EXPECT_FALSE(fs::exists(folder / "x" / "y.txt"));
}

// Tries a link to an existing file, which could be overwritten, and one to a missing file, which
// could be created. The link appears after the pick, so the name no longer means what the dialog
// showed.
TEST_F(SyncCommands, ALinkPlacedAtThePickedNameIsNotFollowed) {
  const fs::path victim = folder / "victim.txt";
  std::ofstream(victim) << "secret";
  for (const fs::path& link_target : {victim, folder / "new.txt"}) {
    const fs::path picked = folder / "out.txt";
    pick_for_save(picked);
    fs::create_symlink(link_target, picked);
    EXPECT_EQ(call("write_text_file", write_text_args(picked.native(), "x")).json,
              error_json("internal", "Too many levels of symbolic links"));
    EXPECT_EQ(call("write_text_file", write_text_args(picked.native(), "x")).json, refusal(picked.native()))
        << "the failed write used up the grant";
    // Removes the link, not its target, so the next round can create a link under the same name.
    fs::remove(picked);
  }
  EXPECT_EQ(read_file(victim), "secret");
  EXPECT_FALSE(fs::exists(folder / "new.txt"));
}

// Only a link at the last component is refused. A linked folder above it is followed, so the file
// lands in "real".
TEST_F(SyncCommands, FoldersAboveThePickedNameResolveAsWhenBrowsed) {
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  pick_for_save(folder / "linked" / "out.txt");
  EXPECT_EQ(call("write_text_file", write_text_args((folder / "linked" / "out.txt").native(), "x")).json, "null");
  EXPECT_EQ(read_file(folder / "real" / "out.txt"), "x");
}

// The parent folder does not exist, so the first write fails in the file system. The second gets
// the grant refusal instead of the same error, which shows the grant was spent.
TEST_F(SyncCommands, AFailedWriteUsesUpTheGrant) {
  const fs::path target = folder / "missing" / "out.txt";
  pick_for_save(target);
  EXPECT_EQ(call("write_text_file", write_text_args(target.native(), "x")).json,
            error_json("internal", "No such file or directory"));
  EXPECT_EQ(call("write_text_file", write_text_args(target.native(), "x")).json, refusal(target.native()));
}

// Only the first marker is cut off. "a;base64,b;base64,QQ==" leaves "b;base64,QQ==", where ';'
// (code 59) sits at offset 1; in "QU#D" the '#' (code 35) sits at offset 2. "iVBORw==" gives the
// four bytes 89 50 4E 47, and empty data is valid and writes an empty file.
TEST_F(SyncCommands, WriteBase64FileDecodesBeforeTakingTheGrant) {
  const fs::path target = folder / "chart.png";
  const struct {
    std::string_view data;
    std::string_view reply;  // empty: written, answered null
    std::string_view bytes;
  } cases[] = {
      {"data:image/png;base64,iVBORw==", "", "\x89PNG"},
      {"iVBORw==", "", "\x89PNG"},
      {"", "", ""},
      {"QQ", "invalid image data: Invalid padding.", ""},
      {"data:image/png;base64,QQ==;base64,QQ==", "invalid image data: Invalid padding.", ""},
      {"data:text/plain;base64,QU#D", "invalid image data: Invalid symbol 35, offset 2.", ""},
      {"a;base64,b;base64,QQ==", "invalid image data: Invalid symbol 59, offset 1.", ""},
  };
  for (const auto& test : cases) {
    // Clears the file an earlier row may have written, so the existence check speaks for this row
    // alone.
    fs::remove(target);
    pick_for_save(target);
    Reply reply = call("write_base64_file", write_base64_args(target.native(), test.data));
    if (test.reply.empty()) {
      EXPECT_EQ(reply.json, "null") << test.data;
      EXPECT_EQ(read_file(target), test.bytes) << test.data;
      EXPECT_FALSE(take_path_grant(*shell.save_grants, target.native()));
    } else {
      EXPECT_EQ(reply.json, error_json("queryError", test.reply)) << test.data;
      EXPECT_FALSE(fs::exists(target)) << test.data;
      // The take proves the grant survived bad data and also spends it, so no row leaves one
      // behind.
      EXPECT_TRUE(take_path_grant(*shell.save_grants, target.native())) << "the grant stays usable";
    }
  }
  // The data is valid here, so decoding passes and the missing grant is what stops the write.
  EXPECT_EQ(call("write_base64_file", write_base64_args(target.native(), "QQ==")).json, refusal(target.native()));
}

// Nothing is picked beforehand, yet the call succeeds.
TEST_F(SyncCommands, RememberFileAddsThePathToTheScopeWithoutAGrant) {
  EXPECT_EQ(call("remember_file", R"({"path": "/data/conn.env"})").json, "null");
  EXPECT_EQ(shell.app.shell().scoped_files(), std::vector<fs::path>{"/data/conn.env"});

  shell.app.shell().set_scope_failure("invalid glob pattern");
  EXPECT_EQ(call("remember_file", R"({"path": "/data/[x"})").json, error_json("internal", "invalid glob pattern"));
  // The path whose call failed was not added, so the count stays at one.
  EXPECT_EQ(shell.app.shell().scoped_files().size(), 1U);
}

// The calling window's label selects the document; the arguments are empty. The repeated "doc__a1"
// row shows that reading does not use the entry up.
TEST_F(SyncCommands, DocWindowContentAnswersTheCallingWindowsDocument) {
  shell.docs->put("doc__a1", DocEntry{"Plan \"v2\"", "# Title\n"});
  const std::string document = R"({"title":"Plan \"v2\"","markdown":"# Title\n"})";
  const struct {
    std::string_view label;
    std::string reply;
  } cases[] = {
      {"doc__a1", document},
      {"doc__a1", document},
      {"main", error_json("queryError", "no document for this window")},
      {"doc__b2", error_json("queryError", "no document for this window")},
  };
  for (const auto& test : cases) EXPECT_EQ(call("doc_window_content", "{}", test.label).json, test.reply);
}

// A missing field means true, although the stored flag starts out false. An array is read by
// position, so [false] sets the flag's field, and unknown keys are ignored. The expected values
// alternate from the initial false, so a call that stored nothing would fail its row.
TEST_F(SyncCommands, SetQueryOptionsStoresTheMysqlWarningsFlag) {
  EXPECT_FALSE(shell.query_options->mysql_warnings.load()) << "off until the first call";
  const struct {
    std::string_view arguments;
    bool flag;
  } cases[] = {
      {R"({"options": {}})", true},
      {R"({"options": {"mysqlWarnings": false}})", false},
      {R"({"options": {"mysqlWarnings": true, "other": 1}})", true},
      {R"({"options": [false]})", false},
      {R"({"options": []})", true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(call("set_query_options", std::string(test.arguments)).json, "null") << test.arguments;
    EXPECT_EQ(shell.query_options->mysql_warnings.load(), test.flag) << test.arguments;
  }
}

// Both calls name a path with a valid grant but lack their second argument. One grant is
// remembered before the loop, and the final take shows that neither call spent it.
TEST_F(SyncCommands, MissingArgumentsAreAnsweredBeforeAnyGrantIsTaken) {
  const fs::path target = folder / "kept.txt";
  shell.save_grants->remember(target);
  for (std::string_view command : {"write_text_file", "write_base64_file"}) {
    Reply reply = call(command, fmt::format(R"({{"path": {}}})", json::escaped(target.native())));
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << command;
    EXPECT_TRUE(reply.json.starts_with("\"invalid args `")) << reply.json;
  }
  EXPECT_TRUE(take_path_grant(*shell.save_grants, target.native()));
}

}  // namespace
}  // namespace pelmar

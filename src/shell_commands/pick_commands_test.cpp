/*
 * Drives the pick commands by name through a test app whose shell records dialog requests and
 * plays back scripted answers. A test queues an answer, makes the call, then compares the JSON
 * reply, the recorded request and the two grant stores. Requests and grants pile up over the calls
 * of one test. The concurrency test scripts nothing, leaves its dialogs open and ends them by
 * hand.
 */
#include "shell_commands/pick_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "records/json_node.hpp"
#include "shell_commands/test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using testing_support::ManualClock;
using testing_support::ShellApp;

DialogAnswer chose(const fs::path& path) { return DialogAnswer(std::optional<fs::path>(path)); }
// A cancel is a successful answer that holds no path; not_a_file fills the error side instead.
DialogAnswer cancelled() { return DialogAnswer(std::optional<fs::path>()); }
DialogAnswer not_a_file(std::string text) { return Unexpected<std::string>(std::move(text)); }

// Doubled braces are fmt's escape for literal ones. The message goes in unescaped, so it must not
// contain quotes or backslashes.
std::string internal_error(std::string_view message) {
  return fmt::format(R"({{"detail":null,"kind":"internal","message":"{}"}})", message);
}

class PickCommands : public ::testing::Test {
 protected:
  RecordingShell& dialogs() { return shell.app.shell(); }

  // The shell is initialised from the clock, so the clock has to be declared before it.
  ManualClock clock;
  ShellApp shell{clock};
};

TEST_F(PickCommands, PickOpenPathShowsTheOpenDialogAndGrantsOnlyReading) {
  dialogs().script_dialog(chose("/data/in.csv"));
  Reply reply = shell.app.call("pick_open_path", R"({"options": {"title": "Import", "defaultPath": "/x/y.csv",
      "filters": [{"name": "CSV", "extensions": ["csv", "tsv"]}, {"name": "All", "extensions": []}]}})",
                               "tab__main__7");
  EXPECT_EQ(reply.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(reply.json, R"("/data/in.csv")");

  const auto requests = dialogs().dialog_requests();
  ASSERT_EQ(requests.size(), 1U);
  const FileDialogRequest& request = requests[0];
  EXPECT_EQ(request.kind, FileDialogKind::open);
  EXPECT_EQ(request.parent_label, "tab__main__7");
  EXPECT_EQ(request.title, "Import");
  // Stops the test before the indexing below could run past the end. The "All" filter arrives even
  // though its extension list is empty.
  ASSERT_EQ(request.filters.size(), 2U);
  EXPECT_EQ(request.filters[0].name, "CSV");
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"csv", "tsv"}));
  EXPECT_EQ(request.filters[1].name, "All");
  EXPECT_FALSE(request.start_folder) << "the open dialog ignores defaultPath";
  EXPECT_FALSE(request.proposed_name);

  // The grant lands in the store of the dialog that was shown; reading permission gives no
  // permission to write.
  EXPECT_EQ(shell.save_grants->size(), 0U);
  EXPECT_TRUE(take_path_grant(*shell.open_grants, "/data/in.csv"));
}

TEST_F(PickCommands, PickSavePathStartsWhereTheProposedPathSays) {
  const struct {
    std::string_view default_path;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  } cases[] = {
      {"report.csv", std::nullopt, "report.csv"},
      {"C:\\Exports\\report.csv", "C:\\Exports", "report.csv"},
      {"/home/ann/exports/report.csv", "/home/ann/exports", "report.csv"},
      {"/home/ann//report.csv", "/home/ann", "report.csv"},
      {"/report.csv", "/", "report.csv"},
      {"/home/ann/", "/home", "ann"},
      {"exports/..", "exports", std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    dialogs().script_dialog(chose("/out/r.csv"));
    // Windows-style paths contain backslashes, which must be escaped inside JSON. append_escaped
    // also supplies the surrounding quotes, so the format string has none.
    std::string proposed;
    json::append_escaped(proposed, test.default_path);
    Reply reply = shell.app.call("pick_save_path", fmt::format(R"({{"options": {{"defaultPath": {}}}}})", proposed));
    EXPECT_EQ(reply.json, R"("/out/r.csv")") << test.default_path;
    // Requests from earlier rows are still recorded, so the last one belongs to this row.
    const FileDialogRequest request = dialogs().dialog_requests().back();
    EXPECT_EQ(request.kind, FileDialogKind::save);
    EXPECT_EQ(request.start_folder, test.folder) << test.default_path;
    EXPECT_EQ(request.proposed_name, test.name) << test.default_path;
  }
  // Every row picks the same path, which renews one grant, so a single take after the loop is
  // enough.
  EXPECT_TRUE(take_path_grant(*shell.save_grants, "/out/r.csv"));
  EXPECT_EQ(shell.open_grants->size(), 0U);
}

TEST_F(PickCommands, CancelAnswersNullAndFailuresAreInternal) {
  const struct {
    std::string_view command;
    std::optional<DialogAnswer> outcome;  // nothing: the callback is dropped
    std::string reply;
  } cases[] = {
      {"pick_open_path", cancelled(), "null"},
      {"pick_save_path", cancelled(), "null"},
      {"pick_open_path", std::nullopt, internal_error("the open dialog closed unexpectedly")},
      {"pick_save_path", std::nullopt, internal_error("the save dialog closed unexpectedly")},
      {"pick_open_path", not_a_file("not a local file"), internal_error("not a local file")},
      {"pick_save_path", not_a_file("not a local file"), internal_error("not a local file")},
  };
  for (const auto& test : cases) {
    if (test.outcome) {
      dialogs().script_dialog(*test.outcome);
    } else {
      dialogs().script_dialog_drop();
    }
    Reply reply = shell.app.call(test.command, R"({"options": {}})");
    EXPECT_EQ(reply.json, test.reply) << test.command;
    // Only a cancel resolves, with null; a dropped callback and a shell error both reject.
    EXPECT_EQ(reply.outcome, test.reply == "null" ? Reply::Outcome::resolved : Reply::Outcome::rejected);
  }
  // Checked once for all rows: neither a cancel nor a failure may leave a grant behind.
  EXPECT_EQ(shell.open_grants->size(), 0U);
  EXPECT_EQ(shell.save_grants->size(), 0U);
}

// Open dialogs hold no worker thread: more dialogs than the runtime has
// threads can be open at once, and each call is answered when its dialog is.
TEST_F(PickCommands, OpenDialogsHoldNoWorkerThread) {
  constexpr std::size_t kDialogs = 6;  // TestApp's runtime has 4 threads
  std::vector<std::future<Reply>> replies;
  for (std::size_t index = 0; index < kDialogs; ++index) {
    // A promise can only be moved; holding it through a shared pointer keeps the reply callback
    // copyable.
    auto answered = std::make_shared<std::promise<Reply>>();
    replies.push_back(answered->get_future());
    // Dispatched directly because app.call hands back a finished reply, and these calls have none
    // until their dialogs end.
    Invocation call{"pick_save_path", payload_from_text(R"({"options": {}})"), "main",
                    [answered](Reply answer) { answered->set_value(std::move(answer)); }};
    ASSERT_TRUE(shell.app.dispatcher().dispatch_command(std::move(call)));
  }
  // Calls reach the shell on other threads, so the test polls. The deadline turns a call that
  // never gets there into a failed count below instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dialogs().open_dialog_count() < kDialogs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(dialogs().open_dialog_count(), kDialogs);
  // A zero wait only looks at the state: no reply may exist while the dialogs are open.
  for (auto& reply : replies) EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Dialogs are answered oldest first; the calls may have reached the shell
  // in any order, so only the set of replies is fixed.
  ASSERT_TRUE(dialogs().drop_dialog());
  // Starts at 1 because the drop above already ended one dialog: one drop plus five answers make
  // six.
  for (std::size_t index = 1; index < kDialogs; ++index) {
    ASSERT_TRUE(dialogs().answer_dialog(chose(fmt::format("/late/{}.csv", index))));
  }
  std::multiset<std::string> bodies;
  // get() waits for the reply, and the grant is recorded before the reply is sent, so the store's
  // size is settled after this loop.
  for (auto& reply : replies) bodies.insert(reply.get().json);
  EXPECT_EQ(bodies, (std::multiset<std::string>{internal_error("the save dialog closed unexpectedly"),
                                                R"("/late/1.csv")", R"("/late/2.csv")", R"("/late/3.csv")",
                                                R"("/late/4.csv")", R"("/late/5.csv")"}));
  // The dropped dialog granted nothing, which leaves five.
  EXPECT_EQ(shell.save_grants->size(), kDialogs - 1);
}

// The lone byte E9 is not valid UTF-8, so the reply carries U+FFFD (EF BF BD) in its place. The
// front end can only send that text back, so the grant must match it and not the raw bytes.
TEST_F(PickCommands, APathThatIsNotValidTextIsGrantedAsTheTextAnswered) {
  dialogs().script_dialog(chose("/data/caf\xE9.csv"));
  Reply reply = shell.app.call("pick_open_path", R"({"options": {}})");
  EXPECT_EQ(reply.json, "\"/data/caf\xEF\xBF\xBD.csv\"");
  EXPECT_FALSE(take_path_grant(*shell.open_grants, "/data/caf\xE9.csv"));
  EXPECT_TRUE(take_path_grant(*shell.open_grants, "/data/caf\xEF\xBF\xBD.csv"));
}

// Arguments are parsed before the command body runs, so a missing or null "options", null filters
// or a filter without extensions is rejected with no dialog requested. Only the start of the
// message is compared.
TEST_F(PickCommands, ArgumentFailuresShowNoDialog) {
  const std::string_view cases[] = {
      "{}",
      R"({"options": null})",
      R"({"options": {"filters": null}})",
      R"({"options": {"filters": [{"name": "CSV"}]}})",
  };
  for (std::string_view arguments : cases) {
    Reply reply = shell.app.call("pick_open_path", arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << arguments;
    EXPECT_TRUE(reply.json.starts_with("\"invalid args `options` for command `pick_open_path`: ")) << reply.json;
  }
  EXPECT_TRUE(dialogs().dialog_requests().empty());
}

}  // namespace
}  // namespace pelmar

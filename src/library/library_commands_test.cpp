/*
 * Calls the library commands by name through a test app whose shell is scripted, and checks both
 * the JSON replies and the files left on disk. One table covers the name proposed for a save. The
 * fixture tests first put a Library and a LibraryWatcher into the app's states, which the commands
 * need. Before a call that opens a dialog or a message box, the test scripts its answer, and
 * afterwards it reads what the shell recorded. The steps of a test build on one another, so their
 * order matters.
 */
#include "library/library_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/test_app.hpp"
#include "library/library_test_support.hpp"
#include "library/library_watcher.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using library_test::read_bytes;
using library_test::write_file;

// The name is cleaned before ".sql" is added, so "nul.txt" gets its underscore after "nul" and
// ends in ".txt.sql". Names with nothing usable left, such as "..." or ".sql" alone, give no
// proposal. The last row is 194 letters and an "é" of two bytes, 196 bytes in UTF-8: the whole
// character is dropped, because half of it would be invalid text.
TEST(DefaultSaveName, CleansTheProposedName) {
  const struct {
    std::string name;
    std::optional<std::string> proposed;
  } cases[] = {
      {"Monthly report", "Monthly report.sql"},
      {"report.SQL", "report.sql"},
      {"a/b:c", "a-b-c.sql"},
      {"CON", "CON_.sql"},
      {"nul.txt", "nul_.txt.sql"},
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {".sql", std::nullopt},
      {"\tx", "-x.sql"},
      {std::string(194, 'a') + "é", std::string(194, 'a') + ".sql"},
  };
  for (const auto& name_case : cases)
    EXPECT_EQ(default_save_name(name_case.name), name_case.proposed) << name_case.name;
}

class LibraryCommands : public ::testing::Test, protected library_test::LibraryFixture {
 protected:
  // Both members are built before this body runs, so the states are in place before a test makes
  // its first call.
  LibraryCommands() {
    app_.states().manage(library_);
    app_.states().manage(std::make_shared<LibraryWatcher>());
  }
  // The arguments travel as JSON text; a call without arguments sends "{}".
  Reply call(std::string_view name, const Json& arguments = Json::object()) {
    return app_.call(name, arguments.dump());
  }
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. If a
  // call succeeds against expectation, its reply is printed.
  Json message_of(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
    return Json::parse(reply.json)["message"];
  }

  // Declared before app_, so it is built first and destroyed last. The fixture base is complete by
  // then, which lets this initializer use data_dir() and root().
  std::shared_ptr<Library> library_ = std::make_shared<Library>(data_dir() / "library.json", root());
  TestApp app_{library_commands()};
};

TEST_F(LibraryCommands, RootChoiceAnnouncesTheChange) {
  const fs::path chosen = folder_ / "chosen";
  fs::create_directories(chosen);
  // An empty answer is a cancelled dialog: the reply is null, not an error, and no event goes out.
  app_.shell().script_dialog(std::optional<fs::path>());
  EXPECT_EQ(call("library_set_root", {{"useDefault", false}}).json, "null");
  EXPECT_TRUE(app_.shell().events_named(kLibraryChangedEvent).empty());

  app_.shell().script_dialog(std::optional<fs::path>(chosen));
  const Json described = Json::parse(call("library_set_root", {{"useDefault", false}}).json);
  EXPECT_EQ(described, (Json{{"root", chosen.string()}, {"defaultRoot", root().string()}, {"isDefault", false}}));
  EXPECT_EQ(app_.shell().dialog_requests().back().kind, FileDialogKind::folder);
  EXPECT_EQ(app_.shell().dialog_requests().back().title, "Choose the query library folder");
  // One event in total also shows that the cancelled call added none.
  const auto events = app_.shell().events_named(kLibraryChangedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json::parse(R"({"paths":[]})"));

  // The folder that holds library.json is refused as a root, although the dialog itself went well.
  app_.shell().script_dialog(std::optional<fs::path>(data_dir()));
  EXPECT_TRUE(message_of(call("library_set_root", {{"useDefault", false}}))
                  .get<std::string>()
                  .find("can't be the query library") != std::string::npos);
  // A dialog that goes away without an answer is an error, unlike the cancelled one above.
  app_.shell().script_dialog_drop();
  EXPECT_EQ(message_of(call("library_set_root", {{"useDefault", false}})), "the folder dialog closed unexpectedly");
  EXPECT_EQ(Json::parse(call("library_set_root", {{"useDefault", true}}).json)["isDefault"], true);
  EXPECT_EQ(Json::parse(call("library_info").json)["root"], root().string());
}

TEST_F(LibraryCommands, ChosenFilesAndTheOverwriteConfirmation) {
  write_file(outside() / "opened.sql", "select 1");
  // notes.txt does not exist in this test; it is refused for its extension.
  app_.shell().script_dialog(std::optional<fs::path>(outside() / "notes.txt"));
  EXPECT_EQ(message_of(call("library_open_dialog")), "Only .sql files can be opened as query files.");
  app_.shell().script_dialog(std::optional<fs::path>(outside() / "opened.sql"));
  EXPECT_EQ(call("library_open_dialog").json, Json((outside() / "opened.sql").string()).dump());
  // Reading works because the dialog returned this very path. The read at the end of the test, of
  // a path no dialog returned, is refused.
  const std::string path = (outside() / "opened.sql").string();
  EXPECT_EQ(Json::parse(call("library_read", {{"path", path}}).json)["text"], "select 1");

  // Opening a file from outside grants reading, but saving over it has to be confirmed. A "no"
  // rejects the save and leaves the text on disk alone.
  app_.shell().script_message_box(false);
  EXPECT_EQ(message_of(call("library_write", {{"path", path}, {"text", "select 2"}, {"expectedMtimeMs", nullptr}})),
            "Not saved: “opened.sql” stays as it is on disk.");
  EXPECT_EQ(read_bytes(outside() / "opened.sql"), "select 1");
  const MessageBoxRequest box = app_.shell().message_boxes().back();
  EXPECT_EQ(box.title, "Save changes to this file?");
  EXPECT_EQ(box.message,
            "Pelmar opened “opened.sql” from outside the query library. Save your changes over it?\n\n" + path);
  // The "no" was not kept, so this save asks again. The "yes" is kept: the save after it shows no
  // box, which makes two boxes in all.
  app_.shell().script_message_box(true);
  EXPECT_EQ(call("library_write", {{"path", path}, {"text", "select 2"}}).outcome, Reply::Outcome::resolved);
  EXPECT_EQ(call("library_write", {{"path", path}, {"text", "select 3"}}).outcome, Reply::Outcome::resolved);
  EXPECT_EQ(app_.shell().message_boxes().size(), 2u) << "asked once; the file is writable afterwards";
  EXPECT_EQ(read_bytes(outside() / "opened.sql"), "select 3");

  // The chosen "draft" comes back as "draft.sql", and it is this completed path that may be
  // written next.
  app_.shell().script_dialog(std::optional<fs::path>(outside() / "draft"));
  EXPECT_EQ(call("library_save_dialog", {{"defaultName", "a/b"}}).json,
            Json((outside() / "draft.sql").string()).dump());
  EXPECT_EQ(app_.shell().dialog_requests().back().proposed_name, "a-b.sql");
  EXPECT_EQ(call("library_write", {{"path", (outside() / "draft.sql").string()}, {"text", "x"}}).outcome,
            Reply::Outcome::resolved);
  EXPECT_EQ(message_of(call("library_read", {{"path", (outside() / "other.sql").string()}})),
            "Refusing to access " + (outside() / "other.sql").string() +
                ": open a query file with Ctrl+O, or keep it inside the query library.");
}

TEST_F(LibraryCommands, FilesAndChartsThroughTheTable) {
  const Json created =
      Json::parse(call("library_create", {{"rel", "q"}, {"body", "select 1\n"}, {"header", {{"name", "Q"}}}}).json);
  EXPECT_EQ(created["text"], "-- name: Q\nselect 1\n");
  const std::string path = created["entry"]["path"];
  const std::string text =
      Json::parse(call("library_with_chart", {{"text", created["text"]}, {"name", "q.vl.json"}}).json);
  EXPECT_EQ(text, "-- name: Q\n-- chart: q.vl.json\nselect 1\n");
  // Sends back the modification time from the create reply, so the save passes the check for
  // changes on disk. It comes before the chart calls because library_read_chart is given the
  // query's path and no chart name.
  ASSERT_EQ(
      call("library_write", {{"path", path}, {"text", text}, {"expectedMtimeMs", created["entry"]["mtimeMs"]}}).outcome,
      Reply::Outcome::resolved);
  EXPECT_EQ(call("library_write_chart", {{"path", path}, {"name", "q.vl.json"}, {"spec", {{"mark", "bar"}}}}).json,
            "null");
  EXPECT_EQ(call("library_read_chart", {{"path", path}}).json, R"({"mark":"bar"})");
  // q.vl.json lies beside the query by now, but a chart is not an entry, so the count stays at
  // one.
  const Json listing = Json::parse(call("library_list").json);
  EXPECT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["root"], root().string());
  EXPECT_EQ(Json::parse(call("library_rename", {{"path", path}, {"newRel", "sub/r"}}).json)["rel"], "sub/r.sql");
  EXPECT_EQ(call("library_mkdir", {{"rel", "x/y"}}).json, R"("x/y")");
  EXPECT_EQ(call("library_delete", {{"path", (root() / "sub" / "r.sql").string()}}).json, "null");
  // A null path reveals the root, and the folder is made again if it is gone.
  fs::remove_all(root());
  EXPECT_EQ(call("library_reveal", {{"path", nullptr}}).json, "null");
  EXPECT_TRUE(fs::is_directory(root()));
  write_file(root() / "f" / "q.sql", "");
  EXPECT_EQ(call("library_reveal", {{"path", "f"}}).json, "null");
  // f/q.sql exists, but it is a file. The refused call adds nothing to revealed().
  EXPECT_EQ(message_of(call("library_reveal", {{"path", "f/q"}})), "“f/q” is not a folder of the query library");
  EXPECT_EQ(app_.shell().revealed(), (std::vector<fs::path>{root(), root() / "f"}));
  EXPECT_EQ(message_of(call("library_with_chart", {{"text", ""}, {"name", "bad"}})),
            "“bad” is not a valid chart file name (expected name.vl.json)");
}

}  // namespace
}  // namespace pelmar

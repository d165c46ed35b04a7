/*
 * Drives the import commands through their JSON calls, from opening a picked file to previewing it
 * and revealing a job's rejected rows. A test first remembers a path as picked in the dialog, then
 * trades that grant for a token, then previews with the token; skipping or repeating the first
 * step is refused. The fixture registers its own grants, sources and rejects with the app, so a
 * test can prepare or inspect the same objects the commands use. The token clock is the real one
 * plus an offset that tests can move.
 */
#include "commands/import_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/test_support.hpp"
#include "dispatch/kept_results.hpp"
#include "impexp/import_rejects.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::commands_test {
namespace {

constexpr std::string_view kRefusal = "Refusing to read {}: import a file by choosing it in the Open dialog.";

class ImportCommands : public CommandsFixture {
 protected:
  ImportCommands() {
    app.states().manage(grants);
    app.states().manage(sources);
    app.states().manage(rejects);
  }

  // The temporary stream closes at the end of its statement, so the bytes are written before the
  // path is returned; binary mode keeps newlines as given, which the byte counts rely on.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Picks the path in the Open dialog and opens it; the token.
  std::string open(const std::string& path, std::string_view label = "main") {
    remember_dialog_path(*grants, path);
    const Reply reply = call("import_open", {{"path", path}}, label);
    // ASSERT can't be used in a function that returns a value, so a failed open is reported here
    // and the test goes on.
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return parsed(reply).value("token", "");
  }
  Reply preview(const std::string& token, nlohmann::json id = nullptr, std::string_view label = "main") {
    return call("import_preview", {{"token", token}, {"options", nullptr}, {"detect", true}, {"id", id}}, label);
  }

  // Declared before sources, whose initializer copies this pointer into its clock: raising the
  // offset ages tokens without waiting.
  std::shared_ptr<std::chrono::seconds> sources_offset = std::make_shared<std::chrono::seconds>(0);
  std::shared_ptr<OpenGrants> grants = std::make_shared<OpenGrants>();
  std::shared_ptr<ImportSources> sources =
      std::make_shared<ImportSources>([offset = sources_offset] { return std::chrono::steady_clock::now() + *offset; });
  std::shared_ptr<ImportRejects> rejects = std::make_shared<ImportRejects>();
};

TEST_F(ImportCommands, OpenAdmitsOnlyAFreshlyPickedFile) {
  const std::string path = file("people.csv", "id,name\n1,Ann\n");
  const Reply unpicked = call("import_open", {{"path", path}});
  expect_error(unpicked, "queryError", fmt::format(fmt::runtime(kRefusal), path));

  remember_dialog_path(*grants, path);
  const nlohmann::json reply = parsed(call("import_open", {{"path", path}}));
  EXPECT_EQ(reply["name"], "people.csv");
  // The header line is 8 bytes and the row 6, newlines included.
  EXPECT_EQ(reply["bytes"], 14);
  EXPECT_FALSE(reply.value("token", "").empty());
  // The first open used the grant up, so the same path has to be picked again.
  expect_error(call("import_open", {{"path", path}}), "queryError", fmt::format(fmt::runtime(kRefusal), path));

  remember_dialog_path(*grants, folder.path());
  expect_error(call("import_open", {{"path", folder.path().string()}}), "queryError", "choose a file");
  const std::string empty = file("empty.csv", "");
  remember_dialog_path(*grants, empty);
  EXPECT_EQ(parsed(call("import_open", {{"path", empty}}))["bytes"], 0);
}

TEST_F(ImportCommands, TokensBelongToTheirMainWindowForThirtyMinutes) {
  const std::string token = open(file("a.csv", "id\n1\n"));
  const Reply from_tab = preview(token, nullptr, "tab__main__1");
  ASSERT_EQ(from_tab.outcome, Reply::Outcome::resolved) << from_tab.json;
  EXPECT_EQ(parsed(from_tab)["sampled"], 1);
  expect_error(preview(token, nullptr, "other"), "queryError", kImportFileGone);

  *sources_offset = std::chrono::seconds(1799);
  // Previewing at 1799 seconds works but doesn't renew the token: at 1800 it is gone.
  EXPECT_EQ(preview(token).outcome, Reply::Outcome::resolved);
  *sources_offset = std::chrono::seconds(1800);
  expect_error(preview(token), "queryError", kImportFileGone);
}

TEST_F(ImportCommands, AtMostSixteenTokens) {
  const std::string path = file("a.csv", "id\n1\n");
  std::vector<std::string> tokens;
  for (int index = 0; index < 17; ++index) {
    // The windows alternate, yet the limit counts their tokens together; the seventeenth open
    // pushes out tokens[0], the oldest. Indexes 0 and 16 are both even, so both belong to main and
    // the refusal below can't come from ownership.
    tokens.push_back(open(path, index % 2 == 0 ? "main" : "other"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a strict order of opening
  }
  EXPECT_EQ(sources->size(), 16U);
  expect_error(preview(tokens[0]), "queryError", kImportFileGone);
  EXPECT_EQ(preview(tokens[16]).outcome, Reply::Outcome::resolved);
}

TEST_F(ImportCommands, PreviewProposesTheTypesOfTheConnectionsEngine) {
  const std::string token = open(file("t.csv", "id;price;note\n1;2.50;x\n2;3;y\n"));
  const nlohmann::json plain = parsed(preview(token));
  EXPECT_EQ(plain["options"]["delimiter"], ";");
  EXPECT_FALSE(plain["columns"][0].contains("sqlType"));
  // maxLen 4 is the length of 2.50, which also gives the scale of 2; both rows have a price, so
  // the column isn't nullable.
  EXPECT_EQ(plain["columns"][1]["inferred"],
            (nlohmann::json{{"kind", "decimal"}, {"precision", 7}, {"scale", 2}, {"maxLen", 4}, {"nullable", false}}));
  EXPECT_EQ(plain["rows"], (nlohmann::json{{"1", "2.50", "x"}, {"2", "3", "y"}}));

  connect("pg", SqlEngine::postgres);
  connect("my", SqlEngine::mysql);
  connect_redis("kv");
  const nlohmann::json pg = parsed(preview(token, "pg"));
  EXPECT_EQ(pg["columns"][0]["sqlType"], "integer");
  EXPECT_EQ(pg["columns"][1]["sqlType"], "numeric(7,2)");
  EXPECT_EQ(parsed(preview(token, "my"))["columns"][2]["sqlType"], "VARCHAR(255)");
  expect_error(preview(token, "kv"), "queryError", "not a SQL connection");
  expect_error(preview(token, "gone"), "connectionFailed", "not connected");
  expect_error(preview(token, "pg", "other"), "queryError", kImportFileGone);
}

TEST_F(ImportCommands, PreviewErrorsAreTheReadersOwn) {
  const std::string token = open(file("bad.csv", "a\n\"open\n"));
  // The header is record 1, so the quote left open on the next line is in record 2. The failure
  // leaves the token usable for the call below.
  expect_error(preview(token), "queryError", "the file ends inside a quoted field (record 2): a quote is unbalanced");
  const Reply wrong = call("import_preview", {{"token", token}, {"options", {{"delimiter", ";;"}}}, {"detect", false}});
  expect_error(wrong, "queryError", "the CSV delimiter must be one character (got \";;\")");
}

TEST_F(ImportCommands, RejectFilesAreRevealedOnlyToTheirWindow) {
  store_import_rejects(*rejects, "job-1", "main", folder.path() / "rejects.csv");
  // Another window's job gets the same message as an unknown one, so the reply doesn't give away
  // that job-1 exists.
  expect_error(call("reveal_import_rejects", {{"jobId", "job-1"}}, "other"), "queryError",
               "that import kept no rejected rows");
  expect_error(call("reveal_import_rejects", {{"jobId", "job-2"}}), "queryError", "that import kept no rejected rows");
  EXPECT_TRUE(app_shell().revealed().empty());
  EXPECT_EQ(call("reveal_import_rejects", {{"jobId", "job-1"}}, "tab__main__7").json, "null");
  EXPECT_EQ(app_shell().revealed(), (std::vector<std::filesystem::path>{folder.path() / "rejects.csv"}));
}

}  // namespace
}  // namespace pelmar::commands_test

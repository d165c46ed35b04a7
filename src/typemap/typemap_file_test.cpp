#include "typemap/typemap_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atomic_file/test_folder.hpp"
#include "dispatch/test_app.hpp"
#include "typemap/commands.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

TypeOverride rule(std::string from, std::string to, std::string source, std::string target) {
  return TypeOverride{std::move(from), std::move(to), std::move(source), std::move(target)};
}

std::vector<TypeOverride> many_rules(std::size_t count) {
  return std::vector<TypeOverride>(count, rule("*", "*", "int", "bigint"));
}

TEST(LoadTypemap, ReadsMissingEmptyAndFilledFiles) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  auto missing = load_typemap(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  const std::vector<std::pair<std::string, std::vector<TypeOverride>>> cases = {
      {"{}", {}},
      {R"({"overrides": []})", {}},
      {R"({"overrides": [{"source": " int ", "target": "bigint"}], "other": 1})", {rule("*", "*", " int ", "bigint")}},
      {R"({"overrides": [{"from": "mysql", "to": "postgres", "source": "x", "target": "y", "extra": true}]})",
       {rule("mysql", "postgres", "x", "y")}},
  };
  for (const auto& [text, overrides] : cases) {
    write_bytes(path, text);
    auto loaded = load_typemap(path);
    ASSERT_TRUE(loaded.has_value()) << text << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, overrides) << text;
  }
}

TEST(LoadTypemap, RefusesBrokenFilesNamingTheFile) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  std::string engines_rule = R"({"overrides": [{"from": "MySQL", "source": "x", "target": "y"}]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"overrides": [{"target": "y"}]})", "typemap.json: missing field `source`"},
      {R"({"overrides": [{"from": "*", "from": "*", "source": "x", "target": "y"}]})",
       "typemap.json: duplicate field `from`"},
      {engines_rule, "typemap.json: type mapping 1: engines are postgres, mysql, sqlite, mssql or *"},
      {R"({"overrides": [{"source": "x", "target": "y;"}]})",
       "typemap.json: type mapping 1: “y;” isn't a valid column type"},
      {"{", "typemap.json: "},
  };
  for (const auto& [text, message] : cases) {
    write_bytes(path, text);
    auto loaded = load_typemap(path);
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_EQ(loaded.error().kind, ErrorKind::queryError);
    EXPECT_THAT(loaded.error().message, ::testing::StartsWith(message));
    std::vector<std::string> warnings;
    EXPECT_TRUE(load_typemap_or_warn(path, warnings).empty());
    EXPECT_THAT(warnings, ::testing::ElementsAre("Your type mappings weren't used: " + loaded.error().message));
  }
}

// The one reading rule of state files: text that is not UTF-8 is refused,
// not shown with replacement characters.
TEST(LoadTypemap, RefusesInvalidUtf8NamingTheFile) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  write_bytes(path, "{\"overrides\": [{\"source\": \"in\xFFt\", \"target\": \"bigint\"}]}");
  auto loaded = load_typemap(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().message, ::testing::StartsWith("typemap.json: "));
  EXPECT_THAT(loaded.error().message, ::testing::HasSubstr("UTF-8"));
}

TEST(LoadTypemap, LimitsTheFileToOneMegabyte) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  const std::string body = R"({"overrides": []})";
  write_bytes(path, body + std::string(kTypemapFileLimitBytes - body.size(), ' '));
  EXPECT_TRUE(load_typemap(path).has_value());
  write_bytes(path, body + std::string(kTypemapFileLimitBytes + 1 - body.size(), ' '));
  auto loaded = load_typemap(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "typemap.json is larger than 1 MB");
  EXPECT_EQ(loaded.error().kind, ErrorKind::queryError);
}

TEST(ValidateTypeOverrides, RefusesWithTheRulesNumber) {
  const std::vector<std::pair<std::vector<TypeOverride>, std::optional<std::string>>> cases = {
      {many_rules(500), std::nullopt},
      {many_rules(501), "at most 500 type mappings"},
      {{rule("MySQL", "*", "x", "y")}, "type mapping 1: engines are postgres, mysql, sqlite, mssql or *"},
      {{rule(" mysql", "*", "x", "y")}, "type mapping 1: engines are postgres, mysql, sqlite, mssql or *"},
      {{rule("*", "*", "x", "y"), rule("*", "redis", "x", "y")},
       "type mapping 2: engines are postgres, mysql, sqlite, mssql or *"},
      {{rule("*", "*", "   ", "y")}, "type mapping 1: name the source type"},
      {{rule("*", "*", std::string(129, 'a'), "y")}, "type mapping 1: name the source type"},
      {{rule("*", "*", std::string(128, 'a'), "y")}, std::nullopt},
      {{rule("*", "*", "a\u0085b", "y")}, "type mapping 1: name the source type"},
      {{rule("*", "*", "x", "int; drop")}, "type mapping 1: “int; drop” isn't a valid column type"},
      {{rule("*", "*", "x", " a--b ")}, "type mapping 1: “a--b” isn't a valid column type"},
      {{rule("*", "*", "x", "varchar(20")}, "type mapping 1: “varchar(20” isn't a valid column type"},
  };
  for (const auto& [overrides, message] : cases) {
    auto valid = validate_type_overrides(overrides);
    if (!message) {
      EXPECT_TRUE(valid.has_value()) << overrides.size();
      continue;
    }
    ASSERT_FALSE(valid.has_value()) << *message;
    EXPECT_EQ(valid.error().message, *message);
    EXPECT_EQ(valid.error().kind, ErrorKind::queryError);
  }
}

TEST(SaveTypemap, StoresTrimmedRulesAsIndentedJsonWithABackup) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  EXPECT_FALSE(save_typemap(path, {rule(" mysql", "*", "x", "y")}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(save_typemap(path, {rule("mysql", "*", "  tinyint(1) ", " boolean ")}).has_value());
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"overrides\": [\n"
            "    {\n"
            "      \"from\": \"mysql\",\n"
            "      \"to\": \"*\",\n"
            "      \"source\": \"tinyint(1)\",\n"
            "      \"target\": \"boolean\"\n"
            "    }\n"
            "  ]\n"
            "}");
  ASSERT_TRUE(save_typemap(path, {}).has_value());
  EXPECT_EQ(read_bytes(path), "{\n  \"overrides\": []\n}");
  EXPECT_EQ(read_bytes(folder / "typemap.json.bak"), read_bytes(path));
}

TEST(TypemapCommands, ListAndReplaceTheRules) {
  TestFolder folder;
  TestApp app(typemap_commands());
  app.states().manage(std::make_shared<TypemapStore>(folder.path()));

  EXPECT_EQ(app.call("typemap_overrides").json, "[]");
  const Reply saved = app.call("save_typemap_overrides", R"j({"overrides": [
      {"from": "mysql", "to": "*", "source": " tinyint(1) ", "target": "boolean"},
      {"source": "int", "target": "bigint"}]})j");
  EXPECT_EQ(saved.outcome, Reply::Outcome::resolved);
  const std::string listed = R"j([{"from":"mysql","to":"*","source":"tinyint(1)","target":"boolean"},)j"
                             R"j({"from":"*","to":"*","source":"int","target":"bigint"}])j";
  EXPECT_EQ(saved.json, listed);
  EXPECT_EQ(app.call("typemap_overrides").json, listed);

  const Reply refused = app.call("save_typemap_overrides", R"({"overrides": [{"source": "x", "target": "a;b"}]})");
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(refused.json,
            Reply::rejected_error(AppError::query("type mapping 1: “a;b” isn't a valid column type")).json);
  EXPECT_EQ(app.call("typemap_overrides").json, listed);

  write_bytes(folder / "typemap.json", R"({"overrides": [{"target": "y"}]})");
  const Reply broken = app.call("typemap_overrides");
  EXPECT_EQ(broken.outcome, Reply::Outcome::rejected);
  EXPECT_THAT(broken.json, ::testing::HasSubstr("typemap.json: missing field `source`"));

  const Reply missing_argument = app.call("save_typemap_overrides", "{}");
  EXPECT_EQ(missing_argument.outcome, Reply::Outcome::rejected);
}

// A file the user broke by hand is not lost to the next save from the
// window: its bytes are kept aside and the copy keeps the last good save.
TEST(SaveTypemap, KeepsADamagedFileAndTheLastGoodCopy) {
  TestFolder folder;
  const auto path = folder / "typemap.json";
  ASSERT_TRUE(save_typemap(path, {rule("mysql", "*", "tinyint(1)", "boolean")}).has_value());
  const std::string good = read_bytes(path);
  const std::string damaged = R"({"overrides": [{"from": "MySQL", "source": "x", "target": "y"}]})";
  write_bytes(path, damaged);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_typemap(path, {}).has_value());
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_bytes(path), "{\n  \"overrides\": []\n}");
  EXPECT_EQ(read_bytes(folder / "typemap.json.bak"), good);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("typemap.json.damaged-")) kept.push_back(read_bytes(entry.path()));
  }
  EXPECT_THAT(kept, ::testing::ElementsAre(damaged));
}

}  // namespace
}  // namespace pelmar

/*
 * Pins the edge cases of the helpers: case folding of names, replacement of JSON members of the
 * wrong type, and the size, encoding and missing-file outcomes of the script reader. The first two
 * groups work on literals alone, while the reader's test puts real files into a folder held by its
 * fixture.
 */
#include "sql_text/text_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

TEST(NameMatchers, CompareAsSaid) {
  EXPECT_TRUE(is_json_type_name("JSONB"));
  EXPECT_TRUE(is_json_type_name("nvarchar_json"));
  EXPECT_FALSE(is_json_type_name("text"));
  EXPECT_TRUE(starts_with_schema("Public.Orders", "public"));
  EXPECT_FALSE(starts_with_schema("public_x.orders", "public"));
  EXPECT_FALSE(starts_with_schema("public", "public"));
  EXPECT_TRUE(matches_either_name("Orders", "o", "ORDERS"));
  EXPECT_TRUE(matches_either_name("Orders", "o", "O"));
  // "Été" against "été": the first letters differ in their second byte, 0x89 and 0xA9, and ASCII
  // folding leaves both as they are.
  EXPECT_FALSE(matches_either_name("\xC3\x89t\xC3\xA9", "x", "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(drop_no_action(std::string("NO ACTION")), std::nullopt);
  EXPECT_EQ(drop_no_action(std::string("no action")), std::nullopt);
  EXPECT_EQ(drop_no_action(std::string("NO  ACTION")), "NO  ACTION");
  EXPECT_EQ(drop_no_action(std::string("CASCADE")), "CASCADE");
  EXPECT_EQ(drop_no_action(std::nullopt), std::nullopt);
}

TEST(JsonHelpers, AccumulateAndReadArguments) {
  using nlohmann::json;
  json event = json::array();
  // The empty text returns before the conversion to an object, so the array stays an array until
  // "Hel" arrives.
  append_to_json_text(event, "text", "");
  EXPECT_TRUE(event.is_array());
  append_to_json_text(event, "text", "Hel");
  append_to_json_text(event, "text", "lo");
  EXPECT_EQ(event, json({{"text", "Hello"}}));
  json other = {{"text", 5}};
  append_to_json_text(other, "text", "x");
  EXPECT_EQ(other, json({{"text", "x"}}));

  EXPECT_EQ(*require_text_argument(json({{"to", " a "}}), "to"), " a ");
  // A blank string, a number, an absent member and a value that is no object at all end in the
  // same error.
  for (const json& arguments : {json({{"to", "   "}}), json({{"to", 1}}), json::object(), json(nullptr)}) {
    auto result = require_text_argument(arguments, "to");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "missing argument: to");
    EXPECT_EQ(result.error().kind, ErrorKind::queryError);
  }
  EXPECT_EQ(json_text_or_empty(json("x")), "x");
  EXPECT_EQ(json_text_or_empty(json(3)), "");
  EXPECT_EQ(text_column_spec("name").dump(), R"({"name":"name","type":"text"})");
  EXPECT_EQ(workbook_read_error("bad zip").message, "couldn't read the workbook: bad zip");
}

class ReadSqlFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    const auto path = folder_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  const atomic_file::testing_support::TestFolder folder_;
};

TEST_F(ReadSqlFileTest, ReadsUtf8TextUpToTheLimit) {
  EXPECT_EQ(*read_sql_file(write("a.sql", "SELECT 'é';\n")), "SELECT 'é';\n");

  auto invalid = read_sql_file(write("b.sql", "SELECT '\xFF'"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "couldn't read the SQL file: stream did not contain valid UTF-8");

  auto missing = read_sql_file(folder_ / "missing.sql");
  ASSERT_FALSE(missing.has_value());
  // The size query fails first, so the error comes from app_error_from_io and not from the query
  // errors built for bad content.
  EXPECT_EQ(missing.error().kind, ErrorKind::internal);

  const auto exact = folder_ / "exact.sql";
  // resize_file fills the file with zero bytes, which are valid UTF-8, so just the size decides;
  // exactly the limit is accepted.
  std::filesystem::resize_file(write("exact.sql", ""), kSqlFileLimitBytes);
  EXPECT_EQ(read_sql_file(exact)->size(), kSqlFileLimitBytes);
  std::filesystem::resize_file(exact, kSqlFileLimitBytes + 1);
  auto large = read_sql_file(exact);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message,
            "This SQL file is larger than 256 MB (the limit for running a script here). Load it with the database's "
            "own client (psql, mysql, sqlcmd).");
  EXPECT_EQ(large.error().kind, ErrorKind::queryError);
}

}  // namespace
}  // namespace pelmar

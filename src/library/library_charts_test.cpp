/*
 * Checks chart file names, the edit of the chart line in a query's header, and the writing,
 * reading and deleting of chart files in a temporary library. The name and header tests work on
 * strings alone. The file test is one sequence over the same query, so each step relies on the
 * files that the earlier ones left behind.
 */
#include "library/library_charts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "library/library_test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using library_test::read_bytes;
using library_test::write_file;

TEST(LibraryCharts, FileNames) {
  for (const std::string& valid : std::vector<std::string>{"a.vl.json", "Daily.VL.JSON", "sales by month.vl.json"}) {
    EXPECT_TRUE(is_valid_chart_file_name(valid)) << valid;
  }
  // The long name has 193 + 8 = 201 bytes, one over the limit. "a.json" has the wrong ending, and
  // "CON.vl.json" is refused although the device name is followed by an ending.
  for (const std::string& invalid : std::vector<std::string>{
           ".vl.json", "a..vl.json", "a .vl.json", ".a.vl.json", "a/b.vl.json", "a\\b.vl.json", "a:b.vl.json",
           "CON.vl.json", " a.vl.json", "a.json", std::string(193, 'a') + ".vl.json", "a\tb.vl.json"}) {
    EXPECT_FALSE(is_valid_chart_file_name(invalid)) << invalid;
  }
  EXPECT_EQ(default_chart_file_name("/lib/daily.sql"), "daily.vl.json");
  EXPECT_EQ(default_chart_file_name("/lib/con.sql"), std::nullopt);
}

TEST(LibraryCharts, ChartLineInTheHeader) {
  const struct {
    std::string text;
    std::optional<std::string> name;
    // In the third case the first chart line keeps its own "\r\n" and the second disappears, while
    // the name line before them is untouched.
    std::string expected;
  } cases[] = {
      {"select 1\r\n", "c.vl.json", "-- chart: c.vl.json\r\nselect 1\r\n"},
      {"select 1", "c.vl.json", "-- chart: c.vl.json\nselect 1"},
      {"--NAME: x\n-- chart: old.vl.json\r\n-- chart: two.vl.json\nbody", "c.vl.json",
       "--NAME: x\n-- chart: c.vl.json\r\nbody"},
      {"--NAME: x\n-- chart: old.vl.json\n-- extra:  kept \nbody", std::nullopt, "--NAME: x\n-- extra:  kept \nbody"},
      {"-- name: x", "c.vl.json", "-- name: x\n-- chart: c.vl.json\n"},
      {"\xEF\xBB\xBF-- name: x\n", "c.vl.json", "\xEF\xBB\xBF-- name: x\n-- chart: c.vl.json\n"},
      {"select 1", std::nullopt, "select 1"},
  };
  for (const auto& line_case : cases) {
    auto text = set_chart_header_line(line_case.text, line_case.name);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, line_case.expected) << line_case.text;
  }
  EXPECT_EQ(set_chart_header_line("x", "bad").error().message,
            "“bad” is not a valid chart file name (expected name.vl.json)");
}

class LibraryChartFiles : public ::testing::Test, protected library_test::LibraryFixture {};

TEST_F(LibraryChartFiles, WriteReadAndRefuse) {
  Library library = make_library();
  const std::string query = (root() / "q.sql").string();
  write_file(root() / "q.sql", "-- chart: q.vl.json\nselect 1");
  ASSERT_TRUE(
      write_library_chart(library, query, "q.vl.json", nlohmann::json::parse(R"({"mark":"bar","a":{"z":1,"b":[]}})")));
  // The keys were given as mark, a, z, b; the file holds them sorted at both levels, with a final
  // line break.
  EXPECT_EQ(read_bytes(root() / "q.vl.json"),
            "{\n  \"a\": {\n    \"b\": [],\n    \"z\": 1\n  },\n  \"mark\": \"bar\"\n}\n");
  auto chart = read_library_chart(library, query);
  ASSERT_TRUE(chart);
  EXPECT_EQ((*chart)->dump(), R"({"a":{"b":[],"z":1},"mark":"bar"})");
  EXPECT_EQ(write_library_chart(library, query, "q.vl.json", nlohmann::json::array()).error().message,
            "A chart spec is a JSON object");
  EXPECT_EQ(write_library_chart(library, query, "../q.vl.json", nlohmann::json::object()).error().message,
            "Refusing to use “../q.vl.json” as a chart file: it must be a name.vl.json file in the same folder as the "
            "query.");
  // The link's target does not exist, so the link itself has to be recognised; the check after the
  // write shows that nothing was created through it.
  fs::create_symlink(outside() / "x.vl.json", root() / "link.vl.json");
  EXPECT_EQ(write_library_chart(library, query, "link.vl.json", nlohmann::json::object()).error().message,
            "Refusing to use “link.vl.json” as a chart file: it must be a name.vl.json file in the same folder as the "
            "query.");
  EXPECT_FALSE(fs::exists(outside() / "x.vl.json"));

  // One byte below the limit is written and read back; one more is refused.
  const std::size_t padding = kMaxChartJsonBytes - std::string("{\n  \"a\": \"\"\n}").size();
  // The empty frame takes 13 bytes, so the padding of 1,048,562 brings the stored JSON to exactly
  // kMaxChartJsonBytes; the final line break then makes the file one byte longer.
  const nlohmann::json largest = {{"a", std::string(padding, 'x')}};
  ASSERT_TRUE(write_library_chart(library, query, "q.vl.json", largest));
  EXPECT_EQ(fs::file_size(root() / "q.vl.json"), kMaxChartJsonBytes + 1);
  EXPECT_TRUE(read_library_chart(library, query));
  EXPECT_EQ(write_library_chart(library, query, "q.vl.json", nlohmann::json{{"a", std::string(padding + 1, 'x')}})
                .error()
                .message,
            "The chart spec is larger than 1 MB");
  ASSERT_TRUE(write_library_chart(library, query, "q.vl.json", std::nullopt));
  EXPECT_FALSE(fs::exists(root() / "q.vl.json"));
  // The query's header still names q.vl.json here, so a missing file has to read as no chart.
  EXPECT_EQ(*read_library_chart(library, query), std::nullopt);
  // Deleting again, with the file already gone, has to succeed too.
  ASSERT_TRUE(write_library_chart(library, query, "q.vl.json", std::nullopt));

  write_file(root() / "q.vl.json", "[1]");
  EXPECT_EQ(read_library_chart(library, query).error().message, "q.vl.json is not a Vega-Lite spec (a JSON object)");
  write_file(outside() / "o.sql", "-- chart: o.vl.json\n");
  // Remembered as writable, so the refusal below comes from the query lying outside the library
  // and not from a lack of access. Reading gives no chart although the header names one.
  ASSERT_TRUE(library.remember_query_file(outside() / "o.sql", true));
  EXPECT_EQ(*read_library_chart(library, (outside() / "o.sql").string()), std::nullopt);
  EXPECT_TRUE(write_library_chart(library, (outside() / "o.sql").string(), "o.vl.json", nlohmann::json::object())
                  .error()
                  .message.starts_with("Charts are saved only with queries inside the query library."));
}

}  // namespace
}  // namespace pelmar

/*
 * Checks the shared value helpers through their results: the text of cell values, bounded heads of
 * plain and gzip files, the wording of JSON errors, column lookup and key conditions. The file
 * tests share a fixture that gives each test a temporary folder and a routine that fills files in
 * it. Their input is generated on the spot, by a cyclic text and a small gzip compressor, so sizes
 * and content can be computed instead of stored. Failures are checked by error kind and, where the
 * wording is fixed, by message.
 */
#include "helpers/values.hpp"

#include <zlib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "records/json_node.hpp"

namespace pelmar {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Compresses all data in a single deflate call: the buffer is sized for the worst case first, so
// Z_FINISH must reach Z_STREAM_END at once. The result is one complete gzip member and can be
// joined to another.
Bytes gzip(const Bytes& data) {
  z_stream stream{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one; without it the
  // output would not begin with the gzip magic.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, data.size()) + 32);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really produced; otherwise unused zero bytes would follow the
  // gzip member in the test file.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Letters a to z in a cycle, so index 27 holds 'b'. A shorter text is the prefix of a longer one,
// which the cap test uses to build its expected head.
Bytes repeated_text(std::size_t size) {
  Bytes data(size);
  for (std::size_t index = 0; index < size; ++index) data[index] = static_cast<std::uint8_t>('a' + index % 26);
  return data;
}

// Null gives no text at all, while an empty string gives an empty text and empty bytes give only
// the prefix. The 1e21 row fails if an exponent ever appears.
TEST(CellText, WritesEachKindOfValue) {
  const std::vector<std::pair<CellValue, std::optional<std::string>>> cases = {
      {std::monostate{}, std::nullopt},
      {std::string("caf\xC3\xA9"), "caf\xC3\xA9"},
      {std::string(), ""},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::nan(""), "NaN"},
      {true, "true"},
      {false, "false"},
      {Bytes{0x00, 0xFF, 0x10}, "\\x00ff10"},
      {Bytes{}, "\\x"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    // The loop goes on after a mismatch, so the index in the message is what tells the failing
    // row.
    EXPECT_EQ(cell_text(cases[index].first), cases[index].second) << "case " << index;
  }
}

// The folder name contains the running test's name, which keeps tests of this fixture out of each
// other's files; TearDown deletes the folder with everything in it.
class ReadFileHead : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("pelmar_values_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Replaces a file of the same name, so a loop can reuse one name. The stream closes on return,
  // before the caller reads the path.
  std::filesystem::path write(const std::string& name, const Bytes& content) {
    std::filesystem::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::filesystem::path folder_;
};

// The file has five bytes: limits 3, 5 and 100 lie below, at and above its size. Limit 0 is a
// valid request that returns an empty head, not an error.
TEST_F(ReadFileHead, ReadsPlainFilesUpToTheLimit) {
  auto path = write("plain.txt", bytes_of("hello"));
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  for (const Case& test_case : {Case{3, "hel"}, Case{5, "hello"}, Case{100, "hello"}, Case{0, ""}}) {
    auto head = read_file_head(path, test_case.limit);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->bytes, bytes_of(test_case.expected)) << test_case.limit;
    EXPECT_FALSE(head->gzipped);
  }
}

// Detection needs both magic bytes in the right order. One byte, no bytes or the swapped pair come
// back unchanged as plain content.
TEST_F(ReadFileHead, DoesNotTakeALoneMagicByteOrAnEmptyFileAsGzip) {
  for (const auto& content : {Bytes{0x1F}, Bytes{}, Bytes{0x8B, 0x1F, 0x00}}) {
    auto head = read_file_head(write("short.bin", content), 10);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_FALSE(head->gzipped);
    EXPECT_EQ(head->bytes, content);
  }
}

// Both the content (300000) and the limit (1000000) exceed the cap of 262144, so only the cap can
// shorten the result.
TEST_F(ReadFileHead, CapsTheHeadWhateverTheLimit) {
  auto plain = read_file_head(write("big.txt", repeated_text(300000)), 1000000);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->bytes.size(), kFileHeadCap);

  auto compressed = read_file_head(write("big.gz", gzip(repeated_text(300000))), 1000000);
  ASSERT_TRUE(compressed.has_value()) << compressed.error().message;
  EXPECT_TRUE(compressed->gzipped);
  // The cyclic text compresses to far less than the cap, so this holds only if the cap counts
  // decompressed bytes.
  EXPECT_EQ(compressed->bytes, Bytes(repeated_text(kFileHeadCap)));
}

// The limit 0 case still expects the gzip flag: detection must not depend on how many bytes the
// caller wants.
TEST_F(ReadFileHead, DecompressesGzipAndAppliesTheLimitToTheDecompressedBytes) {
  const Bytes original = repeated_text(1000);
  auto path = write("data.json.gz", gzip(original));
  struct Case {
    std::size_t limit;
    std::size_t expected_size;
  };
  for (const Case& test_case : {Case{10, 10}, Case{1000, 1000}, Case{5000, 1000}, Case{0, 0}}) {
    auto head = read_file_head(path, test_case.limit);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_TRUE(head->gzipped);
    EXPECT_EQ(head->bytes, Bytes(original.begin(), original.begin() + static_cast<long>(test_case.expected_size)));
  }
}

// A reader that stops at the end of the first member would return only "first,".
TEST_F(ReadFileHead, ReadsConcatenatedGzipMembersAsOneStream) {
  Bytes content = gzip(bytes_of("first,"));
  const Bytes second = gzip(bytes_of("second"));
  content.insert(content.end(), second.begin(), second.end());
  auto head = read_file_head(write("two.gz", content), 100);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->bytes, bytes_of("first,second"));
}

// Covers a stream cut in half, a damaged body and a file that ends after the magic. The limit of
// 100000 exceeds the 5000 original bytes, so the reader can't fill its head before it meets the
// damage.
TEST_F(ReadFileHead, ReportsBrokenGzipAsInternal) {
  Bytes truncated = gzip(repeated_text(5000));
  truncated.resize(truncated.size() / 2);
  const std::vector<Bytes> broken = {truncated, Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF},
                                     Bytes{0x1F, 0x8B}};
  for (const auto& content : broken) {
    auto head = read_file_head(write("broken.gz", content), 100000);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind, ErrorKind::internal);
    EXPECT_FALSE(head.error().message.empty());
  }
}

// The expected messages come from the standard error codes, so the comparison follows the
// platform's own wording.
TEST_F(ReadFileHead, ReportsOpenAndReadFailuresWithTheSystemText) {
  auto missing = read_file_head(folder_ / "missing.txt", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::internal);
  EXPECT_EQ(missing.error().message, std::make_error_code(std::errc::no_such_file_or_directory).message());

  auto directory = read_file_head(folder_, 10);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ErrorKind::internal);
  EXPECT_EQ(directory.error().message, std::make_error_code(std::errc::is_a_directory).message());
}

TEST(InvalidJsonError, NamesLineColumnAndReaderMessage) {
  AppError error = invalid_json_error(json::TextError{"expected value", 3, 14});
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  EXPECT_EQ(error.message, "invalid JSON at line 3, column 14: expected value");
}

// Has the `name` member the lookup needs; `ordinal` shows which column was picked when names
// repeat.
struct CatalogColumn {
  std::string name;
  int ordinal = 0;
};

TEST(ResolveCatalogColumns, FollowsTheRequestedOrder) {
  const std::vector<CatalogColumn> columns = {{"id", 1}, {"Name", 2}, {"name", 3}, {"id", 4}};
  auto resolved = resolve_catalog_columns({"name", "id"}, columns);
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].ordinal, 3);  // byte-for-byte, not "Name"
  EXPECT_EQ((*resolved)[1].ordinal, 1);  // the first of two "id"

  // An empty request succeeds with an empty result.
  auto none = resolve_catalog_columns({}, columns);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// "id" is found, but "ID" differs in case and fails the whole call; no partial list is returned.
TEST(ResolveCatalogColumns, RefusesAColumnThatIsGone) {
  const std::vector<CatalogColumn> columns = {{"id", 1}};
  auto resolved = resolve_catalog_columns({"id", "ID"}, columns);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind, ErrorKind::queryError);
  EXPECT_EQ(resolved.error().message, "That column isn't in the catalog any more.");
}

// The angle brackets mark text that came from right_side: the null key has none and becomes IS
// NULL. "tenant" is listed first, yet "id" leads because the map sorts its keys. An empty key
// gives an empty text.
TEST(KeyConditionText, JoinsColumnsInAscendingOrder) {
  const QuoteIdentifier quote = [](std::string_view name) { return "\"" + std::string(name) + "\""; };
  const KeyRightSide right_side = [](const nlohmann::json& value) { return "<" + value.dump() + ">"; };
  const std::map<std::string, nlohmann::json> key = {{"tenant", nullptr}, {"id", 7}};
  EXPECT_EQ(key_condition_text(key, quote, right_side), "\"id\" = <7> AND \"tenant\" IS NULL");
  EXPECT_EQ(key_condition_text({{"code", "x"}}, quote, right_side), "\"code\" = <\"x\">");
  EXPECT_EQ(key_condition_text({}, quote, right_side), "");
}

}  // namespace
}  // namespace pelmar

/*
 * Tests Parquet reading layer by layer: the footer check, metadata decoding, page decompression,
 * run decoding, page headers, column chunks, the text forms of values, and then whole files
 * through a RowSource. Most inputs are built by hand from bytes, so the small encoders between the
 * tests (varints, compact-protocol fields, level runs) must themselves follow the format exactly.
 * Column tests write one chunk to a temporary file, call read_page to load levels, then
 * take_values to fill cells. Refusals are compared with their full message, so rewording an error
 * in the reader means changing the tables here too.
 */
#include "impexp/read/parquet_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/unique_fd.hpp"
#include "impexp/read/parquet_column.hpp"
#include "impexp/read/parquet_meta.hpp"
#include "impexp/read/parquet_nested.hpp"
#include "impexp/read/parquet_values.hpp"
#include "impexp/read/read_test_support.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// The source tests count on its content: 20000 rows, ids from 0 to 19999, and a txt of "row "
// followed by the id, so the text grows to nine bytes at id 10000.
const std::string kRows20000 = PELMAR_IMPEXP_READ_TESTDATA "/rows_20000.parquet";

// Copies the bytes in the host's order, so the result is little-endian only on a little-endian
// machine. The int64 and INT96 bodies built further down depend on the same thing.
std::string le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// A file of `body` bytes, then a footer length and the magic.
std::string footer_file(std::size_t body, std::uint32_t footer_length, std::string_view magic = "PAR1") {
  // An empty body gives 4 + 0 + 4 + 4 = 12 bytes, the shortest file that passes the check.
  // `footer_length` is written as given, without being compared with `body`, so that a test can
  // state a false one.
  return "PAR1" + std::string(body, '\0') + le32(footer_length) + std::string(magic);
}

ReadOptions parquet_options() {
  ReadOptions options;
  options.format = ImportFormat::parquet;
  return options;
}

TEST(ParquetFooter, IsCheckedBeforeAnythingIsDecoded) {
  TestFolder folder;
  ReadLimits small;
  // The limit is inclusive: in the cases below a footer of 100 bytes passes and one of 101 is
  // refused.
  small.parquet_footer_bytes = 100;
  const std::string prefix = "couldn't read the Parquet file: ";
  struct Case {
    std::string name;
    std::string bytes;
    ReadLimits limits;
    std::string error;  // empty: the footer check passes
  };
  // A footer may take up whatever lies before the last 8 bytes, the opening magic included: in a
  // file of 12 bytes a length of 4 passes and 5 is one too many. The case of eleven bytes gives
  // its length explicitly, since a plain literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"eleven", std::string("PAR1\0\0\0PAR1", 11), {}, "the file is too short to be Parquet"},
      {"twelve", footer_file(0, 0), {}, ""},
      {"no magic", footer_file(8, 0, "PAR2"), {}, "no Parquet footer (is it really a Parquet file?)"},
      {"encrypted footer",
       footer_file(8, 0, "PARE"),
       {},
       "the file is encrypted, and encrypted Parquet files aren't read"},
      {"footer fills the file", footer_file(0, 4), {}, ""},
      {"footer one past", footer_file(0, 5), {}, "the footer is longer than the file"},
      {"footer at the limit", footer_file(100, 100), small, ""},
      {"footer over the limit", footer_file(101, 101), small, "its metadata is larger than the 100 bytes limit"},
      {"gzip", gzip_bytes(footer_file(10, 4)), {}, "no Parquet footer (is it really a Parquet file?)"},
  };
  // Each file is named after its case and stays in the folder, which the check after the loop
  // needs: it opens twelve.parquet again.
  for (const Case& test : cases) {
    const auto path = folder.path() / (test.name + ".parquet");
    write_bytes(path, test.bytes);
    auto checked = check_parquet_footer(path, test.limits);
    if (test.error.empty()) {
      EXPECT_TRUE(checked) << test.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << test.name;
      EXPECT_EQ(checked.error().message, prefix + test.error) << test.name;
      EXPECT_EQ(checked.error().kind, ErrorKind::queryError) << test.name;
    }
  }
  // Twelve bytes pass the footer check and then fail in the decoder, behind the same prefix.
  const auto twelve = read_all(folder.path() / "twelve.parquet", parquet_options());
  EXPECT_TRUE(twelve.error.starts_with(prefix)) << twelve.error;
  const auto missing = read_all(folder.path() / "missing.parquet", parquet_options());
  // A file that can't be opened reports the system's message without the Parquet prefix, as
  // nothing was found wrong with its content.
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST(ParquetMetadata, LyingLengthsFailWithoutAllocatingForThem) {
  using parquet::decode_file_metadata;
  // Takes ints so that values above 0x7f can be listed in braces without a narrowing error.
  const auto bytes = [](std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int value : values) out.push_back(static_cast<std::uint8_t>(value));
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> metadata;
    std::string error;
  };
  // A compact field header holds the step from the last field id in its high four bits and the
  // type in its low four: 0x1d is a step of 1 and type 13, 0x68 a step of 6 and type 8 (binary).
  // The long number has eleven varint bytes, where 64 bits need at most ten.
  const std::vector<Case> cases = {
      {"empty", {}, "the file's metadata is cut short"},
      // field 2 (schema), a list of structs claiming 2^28 elements in 5 bytes
      {"huge list", bytes({0x29, 0xfc, 0x80, 0x80, 0x80, 0x01}), "the file's metadata is cut short"},
      // field 6 (created_by), a string claiming 1 GB
      {"huge string", bytes({0x68, 0x80, 0x80, 0x80, 0x80, 0x04}), "the file's metadata is cut short"},
      {"unknown type", bytes({0x1d}), "unknown field type 13 in the metadata"},
      {"no schema", bytes({0x00}), "the file's metadata has no schema"},
      {"long number", bytes({0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "a number in the metadata is too long"},
      // field 8 (encryption_algorithm) of a footer left in plain text
      {"encrypted file", bytes({0x8c, 0x00, 0x00}), "the file is encrypted, and encrypted Parquet files aren't read"},
      // field 4 (row groups), one group, its field 1 (columns), one chunk with field 8 (crypto_metadata)
      {"encrypted column", bytes({0x49, 0x1c, 0x19, 0x1c, 0x8c, 0x00, 0x00, 0x00, 0x00, 0x00}),
       "its columns are encrypted, and encrypted Parquet files aren't read"},
  };
  for (const Case& test : cases) {
    auto decoded = decode_file_metadata(test.metadata);
    ASSERT_FALSE(decoded) << test.name;
    EXPECT_EQ(decoded.error().message, "couldn't read the Parquet file: " + test.error) << test.name;
  }
  // Structs nested past the cap.
  std::vector<std::uint8_t> deep;
  // No struct here is ever closed, so input that was followed to its end would be reported as cut
  // short. Expecting the nesting message instead shows that the cap stops the descent first.
  for (int i = 0; i < 40; ++i) deep.push_back(0x1c);  // field +1, a struct
  EXPECT_EQ(decode_file_metadata(deep).error().message,
            "couldn't read the Parquet file: the metadata is nested too deeply");
}

// A page's bytes decompressed, or its refusal after the reader's prefix (a result starting with "!").
struct PageCase {
  std::string name;
  std::string input;
  // The uncompressed size a page header would state, which the decompressor has to match exactly.
  std::size_t expected;
  // Because of the "!" marker, a page whose real content starts with "!" can't be expected through
  // this table.
  std::string result;
};

// Shared by the gzip and Snappy tests. A failed ASSERT returns from this helper only, skipping the
// cases left in its table, while the calling test carries on.
void expect_pages(parquet::Codec codec, const std::vector<PageCase>& cases) {
  for (const PageCase& test : cases) {
    const auto input = std::span(reinterpret_cast<const std::uint8_t*>(test.input.data()), test.input.size());
    auto page = parquet::decompress_page(codec, input, test.expected);
    if (test.result.starts_with('!')) {
      ASSERT_FALSE(page) << test.name;
      // Drops the marker and puts the reader's prefix in front. No column is named here, because
      // the decompressor is called directly and not through a column reader.
      EXPECT_EQ(page.error().message, "couldn't read the Parquet file: " + test.result.substr(1)) << test.name;
    } else {
      ASSERT_TRUE(page) << test.name << ": " << page.error().message;
      EXPECT_EQ(std::string(page->begin(), page->end()), test.result) << test.name;
    }
  }
}

// A page that other writers compressed as several gzip members (what follows
// the last member must be one too), and the empty page some write.
TEST(ParquetPages, GzipPagesOfSeveralMembersAndEmptyPages) {
  const std::string two = gzip_bytes("abc") + gzip_bytes("defg");
  // The stated size is compared with the sum over the members, 3 + 4 = 7, so 6 and 8 both fail
  // with the real total in the message. No bytes at all isn't valid gzip, and is accepted here for
  // a stated size of 0.
  const std::vector<PageCase> cases = {
      {"one member", gzip_bytes("abc"), 3, "abc"},
      {"two members", two, 7, "abcdefg"},
      {"two members, a size too small", two, 6, "!a gzip page inflates to 7 bytes, not the 6 its header states"},
      {"two members, a size too large", two, 8, "!a gzip page inflates to 7 bytes, not the 8 its header states"},
      {"garbage after a member", gzip_bytes("abc") + "xyz", 3,
       "!a gzip page is damaged or larger than its header states"},
      {"a page of no values and no bytes", "", 0, ""},
  };
  expect_pages(parquet::Codec::gzip, cases);
}

// Snappy pages are checked as they decompress: a length no page of its size
// can reach is refused before anything is allocated for it.
TEST(ParquetPages, SnappyPagesAreCheckedAsTheyDecompress) {
  // A Snappy page starts with its uncompressed length as a varint: c0 84 3d is 64 + 512 + 999424 =
  // 1000000. Tag 0x08 is a literal of (8 >> 2) + 1 = 3 bytes, and 01 03 copies 4 bytes from 3
  // back, overlapping its own output, so "abc" becomes "abcabca". The literals are split before
  // "abc" because a, b and c are hex digits and would be taken into the \x escape.
  const std::vector<PageCase> cases = {
      {"a literal",
       std::string("\x03\x08"
                   "abc"),
       3, "abc"},
      {"a literal and a copy of it",
       std::string("\x07\x08"
                   "abc\x01\x03"),
       7, "abcabca"},
      {"a million bytes claimed by seven",
       std::string("\xc0\x84\x3d\x08"
                   "abc"),
       1000000, "!a Snappy page claims more bytes than it can hold"},
      {"a length past the literal",
       std::string("\x05\x08"
                   "abc"),
       5, "!a Snappy page is damaged"},
      {"a copy from before the start",
       std::string("\x07\x08"
                   "abc\x01\x0a"),
       7, "!a Snappy page is damaged"},
      {"a length not the header's",
       std::string("\x03\x08"
                   "abc"),
       4, "!a Snappy page inflates to 3 bytes, not the 4 its header states"},
  };
  expect_pages(parquet::Codec::snappy, cases);
}

// Other writers bit-pack a dictionary of one value at width 0: groups with no bytes.
TEST(ParquetPages, RunsAndGroupsOfTheHybridEncoding) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
    int width;
    // How many values the page needs. Bit-packed groups always hold eight, so a last group may
    // bring more than this and the surplus is dropped.
    std::size_t count;
    std::vector<std::uint32_t> values;
    std::string error;
  };
  // The low bit of the leading varint picks the form and the rest is a count: 0x03 is one
  // bit-packed group of 8 values, 0x08 a run of 4. At width 3 a group takes 3 bytes, so 0x05 (two
  // groups) needs 6 and finds 1. 0x01 announces zero groups, which would bring the reader no
  // nearer to its count, so it's refused.
  const std::vector<Case> cases = {
      {"groups of width 0", {0x03}, 0, 5, {0, 0, 0, 0, 0}, ""},
      {"a run of width 0", {0x0a}, 0, 5, {0, 0, 0, 0, 0}, ""},
      {"a group of width 3", {0x03, 0x88, 0xc6, 0xfa}, 3, 8, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
      {"a run", {0x08, 0x05}, 3, 4, {5, 5, 5, 5}, ""},
      {"groups past the page", {0x05, 0x88}, 3, 16, {}, "a page ends before its values do"},
      {"no group", {0x01}, 0, 1, {}, "an empty run in a page"},
  };
  for (const Case& test : cases) {
    auto values = parquet::decode_rle_bit_packed(test.input, test.width, test.count);
    if (test.error.empty()) {
      ASSERT_TRUE(values) << test.name << ": " << values.error().message;
      EXPECT_EQ(*values, test.values) << test.name;
    } else {
      ASSERT_FALSE(values) << test.name;
      EXPECT_EQ(values.error().message, "couldn't read the Parquet file: " + test.error) << test.name;
    }
  }
}

// A stored version-1 data page of int64 values under definition levels written as RLE runs {count, level}.
std::string levelled_page(const std::vector<std::pair<int, int>>& runs, const std::vector<std::int64_t>& values) {
  // Seven bits a byte, lowest first, with the high bit set while more follow.
  const auto varint = [](std::uint32_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
    return out + static_cast<char>(value);
  };
  // 0x15 is a field one id further on, of type i32. Doubling is the zigzag form of numbers from 0
  // up only, which is enough for the sizes, counts and enum values written here; i32_field below
  // also handles negative ones.
  const auto compact_i32 = [&](std::int32_t value) { return "\x15" + varint(static_cast<std::uint32_t>(value) * 2); };
  std::string levels;
  int count = 0;
  for (const auto& [run, level] : runs) {
    // A run is its length shifted left, with the low bit clear, then the level in one byte: three
    // entries at level 1 become 06 01. `values` must hold one number for each entry at level 1,
    // and nothing checks that here.
    levels += varint(static_cast<std::uint32_t>(run) << 1) + static_cast<char>(level);
    count += run;
  }
  // Version 1 pages put a 4-byte length before their levels. Version 2 pages keep that length in
  // the header, which is why version2_page writes none.
  std::string body = le32(static_cast<std::uint32_t>(levels.size())) + levels;
  for (const std::int64_t value : values) body.append(reinterpret_cast<const char*>(&value), 8);
  // The page is stored uncompressed, so both sizes in its header are the same. The 0x2c after them
  // steps from field 3 to field 5, the data page header, and the two closing zeros end that struct
  // and then the page header.
  const auto size = static_cast<std::int32_t>(body.size());
  // type, uncompressed and compressed sizes, then the data page header: its value count, plain encoding and the
  // levels' RLE encoding.
  return compact_i32(0) + compact_i32(size) + compact_i32(size) + "\x2c" + compact_i32(count) + compact_i32(0) +
         compact_i32(3) + compact_i32(3) + std::string(2, '\0') + body;
}

// Pages without nulls keep no levels; a later page's null must still land on its own entry.
TEST(ParquetPages, ANullPagesIntoAColumnStaysOnItsEntry) {
  // Three pages with 3 + 3 + 2 = 8 entries but only 3 + 2 + 2 = 7 values; the null is entry 4,
  // counted from 0.
  const std::string chunk = levelled_page({{3, 1}}, {10, 11, 12}) + levelled_page({{1, 1}, {1, 0}, {1, 1}}, {13, 15}) +
                            levelled_page({{2, 1}}, {16, 17});
  TestFolder folder;
  const auto path = folder.path() / "chunk";
  write_bytes(path, chunk);
  // Declared before the FileBytes that is given its descriptor, so it's destroyed after it and the
  // descriptor stays open while pages are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const parquet::FileBytes file(fd.get(), chunk.size());
  parquet::ColumnChunk meta;
  meta.type = parquet::PhysicalType::int64;
  // Counts entries, nulls included, so it's 8 although the chunk stores 7 values.
  meta.num_values = 8;
  meta.total_compressed_size = static_cast<std::int64_t>(chunk.size());
  parquet::SchemaElement element;
  element.name = "v";
  element.type = parquet::PhysicalType::int64;
  element.repetition = parquet::Repetition::optional;
  parquet::PageBuffers buffers(2);
  // The 1 and 0 in the Leaf go with an optional column that isn't repeated; the required INT96
  // column further down uses 0 and 0. The Leaf points at `element`, which therefore has to outlive
  // the reader.
  parquet::ColumnChunkReader reader(file, meta, parquet::Leaf{&element, 1, 0}, buffers, "column \"v\"");
  parquet::LeafValues levels;
  // Levels build up in the same LeafValues from page to page, and a false result means that the
  // chunk has no page left.
  for (;;) {
    auto more = reader.read_page(levels);
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
  }
  EXPECT_EQ(levels.entries, 8u);
  // The first page brought no levels of its own, so its three 1s must be filled in once the second
  // page has a null. Without them the 0 would land on entry 1 instead of entry 4.
  EXPECT_EQ(levels.definition, (std::vector<std::int16_t>{1, 1, 1, 1, 0, 1, 1, 1}));
  // One cell for each stored value, as the null takes none. The vector mustn't grow once `targets`
  // points into it.
  std::vector<CellValue> cells(7);
  std::vector<CellValue*> targets;
  for (CellValue& cell : cells) targets.push_back(&cell);
  // A single call takes values across all three pages.
  ASSERT_TRUE(reader.take_values(parquet::CellTargets(targets)));
  std::vector<std::string> given;
  for (const CellValue& cell : cells) given.push_back(shown(cell));
  EXPECT_EQ(given, (std::vector<std::string>{"i:10", "i:11", "i:12", "i:13", "i:15", "i:16", "i:17"}));
}

// Compact-protocol fields of a hand-made page header: a field `delta` ids past the one before it.
std::string varint_of(std::uint64_t value) {
  std::string out;
  // 300, for instance, becomes ac 02: its low seven bits with the high bit set, then 300 >> 7 = 2.
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  return out + static_cast<char>(value);
}
std::string i32_field(int delta, std::int32_t value) {
  // Zigzag coding keeps small negative numbers short: 3 becomes 6 and -1 becomes 1. The shift is
  // done on an unsigned value, since shifting out of a signed one could overflow, and the right
  // half is all ones for a negative number. Only the low 32 bits are kept when it's written.
  const auto coded = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) << 1) ^
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(value) >> 63);
  return static_cast<char>((delta << 4) | 5) + varint_of(static_cast<std::uint32_t>(coded));
}
// Ids start again from 0 inside the struct, so the first field in `fields` states its own id as
// its delta. The closing zero byte ends the struct, after which the outer ids go on from this one.
std::string struct_field(int delta, const std::string& fields) {
  return static_cast<char>((delta << 4) | 12) + fields + '\0';
}
// A compact boolean field has no value byte: the type itself says true (1) or false (2).
std::string bool_field(int delta, bool value) {
  return std::string(1, static_cast<char>((delta << 4) | (value ? 1 : 2)));
}

TEST(ParquetPages, AHeaderWithoutARequiredFieldIsRefused) {
  // Fields 2 and 3, the uncompressed and compressed sizes, which follow on from a type in field 1.
  const std::string sizes = i32_field(1, 10) + i32_field(1, 10);
  // num_values, encoding, then the two level encodings (RLE)
  const std::string data = i32_field(1, 4) + i32_field(1, 0) + i32_field(1, 3) + i32_field(1, 3);
  // The value, null and row counts, the encoding, then the byte lengths of the definition and
  // repetition levels. The compression flag that may follow is left out, so a case can add it or
  // rely on its default.
  const std::string version2 =
      i32_field(1, 4) + i32_field(1, 0) + i32_field(1, 4) + i32_field(1, 0) + i32_field(1, 2) + i32_field(1, 0);
  struct Case {
    std::string name;
    std::string header;
    std::string error;  // empty: decoded
  };
  // Leaving a field out means raising the delta of the next one so that its id stays right:
  // without the compressed size, the data page header is 3 past field 2 instead of 2 past field 3.
  // After the sizes, a delta of 2 reaches field 5 (data page), 4 field 7 (dictionary page) and 5
  // field 8 (version 2 page).
  const std::vector<Case> cases = {
      {"a data page", i32_field(1, 0) + sizes + struct_field(2, data), ""},
      {"no type", i32_field(2, 10) + i32_field(1, 10) + struct_field(2, data),
       "a page header lacks its required field \"type\""},
      {"no compressed size", i32_field(1, 0) + i32_field(1, 10) + struct_field(3, data),
       "a page header lacks its required field \"compressed_page_size\""},
      {"a data page without its own header", i32_field(1, 0) + sizes,
       "a data page's header lacks its required field \"data_page_header\""},
      {"a data page without its encoding",
       i32_field(1, 0) + sizes + struct_field(2, i32_field(1, 4) + i32_field(2, 3) + i32_field(1, 3)),
       "a data page header lacks its required field \"encoding\""},
      {"a data page without its levels' encodings",
       i32_field(1, 0) + sizes + struct_field(2, i32_field(1, 4) + i32_field(1, 0)),
       "a data page header lacks its required field \"definition_level_encoding\""},
      {"a dictionary page", i32_field(1, 2) + sizes + struct_field(4, i32_field(1, 4) + i32_field(1, 0)), ""},
      {"a dictionary page without its encoding", i32_field(1, 2) + sizes + struct_field(4, i32_field(1, 4)),
       "a dictionary page header lacks its required field \"encoding\""},
      {"a version 2 page", i32_field(1, 3) + sizes + struct_field(5, version2 + bool_field(1, false)), ""},
      {"a version 2 page, compressed by default", i32_field(1, 3) + sizes + struct_field(5, version2), ""},
      {"a version 2 page without its row count",
       i32_field(1, 3) + sizes +
           struct_field(5, i32_field(1, 4) + i32_field(1, 0) + i32_field(2, 0) + i32_field(1, 2) + i32_field(1, 0)),
       "a version 2 data page header lacks its required field \"num_rows\""},
      {"an unknown page type", i32_field(1, 9) + sizes + struct_field(2, data), "unknown page type 9"},
  };
  for (const Case& test : cases) {
    // The zero byte ends the outermost struct. It counts towards the decoded length, which is
    // where the page's bytes begin.
    const std::string bytes = test.header + '\0';
    auto decoded =
        parquet::decode_page_header(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (test.error.empty()) {
      ASSERT_TRUE(decoded) << test.name << ": " << decoded.error().message;
      // A decode without an error can still hold no header, so this is checked before the header
      // is used.
      ASSERT_TRUE(decoded->has_value()) << test.name;
      EXPECT_EQ((*decoded)->length, bytes.size()) << test.name;
    } else {
      ASSERT_FALSE(decoded) << test.name;
      EXPECT_EQ(decoded.error().message, "couldn't read the Parquet file: " + test.error) << test.name;
    }
  }
}

// A stored version 2 page of an optional int64 column: entries 10, 11, null, 13.
struct Version2Page {
  // The defaults agree with the levels that version2_page writes, so a case changes one number to
  // make the header disagree with its page.
  std::int32_t nulls = 1;
  std::int32_t rows = 4;
  std::int32_t extra_size = 0;  // added to the uncompressed size the header states
};

std::string version2_page(const Version2Page& page) {
  // Each pair is a run's length doubled, then its level. The size is given because the zero level
  // would otherwise end the string after three bytes.
  const std::string levels = std::string("\x04\x01\x02\x00\x02\x01", 6);  // runs of two 1s, one 0, one 1
  std::string body = levels;
  for (const std::int64_t value : {10, 11, 13}) body.append(reinterpret_cast<const char*>(&value), 8);
  const auto size = static_cast<std::int32_t>(body.size());
  // The repetition levels get a length of 0, as the column isn't repeated, and the flag says the
  // values aren't compressed.
  const std::string header =
      i32_field(1, 3) + i32_field(1, size + page.extra_size) + i32_field(1, size) +
      struct_field(5, i32_field(1, 4) + i32_field(1, page.nulls) + i32_field(1, page.rows) + i32_field(1, 0) +
                          i32_field(1, static_cast<std::int32_t>(levels.size())) + i32_field(1, 0) +
                          bool_field(1, false)) +
      '\0';
  return header + body;
}

TEST(ParquetPages, AVersion2PageMustCountWhatItsLevelsHold) {
  struct Case {
    std::string name;
    Version2Page page;
    std::string error;
  };
  // With no repetition every entry is a row, so four levels allow only a row count of 4. The size
  // message counts the values alone: the body has 6 + 24 = 30 bytes, and without the 6 of levels
  // the stated 31 leaves 25 against 24 found.
  const std::vector<Case> cases = {
      {"counts that add up", {}, ""},
      {"a null too few", {.nulls = 0}, "a page's header counts 0 nulls, but its levels hold 1"},
      {"a row too many", {.rows = 5}, "a page's header counts 5 rows, but its levels hold 4"},
      {"a size past its bytes", {.extra_size = 1}, "a stored page inflates to 24 bytes, not the 25 its header states"},
  };
  TestFolder folder;
  for (const Case& test : cases) {
    const std::string chunk = version2_page(test.page);
    const auto path = folder.path() / "chunk";
    write_bytes(path, chunk);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const parquet::FileBytes file(fd.get(), chunk.size());
    parquet::ColumnChunk meta;
    meta.type = parquet::PhysicalType::int64;
    meta.num_values = 4;
    meta.total_compressed_size = static_cast<std::int64_t>(chunk.size());
    parquet::SchemaElement element;
    element.name = "v";
    element.type = parquet::PhysicalType::int64;
    element.repetition = parquet::Repetition::optional;
    parquet::PageBuffers buffers(2);
    parquet::ColumnChunkReader reader(file, meta, parquet::Leaf{&element, 1, 0}, buffers, "column \"v\"");
    parquet::LeafValues levels;
    auto read = reader.read_page(levels);
    if (!test.error.empty()) {
      ASSERT_FALSE(read) << test.name;
      // The name given to the column reader stands between the prefix and the reason, so a user
      // can tell which column failed.
      EXPECT_EQ(read.error().message, "couldn't read the Parquet file: column \"v\": " + test.error) << test.name;
      continue;
    }
    ASSERT_TRUE(read) << test.name << ": " << read.error().message;
    EXPECT_EQ(levels.definition, (std::vector<std::int16_t>{1, 1, 0, 1}));
    // Three cells for four entries: the null is known from the levels only, and 13 goes into the
    // third cell.
    std::vector<CellValue> cells(3);
    std::vector<CellValue*> targets{&cells[0], &cells[1], &cells[2]};
    ASSERT_TRUE(reader.take_values(parquet::CellTargets(targets)));
    EXPECT_EQ(shown(cells[2]), "i:13");
  }
}

TEST(ParquetSchema, ADecimalScaleOutsideZeroTo1000IsRefused) {
  using namespace parquet;
  // The schema is a flat list with parents before their children: the first element is the root
  // and claims the one after it.
  std::vector<SchemaElement> schema(2);
  schema[0].name = "schema";
  schema[0].num_children = 1;
  schema[1].name = "amount";
  schema[1].type = PhysicalType::int64;
  schema[1].logical = Logical::decimal;
  // Both ends, 0 and 1000, are accepted, and each is tested beside its nearest refused neighbour.
  const std::vector<std::pair<std::int32_t, bool>> cases = {
      {0, true}, {1000, true}, {-1, false}, {1001, false}, {INT32_MAX, false}};
  for (const auto& [scale, accepted] : cases) {
    schema[1].scale = scale;
    auto tree = build_schema_tree(schema);
    EXPECT_EQ(static_cast<bool>(tree), accepted) << scale;
    // EXPECT doesn't stop the test, so the message is read only when there really is an error to
    // read.
    if (!accepted && !tree) {
      EXPECT_EQ(tree.error().message,
                fmt::format("couldn't read the Parquet file: column \"amount\" states a decimal scale of {}; write it "
                            "with a scale from 0 to 1000",
                            scale));
    }
  }
}

TEST(ParquetSource, BatchesComeFromTheQueueAndProgressMovesPerDecodedBatch) {
  auto source = read_import_rows(kRows20000, parquet_options());
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ((*source)->columns(), (std::vector<std::string>{"id", "txt"}));
  EXPECT_EQ((*source)->total_rows(), 20000u);
  EXPECT_EQ((*source)->bytes_done(), 0u);
  // Asking for no rows gives an empty batch at any point, so an empty batch marks the end only
  // when rows were asked for.
  EXPECT_TRUE((*source)->next_batch(0)->empty());

  auto first = (*source)->next_batch(10);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 10u);
  EXPECT_EQ(shown((*first)[9][0]), "i:9");
  EXPECT_EQ(shown((*first)[9][1]), "row 9");
  // Ten rows were taken, but a whole block was decoded for them, and progress already counts that
  // block.
  const std::uint64_t after_one_batch = (*source)->bytes_done();
  EXPECT_GT(after_one_batch, 0u);
  EXPECT_EQ((*source)->next_batch(10)->size(), 10u);
  EXPECT_EQ((*source)->bytes_done(), after_one_batch);  // still served from the queue

  // Starts at 20 for the two batches of ten already taken, so the total also shows that no row is
  // lost or repeated between the queue and later blocks.
  std::size_t total = 20;
  std::int64_t last = -1;
  for (;;) {
    auto rows = (*source)->next_batch(3000);
    ASSERT_TRUE(rows) << rows.error().message;
    if (rows->empty()) break;
    total += rows->size();
    last = std::get<std::int64_t>(rows->back()[0]);
  }
  EXPECT_EQ(total, 20000u);
  EXPECT_EQ(last, 19999);
  EXPECT_EQ((*source)->bytes_done(), *(*source)->total_bytes());
}

TEST(ParquetSource, ALongValueFailsItsWholeBatch) {
  ReadOptions options = parquet_options();
  // Rows 0 to 8191 fit and come out as the first batch. The second would reach row 16383 and meets
  // "row 10000", so it fails as a whole, including rows 8192 to 9999, which would have fitted.
  options.limits.field_bytes = 8;  // "row 9999" has 8 bytes, "row 10000" 9
  auto source = read_import_rows(kRows20000, options);
  ASSERT_TRUE(source);
  auto first = (*source)->next_batch(8192);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 8192u);
  auto second = (*source)->next_batch(8192);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "couldn't read the Parquet file: a value is larger than the 8 bytes limit");
}

TEST(ParquetSource, LimitsOnColumnsAndRowGroups) {
  ReadOptions options = parquet_options();
  options.limits.max_columns = 1;
  EXPECT_EQ(read_all(kRows20000, options).error,
            "couldn't read the Parquet file: it has more than 1 columns (the limit)");
  // Built afresh, because the column limit of 1 would otherwise still apply and refuse the file
  // for its columns.
  options = parquet_options();
  options.limits.parquet_row_group_bytes = 1000;
  EXPECT_EQ(read_all(kRows20000, options).error,
            "couldn't read the Parquet file: a row group is larger than the 1000 bytes limit");
}

TEST(ParquetBatchRows, FollowTheBudgetBetweenOneAnd8192) {
  // 32 MiB. A width of 100 would allow 335544 rows and is cut to 8192, 1 MiB gives 32, and a row
  // one byte over the budget divides to 0 and is raised to 1, as a block of no rows could never
  // move on.
  constexpr std::uint64_t kBudget = 32ull << 20;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {1, 8192}, {100, 8192}, {1ull << 20, 32}, {kBudget, 1}, {kBudget + 1, 1}};
  for (const auto& [width, rows] : cases) EXPECT_EQ(parquet_batch_rows(kBudget, width), rows) << width;
}

TEST(ParquetValues, TextFormsOfTheTypesATableCannotTakeAsTheyAre) {
  using namespace parquet;
  // Keeps the bytes in the order listed. That's big-endian for decimals and UUIDs, while the
  // interval and INT96 cases list little-endian numbers through it.
  const auto big_endian = [](std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
  };
  // Decimals in bytes are two's complement: ff fb is -5, so a scale of 1 gives -0.5. An interval
  // is three 32-bit numbers, months, days and milliseconds: b8 0b is 3000 ms, or 3 seconds, and 14
  // months become 1 year 2 months. Fractions lose their trailing zeros, so 500 ms prints as .5,
  // and a moment before 1970 counts back into the previous day. A backslash in a blob is escaped
  // too, so it can't be mistaken for the start of an escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {date_text(0), "1970-01-01"},
      {date_text(-719528), "0001-01-01 (BC)"},
      {date_text(19723), "2024-01-01"},
      {timestamp_text(1704164645500, TimeUnit::millis, false), "2024-01-02 03:04:05.5"},
      {timestamp_text(1704164645000000, TimeUnit::micros, true), "2024-01-02 03:04:05+00"},
      {timestamp_text(-1, TimeUnit::nanos, false), "1969-12-31 23:59:59.999999999"},
      {time_text(3723250, TimeUnit::millis, false), "01:02:03.25"},
      {decimal_text(150, 2), "1.50"},
      {decimal_text(-5, 2), "-0.05"},
      {decimal_text(7, 0), "7"},
      {decimal_text(big_endian({0xff, 0xfb}), 1), "-0.5"},
      {decimal_text(big_endian({0x00, 0x00, 0x30, 0x39}), 3), "12.345"},
      {decimal_text(big_endian({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0), "2361183241434822606847"},
      {uuid_text(big_endian({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7})),
       "12345678-9abc-def0-0001-020304050607"},
      {interval_text(big_endian({1, 0, 0, 0, 2, 0, 0, 0, 0xb8, 0x0b, 0, 0})), "1 month 2 days 00:00:03"},
      {interval_text(big_endian({14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})), "1 year 2 months 1 day"},
      {interval_text(std::string(12, '\0')), "00:00:00"},
      // noon of 2000-01-01: Julian day 2451545
      {int96_timestamp_text(big_endian({0x00, 0x80, 0xa7, 0x48, 0x4a, 0x27, 0x00, 0x00, 0x59, 0x68, 0x25, 0x00})),
       "2000-01-01 12:00:00"},
      {blob_text(big_endian({0x00, 'A', 'B', '\\'})), "\\x00AB\\x5C"},
      {float16_text(0x3e00), "1.5"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Cells keep their string from batch to batch, so these texts are appended
// to what is there; decimals of up to 16 bytes skip the long division,
// which must give the same digits.
TEST(ParquetValues, TextsAppendedInPlaceMatchTheirWholeForms) {
  using namespace parquet;
  // The fill comes first and the listed values after it, so bytes({0x01}, 7, 0) is seven zero
  // bytes and then 01.
  const auto bytes = [](std::initializer_list<int> values, std::size_t fill = 0, int fill_byte = 0) {
    std::string out(fill, static_cast<char>(fill_byte));
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
  };
  struct Case {
    std::string big_endian;
    std::int32_t scale;
  };
  const std::vector<Case> decimals = {
      {"", 0},
      {"", 2},
      {bytes({0x80}), 1},
      {bytes({0x01}, 7, 0), 40},
      {bytes({0xff}, 8), 3},                         // -1 in nine bytes
      {bytes({0x00}, 8, 0xff), 0},                   // 2^72 - 256, past 64 bits
      {bytes({}, 15, 0) + '\x80', 2},                // the high bit in the last byte only: positive
      {bytes({0x80}) + std::string(15, '\0'), 38},   // the smallest 16-byte value
      {bytes({0x7f}) + std::string(15, '\xff'), 5},  // the largest
      {bytes({0x12}, 16, 0x34), 4},                  // 17 bytes: the long division itself
      {bytes({0x05}), 45},                           // more places than the short form holds
  };
  for (const Case& test : decimals) {
    // Text already in the cell shows that the function appends and leaves what was there alone.
    std::string cell = "kept ";
    append_decimal_text(cell, test.big_endian, test.scale);
    EXPECT_EQ(cell, "kept " + decimal_text(test.big_endian, test.scale))
        << test.big_endian.size() << " bytes, scale " << test.scale;
  }
  // INT64_MIN has no positive counterpart in 64 bits, so its sign can't be removed by plain
  // negation. In the last case the 100 ns keep their leading zeros and lose the trailing ones:
  // .0000001.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {decimal_text(INT64_MIN, 3), "-9223372036854775.808"},
      {decimal_text(12, 5), "0.00012"},
      {date_text(2932897), "10000-01-01"},
      {timestamp_text(-62167219200000000, TimeUnit::micros, false), "0001-01-01 (BC) 00:00:00"},
      {timestamp_text(1704164645000000100, TimeUnit::nanos, true), "2024-01-02 03:04:05.0000001+00"},
  };
  for (const auto& [actual, expected] : texts) EXPECT_EQ(actual, expected);
  std::string cell = "2024-01-01 00:00:00";
  // A reused cell is cleared by its owner, since the append functions don't do it; without this
  // the new text would follow the old.
  cell.clear();
  append_timestamp_text(cell, 0, fraction_digits(TimeUnit::millis), false);
  EXPECT_EQ(cell, "1970-01-01 00:00:00");
}

// Twelve bytes of an INT96 timestamp: nanoseconds of the day, then the Julian day, both little-endian.
std::string int96_bytes(std::int64_t nanos, std::uint32_t julian_day) {
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &nanos, 8);
  std::memcpy(bytes.data() + 8, &julian_day, 4);
  return bytes;
}

// Years outside what 64 bits of nanoseconds hold (1677 to 2262) keep their day and time; a time that is not one
// of a day is refused by the reader rather than carried into another day.
TEST(ParquetValues, Int96TimestampsPastTheNanosecondRangeKeepTheirDay) {
  using namespace parquet;
  constexpr std::int64_t kDay = 86400LL * 1000000000;
  // Julian day 2440588 is 1970-01-01. 2147483648 is 2^31, which would turn negative in a signed
  // 32-bit day, so it has to be widened before the epoch's day is subtracted.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {int96_timestamp_text(int96_bytes(0, 1721426)), "0001-01-01 00:00:00"},
      {int96_timestamp_text(int96_bytes(kDay - 1, 5373484)), "9999-12-31 23:59:59.999999999"},
      {int96_timestamp_text(int96_bytes(0, 2440588)), "1970-01-01 00:00:00"},
      {int96_timestamp_text(int96_bytes(0, 2147483648u)), "5874898-06-04 00:00:00"},  // no wrap to a day BC
  };
  for (const auto& [actual, expected] : texts) EXPECT_EQ(actual, expected);
  // The valid range is half open: the last nanosecond of a day is accepted, while exactly 24 hours
  // is refused.
  const std::vector<std::pair<std::int64_t, bool>> times = {{0, true}, {kDay - 1, true}, {kDay, false}, {-1, false}};
  for (const auto& [nanos, valid] : times)
    EXPECT_EQ(int96_time_of_day_valid(int96_bytes(nanos, 2440588)), valid) << nanos;
}

// A required INT96 column of a stored page: the year 9999 reads as it is, a time past the day's end is refused.
TEST(ParquetValues, AnInt96TimeOfDayPastTheDayIsRefusedByTheReader) {
  constexpr std::int64_t kDay = 86400LL * 1000000000;
  // Two values without any levels before them, because a required column stores none even though
  // the page header still names the levels' encodings.
  const std::string body = int96_bytes(kDay - 1, 5373484) + int96_bytes(kDay, 2440588);
  const auto size = static_cast<std::int32_t>(body.size());
  const std::string chunk = i32_field(1, 0) + i32_field(1, size) + i32_field(1, size) +
                            struct_field(2, i32_field(1, 2) + i32_field(1, 0) + i32_field(1, 3) + i32_field(1, 3)) +
                            '\0' + body;
  TestFolder folder;
  const auto path = folder.path() / "chunk";
  write_bytes(path, chunk);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const parquet::FileBytes file(fd.get(), chunk.size());
  parquet::ColumnChunk meta;
  meta.type = parquet::PhysicalType::int96;
  meta.num_values = 2;
  meta.total_compressed_size = static_cast<std::int64_t>(chunk.size());
  parquet::SchemaElement element;
  element.name = "ts";
  element.type = parquet::PhysicalType::int96;
  parquet::PageBuffers buffers(2);
  parquet::ColumnChunkReader reader(file, meta, parquet::Leaf{&element, 0, 0}, buffers, "column \"ts\"");
  parquet::LeafValues levels;
  // Loading the page succeeds although its second time is invalid: times are checked when values
  // are taken as cells.
  ASSERT_TRUE(reader.read_page(levels));
  std::vector<CellValue> cells(2);
  // Taking one value at a time shows that the good one is delivered first and that the next call
  // goes on from where this one stopped.
  std::vector<CellValue*> first{&cells[0]};
  ASSERT_TRUE(reader.take_values(parquet::CellTargets(first)));
  EXPECT_EQ(shown(cells[0]), "9999-12-31 23:59:59.999999999");
  std::vector<CellValue*> second{&cells[1]};
  auto refused = reader.take_values(parquet::CellTargets(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "couldn't read the Parquet file: column \"ts\": an INT96 timestamp holds a time of day outside 0 to 24 "
            "hours");
}

TEST(ParquetValues, UnsignedIntegersPastTheSignedRangeBecomeText) {
  using namespace parquet;
  SchemaElement u64;
  u64.type = PhysicalType::int64;
  u64.logical = Logical::integer;
  u64.is_signed = false;
  // The file stores the bits of an unsigned number in a signed type. For 64 bits, -1 stands for
  // 2^64 - 1, which no int64 cell can hold, so it becomes text; INT64_MAX still fits and stays an
  // integer.
  EXPECT_EQ(shown(integer_cell(-1, u64)), "18446744073709551615");
  EXPECT_EQ(shown(integer_cell(INT64_MAX, u64)), "i:9223372036854775807");
  SchemaElement u32 = u64;
  u32.type = PhysicalType::int32;
  u32.bit_width = 32;
  // An unsigned 32-bit value fits into an int64 cell, so it stays a number, but it must be widened
  // without its sign: -1 reads as 4294967295.
  EXPECT_EQ(shown(integer_cell(-1, u32)), "i:4294967295");
  SchemaElement i8 = u64;
  i8.type = PhysicalType::int32;
  i8.is_signed = true;
  i8.bit_width = 8;
  EXPECT_EQ(shown(integer_cell(-3, i8)), "i:-3");
}

}  // namespace
}  // namespace pelmar

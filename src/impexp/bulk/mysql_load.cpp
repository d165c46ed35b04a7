/*
 * Sorts MySQL column types by how they take numbers and which cells need rewriting, builds the
 * LOAD DATA statement and streams a batch as its text. The type lookups need only the type's name;
 * the fit and ASCII checks look at single cells, so that a batch can be judged before it is
 * streamed. LoadText then turns rows into text on demand: read calls append_row when too few bytes
 * are waiting. The tabs and line feeds written there have to match the separators the statement
 * declares.
 */
#include "impexp/bulk/mysql_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "sql_text/geometry_text.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"

namespace pelmar {

LoadColumn load_column_of(std::string_view type_name) {
  const std::string text = ascii_lowered(trim_unicode_white_space(type_name));
  // The name is cut at the first space or parenthesis: "INT(10) UNSIGNED" gives "int", "double
  // precision" gives "double".
  const std::string_view base = std::string_view(text).substr(0, text.find_first_of(" ("));
  if (is_one_of(base, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "dec", "numeric",
                       "fixed", "float", "double", "real", "bool", "boolean"})) {
    return LoadColumn::number;
  }
  if (is_one_of(base, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "json"})) {
    return LoadColumn::text;
  }
  if (is_one_of(base, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"})) {
    return LoadColumn::binary;
  }
  // Types in none of the lists end here, dates and BIT among them, and take no bare number as a
  // field.
  return LoadColumn::other;
}

MysqlCellFix mysql_cell_fix_of(std::string_view type_name) {
  const std::string text = ascii_lowered(trim_unicode_white_space(type_name));
  const std::string_view base = std::string_view(text).substr(0, text.find_first_of(" ("));
  if (base == "bit") return MysqlCellFix::bits;
  if (base == "datetime") return MysqlCellFix::datetime;
  if (base == "timestamp") return MysqlCellFix::timestamp;
  if (is_geometry_type(base)) return MysqlCellFix::geometry;
  return MysqlCellFix::none;
}

namespace {

// The big-endian bytes of a number's decimal digits (at most 2^64 - 1), no
// leading zero byte but one for 0.
std::optional<Bytes> bit_bytes(std::string_view digits) {
  digits = trim_unicode_white_space(digits);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Overflow shows in `error`, and trailing characters as in "12a" in `end`. A minus sign is
  // refused too, as from_chars takes none for an unsigned number.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  Bytes bytes;
  // The body runs once even for 0, which gives the single zero byte. For 258 the first pass stores
  // 02 and the second puts 01 in front of it.
  do {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(number & 0xffU));
    number >>= 8U;
  } while (number != 0);
  return bytes;
}

}  // namespace

std::optional<ImportValue> mysql_fixed_cell(const ImportValue& value, MysqlCellFix fix) {
  if (fix == MysqlCellFix::none) return std::nullopt;
  std::string text;
  if (const auto* plain = std::get_if<std::string>(&value)) {
    text = *plain;
  } else if (const auto* typed = std::get_if<TypedValue>(&value)) {
    text = typed_text(*typed);
  } else {
    // Numbers, booleans, bytes and nulls stay as they are; only texts and typed values are
    // rewritten.
    return std::nullopt;
  }
  if (fix == MysqlCellFix::bits) {
    if (auto bytes = bit_bytes(text)) return ImportValue(std::move(*bytes));
    return std::nullopt;
  }
  if (fix == MysqlCellFix::geometry) {
    if (auto bytes = mariadb_geometry_bytes(text)) return ImportValue(std::move(*bytes));
    return std::nullopt;
  }
  // DATETIME and TIMESTAMP share this step.
  if (auto utc = utc_timestamp_text(text)) return ImportValue(std::move(*utc));
  return std::nullopt;
}

std::string mysql_offsets_dropped_warning(std::string_view column) {
  return fmt::format("column {}: DATETIME holds no UTC offset; timestamps that had one were stored as their UTC time",
                     column);
}

// The table name and column list go in as given, so the caller has to quote them. The list has to
// follow the order of the cells in each row.
std::string mysql_load_statement(std::string_view qualified, std::string_view column_list, std::string_view charset) {
  // The file name is never opened: the connection serves the load's own bytes.
  return fmt::format(
      "LOAD DATA LOCAL INFILE 'pelmar-rows' INTO TABLE {} CHARACTER SET {} FIELDS TERMINATED BY X'09' "
      "ENCLOSED BY '' ESCAPED BY X'5C' LINES STARTING BY '' TERMINATED BY X'0A' ({})",
      qualified, charset, column_list);
}

bool load_field_is_ascii(const ImportValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return true;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + 8 <= text->size(); at += 8) {
    std::uint64_t word = 0;
    // Copied because the text needn't be aligned for a 64-bit read. A byte of 0x80 or more has its
    // top bit set, so one mask tests eight bytes.
    std::memcpy(&word, text->data() + at, sizeof word);
    if ((word & kHighs) != 0) return false;
  }
  // Up to seven bytes are left: a text of 19 bytes takes two words and three single bytes.
  for (; at < text->size(); ++at) {
    if (static_cast<unsigned char>((*text)[at]) >= 0x80) return false;
  }
  return true;
}

bool load_field_fits(const ImportValue& value, LoadColumn column) {
  struct Visitor {
    LoadColumn column;
    bool operator()(std::monostate) const { return true; }
    bool operator()(const std::string&) const { return true; }
    bool operator()(std::int64_t) const { return column != LoadColumn::other; }
    bool operator()(bool) const { return column != LoadColumn::other; }
    // A literal that isn't finite goes quoted, as the same text.
    bool operator()(double number) const { return column == LoadColumn::number || !std::isfinite(number); }
    bool operator()(const Bytes&) const { return column == LoadColumn::binary; }
    bool operator()(const TypedValue&) const { return true; }  // as its text would
  };
  return std::visit(Visitor{column}, value);
}

// Rows are added whole until `size` bytes wait or none are left, so a long row is spread over
// several calls: a last row of 10 bytes read with size 4 gives 4, 4, 2 and then 0. As 0 means the
// end, `size` has to be above 0.
std::size_t LoadText::read(char* buffer, std::size_t size) {
  while (text_.size() - sent_ < size && next_ < rows_.size()) {
    // Bytes already given are dropped before a row is added, which keeps text_ from growing over
    // the batch; sent_ counts from its start and has to go back with it.
    text_.erase(0, sent_);
    sent_ = 0;
    append_row(rows_[next_++]);
  }
  const std::size_t count = std::min(size, text_.size() - sent_);
  std::memcpy(buffer, text_.data() + sent_, count);
  sent_ += count;
  return count;
}

void LoadText::append_row(const std::vector<ImportValue>& row) {
  ImportValue scratch;
  const std::size_t count = std::min(row.size(), kinds_.size());
  for (std::size_t at = 0; at < count; ++at) {
    if (at > 0) text_.push_back('\t');
    // Each field is written out before the next cell reuses scratch.
    append_load_field(text_, coerced_view(row[at], kinds_[at], scratch));
  }
  text_.push_back('\n');
}

}  // namespace pelmar

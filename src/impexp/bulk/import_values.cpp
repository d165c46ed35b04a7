#include "impexp/bulk/import_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

#include "drivers/mod/column_type_details.hpp"
#include "helpers/base64.hpp"
#include "records/catalog_details.hpp"
#include "records/table_structure.hpp"
#include "text/byte_words.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Whether a byte of `word` is one of `bytes`.
bool word_has_any(std::uint64_t word, std::string_view bytes) {
  std::uint64_t found = 0;
  for (const char byte : bytes) found |= bytes_equal(word, static_cast<std::uint8_t>(byte));
  return found != 0;
}

// Appends `text` with each byte `escape` answers for replaced by its answer;
// `specials` holds every byte it may answer for, so that the runs without
// one are passed eight bytes at a time and copied whole.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, std::string_view specials, Escape escape) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 8 <= text.size()) {
      if (!word_has_any(load_byte_word(text, at), specials)) {
        at += 8;
        continue;
      }
    }
    const std::string_view replacement = escape(text[at]);
    if (!replacement.empty()) {
      out.append(text.data() + start, at - start);
      out += replacement;
      start = at + 1;
    }
    ++at;
  }
  out.append(text.data() + start, text.size() - start);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\x..." or "0x..." with whole pairs of hex digits.
std::optional<Bytes> hex_bytes_text(std::string_view text) {
  if (text.size() < 2 || text.size() % 2 != 0) return std::nullopt;
  if (!(text.starts_with("\\x") || text.starts_with("0x"))) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2 - 1);
  for (std::size_t at = 2; at < text.size(); at += 2) {
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// The text form of a value that is not null.
std::string value_text(const ImportValue& value) { return cell_text(value).value_or(std::string()); }

}  // namespace

ColumnKind classify_type_name(std::string_view type_name) {
  const std::string text = ascii_lowered(trim_unicode_white_space(type_name));
  const std::string_view base = std::string_view(text).substr(0, text.find_first_of(" ("));
  // A bit of one is a flag; wider ones (PostgreSQL's strings of bits, MySQL's numbers of bits) are their text.
  if (base == "bit" && (text == "bit" || text == "bit(1)")) return ColumnKind::Bool;
  if (is_one_of(base, {"bool", "boolean"})) return ColumnKind::Bool;
  if (base == "tinyint" && text.size() > 9 && text.starts_with("tinyint(1)")) return ColumnKind::Bool;
  if (is_one_of(base, {"tinyint", "int", "int2", "int4", "int8", "integer", "smallint", "mediumint", "bigint", "serial",
                       "smallserial", "bigserial"})) {
    return ColumnKind::Int;
  }
  if (is_one_of(base, {"real", "float", "float4", "float8", "double", "numeric", "decimal", "money", "smallmoney"})) {
    return ColumnKind::Float;
  }
  if (is_one_of(base, {"bytea", "blob", "tinyblob", "mediumblob", "longblob", "binary", "varbinary", "image"})) {
    return ColumnKind::Bytes;
  }
  return ColumnKind::Text;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string word = ascii_lowered(trim_unicode_white_space(text));
  if (is_one_of(word, {"1", "t", "y", "on", "yes", "true"})) return true;
  if (is_one_of(word, {"0", "f", "n", "no", "off", "false"})) return false;
  return std::nullopt;
}

const ImportValue& coerced_view(const ImportValue& value, ColumnKind kind, ImportValue& scratch) {
  // What coerce_import_value may convert: floats and booleans for integers,
  // booleans for floats, texts for bytes, texts and integers for booleans.
  using std::holds_alternative;
  bool kept = true;
  switch (kind) {
    case ColumnKind::Text: break;
    case ColumnKind::Int: kept = !holds_alternative<double>(value) && !holds_alternative<bool>(value); break;
    case ColumnKind::Float: kept = !holds_alternative<bool>(value); break;
    case ColumnKind::Bytes:
      kept = !holds_alternative<std::string>(value) && !holds_alternative<TypedValue>(value);
      break;
    case ColumnKind::Bool:
      kept = !holds_alternative<std::string>(value) && !holds_alternative<std::int64_t>(value) &&
             !holds_alternative<TypedValue>(value);
      break;
  }
  if (kept) return value;
  scratch = coerce_import_value(value, kind);
  return scratch;
}

ImportValue coerce_import_value(ImportValue value, ColumnKind kind) {
  // Where a text may be converted, a typed value is taken as its text.
  if (const auto* typed = std::get_if<TypedValue>(&value);
      typed && (kind == ColumnKind::Bool || kind == ColumnKind::Bytes)) {
    value = typed_text(*typed);
  }
  switch (kind) {
    case ColumnKind::Bool:
      if (const auto* text = std::get_if<std::string>(&value)) {
        if (auto flag = parse_bool_text(*text)) return *flag;
      } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (*number == 0 || *number == 1) return *number == 1;
      }
      return value;
    case ColumnKind::Int:
      if (const auto* number = std::get_if<double>(&value)) {
        if (std::isfinite(*number) && std::trunc(*number) == *number && std::fabs(*number) < 9e15) {
          return static_cast<std::int64_t>(*number);
        }
      } else if (const auto* flag = std::get_if<bool>(&value)) {
        return static_cast<std::int64_t>(*flag ? 1 : 0);
      }
      return value;
    case ColumnKind::Float:
      if (const auto* flag = std::get_if<bool>(&value)) return static_cast<std::int64_t>(*flag ? 1 : 0);
      return value;
    case ColumnKind::Bytes:
      if (const auto* text = std::get_if<std::string>(&value)) {
        if (auto bytes = hex_bytes_text(*text)) return std::move(*bytes);
        // Pelmar's own exports write bytes as base64.
        if (auto bytes = decode_base64(*text)) return Bytes(bytes->begin(), bytes->end());
      }
      return value;
    case ColumnKind::Text: return value;
  }
  return value;
}

void write_copy_text_value(const ImportValue& value, std::string& out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out += "\\N";
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out.push_back(*flag ? 't' : 'f');
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    out += "\\\\x";
    out += hex_lower(*bytes);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    append_escaped(out, *text, "\t\n\r\\", [](char c) -> std::string_view {
      switch (c) {
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\\': return "\\\\";
        default: return {};
      }
    });
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    append_decimal(out, *number);
  } else if (const auto* typed = std::get_if<TypedValue>(&value)) {
    append_typed_text(out, *typed);  // dates, timestamps and decimals hold none of the escaped characters
  } else {
    out += value_text(value);  // nor do numbers
  }
}

void append_load_field(std::string& out, const ImportValue& value) {
  const auto escaped = [&out](std::string_view text) {
    append_escaped(out, text, "\t\n\\", [](char c) -> std::string_view {
      switch (c) {
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\\': return "\\\\";
        default: return {};
      }
    });
  };
  if (const auto* text = std::get_if<std::string>(&value)) {
    escaped(*text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    append_decimal(out, *number);
  } else if (std::holds_alternative<std::monostate>(value)) {
    out += "\\N";
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    escaped(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out.push_back(*flag ? '1' : '0');
  } else if (const auto* typed = std::get_if<TypedValue>(&value)) {
    append_typed_text(out, *typed);  // no escaped character in it
  } else {
    out += value_text(value);  // a float: no escaped character in it
  }
}

std::string csv_quote_field(std::string_view text) {
  const bool quote = text.empty() || text.find_first_of(",\"\r\n") != std::string_view::npos || text.front() == ' ' ||
                     text.back() == ' ';
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string escaped_quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : utf8_scalars(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control_char(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

AppError invalid_value_error(const ImportValue& value, std::string_view type_name) {
  std::string part;
  if (std::holds_alternative<std::monostate>(value)) {
    part = "NULL";
  } else {
    part = escaped_quoted_text(first_chars(value_text(value), 60));
  }
  return AppError::query(fmt::format("{} isn't a valid {}", part, type_name));
}

std::string mysql_value_literal(const ImportValue& value, bool backslash_escapes) {
  std::string out;
  append_mysql_value_literal(out, value, backslash_escapes);
  return out;
}

void append_mysql_value_literal(std::string& out, const ImportValue& value, bool backslash_escapes) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out.push_back('\'');
    append_escaped(out, *text, "'\\", [backslash_escapes](char c) -> std::string_view {
      if (c == '\'') return "''";
      if (c == '\\' && backslash_escapes) return "\\\\";
      return {};
    });
    out.push_back('\'');
    return;
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    append_decimal(out, *number);
    return;
  }
  struct Visitor {
    bool backslash_escapes;
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::string& text) const {
      return backslash_escapes ? mysql_string_literal(text) : standard_string_literal(text);
    }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const {
      if (!std::isfinite(number)) return "'" + value_text(number) + "'";
      // The shortest form, with an exponent where that is shorter: MySQL
      // reads a plain literal past 65 digits as a DECIMAL and clamps it.
      std::array<char, 32> digits{};
      const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
      return std::string(digits.data(), written.ptr);
    }
    std::string operator()(bool flag) const { return flag ? "1" : "0"; }
    std::string operator()(const Bytes& bytes) const { return bytes.empty() ? "''" : "X'" + hex_lower(bytes) + "'"; }
    std::string operator()(const TypedValue& typed) const { return "'" + typed_text(typed) + "'"; }
  };
  out += std::visit(Visitor{backslash_escapes}, value);
}

std::string mssql_value_literal(const ImportValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::string& text) const { return mssql_string_literal(text); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const {
      const std::string text = value_text(number);
      return std::isfinite(number) ? text : mssql_string_literal(text);
    }
    std::string operator()(bool flag) const { return flag ? "1" : "0"; }
    std::string operator()(const Bytes& bytes) const { return "0x" + hex_lower(bytes); }
    std::string operator()(const TypedValue& typed) const { return mssql_string_literal(typed_text(typed)); }
  };
  return std::visit(Visitor{}, value);
}

bool is_auto_generated_column(SqlEngine engine, const StructColumn& column) {
  const std::string extra = ascii_uppered(column.extra.value_or(""));
  const std::string fallback = ascii_lowered(column.default_value.value_or(""));
  switch (engine) {
    case SqlEngine::mysql: return extra.find("AUTO_INCREMENT") != std::string::npos;
    case SqlEngine::postgres:
      if (fallback.size() > 7 && fallback.starts_with("nextval(")) return true;
      return extra.find("IDENTITY") != std::string::npos;
    case SqlEngine::sqlite: return column.is_pk && equals_ignoring_ascii_case(column.data_type, "integer");
    case SqlEngine::mssql: return extra.find("IDENTITY") != std::string::npos;
  }
  return false;
}

TargetColumn target_column(SqlEngine engine, const StructColumn& column) {
  const bool has_default = column.default_value && !is_blank(*column.default_value);
  const bool generated_extra = is_generated_column_text(column.extra.value_or(""));
  return TargetColumn{column.name,
                      column.data_type,
                      column.nullable,
                      has_default,
                      is_auto_generated_column(engine, column),
                      column.is_computed || generated_extra};
}

// ------------------------------------------------------------ row values --

ColumnPick pick_columns(const std::vector<std::size_t>& indices, std::size_t width) {
  ColumnPick pick{indices, {}, {}, indices.size() == width};
  std::vector<bool> picked(width, false);
  pick.steps.resize(indices.size());
  // From the end, so that a column's last place is the one that sees it first.
  for (std::size_t at = indices.size(); at-- > 0;) {
    const std::size_t from = indices[at];
    pick.steps[at] = ColumnPick::Step{from, picked[from]};
    picked[from] = true;
    if (from != at) pick.whole_rows = false;
  }
  for (std::size_t column = 0; column < width; ++column) {
    if (!picked[column]) pick.unpicked.push_back(column);
  }
  return pick;
}

namespace {

// What the allocator holds for a request: its 8-byte header, rounded up to
// 16, at least 32. Counted so, a batch of short texts is as big as it looks.
std::size_t heap_chunk_bytes(std::size_t requested) {
  return requested == 0 ? 0 : std::max<std::size_t>(32, (requested + 8 + 15) / 16 * 16);
}

std::size_t cell_heap_bytes(const ImportValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Texts up to the empty string's capacity live inside the cell.
    return text->capacity() > std::string().capacity() ? heap_chunk_bytes(text->capacity() + 1) : 0;
  }
  if (const auto* raw = std::get_if<Bytes>(&value)) return heap_chunk_bytes(raw->capacity());
  return 0;
}

// Texts trade buffers directly, and a value with no room of its own is simply overwritten: the variant's
// generic swap costs more than the cell.
void trade_cell(ImportValue& from, ImportValue& into) {
  if (auto* text = std::get_if<std::string>(&from)) {
    if (auto* room = std::get_if<std::string>(&into)) {
      text->swap(*room);
      return;
    }
  }
  if (std::holds_alternative<std::string>(into) || std::holds_alternative<Bytes>(into) ||
      std::holds_alternative<TypedValue>(into)) {
    std::swap(from, into);
    return;
  }
  into = std::move(from);
}

}  // namespace

std::size_t row_cell_bytes(const std::vector<ImportValue>& row) {
  std::size_t bytes = heap_chunk_bytes(row.capacity() * sizeof(ImportValue));
  for (const ImportValue& value : row) bytes += cell_heap_bytes(value);
  return bytes;
}

std::size_t swap_mapped_values(std::vector<ImportValue>& row, const ColumnPick& pick,
                               std::vector<ImportValue>& values) {
  if (pick.whole_rows) {
    const std::size_t bytes = row_cell_bytes(row);
    row.swap(values);
    return bytes;
  }
  std::size_t bytes = heap_chunk_bytes(row.capacity() * sizeof(ImportValue));
  for (std::size_t column : pick.unpicked) bytes += cell_heap_bytes(row[column]);
  values.resize(pick.steps.size());
  for (std::size_t at = 0; at < pick.steps.size(); ++at) {
    const ColumnPick::Step step = pick.steps[at];
    if (step.copy) {
      values[at] = row[step.from];
    } else {
      bytes += cell_heap_bytes(row[step.from]);
      trade_cell(row[step.from], values[at]);
    }
  }
  return bytes;
}

std::vector<ImportValue> clone_mapped_values(const std::vector<ImportValue>& row,
                                             const std::vector<std::size_t>& indices) {
  std::vector<ImportValue> values;
  values.reserve(indices.size());
  for (std::size_t index : indices) values.push_back(index < row.size() ? row[index] : ImportValue{});
  return values;
}

std::vector<ImportValue> coerce_row(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds) {
  const std::size_t count = std::min(row.size(), kinds.size());
  std::vector<ImportValue> values;
  values.reserve(count);
  for (std::size_t at = 0; at < count; ++at) values.push_back(coerce_import_value(row[at], kinds[at]));
  return values;
}

std::vector<std::vector<ImportValue>> coerce_rows(const std::vector<std::vector<ImportValue>>& rows,
                                                  const std::vector<ColumnKind>& kinds) {
  std::vector<std::vector<ImportValue>> coerced;
  coerced.reserve(rows.size());
  for (const auto& row : rows) coerced.push_back(coerce_row(row, kinds));
  return coerced;
}

std::string mysql_row_tuple(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds,
                            bool backslash_escapes) {
  std::string tuple = "(";
  ImportValue scratch;
  const std::size_t count = std::min(row.size(), kinds.size());
  for (std::size_t at = 0; at < count; ++at) {
    if (at > 0) tuple.push_back(',');
    append_mysql_value_literal(tuple, coerced_view(row[at], kinds[at], scratch), backslash_escapes);
  }
  tuple.push_back(')');
  return tuple;
}

std::vector<std::string> mssql_row_literals(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds) {
  std::vector<std::string> literals;
  for (const ImportValue& value : coerce_row(row, kinds)) literals.push_back(mssql_value_literal(value));
  return literals;
}

std::vector<std::string> mssql_row_tuples(const std::vector<std::vector<ImportValue>>& rows,
                                          const std::vector<ColumnKind>& kinds) {
  std::vector<std::string> tuples;
  tuples.reserve(rows.size());
  for (const auto& row : rows) tuples.push_back("(" + join_texts(mssql_row_literals(row, kinds), ",") + ")");
  return tuples;
}

std::vector<std::string> reject_header_fields(const std::vector<std::string>& columns) {
  std::vector<std::string> fields{"row", "error"};
  for (const std::string& name : columns) fields.push_back(csv_quote_field(name));
  return fields;
}

std::vector<std::string> reject_cell_fields(const std::vector<ImportValue>& values) {
  std::vector<std::string> fields;
  fields.reserve(values.size());
  for (const ImportValue& value : values) {
    auto text = cell_text(value);
    fields.push_back(text ? csv_quote_field(*text) : std::string());
  }
  return fields;
}

// ----------------------------------------------------- column fragments --

std::vector<const TargetColumn*> non_key_columns(const std::vector<TargetColumn>& targets,
                                                 const std::vector<std::string>& keys) {
  std::vector<const TargetColumn*> columns;
  for (const TargetColumn& target : targets) {
    if (std::find(keys.begin(), keys.end(), target.name) == keys.end()) columns.push_back(&target);
  }
  return columns;
}

std::vector<std::string> pg_upsert_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const TargetColumn* column : columns) out.push_back(quote(column->name) + " = EXCLUDED." + quote(column->name));
  return out;
}

std::vector<std::string> mysql_upsert_assignments(const std::vector<const TargetColumn*>& columns,
                                                  const std::vector<std::string>& keys, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const TargetColumn* column : columns) {
    out.push_back(quote(column->name) + " = VALUES(" + quote(column->name) + ")");
  }
  if (out.empty() && !keys.empty()) out.push_back(quote(keys.front()) + " = " + quote(keys.front()));
  return out;
}

std::vector<std::string> sqlite_upsert_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const TargetColumn* column : columns) out.push_back(quote(column->name) + " = excluded." + quote(column->name));
  return out;
}

std::vector<std::string> merge_match_conditions(const std::vector<std::string>& keys, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const std::string& key : keys) out.push_back("tgt." + quote(key) + " = src." + quote(key));
  return out;
}

std::vector<std::string> merge_update_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const TargetColumn* column : columns)
    out.push_back("tgt." + quote(column->name) + " = src." + quote(column->name));
  return out;
}

std::vector<std::string> merge_source_values(const std::vector<TargetColumn>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const TargetColumn& column : columns) out.push_back("src." + quote(column.name));
  return out;
}

}  // namespace pelmar

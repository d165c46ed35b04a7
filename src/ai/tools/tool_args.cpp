/*
 * Checks the JSON arguments of a tool call against a table of fields and turns them into typed
 * records. read_tool_args fills one slot for each field, in the order of the shape; every value
 * goes through fill and read_value, and nested records come back to read_tool_args. Each record
 * then pairs shape() with from(), which takes the slots by position, so a change to a field table
 * needs the same change to the indexes in from(). from() doesn't report errors: it relies on
 * values that the reader has already accepted.
 */
#include "ai/tools/tool_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The prefix is added once, where the failure arises. Errors from nested records are passed up
// unchanged, so it doesn't repeat.
AppError invalid(std::string reason) { return AppError::query("invalid arguments: " + reason); }

std::string struct_name(const ArgShape& shape) { return "struct " + std::string(shape.type_name); }

// The wording for "expected …" in a message. `any` has none because it accepts every value, and a
// failing record is named by its struct instead.
std::string_view kind_name(const ArgField& field) {
  switch (field.kind) {
    case ArgKind::string: return "a string";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::i64: return "i64";
    case ArgKind::u64: return "u64";
    case ArgKind::u32: return "u32";
    case ArgKind::u8: return "u8";
    case ArgKind::string_array:
    case ArgKind::json_array:
    case ArgKind::record_array: return "a sequence";
    case ArgKind::object: return "a map";
    case ArgKind::any:
    case ArgKind::record: return {};
  }
  return {};
}

// Zero-width and direction marks: they would hide what the agent sent.
bool is_unprintable(char32_t scalar) {
  return is_control_char(scalar) || (scalar >= 0x200B && scalar <= 0x200F) || (scalar >= 0x2028 && scalar <= 0x202E) ||
         (scalar >= 0x2060 && scalar <= 0x206F) || scalar == 0xFEFF || (scalar >= 0xFFF9 && scalar <= 0xFFFB) ||
         (scalar >= 0xD800 && scalar <= 0xDFFF);
}

// Such a mark is drawn onto the character before it, which could be the opening quote itself, so
// it is written as an escape to stay visible.
bool is_combining_mark(char32_t scalar) {
  return (scalar >= 0x0300 && scalar <= 0x036F) || (scalar >= 0x0483 && scalar <= 0x0489) ||
         (scalar >= 0x0591 && scalar <= 0x05BD) || (scalar >= 0x0610 && scalar <= 0x061A) ||
         (scalar >= 0x064B && scalar <= 0x065F) || (scalar >= 0x1AB0 && scalar <= 0x1AFF) ||
         (scalar >= 0x1DC0 && scalar <= 0x1DFF) || (scalar >= 0x20D0 && scalar <= 0x20FF) ||
         (scalar >= 0xFE20 && scalar <= 0xFE2F);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char32_t scalar : utf8_scalars(text)) {
    switch (scalar) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(scalar) || is_combining_mark(scalar)) {
      // Doubled braces stand for literal ones in fmt, so the three on each side are one written
      // brace and the placeholder's own.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(scalar));
    } else {
      append_utf8(out, scalar);
    }
  }
  return out + "\"";
}

// The shortest text that reads back to the same double; whole values keep
// ".0", and very large or small magnitudes use an exponent without "+" or
// leading zeros.
std::string double_text(double value) {
  // NaN is the one value that differs from itself, which is how it is told from the infinities.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
  // 64 bytes are enough because the fixed form is used only from 1e-5 up to below 1e16; outside
  // that range it could run to hundreds of digits.
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is left out of the small case, so it is written as "0.0" and not with an exponent. 1e-5
  // itself is still fixed, "0.00001".
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-5)) {
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, written.ptr);
    const std::size_t e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    // to_chars writes a sign and at least two digits: "1e+16" becomes "1e16" and "1e-07" becomes
    // "1e-7". The loop that strips zeros stops at the last digit.
    if (exponent.starts_with('+') || negative) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.starts_with('0')) exponent.erase(0, 1);
    return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  }
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, written.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string type_failure(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_arg_value(value), expected);
}

Result<Json> read_value(const ArgField& field, const Json& value);

// There are two kinds of failure: a value that isn't an integer, such as 5.0 or "5", is an invalid
// type, and an integer out of range is an invalid value. A `break` in the switch leads to the
// second one.
Result<Json> read_integer(const ArgField& field, const Json& value) {
  if (!value.is_number_integer()) return fail(invalid(type_failure(value, kind_name(field))));
  // nlohmann::json counts unsigned numbers as integers too, so the sign is read only from a value
  // stored as signed.
  const bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  switch (field.kind) {
    case ArgKind::i64:
      // Only a value stored as unsigned can be too large here; a signed one is already within 64
      // bits.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        break;
      }
      return value;
    case ArgKind::u64:
      if (negative) break;
      return value;
    case ArgKind::u32:
      if (negative || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) break;
      return value;
    case ArgKind::u8:
      // 255 passes, while 256 and -1 both give "invalid value", with the number and "expected u8".
      // The sign is tested first because a negative number read as unsigned would wrap around.
      if (negative || value.get<std::uint64_t>() > std::numeric_limits<std::uint8_t>::max()) break;
      return value;
    default: break;
  }
  return fail(invalid(fmt::format("invalid value: {}, expected {}", describe_arg_value(value), kind_name(field))));
}

Result<Json> read_array(const ArgField& field, const Json& value) {
  if (!value.is_array()) return fail(invalid(type_failure(value, "a sequence")));
  // The elements are taken unchecked; what each may be is for the tool to decide, as with the rows
  // of a sheet.
  if (field.kind == ArgKind::json_array) return value;
  Json items = Json::array();
  for (const Json& element : value) {
    if (field.kind == ArgKind::string_array) {
      if (!element.is_string()) return fail(invalid(type_failure(element, "a string")));
      items.push_back(element);
      continue;
    }
    auto nested = read_tool_args(*field.nested, element);
    if (!nested) return fail(std::move(nested).error());
    // A record is passed on as an array of its slots, with null for an empty one so that the
    // positions hold. The sheet {"name": "x", "columns": ["a"]} becomes ["x", null, ["a"], null],
    // and BookArgs::from turns the nulls back into empty slots.
    Json fields = Json::array();
    for (auto& item : *nested) fields.push_back(item ? std::move(*item) : Json());
    items.push_back(std::move(fields));
  }
  return items;
}

Result<Json> read_value(const ArgField& field, const Json& value) {
  switch (field.kind) {
    case ArgKind::string:
      if (!value.is_string()) return fail(invalid(type_failure(value, "a string")));
      return value;
    case ArgKind::boolean:
      if (!value.is_boolean()) return fail(invalid(type_failure(value, "a boolean")));
      return value;
    case ArgKind::i64:
    case ArgKind::u64:
    case ArgKind::u8:
    case ArgKind::u32: return read_integer(field, value);
    case ArgKind::string_array:
    case ArgKind::json_array:
    case ArgKind::record_array: return read_array(field, value);
    case ArgKind::any: return value;
    case ArgKind::object:
      if (!value.is_object()) return fail(invalid(type_failure(value, "a map")));
      return value;
    // Needs `nested` to be set, as it is dereferenced without a check; the same goes for the
    // elements of a record_array.
    case ArgKind::record: {
      auto nested = read_tool_args(*field.nested, value);
      if (!nested) return fail(std::move(nested).error());
      Json fields = Json::array();
      for (auto& item : *nested) fields.push_back(item ? std::move(*item) : Json());
      return fields;
    }
  }
  return value;
}

// Used for a defaulted field that the call left out. An explicit null is not the same: it goes
// through fill and, for a string, fails with "invalid type: null".
Json default_of(const ArgField& field) {
  switch (field.kind) {
    case ArgKind::boolean: return false;
    case ArgKind::string: return "";
    case ArgKind::i64:
    case ArgKind::u64:
    case ArgKind::u8:
    case ArgKind::u32: return 0;
    default: return Json::array();
  }
}

// A null leaves an optional field without a value; everything else is read.
Result<std::optional<Json>> fill(const ArgField& field, const Json& value) {
  // For `any`, null is a value like others and must fill the slot; otherwise a required field of
  // that kind would be reported as missing when null was sent.
  if (value.is_null() && field.presence == ArgPresence::optional && field.kind != ArgKind::any) {
    // An empty optional is a success without a value, as opposed to the error returned below.
    return std::optional<Json>();
  }
  auto read = read_value(field, value);
  if (!read) return fail(std::move(read).error());
  return std::optional<Json>(std::move(*read));
}

std::string count_text(const ArgShape& shape) {
  return fmt::format("{} with {} element{}", struct_name(shape), shape.fields.size(),
                     shape.fields.size() == 1 ? "" : "s");
}

}  // namespace

// Names a value for the error texts. Scalars are shown with their content, arrays and objects only
// by their kind, so a large argument doesn't fill the message.
std::string describe_arg_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read as unsigned, since a number above the signed range would otherwise be printed as
    // negative.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", double_text(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "map";
  }
}

// Takes an object by key or an array by position and returns one slot per field; a slot stays
// empty only for an optional field. Keys that the shape doesn't know are ignored.
Result<ArgValues> read_tool_args(const ArgShape& shape, const Json& arguments) {
  ArgValues values(shape.fields.size());
  if (arguments.is_object()) {
    // The object keeps its keys in byte order: a failure of the key that
    // sorts first is the one reported.
    for (const auto& [key, value] : arguments.items()) {
      for (std::size_t index = 0; index < shape.fields.size(); ++index) {
        if (shape.fields[index].key != key) continue;
        auto filled = fill(shape.fields[index], value);
        if (!filled) return fail(std::move(filled).error());
        values[index] = std::move(*filled);
      }
    }
    // Runs after all the given keys were read, so a value of the wrong type is reported before a
    // missing field.
    for (std::size_t index = 0; index < shape.fields.size(); ++index) {
      const ArgField& field = shape.fields[index];
      if (values[index]) continue;
      if (field.presence == ArgPresence::required) {
        return fail(invalid(fmt::format("missing field `{}`", field.key)));
      }
      if (field.presence == ArgPresence::defaulted) values[index] = default_of(field);
    }
    return values;
  }
  if (!arguments.is_array()) return fail(invalid(type_failure(arguments, struct_name(shape))));
  if (arguments.size() > shape.fields.size()) {
    // An array longer than the shape is refused rather than cut: three elements for a shape of one
    // field give "invalid length 3".
    return fail(invalid(fmt::format("invalid length {}, expected fewer elements in array", arguments.size())));
  }
  for (std::size_t index = 0; index < shape.fields.size(); ++index) {
    const ArgField& field = shape.fields[index];
    if (index < arguments.size()) {
      auto filled = fill(field, arguments[index]);
      if (!filled) return fail(std::move(filled).error());
      values[index] = std::move(*filled);
      if (values[index] || field.presence != ArgPresence::required) continue;
    }
    // Reached when the array has run out, so the index equals the number of elements given. An
    // empty array for ExplainArgs gives "invalid length 0, expected struct ExplainArgs with 2
    // elements"; with one element, `analyze` takes its default.
    if (field.presence == ArgPresence::required) {
      return fail(invalid(fmt::format("invalid length {}, expected {}", index, count_text(shape))));
    }
    if (field.presence == ArgPresence::defaulted && !values[index]) values[index] = default_of(field);
  }
  return values;
}

// ------------------------------------------------------------- records --

namespace {

// An empty slot and an empty string look the same in the result, so this suits required and
// defaulted fields. Where the difference counts, optional_text_of keeps it.
std::string text_of(const std::optional<Json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_of(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool flag_of(const std::optional<Json>& value) { return value && value->is_boolean() && value->get<bool>(); }

// No value means the list wasn't given, and an empty vector means it was given empty.
std::optional<std::vector<Json>> items_of(const std::optional<Json>& value) {
  if (!value || !value->is_array()) return std::nullopt;
  return value->get<std::vector<Json>>();
}

constexpr ArgField kSqlFields[] = {{"sql", ArgKind::string, ArgPresence::required}};
constexpr ArgField kSearchFields[] = {{"query", ArgKind::string, ArgPresence::required}};
constexpr ArgField kExplainFields[] = {{"sql", ArgKind::string, ArgPresence::required},
                                       {"analyze", ArgKind::boolean, ArgPresence::defaulted}};
constexpr ArgField kKeyFields[] = {{"key", ArgKind::string, ArgPresence::required}};
// All three are optional, so an empty object is a valid call and the record keeps its own initial
// values.
constexpr ArgField kScanFields[] = {{"pattern", ArgKind::string, ArgPresence::optional},
                                    {"cursor", ArgKind::u64, ArgPresence::optional},
                                    {"count", ArgKind::u32, ArgPresence::optional}};
constexpr ArgField kChartFields[] = {{"title", ArgKind::string, ArgPresence::required},
                                     {"sql", ArgKind::string, ArgPresence::required},
                                     {"spec", ArgKind::any, ArgPresence::required},
                                     {"description", ArgKind::string, ArgPresence::optional}};
// `name` is defaulted, so a sheet without one is accepted and reads as an empty name. `sql`,
// `columns` and `rows` are all optional here; that one of the two ways has to be used is checked
// by the tool, not by the shape.
constexpr ArgField kSheetFields[] = {{"name", ArgKind::string, ArgPresence::defaulted},
                                     {"sql", ArgKind::string, ArgPresence::optional},
                                     {"columns", ArgKind::json_array, ArgPresence::optional},
                                     {"rows", ArgKind::json_array, ArgPresence::optional}};
// Stands at namespace scope, ahead of the book's fields, because they hold its address in a
// constant expression. SheetArgs::shape returns this same object.
constexpr ArgShape kSheetShape{"SheetArgs", kSheetFields};
constexpr ArgField kBookFields[] = {{"title", ArgKind::string, ArgPresence::required},
                                    {"sheets", ArgKind::record_array, ArgPresence::required, &kSheetShape}};
constexpr ArgField kDiffFields[] = {{"source", ArgKind::string, ArgPresence::optional},
                                    {"target", ArgKind::string, ArgPresence::required},
                                    {"include_drops", ArgKind::boolean, ArgPresence::defaulted}};

}  // namespace

const ArgShape& SqlArgs::shape() {
  // Static, because the caller gets a reference that must stay valid after the call; the other
  // shapes follow the same pattern.
  static constexpr ArgShape kShape{"SqlArgs", kSqlFields};
  return kShape;
}
SqlArgs SqlArgs::from(ArgValues values) { return {text_of(values[0])}; }

const ArgShape& SearchArgs::shape() {
  static constexpr ArgShape kShape{"SearchArgs", kSearchFields};
  return kShape;
}
SearchArgs SearchArgs::from(ArgValues values) { return {text_of(values[0])}; }

const ArgShape& ExplainArgs::shape() {
  static constexpr ArgShape kShape{"ExplainArgs", kExplainFields};
  return kShape;
}
ExplainArgs ExplainArgs::from(ArgValues values) { return {text_of(values[0]), flag_of(values[1])}; }

const ArgShape& KeyArgs::shape() {
  static constexpr ArgShape kShape{"KeyArgs", kKeyFields};
  return kShape;
}
KeyArgs KeyArgs::from(ArgValues values) { return {text_of(values[0])}; }

const ArgShape& ScanArgs::shape() {
  static constexpr ArgShape kShape{"ScanArgs", kScanFields};
  return kShape;
}
// The numbers are read without a range check, as read_integer has already refused whatever doesn't
// fit; a count above 32 bits never gets here from read_tool_args.
ScanArgs ScanArgs::from(ArgValues values) {
  ScanArgs args;
  args.pattern = optional_text_of(values[0]);
  if (values[1]) args.cursor = values[1]->get<std::uint64_t>();
  if (values[2]) args.count = values[2]->get<std::uint32_t>();
  return args;
}

const ArgShape& ChartArgs::shape() {
  static constexpr ArgShape kShape{"ChartArgs", kChartFields};
  return kShape;
}
ChartArgs ChartArgs::from(ArgValues values) {
  // `spec` may be anything, so it is passed on as JSON, and a null that was sent arrives as null.
  return {text_of(values[0]), text_of(values[1]), values[2].value_or(Json()), optional_text_of(values[3])};
}

const ArgShape& SheetArgs::shape() { return kSheetShape; }
SheetArgs SheetArgs::from(ArgValues values) {
  return {text_of(values[0]), optional_text_of(values[1]), items_of(values[2]), items_of(values[3])};
}

const ArgShape& BookArgs::shape() {
  static constexpr ArgShape kShape{"BookArgs", kBookFields};
  return kShape;
}
// Each sheet arrives as the array of slots that read_array made, not as the object the model sent.
BookArgs BookArgs::from(ArgValues values) {
  BookArgs book{text_of(values[0]), {}};
  // value_or returns a temporary, which the range-for keeps alive until the loop ends.
  for (const Json& sheet : values[1].value_or(Json::array())) {
    ArgValues fields;
    // Only the slots themselves are looked at: a null inside `columns` or `rows` stays a null,
    // while a null slot becomes an optional without a value.
    for (const Json& field : sheet) fields.emplace_back(field.is_null() ? std::nullopt : std::optional<Json>(field));
    book.sheets.push_back(SheetArgs::from(std::move(fields)));
  }
  return book;
}

const ArgShape& DiffArgs::shape() {
  static constexpr ArgShape kShape{"DiffArgs", kDiffFields};
  return kShape;
}
DiffArgs DiffArgs::from(ArgValues values) {
  return {optional_text_of(values[0]), text_of(values[1]), flag_of(values[2])};
}

const ArgShape& DocArgs::shape() {
  // The field list has to be static as well as the shape, since the shape refers to it and is used
  // after this function returns.
  static constexpr ArgField kDocFields[] = {{"title", ArgKind::string, ArgPresence::required},
                                            {"markdown", ArgKind::string, ArgPresence::required}};
  static constexpr ArgShape kShape{"DocArgs", kDocFields};
  return kShape;
}
DocArgs DocArgs::from(ArgValues values) { return {text_of(values[0]), text_of(values[1])}; }

}  // namespace pelmar

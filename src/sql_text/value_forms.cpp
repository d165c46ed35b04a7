#include "sql_text/value_forms.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "helpers/base64.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/cell_text.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::array<std::string_view, 8> kBinaryTypes = {"bytea",    "blob",   "tinyblob",  "mediumblob",
                                                          "longblob", "binary", "varbinary", "image"};

char delimiter_of(ValueForm form) { return form == ValueForm::pg_box_array ? ';' : ','; }

void append_element(const nlohmann::json& value, char delimiter, std::string& out);

void append_array(const nlohmann::json& array, char delimiter, std::string& out) {
  out += '{';
  bool first = true;
  for (const nlohmann::json& element : array) {
    if (!first) out += delimiter;
    first = false;
    append_element(element, delimiter, out);
  }
  out += '}';
}

void append_element(const nlohmann::json& value, char delimiter, std::string& out) {
  if (value.is_null()) {
    out += "NULL";
    return;
  }
  if (value.is_array()) {
    append_array(value, delimiter, out);
    return;
  }
  if (value.is_boolean()) {
    out += value.get<bool>() ? "t" : "f";
    return;
  }
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  out += '"';
  for (const char byte : text) {
    if (byte == '"' || byte == '\\') out += '\\';
    out += byte;
  }
  out += '"';
}

}  // namespace

ValueForm value_form_of(std::string_view type_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(type_name));
  if (type.starts_with("box[")) return ValueForm::pg_box_array;
  if (type.ends_with("[]") || type == "array") return ValueForm::pg_array;
  const std::string_view base = std::string_view(type).substr(0, type.find_first_of(" ("));
  for (const std::string_view binary : kBinaryTypes) {
    if (base == binary) return ValueForm::binary;
  }
  return ValueForm::plain;
}

bool is_json_document_type(std::string_view type_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(type_name));
  return type == "json" || type == "jsonb";
}

bool is_pg_array_form(ValueForm form) { return form == ValueForm::pg_array || form == ValueForm::pg_box_array; }

std::string pg_array_text(const nlohmann::json& array, ValueForm form) {
  std::string out;
  append_array(array, delimiter_of(form), out);
  return out;
}

std::optional<std::string> pg_array_from_json_text(std::string_view text, ValueForm form) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (!trimmed.starts_with('[')) return std::nullopt;
  const nlohmann::json array = nlohmann::json::parse(trimmed, nullptr, false);
  if (!array.is_array()) return std::nullopt;
  return pg_array_text(array, form);
}

std::string binary_literal_of_hex(std::string_view hex, SqlEngine engine) {
  switch (engine) {
    case SqlEngine::postgres: return "'\\x" + std::string(hex) + "'::bytea";
    case SqlEngine::mssql: return "0x" + std::string(hex);
    case SqlEngine::mysql:
    case SqlEngine::sqlite: break;
  }
  return "X'" + std::string(hex) + "'";
}

std::optional<std::string> binary_literal_from_base64(std::string_view text, SqlEngine engine) {
  auto bytes = decode_base64(text);
  if (!bytes) return std::nullopt;
  return binary_literal_of_hex(hex_lower(*bytes), engine);
}

void append_form_literal(const nlohmann::json& value, ValueForm form, bool numeric, SqlEngine dialect,
                         std::string& out) {
  if (form == ValueForm::binary && value.is_string()) {
    if (auto literal = binary_literal_from_base64(value.get_ref<const std::string&>(), dialect)) {
      out += *literal;
      return;
    }
  }
  if (is_pg_array_form(form) && value.is_array() && dialect == SqlEngine::postgres) {
    append_quoted_sql_string(pg_array_text(value, form), dialect, out);
    return;
  }
  append_sql_value_literal(value, numeric, dialect, out);
}

}  // namespace pelmar

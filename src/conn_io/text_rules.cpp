#include "conn_io/text_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "dispatch/window_labels.hpp"
#include "ssh_config/text_scan.hpp"

namespace pelmar {

std::string trimmed_and_cut(std::string_view text, std::size_t max_chars) {
  return std::string(text::first_chars(text::trim(text), max_chars));
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string new_connection_id() {
  const std::string hex = fresh_identifier();  // 32 digits of a version-4 UUID
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pelmar

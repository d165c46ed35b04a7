/*
 * Wraps text for the agent in a pelmar_data element and finds such elements again in a longer
 * text. Secrets are masked first, then the body is clipped, freed of angle brackets and written as
 * a JSON string. The same id stands in the opening and closing tags, and the reader accepts an
 * element only if both agree.
 */
#include "ai/secrets/data_elements.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Both limits count characters, not bytes.
constexpr std::size_t kAttributeChars = 120;
constexpr std::size_t kBodyChars = 2000;
constexpr std::string_view kOpen = "<pelmar_data id=\"";
constexpr std::string_view kClose = "</pelmar_data id=\"";

bool is_attribute_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == ' ' || c == '#' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Quotes, angle brackets and anything else outside the small allowed set become "?", so a value
// can't end its attribute or the tag. The loop runs over scalars, so "é" gives a single "?".
std::string sanitize_attribute(std::string_view text) {
  std::string out;
  for (const char32_t c : utf8_scalars(first_chars(text, kAttributeChars))) {
    out.push_back(is_attribute_char(c) ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string element_id() {
  auto uuid = new_uuid_v4();
  std::string hex;
  // Without a random source the element still can't be closed from inside: its body holds no "<".
  for (const char c : uuid ? *uuid : std::string("00000000-0000-4000-8000-000000000000")) {
    if (c != '-') hex.push_back(c);
    // Half of a UUID's 32 hex digits is enough for the id.
    if (hex.size() == 16) break;
  }
  return hex;
}

std::string angle_free(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "‹";
    } else if (c == '>') {
      out += "›";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  try {
    // dump throws on invalid UTF-8; the empty string then keeps the element well formed.
    return Json(std::string(text)).dump();
  } catch (const Json::exception&) {
    return "\"\"";
  }
}

bool is_hex_id(std::string_view id) {
  return std::ranges::all_of(
      id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Has three outcomes. Nothing means no quote or ">" follows, so no later opening can succeed
// either. An element whose end is 0 means this opening is malformed and the search may go on.
// Otherwise the element is complete.
std::optional<DataElement> element_at(std::string_view text, std::size_t start) {
  const std::size_t id_start = start + kOpen.size();
  const std::size_t quote = text.find('"', id_start);
  if (quote == std::string_view::npos) return std::nullopt;
  const std::size_t tag_end = text.find('>', start);
  if (tag_end == std::string_view::npos) return std::nullopt;
  DataElement element;
  element.id = std::string(text.substr(id_start, quote - id_start));
  element.opening_tag = std::string(text.substr(start, tag_end + 1 - start));
  element.start = start;
  std::size_t body = tag_end + 1;
  while (body < text.size() && (text[body] == ' ' || text[body] == '\t' || text[body] == '\n' || text[body] == '\r')) {
    ++body;
  }
  if (body >= text.size() || text[body] != '"') return DataElement{};
  // The string ends at the first quote not escaped by a backslash.
  std::size_t at = body + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  // Skipping an escape can step past the end, hence >= rather than ==.
  if (at >= text.size()) return DataElement{};
  // With exceptions turned off, bad JSON gives a discarded value, which isn't a string.
  const Json parsed = Json::parse(text.substr(body, at + 1 - body), nullptr, false);
  if (!parsed.is_string()) return DataElement{};
  const std::string closing = std::string(kClose) + element.id + "\">";
  if (text.substr(at + 1, closing.size()) != closing || !is_hex_id(element.id)) return DataElement{};
  element.content = parsed.get<std::string>();
  element.end = at + 1 + closing.size();
  return element;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Continues after the inserted text, so a replacement is never searched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string wrap_agent_data(std::string_view kind, const DataAttributes& attributes, std::string_view text) {
  const std::string id = element_id();
  // Masking comes before clipping, so a secret lying across the 2000-character cut is still seen
  // whole.
  const std::string body = json_string(angle_free(first_chars(mask_secrets(text), kBodyChars)));
  std::string tag = std::string(kOpen) + id + "\" kind=\"" + sanitize_attribute(kind) + "\"";
  for (const auto& [name, value] : attributes) {
    // The element has its own id and kind, so a caller's "id" is dropped and its "kind" is written
    // as "about".
    if (name == "id") continue;
    tag += " " + (name == "kind" ? std::string("about") : sanitize_attribute(name)) + "=\"" +
           sanitize_attribute(value) + "\"";
  }
  return tag + ">" + body + std::string(kClose) + id + "\">";
}

std::optional<DataElement> find_data_element(std::string_view text, std::size_t from) {
  for (std::size_t start = text.find(kOpen, from); start != std::string_view::npos;
       start = text.find(kOpen, start + 1)) {
    auto element = element_at(text, start);
    if (!element) return std::nullopt;
    if (element->end != 0) return element;
  }
  return std::nullopt;
}

std::vector<std::string> strip_data_elements(std::string_view text) {
  std::vector<std::string> contents;
  // Each search starts where the last element ended; moving the content out leaves that end
  // position intact.
  for (auto element = find_data_element(text, 0); element; element = find_data_element(text, element->end)) {
    contents.push_back(std::move(element->content));
  }
  return contents;
}

std::string neutralize_data_tags(std::string_view text) {
  std::string out(text);
  replace_all(out, "<pelmar_data", "‹pelmar_data");
  replace_all(out, "</pelmar_data", "‹/pelmar_data");
  return mask_secrets(out);
}

// Keeps the original opening tag, and with it the id and attributes. The content is encoded as
// JSON but not masked or clipped here.
std::string rewrap_data_element(const DataElement& element, std::string_view content) {
  return element.opening_tag + json_string(content) + std::string(kClose) + element.id + "\">";
}

}  // namespace pelmar

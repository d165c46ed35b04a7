/*
 * Streams JSON text into one string, either compact or indented by two spaces a level. A value
 * method lets before_value write the comma, line break and indentation its place calls for, then
 * appends its own text. The has_elements_ stack, one flag per open container, decides on the comma
 * and gives the depth, while after_key_ tells the next value that its key and separator are
 * already written. Inside an object each value must follow a key, and each begin needs its
 * matching end, since no call checks this order.
 */
#include "records/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar::json {

Writer::Writer(Layout layout) : layout_(layout) { out_.reserve(128); }

namespace {

// A separator, a line break and the indentation of the usual depths, copied in one piece: state files write one
// before every value.
constexpr std::string_view kCommaBreak = ",\n                                                              ";

}  // namespace

void Writer::newline_and_indent() {
  // Two spaces per open container: at depth 2 the indent is 4, and substr(1, 5) skips the comma
  // and takes the break plus four spaces.
  const std::size_t indent = has_elements_.size() * 2;
  if (indent + 2 <= kCommaBreak.size()) {
    out_.append(kCommaBreak.substr(1, indent + 1));
    return;
  }
  out_ += '\n';
  out_.append(indent, ' ');
}

void Writer::before_value() {
  // The key has already written the comma, the break and the colon, so its value follows directly
  // and uses up the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  // Read before it is set, so that the first element gets no comma.
  const bool after_element = has_elements_.back();
  has_elements_.back() = true;
  const std::size_t indent = has_elements_.size() * 2;
  if (layout_ == Layout::indented && after_element && indent + 2 <= kCommaBreak.size()) {
    out_.append(kCommaBreak.substr(0, indent + 2));
    return;
  }
  if (after_element) out_ += ',';
  if (layout_ == Layout::indented) newline_and_indent();
}

void Writer::open(char bracket) {
  // The bracket is itself a value of the parent, so its separator goes out before the new level is
  // pushed.
  before_value();
  out_ += bracket;
  has_elements_.push_back(false);
}

void Writer::close(char bracket) {
  // The pop comes before the break so that the closing bracket lands at the parent's indentation.
  // A container without elements stays on one line as [] or {}. One must be open, as back() needs
  // an entry.
  const bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  if (layout_ == Layout::indented && had_elements) newline_and_indent();
  out_ += bracket;
}

void Writer::null() {
  before_value();
  out_.append(std::string_view("null"));
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void Writer::integer(std::int64_t value) {
  before_value();
  append_decimal(out_, value);
}

void Writer::integer(std::uint64_t value) {
  before_value();
  append_decimal(out_, value);
}

std::string format_json_double(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // to_chars gives 1e+100, which becomes 1e100, and gives 1 for 1.0, which the next step turns
  // into 1.0. The value must be finite: infinity would come out as inf.0.
  if (const auto exponent = text.find("e+"); exponent != std::string::npos) text.erase(exponent + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void Writer::floating(double value) {
  if (!std::isfinite(value)) {
    // null() writes the separator itself, so before_value must not run here as well.
    null();
    return;
  }
  before_value();
  out_ += format_json_double(value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

namespace {

constexpr std::size_t kShortKey = 30;

// Whether a short name goes out as it is: printable ASCII without a quote or a backslash.
bool needs_no_escape(std::string_view name) {
  // Bytes from 0x80 up fail with either kind of char: negative when signed, above 0x7E when
  // unsigned.
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

void Writer::key(std::string_view name) {
  const std::string_view separator = layout_ == Layout::indented ? std::string_view(": ") : std::string_view(":");
  const bool shallow = has_elements_.size() * 2 + 2 <= kCommaBreak.size();
  // The one-piece path reads back(), so it needs an open container, and its indentation must fit
  // in kCommaBreak. The general path writes the same text for the rest.
  if (after_key_ || has_elements_.empty() || !shallow || name.size() > kShortKey || !needs_no_escape(name)) {
    before_value();
    // Set before before_value, the flag would be used up there and the comma lost.
    after_key_ = true;
    append_escaped(out_, name);
    out_.append(separator);
    return;
  }
  // Record keys: the break before the key, the quoted name and its separator in one piece, as a state file writes
  // a dozen keys a record.
  const bool after_element = has_elements_.back();
  has_elements_.back() = true;
  after_key_ = true;
  // Room for the longest lead, the longest short name, two quotes and a separator of up to two
  // bytes.
  char piece[kCommaBreak.size() + kShortKey + 4];
  std::size_t length = 0;
  if (layout_ == Layout::indented) {
    const std::size_t indent = has_elements_.size() * 2;
    // A second key b at depth 1 takes a comma, a break and two spaces here; with its quotes, colon
    // and space the piece is nine bytes long.
    const std::string_view lead = after_element ? kCommaBreak.substr(0, indent + 2) : kCommaBreak.substr(1, indent + 1);
    std::ranges::copy(lead, piece);
    length = lead.size();
  } else if (after_element) {
    piece[length++] = ',';
  }
  piece[length++] = '"';
  std::ranges::copy(name, piece + length);
  length += name.size();
  piece[length++] = '"';
  std::ranges::copy(separator, piece + length);
  length += separator.size();
  out_.append(piece, length);
}

void Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: null(); return;
    case Type::boolean: boolean(value.get<bool>()); return;
    case Type::number_integer: integer(value.get<std::int64_t>()); return;
    case Type::number_unsigned: integer(value.get<std::uint64_t>()); return;
    case Type::number_float: floating(value.get<double>()); return;
    case Type::string: string(value.get_ref<const std::string&>()); return;
    case Type::binary:
      // Bytes go out as an array of numbers: 0x01 0xff becomes [1,255].
      begin_array();
      for (auto byte : value.get_binary()) integer(static_cast<std::uint64_t>(byte));
      end_array();
      return;
    case Type::array:
      begin_array();
      for (const auto& item : value) this->value(item);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
  }
}

void Writer::fail(std::string message) {
  // The first message is kept and later ones are dropped.
  if (!failure_) failure_ = std::move(message);
}

}  // namespace pelmar::json

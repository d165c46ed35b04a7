/*
 * Turns the bytes of a connection into HTTP heads, applies the rules of a head, and writes the
 * texts of both sides. Bytes collect in the reader's line buffer until a line feed arrives; the
 * whole line is then judged, and the empty line after the headers completes the head. The caller
 * must then collect it with take_head, which also resets the reader, before feeding more bytes.
 * The rule functions work on the finished head and rely on its lower-case names.
 */
#include "rooms/wire/http_framing.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "text/text.hpp"

namespace pelmar {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return trim_end(text);
}

// Runs of white space count as one separator, so no word is empty. The words are views into the
// given text and last no longer than it does.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// "+" then digits, within the type's range.
template <class Number>
std::optional<Number> plain_number(std::string_view text) {
  // from_chars accepts no plus sign, so one is taken off here; a second one fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Number value = 0;
  // Too large a number is an error, not a wrapped value: "65536" read as 16 bits gives nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    // A new status needs its own case above, or it goes out worded as "Not Found".
    default: return "Not Found";
  }
}

}  // namespace

Expected<HeadReader::Step, WireError> HeadReader::take(std::string_view& input) {
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    const std::size_t taken = feed == std::string_view::npos ? input.size() : feed + 1;
    // Checked before appending, so the buffer stays within the limit even when no line feed ever
    // comes.
    if (line_.size() + taken > kWireLineLimit) return Unexpected(WireError::line_too_long);
    line_.append(input.data(), taken);
    input.remove_prefix(taken);
    if (feed == std::string_view::npos) break;
    // The buffer is emptied before the line is judged, so the next line starts from nothing.
    std::string line = std::move(line_);
    line_.clear();
    auto step = take_line(line);
    // On a complete head, `input` already points at the first byte of the body.
    if (!step || *step == Step::head) return step;
  }
  return Step::more;
}

Expected<HeadReader::Step, WireError> HeadReader::take_line(std::string_view line) {
  // Skipped blank lines count towards the head's size too. Before the headers the total needs no
  // check: two blank lines and a first line of 8192 bytes at most make 24576, below 32768.
  head_bytes_ += line.size();
  if (in_headers_ && head_bytes_ > kWireHeadLimit) return Unexpected(WireError::head_too_large);
  // Judged on a whole line, so a character split between two reads is no error.
  if (!is_valid_utf8(line)) return Unexpected(WireError::malformed);
  const std::string_view text = trim_end(line);
  if (!in_headers_) {
    if (trim(text).empty()) {
      if (++blank_lines_ > kWireBlankLinesSkipped) return Unexpected(WireError::malformed);
      return Step::more;
    }
    if (words_of(text).size() < 2) return Unexpected(WireError::malformed);
    head_.first_line = std::string(text);
    in_headers_ = true;
    return Step::more;
  }
  // Tested before the header count, so fifty headers followed by the blank line still make a head.
  if (text.empty()) return Step::head;
  if (head_.headers.size() >= kWireHeaderLimit) return Unexpected(WireError::too_many_headers);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Unexpected(WireError::malformed);
  // The first colon divides, so "Host: a:b:c" keeps "a:b:c" as its value. Repeated names stay
  // separate entries, which lets body_length notice a second length.
  head_.headers.emplace_back(ascii_lowered(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1))));
  return Step::more;
}

std::optional<WireError> HeadReader::end_of_input() const {
  if (!in_headers_ && line_.empty()) return std::nullopt;
  return WireError::closed;
}

HttpHead HeadReader::take_head() {
  HttpHead head = std::move(head_);
  *this = HeadReader();
  return head;
}

// The first match wins. `name` must be given in lower case, and the view returned points into
// `head`.
std::optional<std::string_view> find_header(const HttpHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

Expected<std::uint64_t, WireError> body_length(const HttpHead& head, std::uint64_t limit) {
  std::optional<std::string_view> length;
  // A pass of its own, so transfer-encoding is reported wherever it stands among the headers.
  for (const auto& [key, value] : head.headers) {
    if (key == "transfer-encoding") return Unexpected(WireError::transfer_encoding);
  }
  for (const auto& [key, value] : head.headers) {
    if (key != "content-length") continue;
    // Refused even when both lengths agree.
    if (length) return Unexpected(WireError::duplicate_length);
    length = value;
  }
  if (!length) return std::uint64_t{0};
  // Twelve digits always fit 64 bits. The plus sign that plain_number would accept is refused
  // here, while leading zeros pass: "0001024" is 1024.
  if (length->empty() || length->size() > 12 || length->starts_with('+')) return Unexpected(WireError::bad_length);
  const std::optional<std::uint64_t> bytes = plain_number<std::uint64_t>(*length);
  if (!bytes) return Unexpected(WireError::bad_length);
  if (*bytes > limit) return Unexpected(WireError::too_large);
  return *bytes;
}

std::optional<std::uint16_t> status_code(std::string_view status_line) {
  const std::vector<std::string_view> words = words_of(status_line);
  if (words.size() < 2) return std::nullopt;
  return plain_number<std::uint16_t>(words[1]);
}

RequestLine split_request_line(std::string_view first_line) {
  const std::vector<std::string_view> words = words_of(first_line);
  RequestLine line;
  if (!words.empty()) line.method = ascii_uppered(words[0]);
  // Without a "?" the search gives npos and substr keeps the whole word.
  if (words.size() > 1) line.path = std::string(words[1].substr(0, words[1].find('?')));
  return line;
}

std::string hello_request_text(std::string_view address, std::string_view body) {
  return fmt::format(
      "POST /rooms/hello HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      address, body.size(), body);
}

std::string room_request_head(std::string_view signature, std::uint64_t seq, std::size_t body_size) {
  return fmt::format(
      "POST /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: PelmarHMAC {}\r\nX-Pelmar-Seq: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      signature, seq, body_size);
}

std::string room_reply_text(int status, std::string_view proof, bool close, std::string_view body) {
  // The length is written for an empty body too, as 0, so the reader knows that nothing follows.
  std::string text = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n", status, reason_of(status), body.size());
  if (!body.empty()) text += "content-type: application/json\r\n";
  if (!proof.empty()) text += fmt::format("x-pelmar-proof: {}\r\n", proof);
  if (close) text += "connection: close\r\n";
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace pelmar

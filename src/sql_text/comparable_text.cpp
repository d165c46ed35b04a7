/*
 * Reduces cell values to a comparable text, so that values written differently, such as 1.50 and
 * 1.5 or a document with its members in another order, count as equal. Row keys, column
 * differences and chunk digests all take that text from comparable_view, so a change there changes
 * all three together. Strings are tried as a decimal, then as a timestamp, then as a JSON
 * document, and otherwise stand as they are. Views may point into a scratch string the caller
 * owns, which the next call can overwrite. Digests run the texts, with end marks, through an
 * incremental SipHash-1-3.
 */
#include "sql_text/comparable_text.hpp"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "text/text.hpp"

namespace pelmar {

namespace {

// Strings of this many bytes or more are not parsed as documents; they are compared as written, so
// even a different blank makes them differ.
constexpr std::size_t kJsonParseLimit = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Needs a digit before the point and, if there is a point, one after it: "-1.50" passes, while
// "+5", ".5", "5." and "1e3" do not.
bool is_decimal_form(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t int_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  if (at == int_start) return false;
  if (at == text.size()) return true;
  if (text[at] != '.') return false;
  const std::size_t frac_start = ++at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at > frac_start && at == text.size();
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_timestamp_form(std::string_view text) {
  // Makes the fixed positions read below valid, and the substr(19) in timestamp_text too.
  if (text.size() < 19) return false;
  for (std::size_t at : {0, 1, 2, 3}) {
    if (!is_digit(text[at])) return false;
  }
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ')) return false;
  if (text[13] != ':' || text[16] != ':') return false;
  // Byte 19 must begin a character: a cut through a multi-byte one is plain text.
  return text.size() == 19 || (static_cast<unsigned char>(text[19]) & 0xC0) != 0x80;
}

// trim_decimal_text's result is always a part of its text, or "0".
std::string_view trimmed_decimal(std::string_view text) {
  // Zeros go only after a point: "1.500" becomes "1.5" and "2.000" becomes "2", but "100" must
  // stay "100".
  if (text.find('.') != std::string_view::npos) {
    while (!text.empty() && text.back() == '0') text.remove_suffix(1);
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  }
  if (text == "-0") return "0";
  return text;
}

// As the JSON text of the number: plain digits.
template <class Number>
std::string_view integer_text(Number number, std::string& scratch) {
  // append_decimal adds to the string, so what an earlier value left has to go first.
  scratch.clear();
  append_decimal(scratch, number);
  return scratch;
}

// "2024-01-02T03:04:05.120Z" becomes "2024-01-02 03:04:05.12". Nothing is converted between zones:
// an offset such as "+02:00" stays in the text and keeps the value apart from one without it.
std::string timestamp_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, 10)).push_back(' ');
  out.append(text.substr(11, 8));
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t digits = 1;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    std::string_view fraction = rest.substr(1, digits - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) out.append(".").append(fraction);
    rest.remove_prefix(digits);
  }
  const std::string_view suffix = trimmed(rest);
  if (!suffix.empty() && suffix != "Z" && suffix != "+00" && suffix != "UTC" && suffix != "+0000" &&
      suffix != "+00:00") {
    out.append(suffix);
  }
  return out;
}

// A number as its value alone: 1, 1.0 and 1e0 alike, every digit kept (a double would make 1e400 infinity and
// 1.000000000000000000001 one).
std::string exact_number_text(std::string_view text) {
  // The number is held as digits times ten to the exponent. For "-12.50e1" the digits are "1250"
  // and the exponent is -2 + 1 = -1; dropping the last zero gives "125" and 0, so the result is
  // "-125".
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::string digits;
  long long exponent = 0;
  bool fraction = false;
  std::size_t at = 0;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      fraction = true;
    } else {
      digits += text[at];
      if (fraction) --exponent;
    }
  }
  if (at < text.size()) {
    long long written = 0;
    bool below = false;
    for (std::size_t e = at + 1; e < text.size(); ++e) {
      if (text[e] == '-') below = true;
      // Further digits are ignored once the value reaches a thousand million, so a long exponent
      // can't overflow.
      if (is_digit(text[e]) && written < 1000000000LL) written = written * 10 + (text[e] - '0');
    }
    exponent += below ? -written : written;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // Zero loses its sign and exponent here. Past this line the digits hold one that isn't zero,
  // which is what ends the loop below.
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Bounds the zeros written out: 1e400 stays "1e400" instead of growing to 401 characters.
  constexpr long long kPlainDigits = 40;
  std::string out = negative ? "-" : "";
  const auto count = static_cast<long long>(digits.size());
  if (exponent >= 0 && count + exponent <= kPlainDigits) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
  } else if (exponent < 0 && -exponent <= kPlainDigits) {
    // The count of digits before the point. Digits "125" with exponent -2 give 1 and "1.25"; with
    // exponent -5 they give -2, so two zeros follow the point: "0.00125".
    const long long whole = count + exponent;
    if (whole > 0) {
      out.append(digits, 0, static_cast<std::size_t>(whole))
          .append(".")
          .append(digits, static_cast<std::size_t>(whole));
    } else {
      out.append("0.").append(static_cast<std::size_t>(-whole), '0').append(digits);
    }
  } else {
    out += digits + "e" + std::to_string(exponent);
  }
  return out;
}

// Deeper documents are compared by their text.
constexpr std::size_t kDocumentDepth = 512;

// A document's value as one text: members by key (the last of a repeated key, as the engines read one), strings
// by their characters whatever their escapes, numbers by exact_number_text (held as binary while parsed, which no
// document value is).
bool append_exact_value(const nlohmann::json& value, std::size_t depth, std::string& out) {
  using Type = nlohmann::json::value_t;
  if (depth > kDocumentDepth) return false;
  switch (value.type()) {
    // A number's text goes out without quotes while strings keep theirs, so 1 and "1" inside a
    // document stay different.
    case Type::binary: out.append(value.get_binary().begin(), value.get_binary().end()); return true;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float: out += exact_number_text(value.dump()); return true;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& item : value) {
        if (!std::exchange(first, false)) out += ',';
        if (!append_exact_value(item, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // The library's default object keeps its members sorted by key, so {"b":1,"a":2} and
      // {"a":2,"b":1} both come out as {"a":2,"b":1}.
      for (const auto& member : value.items()) {
        if (!std::exchange(first, false)) out += ',';
        // With the replace handler, bytes that are not valid UTF-8 are substituted; the default
        // handler would throw.
        out += nlohmann::json(member.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        if (!append_exact_value(member.value(), depth + 1, out)) return false;
      }
      out += '}';
      return true;
    }
    default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return true;
  }
}

// Builds a document's tree with each number's own digits, which the library's tree would make a double.
class ExactDocument {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(number_integer_t value) { return number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) { return number(std::to_string(value)); }
  // Takes the digits as written and ignores the rounded double. The parser also reports integers
  // too large for 64 bits here, so those keep their digits too.
  bool number_float(number_float_t, const string_t& digits) { return number(digits); }
  bool string(string_t& value) { return place(std::move(value)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_array() { return close(); }
  // Returning false ends the parse without an exception; the caller then falls back to the plain
  // text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  nlohmann::json take() { return std::move(root_); }

 private:
  bool number(const std::string& digits) {
    const std::string text = exact_number_text(digits);
    return place(nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  // Finds where the next value belongs: the root when nothing is open, a new last element in an
  // array, or the member named by the latest key. A repeated key leads to the same member, so its
  // later value overwrites the earlier one.
  nlohmann::json* slot() {
    if (open_.empty()) return &root_;
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    return &parent[key_];
  }
  bool place(nlohmann::json value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(nlohmann::json container) {
    // At most 512 containers are open at once, which puts the deepest value at depth 512, the last
    // that append_exact_value accepts.
    if (open_.size() >= kDocumentDepth) return false;
    nlohmann::json* at = slot();
    *at = std::move(container);
    open_.push_back(at);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json root_;
  // Pointers into root_, innermost last. Only the innermost container grows, so an array that
  // reallocates never moves one that is still open.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

std::optional<std::string> exact_document_text(std::string_view text) {
  ExactDocument document;
  // The last two arguments demand that the whole text is one document and refuse comments, so "[1]
  // x" is not taken for "[1]".
  if (!nlohmann::json::sax_parse(text, &document, nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  std::string out;
  if (!append_exact_value(document.take(), 0, out)) return std::nullopt;
  return out;
}

// A view of the text itself where its comparable text is a part of it (the
// common case: no copy), else of `scratch`, which holds the made text.
std::string_view text_comparable(const std::string& text, std::string& scratch) {
  // The text "1.50" and the number 1.5 both give "1.5". Leading zeros stay, so "007" does not
  // equal 7.
  if (is_decimal_form(text)) return trimmed_decimal(text);
  if (is_timestamp_form(text)) return scratch = timestamp_text(text);
  const std::string_view inner = trimmed(text);
  // A string document keeps its quotes, so "1" stays apart from the number 1.
  const bool opens_document = !inner.empty() && (inner.front() == '{' || inner.front() == '[' || inner.front() == '"');
  if (opens_document && text.size() < kJsonParseLimit) {
    if (auto document = exact_document_text(inner)) return scratch = std::move(*document);
  }
  return text;
}

// comparable_text without a copy where none is needed; the view lasts as
// long as the value and `scratch` stay as they are.
std::string_view comparable_view(const nlohmann::json& value, std::string& scratch) {
  using Type = nlohmann::json::value_t;
  // The length is given because the text starts with a NUL byte; that byte keeps a null apart from
  // the string "NULL".
  static constexpr std::string_view kNull("\0NULL", 5);
  switch (value.type()) {
    case Type::null: return kNull;
    case Type::boolean: return value.get<bool>() ? "1" : "0";
    case Type::number_integer: return integer_text(value.get<std::int64_t>(), scratch);
    case Type::number_unsigned: return integer_text(value.get<std::uint64_t>(), scratch);
    case Type::number_float: scratch = value.dump(); return trimmed_decimal(scratch);
    case Type::string: return text_comparable(value.get_ref<const std::string&>(), scratch);
    default: {
      std::string document;
      // A failed call can leave part of the text behind; the assignment replaces all of it.
      if (!append_exact_value(value, 0, document))
        document = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return scratch = std::move(document);
    }
  }
}

constexpr std::uint64_t rotl(std::uint64_t value, int bits) { return std::rotl(value, bits); }

}  // namespace

nlohmann::json mysql_temporal_value(const nlohmann::json& value) {
  if (!value.is_string()) return value;
  std::string plain = comparable_text(value);
  // Only digits and points may follow the seconds. "2024-01-02T03:04:05.500Z" is returned as
  // "2024-01-02 03:04:05.5", but a value with "+02:00" comes back unchanged. The size test has to
  // come first, as it guards the fixed positions.
  const bool timestamp =
      plain.size() >= 19 && plain[4] == '-' && plain[10] == ' ' && plain[13] == ':' &&
      std::ranges::all_of(std::string_view(plain).substr(19), [](char c) { return c == '.' || is_digit(c); });
  return timestamp ? nlohmann::json(std::move(plain)) : value;
}

bool is_mysql_temporal_type(std::string_view type) {
  const std::string lowered = ascii_lowered(type);
  // A prefix is enough, so a type with a precision, such as "datetime(6)", matches too.
  return lowered.starts_with("datetime") || lowered.starts_with("timestamp");
}

std::string trim_decimal_text(std::string_view text) { return std::string(trimmed_decimal(text)); }

std::string comparable_text(const nlohmann::json& value) {
  std::string scratch;
  // Must be a copy: the view may point into the local scratch.
  return std::string(comparable_view(value, scratch));
}

// Joins the first key_count values, which the row must hold, as there is no bounds check.
std::string row_key_text(const CompareRow& row, std::size_t key_count) {
  std::string key;
  std::string scratch;
  for (std::size_t index = 0; index < key_count; ++index) {
    // Without a separator, the keys "ab", "c" and "a", "bc" would give the same text.
    if (index > 0) key.push_back('\x01');
    key += comparable_view(row[index], scratch);
  }
  return key;
}

bool identical_values(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  // Stricter than comparing texts: a signed 1 and an unsigned 1 fail here though both read "1".
  // False therefore doesn't mean the values differ for differing_columns, which goes on to their
  // texts.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null: return true;
    case Type::boolean: return a.get<bool>() == b.get<bool>();
    case Type::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Type::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Type::number_float:
      // Compares bits, so 0.0 and -0.0 are not identical while a NaN is identical to itself.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Type::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Type::binary: return a.get_binary() == b.get_binary();
    case Type::array: return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), identical_values);
    case Type::object: {
      // Equal sizes also keep `other` from running past its end in the loop.
      if (a.size() != b.size()) return false;
      // Members are held in key order: equal objects list them alike.
      auto other = b.items().begin();
      for (const auto& member : a.items()) {
        if (member.key() != other.key() || !identical_values(member.value(), other.value())) return false;
        ++other;
      }
      return true;
    }
    case Type::discarded: return false;
  }
  return false;
}

std::vector<std::uint64_t> differing_columns(const CompareRow& source, const CompareRow& target, std::size_t first,
                                             std::size_t end) {
  std::vector<std::uint64_t> differing;
  std::string source_scratch;
  // Both views are in use at once, so one shared scratch would let the second text overwrite the
  // first.
  std::string target_scratch;
  // Columns beyond the shorter row are left out, not reported as different.
  end = std::min({end, source.size(), target.size()});
  for (std::size_t index = first; index < end; ++index) {
    if (identical_values(source[index], target[index])) continue;
    if (comparable_view(source[index], source_scratch) != comparable_view(target[index], target_scratch)) {
      differing.push_back(index);
    }
  }
  return differing;
}

// The bytes go to the hash in runs of some KiB: most values are shorter than
// its word.
constexpr std::size_t kDigestRun = 8192;

// The extra room lets a short value finish a nearly full run without a reallocation; a longer one
// just grows the string.
ChunkDigest::ChunkDigest() { run_.reserve(kDigestRun + 64); }

void ChunkDigest::add_row(const CompareRow& row) {
  for (const nlohmann::json& value : row) {
    run_ += comparable_view(value, scratch_);
    // Marks where a value ends, with a byte that valid UTF-8 never holds. The second mark after a
    // row keeps rows a, b / c apart from a / b, c.
    run_.push_back('\xFF');
    if (run_.size() >= kDigestRun) {
      hash_.update(run_);
      run_.clear();
    }
  }
  run_.push_back('\xFF');
}

std::uint64_t ChunkDigest::finish() {
  hash_.update(run_);
  run_.clear();
  return hash_.finish();
}

std::uint64_t chunk_digest(const std::vector<CompareRow>& rows) {
  ChunkDigest digest;
  for (const CompareRow& row : rows) digest.add_row(row);
  return digest.finish();
}

// The two keys enter only here, so digests can be compared only when they were made with the same
// keys.
SipHash13::SipHash13(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHash13::sip_round() {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

void SipHash13::compress(std::uint64_t word) {
  v3_ ^= word;
  sip_round();  // one compression round: the "1" of SipHash-1-3
  v0_ ^= word;
}

// The result doesn't depend on how the bytes are split over calls. After 3 bytes, a call with 10
// more fills the waiting word with 5 and leaves 5 in the tail, as one call with 13 would.
void SipHash13::update(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t at = 0;
  while (tail_bytes_ != 0 && at < bytes.size()) add_byte(bytes[at++]);
  // Whole words straight from the bytes, read as little-endian.
  for (; at + 8 <= bytes.size(); at += 8) {
    // Built by shifts, so the word is the same on machines of either byte order and the bytes need
    // no alignment.
    std::uint64_t word = 0;
    for (std::size_t byte = 0; byte < 8; ++byte) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + byte])) << (8 * byte);
    }
    compress(word);
  }
  while (at < bytes.size()) add_byte(bytes[at++]);
}

void SipHash13::add_byte(char byte) {
  // Without the unsigned cast, a byte from 0x80 up could be sign-extended and set the bits above
  // its place.
  tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(byte)) << (8 * tail_bytes_);
  if (++tail_bytes_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_bytes_ = 0;
  }
}

std::uint64_t SipHash13::finish() {
  // The tail holds at most seven bytes, which leaves the top one for the length modulo 256. This
  // tells "a" from "a" followed by a NUL, whose tails are equal. The state is not reset
  // afterwards, so a hash gives its result once.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  // The three finishing rounds are the "3" of SipHash-1-3.
  for (int round = 0; round < 3; ++round) sip_round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0, std::uint64_t key1) {
  SipHash13 hash(key0, key1);
  hash.update(bytes);
  return hash.finish();
}

}  // namespace pelmar

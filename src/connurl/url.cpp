/*
 * Parses absolute URLs with non-special schemes along the lines of the URL standard. parse_url
 * cleans the input and reads the scheme, then hands the authority and the remainder to helpers
 * that fill one shared Url; the first error is returned in its place. The parts are stored
 * percent-encoded, and an IPv6 host is rewritten in its shortest form. Decoding happens
 * separately, in parse_query_pairs.
 */
#include "connurl/url.hpp"

#include <array>
#include <limits>

#include "text/text.hpp"

namespace pelmar::url {
namespace {

using EncodeSet = bool (*)(unsigned char);

// The base of the other sets. None of them holds "%", so escapes already in the input pass through
// and aren't encoded twice.
bool in_c0_control_set(unsigned char byte) { return byte < 0x20 || byte > 0x7E; }

bool in_fragment_set(unsigned char byte) {
  return in_c0_control_set(byte) || byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
}

// Not a superset of the fragment set: the backtick is left alone here and added again by the path
// set.
bool in_query_set(unsigned char byte) {
  return in_c0_control_set(byte) || byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
}

bool in_path_set(unsigned char byte) {
  return in_query_set(byte) || byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}';
}

// The range from "[" to "^" also takes in the backslash and "]". With ":" and "@" encoded, a
// stored user name can't be confused with the separators around it.
bool in_userinfo_set(unsigned char byte) {
  return in_path_set(byte) || byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@' ||
         (byte >= '[' && byte <= '^') || byte == '|';
}

// The input is taken as UTF-8 already, so encoding a code point is encoding
// each of its bytes; every byte above 0x7E is in every set.
std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned byte keeps the shift from giving a negative index where char is signed. The
    // bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (set(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Answers -1 for anything that isn't a hex digit; callers must test for that before doing
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the standard does it: a "%" without two hex digits
// after it is kept as it is.
std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The bound makes sure both digits exist, so "%41%4" becomes "A%4". Decoded output isn't
    // scanned again: "%2541" gives "%41".
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would be trimmed
// as controls.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Controls and spaces go from the two ends, but tabs and line breaks go from everywhere. Inner
// spaces remain for the encode sets to handle.
std::string remove_tabs_and_newlines(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) out += c;
  }
  return out;
}

// An exact comparison, so the scheme must be lower-cased first, as parse_url does.
bool is_special_scheme(std::string_view scheme) {
  for (std::string_view special : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (scheme == special) return true;
  }
  return false;
}

bool is_forbidden_host_char(char c) {
  // The length is given because the list starts with a NUL, at which a plain C string would end.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// The embedded dotted IPv4 tail of an IPv6 address, written into two pieces.
bool parse_ipv4_tail(std::string_view text, std::size_t& pointer, Ipv6Address& address, std::size_t& piece_index) {
  // The four numbers fill two pieces, so at least two of the eight must still be free.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < text.size()) {
    // Each number after the first needs a "." before it, and once four have been read any further
    // character is an error.
    if (numbers_seen > 0) {
      if (text[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= text.size() || !is_ascii_digit(text[pointer])) return false;
    // -1 means no digit yet. A piece that is already 0 can't take another digit, so "0" passes and
    // "01" fails.
    int piece = -1;
    while (pointer < text.size() && is_ascii_digit(text[pointer])) {
      const int number = text[pointer] - '0';
      if (piece == 0) return false;  // no leading zeros
      piece = piece < 0 ? number : piece * 10 + number;
      if (piece > 255) return false;
      ++pointer;
    }
    // Two numbers share a piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The index moves on
    // after the second and the fourth.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t index) { return index < text.size() ? text[index] : '\0'; };
  // A leading ":" is valid just as half of "::". The index moves past one piece, which stays zero.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (pointer < text.size()) {
    if (piece_index == 8) return std::nullopt;
    // A piece has already consumed its own separator, so a ":" here makes a "::". A second one
    // would leave the number of zeros ambiguous.
    if (text[pointer] == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Takes at most four digits. A fifth is neither "." nor ":" and ends in the refusal below.
    while (length < 4 && pointer < text.size() && hex_value(text[pointer]) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(text[pointer]));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // Steps back so that the digits just read as hex are read again as decimal.
      pointer -= length;
      if (!parse_ipv4_tail(text, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // Refuses a single ":" at the end; in "1::" the second colon is still there to be read.
      if (pointer >= text.size()) return std::nullopt;
    } else if (pointer < text.size()) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end. "1::2:3" is first stored as 1,0,2,3 with compress at
    // 2; two swaps put 3 in piece 7 and 2 in piece 6, and zeros fill the gap.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero pieces is written as "::".
std::string serialize_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero from being shortened, and the strict comparison below keeps
  // the first of equal runs.
  std::size_t longest = 1;
  for (std::size_t start = 0; start < 8;) {
    std::size_t end = start;
    while (end < 8 && address[end] == 0) ++end;
    if (end - start > longest) {
      longest = end - start;
      compress = start;
    }
    start = end == start ? start + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t index = 0; index < 8; ++index) {
    if (ignore_zero && address[index] == 0) continue;
    ignore_zero = false;
    if (compress == index) {
      // The piece before has already written one ":", so a second completes the "::"; at index 0
      // both are needed. 1,0,0,2,0,0,0,3 becomes "1:0:0:2::3".
      out += index == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // The empty check makes the loop run once for zero, which prints "0". Larger values get no
    // leading zeros.
    for (unsigned value = address[index]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0x0F]);
    }
    out += piece;
    if (index != 7) out += ':';
  }
  return out;
}

Expected<std::string, UrlError> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (text.size() < 2 || !text.ends_with(']')) return Unexpected(UrlError::invalid_ipv6_address);
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return Unexpected(UrlError::invalid_ipv6_address);
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Empty text passes and gives an empty host. "%" isn't forbidden, so escapes stay as written.
  for (char c : text) {
    if (is_forbidden_host_char(c)) return Unexpected(UrlError::invalid_domain_character);
  }
  return percent_encode(text, in_c0_control_set);
}

Expected<std::optional<std::uint16_t>, UrlError> parse_port(std::string_view text) {
  // "host:" is accepted and means no port.
  if (text.empty()) return std::optional<std::uint16_t>();
  auto value = parse_plain_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!value || text.starts_with('+')) return Unexpected(UrlError::invalid_port);
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// The user information ends at the last "@"; a ":" outside brackets starts
// the port.
Expected<bool, UrlError> parse_authority(std::string_view authority, Url& url) {
  std::string_view host_and_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_and_port = authority.substr(at + 1);
    // An authority that is empty altogether is allowed, but user information with no host after it
    // isn't.
    if (host_and_port.empty()) return Unexpected(UrlError::empty_host);
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
  }
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Looks for the first ":" outside brackets. In "[::1]:80" the colons inside are passed over and
  // the one at index 5 starts the port.
  for (std::size_t index = 0; index < host_and_port.size(); ++index) {
    const char c = host_and_port[index];
    if (c == ':' && !inside_brackets) {
      colon = index;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const std::string_view host_text = host_and_port.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return Unexpected(UrlError::empty_host);
  auto host = parse_host(host_text);
  if (!host) return Unexpected(host.error());
  url.host = std::move(*host);
  if (colon == std::string_view::npos) return true;
  auto port = parse_port(host_and_port.substr(colon + 1));
  if (!port) return Unexpected(port.error());
  url.port = *port;
  return true;
}

// The encoded form counts as a dot too, in either letter case.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// `text` is the path after its leading "/"; dot segments are resolved as the
// path state does.
std::string hierarchical_path(std::string_view text) {
  // "a/b/../c" becomes "/a/c". A ".." with nothing left to remove is ignored, so a path can't
  // climb above its root.
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string segment =
        percent_encode(text.substr(start, last ? std::string_view::npos : slash - start), in_path_set);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, so the result keeps its final slash:
      // "a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

// Splits off the query and fragment, then reads the path before them.
void parse_path_query_fragment(std::string_view rest, bool opaque, Url& url) {
  // The fragment is cut first because a "?" after "#" belongs to it: "#a?b" has no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), in_query_set);
    rest = rest.substr(0, question);
  }
  // An opaque path is neither split nor dot-resolved. Otherwise what is left is empty or starts
  // with "/", which is why one character can be dropped before splitting.
  if (opaque)
    url.path = percent_encode(rest, in_c0_control_set);
  else if (!rest.empty())
    url.path = hierarchical_path(rest.substr(1));
}

}  // namespace

// Holds for the characters after the first; parse_url checks separately that a scheme starts with
// a letter.
bool is_scheme_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::empty_host: return "empty host";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_ipv6_address: return "invalid IPv6 address";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::relative_url_without_base: return "relative URL without a base";
    case UrlError::special_scheme: return "this parser reads only non-special schemes";
    case UrlError::overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached just for a value outside the named enumerators.
  return "invalid URL";
}

Expected<Url, UrlError> parse_url(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return Unexpected(UrlError::overflow);
  const std::string cleaned = remove_tabs_and_newlines(input);
  const std::string_view text = cleaned;
  if (text.empty() || !is_ascii_letter(text[0])) return Unexpected(UrlError::relative_url_without_base);
  std::size_t scheme_end = 1;
  while (scheme_end < text.size() && is_scheme_char(text[scheme_end])) ++scheme_end;
  if (scheme_end == text.size() || text[scheme_end] != ':') return Unexpected(UrlError::relative_url_without_base);

  Url url;
  url.scheme = ascii_lowered(text.substr(0, scheme_end));
  if (is_special_scheme(url.scheme)) return Unexpected(UrlError::special_scheme);
  std::string_view rest = text.substr(scheme_end + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Ends at the first "/", "?" or "#", so an "@" further on is part of the path or query and not
    // user information.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(authority.size());
    auto read = parse_authority(authority, url);
    if (!read) return Unexpected(read.error());
  }
  parse_path_query_fragment(rest, !url.host && !rest.starts_with('/'), url);
  return url;
}

// Works on the encoded query without its "?". "a=1&&b&=c" gives a=1, b with an empty value, and an
// empty name with "c"; the empty piece gives no pair.
std::vector<QueryPair> parse_query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const auto decode = [](std::string_view part) {
        std::string spaced(part);
        // "+" is replaced before decoding so that "%2B" stays a plus sign. The UTF-8 repair comes
        // last because decoding can itself produce invalid bytes.
        for (char& c : spaced) {
          if (c == '+') c = ' ';
        }
        return lossy_utf8(percent_decode_lenient(spaced));
      };
      pairs.emplace_back(decode(piece.substr(0, equals)),
                         equals == std::string_view::npos ? std::string() : decode(piece.substr(equals + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace pelmar::url

/*
 * Turns geometry values between their binary form (WKB) and their text form (WKT), and writes such
 * text as a SQL literal. One class walks bytes and appends text, the other walks text and appends
 * little-endian bytes; both move a single cursor forward and recurse from a shape into its body
 * and members. A false anywhere ends the whole walk and leaves partial output behind, which the
 * public functions drop by returning nullopt. They also demand that the input is used up, so a
 * good shape with something after it is refused. The MariaDB pair adds the SRID that stands before
 * the WKB.
 */
#include "sql_text/geometry_text.hpp"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "records/catalog_details.hpp"
#include "sql_text/cell_text.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The values are WKB's type codes and their order carries meaning: a multi-shape's code minus 3 is
// its member's code, so kMultiPolygon (6) holds kPolygon (3).
enum ShapeType : std::uint32_t {
  kPoint = 1,
  kLineString,
  kPolygon,
  kMultiPoint,
  kMultiLineString,
  kMultiPolygon,
  kCollection,
};

// Indexed by type code minus 1 when writing and searched for the code when parsing, so the order
// must follow ShapeType.
constexpr std::array<std::string_view, 7> kShapeNames = {
    "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};

// Collections inside collections: deeper than any shape a server makes, and
// a bound on the recursion a damaged value could ask for.
constexpr int kMaxDepth = 32;
// One byte for the byte order and four for the type: the least a member can take, which bounds a
// member count.
constexpr std::size_t kHeaderBytes = 5;

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale. That is at most 24 characters, so the buffer suffices and the error code
// needs no look.
void append_coordinate(double number, std::string& out) {
  std::array<char, 32> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), written.ptr);
}

// PostGIS's extended WKB marks a Z, an M and a leading SRID in the type's high bits.
constexpr std::uint32_t kHasZ = 0x8000'0000U;
constexpr std::uint32_t kHasM = 0x4000'0000U;
constexpr std::uint32_t kHasSrid = 0x2000'0000U;
constexpr std::uint32_t kTypeBits = 0x0FFF'FFFFU;

// Reads one value from bytes it doesn't own, which must outlive it. The cursor never passes the
// end, so "size minus cursor" can't wrap in the checks below.
class WkbReader {
 public:
  // `extended` takes PostGIS's flags; plain WKB has none, as MariaDB stores it.
  WkbReader(std::span<const std::uint8_t> bytes, bool extended) : bytes_(bytes), extended_(extended) {}

  bool shape(std::string& out, int depth) {
    std::uint32_t type = 0;
    if (!header(type, depth == 0)) return false;
    // In range because header() lets only codes 1 to 7 through.
    out += kShapeNames[type - 1];
    // EWKT names a shape with an M but no Z, which its numbers alone don't tell apart from one with a Z.
    if (has_m_ && !has_z_) out += 'M';
    return body(type, out, depth);
  }

  bool at_end() const { return at_ == bytes_.size(); }
  std::uint32_t srid() const { return srid_; }

 private:
  // The top shape sets the dimensions and may carry the SRID; members repeat the dimensions.
  bool header(std::uint32_t& type, bool top) {
    // The first byte is 0 for big-endian or 1 for little-endian. Each member brings its own,
    // overwriting little_; that does no harm, since an outer shape has nothing of its own left to
    // read after its count.
    if (at_ >= bytes_.size() || bytes_[at_] > 1) return false;
    little_ = bytes_[at_++] == 1;
    if (!word(type)) return false;
    if (extended_) {
      const bool has_z = (type & kHasZ) != 0;
      const bool has_m = (type & kHasM) != 0;
      if (top) {
        has_z_ = has_z;
        has_m_ = has_m;
        // The SRID sits between the type and the body, so it has to be read here for the body to
        // start at the right byte.
        if ((type & kHasSrid) != 0 && !word(srid_)) return false;
      } else if (has_z != has_z_ || has_m != has_m_ || (type & kHasSrid) != 0) {
        return false;
      }
      // With the flags gone, 0xA0000001 (Z, SRID and a point) becomes 1.
      type &= kTypeBits;
    }
    // In plain WKB the flags were not masked, so a type that carries one is far above 7 and is
    // refused here.
    return type >= kPoint && type <= kCollection;
  }

  bool word(std::uint32_t& value) {
    if (bytes_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      // The lowest byte is taken first: big-endian 00 00 00 01 is read from its last byte
      // backwards and gives 1.
      const std::uint32_t byte = bytes_[at_ + static_cast<std::size_t>(little_ ? i : 3 - i)];
      value |= byte << (8 * i);
    }
    at_ += 4;
    return true;
  }

  bool raw_number(double& value) {
    if (bytes_.size() - at_ < 8) return false;
    std::array<std::uint8_t, 8> raw{};
    // Puts the lowest byte first whichever order the input has, the layout a little-endian host's
    // double needs for the memcpy.
    for (std::size_t i = 0; i < 8; ++i) raw[i] = bytes_[at_ + (little_ ? i : 7 - i)];
    std::memcpy(&value, raw.data(), sizeof value);
    at_ += 8;
    return true;
  }

  std::size_t dimensions() const { return 2 + (has_z_ ? 1 : 0) + (has_m_ ? 1 : 0); }
  std::size_t point_bytes() const { return 8 * dimensions(); }

  // A count no larger than the bytes left could hold, so that a damaged count can't make a loop run long.
  bool count(std::uint32_t& items, std::size_t least_bytes) {
    // Dividing the bytes left avoids a product that could overflow: with 40 bytes left and 16 to a
    // point, a count of 2 passes and 3 fails. least_bytes must not be 0.
    return word(items) && items <= (bytes_.size() - at_) / least_bytes;
  }

  bool point(std::string& out) {
    for (std::size_t axis = 0; axis < dimensions(); ++axis) {
      double value = 0;
      // NaN and infinity have no WKT number, so a point that is only partly NaN fails here after
      // empty_point() has declined it.
      if (!raw_number(value) || !std::isfinite(value)) return false;
      if (axis > 0) out += ' ';
      append_coordinate(value, out);
    }
    return true;
  }

  // PostGIS writes an empty point as one whose numbers are all NaN; plain WKB has no empty point.
  bool empty_point() {
    if (!extended_ || bytes_.size() - at_ < point_bytes()) return false;
    const std::size_t start = at_;
    for (std::size_t axis = 0; axis < dimensions(); ++axis) {
      double value = 0;
      if (!raw_number(value) || !std::isnan(value)) {
        // Goes back so that point() can read the same numbers again; an ordinary point gets here
        // at its first axis.
        at_ = start;
        return false;
      }
    }
    return true;
  }

  // A count, then that many items between parentheses, or EMPTY for none.
  template <class Item>
  bool list(std::size_t least_bytes, std::string& out, Item&& item) {
    std::uint32_t items = 0;
    if (!count(items, least_bytes)) return false;
    if (items == 0) {
      out += " EMPTY";
      return true;
    }
    out += '(';
    for (std::uint32_t i = 0; i < items; ++i) {
      if (i > 0) out += ',';
      if (!item()) return false;
    }
    out += ')';
    return true;
  }

  bool points(std::string& out) {
    return list(point_bytes(), out, [&] { return point(out); });
  }
  bool rings(std::string& out) {
    // A ring may have no points, so its four-byte count is the least it takes.
    return list(4, out, [&] { return points(out); });
  }

  // The members of a multi-shape are whole shapes of one type, written without their names.
  bool members(std::uint32_t type, std::string& out, int depth) {
    return list(kHeaderBytes, out, [&] {
      // A collection's members may be of any type, so they are written with their names.
      if (type == kCollection) return shape(out, depth + 1);
      std::uint32_t member = 0;
      if (!header(member, false) || member != type - 3) return false;
      // A point member skips body(), which would add parentheses: the text is MULTIPOINT(1 2,3 4).
      return member == kPoint ? point(out) : body(member, out, depth + 1);
    });
  }

  bool body(std::uint32_t type, std::string& out, int depth) {
    // The top shape has depth 0 and each level of members adds one, so depth 32 is still read and
    // 33 is refused.
    if (depth > kMaxDepth) return false;
    switch (type) {
      case kPoint:
        if (empty_point()) {
          out += " EMPTY";
          return true;
        }
        out += '(';
        if (!point(out)) return false;
        out += ')';
        return true;
      case kLineString: return points(out);
      case kPolygon: return rings(out);
      default: return members(type, out, depth);
    }
  }

  std::span<const std::uint8_t> bytes_;
  bool extended_ = false;
  std::size_t at_ = 0;
  bool little_ = true;
  bool has_z_ = false;
  bool has_m_ = false;
  std::uint32_t srid_ = 0;  // the top shape's, where its flag is set
};

// Parses two-dimensional WKT only: POINTM is no known name, and in POINT(1 2 3) the 3 stands where
// the closing parenthesis must be.
class WktParser {
 public:
  explicit WktParser(std::string_view text) : text_(text) {}

  bool shape(Bytes& out, int depth) {
    const std::uint32_t type = shape_type();
    if (type == 0) return false;
    header(type, out);
    return body(type, out, depth);
  }

  bool at_end() {
    spaces();
    return at_ == text_.size();
  }

 private:
  void spaces() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Leaves an unwanted character unread, so callers can use it to test for an optional parenthesis
  // or a further comma.
  bool take(char wanted) {
    spaces();
    if (at_ >= text_.size() || text_[at_] != wanted) return false;
    ++at_;
    return true;
  }

  // Uppercased, so names match in any case; empty where no letter follows, which matches no name.
  std::string word() {
    spaces();
    const std::size_t start = at_;
    while (at_ < text_.size() && is_ascii_letter(text_[at_])) ++at_;
    return ascii_uppered(text_.substr(start, at_ - start));
  }

  std::uint32_t shape_type() {
    const std::string name = word();
    for (std::size_t i = 0; i < kShapeNames.size(); ++i) {
      if (name == kShapeNames[i]) return static_cast<std::uint32_t>(i + 1);
    }
    return name == "GEOMCOLLECTION" ? std::uint32_t{kCollection} : 0U;
  }

  // "EMPTY" where a list would start.
  bool empty() {
    const std::size_t start = at_;
    if (word() == "EMPTY") return true;
    // Gives the word back, since the caller goes on to look for the opening parenthesis.
    at_ = start;
    return false;
  }

  static void header(std::uint32_t type, Bytes& out) {
    // 1 declares little-endian, the order in which put_word() and number() write.
    out.push_back(1);
    put_word(type, out);
  }

  static void put_word(std::uint32_t value, Bytes& out) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xffU));
  }

  static void put_count(std::size_t at, std::uint32_t value, Bytes& out) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xffU);
  }

  bool number(Bytes& out) {
    spaces();
    double value = 0;
    const char* begin = text_.data() + at_;
    const auto read = std::from_chars(begin, text_.data() + text_.size(), value);
    // from_chars accepts "inf" and "nan" as numbers, hence the second test; a number too large for
    // a double, such as 1e400, fails the first.
    if (read.ec != std::errc() || !std::isfinite(value)) return false;
    at_ += static_cast<std::size_t>(read.ptr - begin);
    std::array<std::uint8_t, 8> raw{};
    std::memcpy(raw.data(), &value, sizeof value);
    out.insert(out.end(), raw.begin(), raw.end());
    return true;
  }

  bool point(Bytes& out) { return number(out) && number(out); }

  // A comma-separated list in parentheses, its count before it.
  template <class Item>
  bool list(Bytes& out, Item&& item) {
    // The count is known only after the items, so four zero bytes hold its place. An index is
    // kept, not a pointer, because out may move as it grows. For EMPTY the zero stays: LINESTRING
    // EMPTY is nine bytes.
    const std::size_t count_at = out.size();
    put_word(0, out);
    if (empty()) return true;
    if (!take('(')) return false;
    std::uint32_t items = 0;
    do {
      // At least one item is needed, so "()" is refused; no items is written EMPTY.
      if (!item()) return false;
      ++items;
    } while (take(','));
    put_count(count_at, items, out);
    return take(')');
  }

  bool body(std::uint32_t type, Bytes& out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (type) {
      // A point has no count that could be zero, so POINT EMPTY is refused.
      case kPoint: return take('(') && point(out) && take(')');
      case kLineString: return list(out, [&] { return point(out); });
      case kPolygon: return list(out, [&] { return list(out, [&] { return point(out); }); });
      case kMultiPoint:
        return list(out, [&] {
          // Each point is a whole shape with its own header, though the text doesn't name it:
          // MULTIPOINT(1 2,3 4) makes 9 + 2 * 21 = 51 bytes.
          header(kPoint, out);
          // Both "MULTIPOINT(1 2,3 4)" and "MULTIPOINT((1 2),(3 4))".
          if (take('(')) return point(out) && take(')');
          return point(out);
        });
      case kCollection: return list(out, [&] { return shape(out, depth + 1); });
      default:
        return list(out, [&] {
          // The text doesn't name the members, so their type comes from the outer one: 5 gives 2,
          // a line string.
          header(type - 3, out);
          return body(type - 3, out, depth + 1);
        });
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// wkt points into the text that was split, which must outlive it.
struct SridText {
  std::uint32_t srid = 0;
  std::string_view wkt;
};

// "SRID=4326;POINT(1 2)" gives 4326 and "POINT(1 2)"; without the prefix the SRID is 0. The WKT
// itself is not checked here.
std::optional<SridText> split_srid(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.size() < 5 || ascii_uppered(text.substr(0, 5)) != "SRID=") return SridText{0, text};
  const std::size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::uint32_t srid = 0;
  const auto read = std::from_chars(text.data() + 5, text.data() + semicolon, srid);
  // The digits must reach right up to the semicolon, so "SRID=;", "SRID=43x;" and a number past 32
  // bits are all refused.
  if (read.ec != std::errc() || read.ptr != text.data() + semicolon) return std::nullopt;
  return SridText{srid, text.substr(semicolon + 1)};
}

}  // namespace

std::optional<std::string> wkt_of_wkb(std::span<const std::uint8_t> wkb) {
  WkbReader reader(wkb, false);
  std::string out;
  if (!reader.shape(out, 0) || !reader.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string> ewkt_of_ewkb(std::span<const std::uint8_t> ewkb) {
  WkbReader reader(ewkb, true);
  std::string out;
  if (!reader.shape(out, 0) || !reader.at_end()) return std::nullopt;
  // SRID 0 is written like no SRID at all, without a prefix.
  if (reader.srid() != 0) out.insert(0, fmt::format("SRID={};", reader.srid()));
  return out;
}

std::optional<Bytes> wkb_of_wkt(std::string_view wkt) {
  WktParser parser(wkt);
  Bytes out;
  if (!parser.shape(out, 0) || !parser.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string> mariadb_geometry_text(std::span<const std::uint8_t> stored) {
  if (stored.size() < 4) return std::nullopt;
  std::uint32_t srid = 0;
  // Lowest byte first, whatever byte order the WKB after it declares: E6 10 00 00 is 4326.
  for (std::size_t i = 0; i < 4; ++i) srid |= static_cast<std::uint32_t>(stored[i]) << (8 * i);
  auto wkt = wkt_of_wkb(stored.subspan(4));
  if (!wkt) return std::nullopt;
  return srid == 0 ? std::move(*wkt) : fmt::format("SRID={};{}", srid, *wkt);
}

std::optional<Bytes> mariadb_geometry_bytes(std::string_view text) {
  const auto split = split_srid(text);
  if (!split) return std::nullopt;
  auto wkb = wkb_of_wkt(split->wkt);
  if (!wkb) return std::nullopt;
  Bytes stored;
  for (int i = 0; i < 4; ++i) stored.push_back(static_cast<std::uint8_t>((split->srid >> (8 * i)) & 0xffU));
  stored.insert(stored.end(), wkb->begin(), wkb->end());
  return stored;
}

bool is_geometry_type(std::string_view type_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(type_name));
  // Cuts off what follows the name, so "geometry(Point,4326)" is looked up as "geometry"; the rest
  // must match a name in full.
  const std::string_view base = std::string_view(type).substr(0, type.find_first_of(" ("));
  constexpr std::array<std::string_view, 9> kNames = {
      "geometry",        "point",        "linestring",         "polygon",       "multipoint",
      "multilinestring", "multipolygon", "geometrycollection", "geomcollection"};
  for (const std::string_view name : kNames) {
    if (base == name) return true;
  }
  return false;
}

bool append_geometry_literal(std::string_view text, SqlEngine dialect, std::string& out) {
  const auto split = split_srid(text);
  // Parsed only as a check, before anything is appended, so out is unchanged when this returns
  // false.
  if (!split || !wkb_of_wkt(split->wkt)) return false;
  const std::string wkt(trim_unicode_white_space(split->wkt));
  switch (dialect) {
    // Gets the text as it came, SRID prefix included, as a plain string; the other engines get the
    // bare WKT and the SRID as a second argument.
    case SqlEngine::sqlite: append_quoted_sql_string(text, dialect, out); return true;
    case SqlEngine::mssql: out += "geometry::STGeomFromText("; break;
    case SqlEngine::postgres:
    case SqlEngine::mysql: out += "ST_GeomFromText("; break;
  }
  append_quoted_sql_string(wkt, dialect, out);
  out += fmt::format(", {})", split->srid);
  return true;
}

}  // namespace pelmar

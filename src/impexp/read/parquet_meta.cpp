/*
 * Decodes the Thrift compact structures of a Parquet file: the footer into FileMetaData and the
 * header in front of a page into PageHeader. CompactReader is a cursor over the bytes, and the
 * read functions walk a structure's fields through visitors that must consume each value exactly,
 * because the next field starts where the last one ended. Ids a reader has no use for are skipped,
 * and the required ones are ticked off in SeenFields and checked once the structure ends. Short or
 * wrong input is thrown from whatever depth it is met at and becomes a Result in the two decoders
 * at the end.
 */
#include "impexp/read/parquet_meta.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "helpers/varint.hpp"

namespace pelmar::parquet {

namespace {

// Thrift compact protocol field types.
enum : std::uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Bounds the recursion of skip and each_field, so that nested input can't use up the stack. Depth
// 32 is still accepted and 33 is refused; a reader that enters a nested structure must pass on a
// larger depth for this to hold.
constexpr int kMaxNesting = 32;

// Thrown only inside this file and caught at its two entry points: the
// decoders below are deep and every step can meet a short or lying input.
struct Truncated {};
// The text follows kReadErrorPrefix in the final message, so it is worded as the rest of a
// sentence. Truncated has no text because the two entry points give it different meanings.
struct Malformed {
  std::string text;
};

// A forward-only cursor: what is read can't be read again. offset_ never passes the end of the
// bytes, which is what keeps the subtraction in left() from wrapping around; a method that moves
// offset_ has to check left() first.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  std::size_t left() const { return bytes_.size() - offset_; }

  std::uint8_t byte() {
    if (offset_ >= bytes_.size()) throw Truncated{};
    return bytes_[offset_++];
  }

  // read_varint moves offset_ past the number. Running out of bytes and a number that is too long
  // are kept apart, since more bytes could complete the first but not the second.
  std::uint64_t varint() {
    const VarintRead read = read_varint(bytes_, offset_);
    if (read.end == VarintEnd::truncated) throw Truncated{};
    if (read.end == VarintEnd::too_long) throw Malformed{"a number in the metadata is too long"};
    return read.value;
  }

  // Signed numbers are stored zigzag so that small negative ones stay short: 0, 1, 2, 3 stand for
  // 0, -1, 1, -2. Lengths and list sizes are plain varints and must not go through here.
  std::int64_t zigzag() { return zigzag_decode(varint()); }

  std::int32_t i32() {
    // The encoding doesn't limit a number to the width of its field type, so it is decoded at 64
    // bits and checked before it is narrowed.
    const std::int64_t value = zigzag();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      throw Malformed{"a 32-bit number in the metadata is out of range"};
    }
    return static_cast<std::int32_t>(value);
  }

  std::string binary() {
    const std::uint64_t length = varint();
    // Checked before the string is built, so a length that lies can't ask for more memory than the
    // input itself has.
    if (length > left()) throw Truncated{};
    std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
    offset_ += length;
    return text;
  }

  struct ListHeader {
    std::uint8_t element_type;
    std::uint64_t size;
  };
  ListHeader list_header() {
    const std::uint8_t head = byte();
    // The high four bits hold the size and the low four the element type: 0x3c is three structs.
    // Sizes from 15 up don't fit there, so 0xfc says that the size follows as a varint.
    std::uint64_t size = head >> 4;
    if (size == 15) size = varint();
    // Every element takes at least one byte, so a larger count is a lie.
    if (size > left()) throw Truncated{};
    return {static_cast<std::uint8_t>(head & 0x0f), size};
  }

  // Moves past one value of the given type without keeping it, which is how fields added to the
  // format later, or not needed here, are passed over. The type decides how many bytes go, so an
  // unknown one has to be an error: there would be no telling where the next field starts.
  void skip(std::uint8_t type, int depth) {
    if (depth > kMaxNesting) throw Malformed{"the metadata is nested too deeply"};
    switch (type) {
      case kTrue:
      case kFalse: return;
      case kByte: byte(); return;
      case kI16:
      case kI32:
      // The three integer types share the varint form, so their value needs no zigzag decoding or
      // range check just to be passed over.
      case kI64: varint(); return;
      case kDouble:
        if (left() < 8) throw Truncated{};
        offset_ += 8;
        return;
      case kBinary: {
        const std::uint64_t length = varint();
        if (length > left()) throw Truncated{};
        offset_ += length;
        return;
      }
      case kList:
      case kSet: {
        const ListHeader list = list_header();
        for (std::uint64_t i = 0; i < list.size; ++i) skip(list.element_type, depth + 1);
        return;
      }
      case kMap: {
        const std::uint64_t size = varint();
        // An empty map is the size byte alone. Reading a types byte here would swallow the head of
        // the next field.
        if (size == 0) return;
        if (size > left()) throw Truncated{};
        // One byte gives the types for the whole map, keys in the high half and values in the low
        // half: 0x85 maps binary keys to 32-bit integers.
        const std::uint8_t types = byte();
        for (std::uint64_t i = 0; i < size; ++i) {
          skip(types >> 4, depth + 1);
          skip(types & 0x0f, depth + 1);
        }
        return;
      }
      case kStruct: {
        each_field(depth + 1, [&](std::int16_t, std::uint8_t field_type) { skip(field_type, depth + 1); });
        return;
      }
      default: throw Malformed{fmt::format("unknown field type {} in the metadata", type)};
    }
  }

  // Calls `visit(field id, field type)` for every field of a struct; the
  // visitor reads the value (or skips it) itself.
  template <typename Visit>
  void each_field(int depth, Visit&& visit) {
    // The visitor has to consume exactly one value per call, except for a boolean, which has no
    // bytes after its head. If it leaves bytes behind or reads too many, the next head is taken
    // from the middle of a value.
    if (depth > kMaxNesting) throw Malformed{"the metadata is nested too deeply"};
    std::int16_t last_id = 0;
    for (;;) {
      const std::uint8_t head = byte();
      if (head == kStop) return;
      const std::uint8_t type = head & 0x0f;
      // The high half of the head is the step from the previous id and the low half the type.
      // After field 3, 0x15 is field 4 with type 5 (a 32-bit integer); 0x05 has no step, so the id
      // itself follows as a zigzag number.
      const std::uint8_t delta = head >> 4;
      std::int16_t id = 0;
      if (delta != 0) {
        id = static_cast<std::int16_t>(last_id + delta);
      } else {
        const std::int64_t explicit_id = zigzag();
        if (explicit_id < std::numeric_limits<std::int16_t>::min() ||
            explicit_id > std::numeric_limits<std::int16_t>::max()) {
          throw Malformed{"a field id in the metadata is out of range"};
        }
        id = static_cast<std::int16_t>(explicit_id);
      }
      // Explicit ids count too: the next step is taken from whichever id came last, also when the
      // visitor skipped it.
      last_id = id;
      visit(id, type);
    }
  }

  // A boolean field carries its value in its type.
  static bool boolean(std::uint8_t type) { return type == kTrue; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

void expect_type(std::uint8_t actual, std::uint8_t wanted) {
  if (actual != wanted) throw Malformed{"a field of the metadata has the wrong type"};
}

// The ids of a struct's fields that were read, to find the required ones that are missing.
class SeenFields {
 public:
  // One bit per id, so marking a repeated field again changes nothing. Ids outside 1 to 63 are
  // dropped rather than shifted out of range; has() doesn't make that check, so the ids asked for
  // must stay below 64.
  void mark(std::int16_t id) {
    if (id > 0 && id < 64) bits_ |= std::uint64_t{1} << id;
  }
  bool has(std::int16_t id) const { return (bits_ & (std::uint64_t{1} << id)) != 0; }

 private:
  std::uint64_t bits_ = 0;
};

struct RequiredField {
  std::int16_t id;
  std::string_view name;
};

// A writer that leaves out a required field wrote something else than a Parquet file: a missing field is
// never given a default.
void require_fields(const SeenFields& seen, std::initializer_list<RequiredField> fields, std::string_view owner) {
  // Stops at the first missing field in the order of the list, so that order decides which one the
  // message names when several are absent.
  for (const RequiredField& field : fields) {
    if (!seen.has(field.id)) throw Malformed{fmt::format("{} lacks its required field \"{}\"", owner, field.name)};
  }
}

std::int32_t read_i32(CompactReader& in, std::uint8_t type) {
  // The type is checked before the value is touched, because it tells how the value is laid out:
  // reading a binary as a number would take its length for the value and leave the text to be
  // parsed as fields.
  expect_type(type, kI32);
  return in.i32();
}

std::int64_t read_i64(CompactReader& in, std::uint8_t type) {
  expect_type(type, kI64);
  return in.zigzag();
}

template <typename Read>
void read_list(CompactReader& in, std::uint8_t type, std::uint8_t element_type, Read&& read) {
  // `read` is called once per element with no argument and has to consume that element itself. The
  // element type is not compared for an empty list, which has nothing to misread.
  expect_type(type, kList);
  const auto list = in.list_header();
  if (list.size != 0 && list.element_type != element_type) throw Malformed{"a list of the metadata has the wrong type"};
  for (std::uint64_t i = 0; i < list.size; ++i) read();
}

TimeUnit read_time_unit(CompactReader& in, int depth) {
  TimeUnit unit = TimeUnit::millis;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    // The unit is a union: which id is present is the whole answer, and the struct under it is
    // only skipped. Id 1, or an id not known here, leaves milliseconds.
    if (id == 2) unit = TimeUnit::micros;
    if (id == 3) unit = TimeUnit::nanos;
    in.skip(type, depth + 1);
  });
  return unit;
}

// The time and timestamp logical types: isAdjustedToUTC and the unit.
void read_time_type(CompactReader& in, SchemaElement& element, int depth) {
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    // A field is marked only if its type fits as well. One with the right id and another type is
    // skipped and then reported as missing, instead of being read wrongly.
    if (id == 1 && (type == kTrue || type == kFalse)) {
      element.adjusted_to_utc = CompactReader::boolean(type);
      seen.mark(id);
    } else if (id == 2 && type == kStruct) {
      element.unit = read_time_unit(in, depth + 1);
      seen.mark(id);
    } else {
      in.skip(type, depth + 1);
    }
  });
  require_fields(seen, {{1, "isAdjustedToUTC"}, {2, "unit"}}, fmt::format("the type of column \"{}\"", element.name));
}

void read_logical_type(CompactReader& in, SchemaElement& element, int depth) {
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    // The logical type is a union whose members are structs, so anything else is passed over and
    // `logical` stays as it was.
    if (type != kStruct) {
      in.skip(type, depth + 1);
      return;
    }
    switch (id) {
      case 1: element.logical = Logical::string; break;
      case 2: element.logical = Logical::map; break;
      case 3: element.logical = Logical::list; break;
      case 4: element.logical = Logical::enumeration; break;
      case 5: {
        // The cases that read their own struct return, because their bytes are already consumed.
        // The others break and let the skip after the switch consume the struct; a case that did
        // both would lose the following field.
        element.logical = Logical::decimal;
        SeenFields seen;
        in.each_field(depth + 1, [&](std::int16_t field, std::uint8_t field_type) {
          if (field == 1) {
            element.scale = read_i32(in, field_type);
            seen.mark(field);
          } else if (field == 2) {
            element.precision = read_i32(in, field_type);
            seen.mark(field);
          } else {
            in.skip(field_type, depth + 2);
          }
        });
        require_fields(seen, {{1, "scale"}, {2, "precision"}},
                       fmt::format("the decimal type of column \"{}\"", element.name));
        return;
      }
      case 6: element.logical = Logical::date; break;
      case 7:
        element.logical = Logical::time;
        read_time_type(in, element, depth + 1);
        return;
      case 8:
        element.logical = Logical::timestamp;
        read_time_type(in, element, depth + 1);
        return;
      case 10: {
        element.logical = Logical::integer;
        SeenFields seen;
        in.each_field(depth + 1, [&](std::int16_t field, std::uint8_t field_type) {
          if (field == 1 && field_type == kByte) {
            // The width is a single raw byte, not a zigzag number, so it is read with byte() and
            // not with i32().
            element.bit_width = static_cast<std::int8_t>(in.byte());
            seen.mark(field);
          } else if (field == 2 && (field_type == kTrue || field_type == kFalse)) {
            element.is_signed = CompactReader::boolean(field_type);
            seen.mark(field);
          } else {
            in.skip(field_type, depth + 2);
          }
        });
        require_fields(seen, {{1, "bitWidth"}, {2, "isSigned"}},
                       fmt::format("the integer type of column \"{}\"", element.name));
        return;
      }
      case 11: element.logical = Logical::unknown; break;
      case 12: element.logical = Logical::json; break;
      case 13: element.logical = Logical::bson; break;
      case 14: element.logical = Logical::uuid; break;
      case 15: element.logical = Logical::float16; break;
      // An id not listed leaves `logical` untouched, so a converted type in the same schema
      // element can still supply the meaning.
      default: break;
    }
    in.skip(type, depth + 1);
  });
}

// Older writers only set the converted type; a logical type, when present,
// has the last word.
void apply_converted_type(SchemaElement& element, std::int32_t converted) {
  if (element.logical != Logical::none) return;
  switch (converted) {
    case 0: element.logical = Logical::string; break;  // UTF8
    case 1:
    case 2: element.logical = Logical::map; break;  // MAP, MAP_KEY_VALUE
    case 3: element.logical = Logical::list; break;
    case 4: element.logical = Logical::enumeration; break;
    // The converted type says only that this is a decimal; its scale and precision come from
    // fields 7 and 8 of the schema element.
    case 5: element.logical = Logical::decimal; break;
    case 6: element.logical = Logical::date; break;
    case 7:
    case 8:
      element.logical = Logical::time;
      element.unit = converted == 7 ? TimeUnit::millis : TimeUnit::micros;
      element.adjusted_to_utc = true;
      break;
    case 9:
    case 10:
      element.logical = Logical::timestamp;
      element.unit = converted == 9 ? TimeUnit::millis : TimeUnit::micros;
      element.adjusted_to_utc = true;
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: {
      static constexpr std::int32_t kWidths[] = {8, 16, 32, 64};
      element.logical = Logical::integer;
      // 11 to 14 are the unsigned widths and 15 to 18 the signed ones, each running 8, 16, 32, 64.
      // For 16 the sign test holds and (16 - 11) % 4 is 1, a signed 16-bit integer.
      element.is_signed = converted >= 15;
      element.bit_width = kWidths[(converted - 11) % 4];
      break;
    }
    case 19: element.logical = Logical::json; break;
    case 20: element.logical = Logical::bson; break;
    case 21: element.logical = Logical::interval; break;
    default: break;
  }
}

SchemaElement read_schema_element(CompactReader& in, int depth) {
  SchemaElement element;
  // Held back until all fields are read: the converted type is field 6 and the logical type field
  // 10, so when field 6 arrives it isn't known yet whether a logical type will overrule it.
  std::optional<std::int32_t> converted;
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    switch (id) {
      case 1: {
        const std::int32_t physical = read_i32(in, type);
        // Has to come before the cast, so that a number without a physical type is reported here
        // and never travels on as an enum value.
        if (physical < 0 || physical > 7) throw Malformed{fmt::format("unknown physical type {}", physical)};
        element.type = static_cast<PhysicalType>(physical);
        return;
      }
      case 2: element.type_length = read_i32(in, type); return;
      case 3: {
        const std::int32_t repetition = read_i32(in, type);
        if (repetition < 0 || repetition > 2) throw Malformed{fmt::format("unknown repetition {}", repetition)};
        element.repetition = static_cast<Repetition>(repetition);
        return;
      }
      case 4:
        expect_type(type, kBinary);
        element.name = in.binary();
        return;
      case 5: element.num_children = read_i32(in, type); return;
      case 6: converted = read_i32(in, type); return;
      case 7: element.scale = read_i32(in, type); return;
      case 8: element.precision = read_i32(in, type); return;
      case 10:
        expect_type(type, kStruct);
        read_logical_type(in, element, depth + 1);
        return;
      default: in.skip(type, depth + 1);
    }
  });
  require_fields(seen, {{4, "name"}}, "an element of the schema");
  if (converted) apply_converted_type(element, *converted);
  // The schema is a flat list in depth-first order, and this count is what tells how many of the
  // following elements belong to a group. Zero is accepted.
  if (element.num_children < 0) throw Malformed{"a negative number of children in the schema"};
  return element;
}

// `group` and `column` count from 0; a chunk is named by its path once that is read.
ColumnChunk read_column_metadata(CompactReader& in, int depth, std::size_t group, std::size_t column) {
  ColumnChunk chunk;
  SeenFields seen;
  std::string path;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    // Marked before the switch, so fields 2 and 6, whose values are skipped, still count as
    // present when the required ones are checked.
    seen.mark(id);
    switch (id) {
      case 1: {
        const std::int32_t physical = read_i32(in, type);
        if (physical < 0 || physical > 7) throw Malformed{fmt::format("unknown physical type {}", physical)};
        chunk.type = static_cast<PhysicalType>(physical);
        return;
      }
      // The path's parts are joined with dots, `a` and `b` giving `a.b`. It serves only to name
      // the column in an error and is not stored in the chunk.
      case 3: read_list(in, type, kBinary, [&] { path += (path.empty() ? "" : ".") + in.binary(); }); return;
      case 4: chunk.codec = static_cast<Codec>(read_i32(in, type)); return;
      case 5: chunk.num_values = read_i64(in, type); return;
      case 7: chunk.total_compressed_size = read_i64(in, type); return;
      case 9: chunk.data_page_offset = read_i64(in, type); return;
      case 11: chunk.dictionary_page_offset = read_i64(in, type); return;
      default: in.skip(type, depth + 1);
    }
  });
  const std::string owner = seen.has(3)
                                ? fmt::format("the metadata of column \"{}\" in row group {}", path, group + 1)
                                : fmt::format("the metadata of column {} in row group {}", column + 1, group + 1);
  require_fields(seen,
                 {{1, "type"},
                  {2, "encodings"},
                  {3, "path_in_schema"},
                  {4, "codec"},
                  {5, "num_values"},
                  {6, "total_uncompressed_size"},
                  {7, "total_compressed_size"},
                  {9, "data_page_offset"}},
                 owner);
  return chunk;
}

ColumnChunk read_column_chunk(CompactReader& in, int depth, std::size_t group, std::size_t column) {
  ColumnChunk chunk;
  bool has_metadata = false;
  bool in_other_file = false;
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    if (id == 1 && type == kBinary) {
      // An empty path counts as this same file. The answer waits in a local because reading field
      // 3 replaces the whole of `chunk`, and field 1 normally comes before it; it is put in place
      // after the loop.
      in_other_file = !in.binary().empty();
    } else if (id == 8 || id == 9) {
      // crypto_metadata or encrypted_column_metadata
      throw Malformed{std::string(kEncryptedColumns)};
    } else if (id == 3 && type == kStruct) {
      chunk = read_column_metadata(in, depth + 1, group, column);
      has_metadata = true;
    } else {
      in.skip(type, depth + 1);
    }
  });
  require_fields(seen, {{2, "file_offset"}}, fmt::format("column chunk {} of row group {}", column + 1, group + 1));
  // The flag is needed besides `seen`: a field 3 that isn't a struct is marked as seen and
  // skipped, yet leaves no metadata behind.
  if (!has_metadata) throw Malformed{"a column chunk has no metadata"};
  chunk.in_other_file = in_other_file;
  return chunk;
}

RowGroup read_row_group(CompactReader& in, int depth, std::size_t index) {
  RowGroup group;
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    switch (id) {
      case 1:
        read_list(in, type, kStruct,
                  [&] { group.columns.push_back(read_column_chunk(in, depth + 1, index, group.columns.size())); });
        return;
      case 2: group.total_byte_size = read_i64(in, type); return;
      case 3: group.num_rows = read_i64(in, type); return;
      default: in.skip(type, depth + 1);
    }
  });
  require_fields(seen, {{1, "columns"}, {2, "total_byte_size"}, {3, "num_rows"}},
                 fmt::format("row group {}", index + 1));
  return group;
}

// A data page's header (version 1) or a dictionary page's: the value count and the encoding sit at the same ids.
void read_data_page_header(CompactReader& in, PageHeader& header, int depth, bool dictionary) {
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    if (id == 1) {
      header.num_values = read_i32(in, type);
    } else if (id == 2) {
      header.encoding = static_cast<Encoding>(read_i32(in, type));
    } else if (id == 3 && !dictionary) {
      header.definition_level_encoding = static_cast<Encoding>(read_i32(in, type));
    } else if (id == 4 && !dictionary) {
      header.repetition_level_encoding = static_cast<Encoding>(read_i32(in, type));
    } else {
      in.skip(type, depth + 1);
    }
  });
  if (dictionary) {
    require_fields(seen, {{1, "num_values"}, {2, "encoding"}}, "a dictionary page header");
  } else {
    require_fields(
        seen, {{1, "num_values"}, {2, "encoding"}, {3, "definition_level_encoding"}, {4, "repetition_level_encoding"}},
        "a data page header");
  }
}

void read_data_page_header_v2(CompactReader& in, PageHeader& header, int depth) {
  SeenFields seen;
  in.each_field(depth, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    switch (id) {
      case 1: header.num_values = read_i32(in, type); return;
      case 2: header.num_nulls = read_i32(in, type); return;
      case 3: header.num_rows = read_i32(in, type); return;
      case 4: header.encoding = static_cast<Encoding>(read_i32(in, type)); return;
      case 5: header.definition_levels_length = read_i32(in, type); return;
      case 6: header.repetition_levels_length = read_i32(in, type); return;
      case 7:
        // A boolean has two type codes, so expect_type can't check it. The field may be left out,
        // in which case the header keeps its initial value.
        if (type != kTrue && type != kFalse) throw Malformed{"a field of the metadata has the wrong type"};
        header.is_compressed = CompactReader::boolean(type);
        return;
      default: in.skip(type, depth + 1);
    }
  });
  require_fields(seen,
                 {{1, "num_values"},
                  {2, "num_nulls"},
                  {3, "num_rows"},
                  {4, "encoding"},
                  {5, "definition_levels_byte_length"},
                  {6, "repetition_levels_byte_length"}},
                 "a version 2 data page header");
}

PageHeader read_page_header(CompactReader& in) {
  PageHeader header;
  SeenFields seen;
  in.each_field(0, [&](std::int16_t id, std::uint8_t type) {
    seen.mark(id);
    switch (id) {
      case 1: {
        const std::int32_t page_type = read_i32(in, type);
        if (page_type < 0 || page_type > 3) throw Malformed{fmt::format("unknown page type {}", page_type)};
        header.type = static_cast<PageType>(page_type);
        return;
      }
      case 2: header.uncompressed_size = read_i32(in, type); return;
      case 3: header.compressed_size = read_i32(in, type); return;
      case 5:
        expect_type(type, kStruct);
        read_data_page_header(in, header, 1, false);
        return;
      case 7:
        expect_type(type, kStruct);
        read_data_page_header(in, header, 1, true);
        return;
      case 8:
        expect_type(type, kStruct);
        read_data_page_header_v2(in, header, 1);
        return;
      default: in.skip(type, 1);
    }
  });
  require_fields(seen, {{1, "type"}, {2, "uncompressed_page_size"}, {3, "compressed_page_size"}}, "a page header");
  // The page's own header holds its value count and encoding: without it nothing of the page can be read.
  switch (header.type) {
    case PageType::data: require_fields(seen, {{5, "data_page_header"}}, "a data page's header"); break;
    case PageType::dictionary:
      require_fields(seen, {{7, "dictionary_page_header"}}, "a dictionary page's header");
      break;
    case PageType::data_v2: require_fields(seen, {{8, "data_page_header_v2"}}, "a version 2 data page's header"); break;
    case PageType::index: break;
  }
  // The sizes and the count are signed in the file. They are refused here when negative, before a
  // caller can turn them into unsigned lengths, where -1 would become a huge number.
  if (header.uncompressed_size < 0 || header.compressed_size < 0 || header.num_values < 0) {
    throw Malformed{"a page header has a negative size"};
  }
  return header;
}

}  // namespace

constexpr std::string_view kReadErrorPrefix = "couldn't read the Parquet file: ";

AppError parquet_read_error(std::string_view detail) {
  return AppError::query(fmt::format("{}{}", kReadErrorPrefix, detail));
}

// Puts the place between the prefix and the detail: "couldn't read the Parquet file: " is followed
// by the place, a colon and what was there before. Errors of another kind or without the prefix
// come back unchanged. Called again with an outer place, it puts that one in front of the inner
// one.
AppError parquet_error_at(std::string_view place, AppError error) {
  if (error.kind != ErrorKind::queryError || !error.message.starts_with(kReadErrorPrefix)) return error;
  error.message.insert(kReadErrorPrefix.size(), fmt::format("{}: ", place));
  return error;
}

std::string column_place(std::string_view column, std::size_t group_index) {
  // `group_index` counts from 0 and the text from 1, so index 1 reads "row group 2".
  return fmt::format("column \"{}\" in row group {}", column, group_index + 1);
}

Result<FileMetaData> decode_file_metadata(std::span<const std::uint8_t> bytes) {
  try {
    CompactReader in(bytes);
    FileMetaData metadata;
    SeenFields seen;
    in.each_field(0, [&](std::int16_t id, std::uint8_t type) {
      seen.mark(id);
      switch (id) {
        case 2: read_list(in, type, kStruct, [&] { metadata.schema.push_back(read_schema_element(in, 1)); }); return;
        case 3: metadata.num_rows = read_i64(in, type); return;
        case 4:
          read_list(in, type, kStruct,
                    [&] { metadata.row_groups.push_back(read_row_group(in, 1, metadata.row_groups.size())); });
          return;
        case 8: throw Malformed{std::string(kEncryptedFile)};  // encryption_algorithm of a plaintext footer
        default: in.skip(type, 1);
      }
    });
    // Comes before the check of the required fields and covers a schema that is missing as well as
    // one that is empty, which is why field 2 isn't in the list below it.
    if (metadata.schema.empty()) return fail(parquet_read_error("the file's metadata has no schema"));
    require_fields(seen, {{1, "version"}, {3, "num_rows"}, {4, "row_groups"}}, "the file's metadata");
    return metadata;
  } catch (const Truncated&) {
    return fail(parquet_read_error("the file's metadata is cut short"));
  } catch (const Malformed& error) {
    return fail(parquet_read_error(error.text));
  }
}

// Three outcomes: a header with the number of bytes it took, an empty optional when the bytes end
// before the header does, and an error when they can't be a header. A caller must tell the second
// from the third, since a longer stretch of the file may still decode.
Result<std::optional<DecodedHeader>> decode_page_header(std::span<const std::uint8_t> bytes) {
  try {
    CompactReader in(bytes);
    PageHeader header = read_page_header(in);
    // The offset is taken after the header was read, so it is the header's length within `bytes`
    // and the place where the page's own data starts.
    return std::optional<DecodedHeader>(DecodedHeader{header, in.offset()});
  } catch (const Truncated&) {
    return std::optional<DecodedHeader>();
  } catch (const Malformed& error) {
    return fail(parquet_read_error(error.text));
  }
}

}  // namespace pelmar::parquet

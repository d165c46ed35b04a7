/*
 * Masks the SQL texts and the names in table structures, index usage, foreign keys and schema
 * snapshots of a connection that hides columns. mask_schema_text handles one text: it replaces it
 * whole when it belongs to a hidden column, and otherwise lets LiteralMask replace its literals
 * and comments while the code around them stays. The functions that walk the records call it field
 * by field and put the marker in place of the names of indexes, constraints and keys over hidden
 * columns. They decide what is hidden from a record before they change it, and they report whether
 * anything was masked.
 */
#include "gate/redact/schema_text_mask.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "gate/redact/error_masking.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Type names whose parenthesised sizes are no value: varchar(20) keeps its 20.
constexpr auto kSizedTypes = std::to_array<std::string_view>(
    {"varchar",   "char",   "character", "varying",  "nvarchar",  "nchar",         "numeric",  "decimal",
     "dec",       "bit",    "varbit",    "time",     "timestamp", "timestamptz",   "timetz",   "interval",
     "float",     "double", "real",      "int",      "integer",   "bigint",        "smallint", "tinyint",
     "mediumint", "binary", "varbinary", "datetime", "datetime2", "datetimeoffset"});

// Bytes from 0x80 up belong to names, so a UTF-8 letter doesn't split a word. The marker's own "‹"
// and "›" are such bytes too, so a second pass copies it as a name.
bool is_name_byte(char byte) { return is_ascii_word_byte(byte) || static_cast<unsigned char>(byte) >= 0x80; }

// The position after the quoted construct opened at `open`, or the text's
// end when it isn't closed.
std::size_t quoted_end(std::string_view text, std::size_t open, char close, bool backslash) {
  // With `backslash` set, the byte after a backslash is skipped, so \' doesn't close the literal.
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (backslash && text[at] == '\\') {
      ++at;
      continue;
    }
    if (text[at] != close) continue;
    // A doubled closing character stands for itself: 'it''s' is one literal, not two.
    if (at + 1 < text.size() && text[at + 1] == close) {
      ++at;
      continue;
    }
    return at + 1;
  }
  return text.size();
}

// A PostgreSQL dollar quote's tag at `open` ("$$" or "$tag$"), or none.
std::optional<std::string_view> dollar_tag(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  // A digit after the "$" makes it a parameter such as $1, not a tag.
  if (at < text.size() && is_ascii_digit(text[at])) return std::nullopt;
  while (at < text.size() && (is_ascii_word_byte(text[at]))) ++at;
  if (at >= text.size() || text[at] != '$') return std::nullopt;
  return text.substr(open, at + 1 - open);
}

// Copies a text in one pass with its literals and comments replaced. A branch takes a whole
// construct and moves `at` past it, so "--" inside a string opens no comment and a quote inside a
// comment opens no string. The last byte of `out` serves as the look-behind.
class LiteralMask {
 public:
  explicit LiteralMask(Engine engine) : engine_(engine) {}

  std::string run(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The lower-case word read last, for the size test at an opening parenthesis.
    std::string last_word;
    std::vector<bool> sized;  // one per open parenthesis: inside a type's size
    for (std::size_t at = 0; at < text.size();) {
      const char byte = text[at];
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      if (byte == '-' && next == '-') {
        // The line break isn't taken, so the code after the comment stays on its own line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out += "-- ";
        out += kRedacted;
        at = end;
        continue;
      }
      if (byte == '/' && next == '*') {
        const std::size_t close = text.find("*/", at + 2);
        out += "/* ";
        out += kRedacted;
        out += " */";
        at = close == std::string_view::npos ? text.size() : close + 2;
        continue;
      }
      // A double quote opens a string for MySQL; for the other engines it falls through to the
      // quoted names below.
      if (byte == '\'' || (byte == '"' && engine_ == Engine::mysql)) {
        // In PostgreSQL backslashes escape only in an E'...' string, seen by the e just copied to
        // `out`.
        const bool escapes = engine_ == Engine::mysql ||
                             (engine_ == Engine::postgres && !out.empty() && (out.back() == 'e' || out.back() == 'E'));
        at = quoted_end(text, at, byte, escapes);
        // The quotes stay and the marker has a fixed length, so neither the content nor its size
        // shows: 'abc' becomes '‹redacted›'.
        out += byte;
        out += kRedacted;
        out += byte;
        last_word.clear();
        continue;
      }
      if (byte == '"' || byte == '`' || byte == '[') {
        // A quoted name is copied whole, so an apostrophe or a digit in "bob's 2" starts no
        // literal.
        const std::size_t end = quoted_end(text, at, byte == '[' ? ']' : byte, false);
        out.append(text.substr(at, end - at));
        last_word.clear();
        at = end;
        continue;
      }
      if (byte == '$' && engine_ == Engine::postgres) {
        if (const auto tag = dollar_tag(text, at)) {
          const std::size_t body = at + tag->size();
          const std::size_t close = text.find(*tag, body);
          // Only the same tag closes the body, so a quote with another tag inside it is left to
          // the nested run. Without a closing tag the body is the rest of the text, and none is
          // added.
          const std::size_t end = close == std::string_view::npos ? text.size() : close;
          // A routine's body is SQL of its own: its literals go, its code stays.
          out.append(*tag);
          out += LiteralMask(engine_).run(text.substr(body, end - body));
          if (close != std::string_view::npos) out.append(*tag);
          at = close == std::string_view::npos ? text.size() : close + tag->size();
          last_word.clear();
          continue;
        }
      }
      const bool number_start = is_ascii_digit(byte) || (byte == '.' && is_ascii_digit(next));
      // A digit that continues a name, as in t1, is no number; one after "$" comes in here to be
      // copied.
      if (number_start && (out.empty() || !is_name_byte(out.back()) || out.back() == '$')) {
        // Letters and dots go along, so 0x1F and 1.5e3 are one number each. The minus in 1e-5 ends
        // the first, and the 5 is masked as a second.
        std::size_t end = at + 1;
        while (end < text.size() && (is_ascii_word_byte(text[end]) || text[end] == '.')) ++end;
        const bool size = !sized.empty() && sized.back();
        // Sizes such as the 20 of varchar(20) and parameters such as $1 are copied as they stand.
        if (size || (!out.empty() && out.back() == '$')) {
          out.append(text.substr(at, end - at));
        } else {
          out += kRedacted;
        }
        at = end;
        continue;
      }
      if (is_name_byte(byte)) {
        // A "$" inside a name belongs to it, so a$b$c isn't taken for a dollar quote.
        std::size_t end = at + 1;
        while (end < text.size() && (is_name_byte(text[end]) || text[end] == '$')) ++end;
        last_word = unicode_lower(text.substr(at, end - at));
        out.append(text.substr(at, end - at));
        at = end;
        continue;
      }
      if (byte == '(') {
        // numeric(10, 2) pushes true and keeps both numbers; "default (5)" pushes false and the 5
        // is masked. One entry per level lets an inner parenthesis be judged by its own word.
        sized.push_back(std::ranges::find(kSizedTypes, last_word) != kSizedTypes.end());
      } else if (byte == ')' && !sized.empty()) {
        sized.pop_back();
      }
      // White space keeps the word, so "varchar (20)" is still a size; other symbols clear it.
      if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') last_word.clear();
      out += byte;
      ++at;
    }
    return out;
  }

 private:
  Engine engine_;
};

// With `tables` set, the name of a table that has hidden columns counts as well.
bool word_is_hidden(const HiddenColumns& hidden, std::string_view word, bool tables) {
  if (word.empty()) return false;
  if (is_hidden_column(hidden, word)) return true;
  return tables && has_hidden_columns(hidden, word);
}

// The name replaced where it stands as a whole word of the text.
std::string replace_name(std::string_view text, std::string_view name) {
  // An empty name would be found at every position without moving `at`, and the loop would never
  // end.
  if (name.empty()) return std::string(text);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t found = text.find(name, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    // Only a whole word is replaced: idx_ssn stays as it is inside idx_ssn_2, and goes inside
    // quotes, which are no name bytes.
    const bool before = found > 0 && is_name_byte(text[found - 1]);
    const std::size_t after = found + name.size();
    const bool following = after < text.size() && is_name_byte(text[after]);
    out.append(text.substr(at, found - at));
    out.append(before || following ? name : kRedacted);
    at = after;
  }
  return out;
}

void mask_optional(const HiddenColumns& hidden, Engine engine, SchemaTextKind kind, std::optional<std::string>& text,
                   bool& masked, bool owned = false) {
  // An absent text stays absent and leaves `masked` as it was.
  if (text) *text = mask_schema_text(hidden, engine, kind, *text, masked, owned);
}

// Looks at every place the index can name a column. It has to run before the caller rewrites the
// index. Table names are left out (`false`), or the "ON users" in a definition would mark each
// index of a table with hidden columns.
bool index_over_hidden(const HiddenColumns& hidden, const StructIndex& index) {
  const auto hidden_name = [&hidden](const std::string& column) { return is_hidden_column(hidden, column); };
  if (std::ranges::any_of(index.columns, hidden_name) || std::ranges::any_of(index.include, hidden_name)) return true;
  for (const IndexMember& member : index.members) {
    if (member.column && is_hidden_column(hidden, *member.column)) return true;
    if (member.expression && names_hidden_column(hidden, *member.expression, false)) return true;
  }
  return (index.predicate && names_hidden_column(hidden, *index.predicate, false)) ||
         (index.definition && names_hidden_column(hidden, *index.definition, false));
}

}  // namespace

bool schema_mask_applies(const HiddenColumns& hidden) {
  return !hidden.redact.empty() || !hidden.hidden_columns.empty();
}

// Tests each word, in strings and comments too. A quoted part is tested whole first and then, as
// `at` moves by one byte, word by word: "card number" is tried as that, as card and as number.
bool names_hidden_column(const HiddenColumns& hidden, std::string_view text, bool tables) {
  for (std::size_t at = 0; at < text.size();) {
    const char byte = text[at];
    if (byte == '"' || byte == '`' || byte == '[') {
      const std::size_t end = quoted_end(text, at, byte == '[' ? ']' : byte, false);
      const std::size_t inner_end = end > at + 1 && end <= text.size() && end - at >= 2 ? end - 1 : end;
      if (word_is_hidden(hidden, text.substr(at + 1, inner_end - at - 1), tables)) return true;
    }
    if (!is_name_byte(byte)) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_name_byte(text[end])) ++end;
    if (word_is_hidden(hidden, text.substr(at, end - at), tables)) return true;
    at = end;
  }
  return false;
}

std::string mask_schema_text(const HiddenColumns& hidden, Engine engine, SchemaTextKind kind, std::string_view text,
                             bool& masked, bool owned) {
  if (!schema_mask_applies(hidden) || text.empty()) return std::string(text);
  // Both are needed: the flag has no effect with another kind, and an owned text without it loses
  // only its literals.
  if (kind == SchemaTextKind::owned && owned) {
    masked = true;
    return std::string(kRedacted);
  }
  // A literal can hold a hidden value whatever the text reads (a view's
  // filter on a visible column equal to a card number), and the statement
  // path refuses every such text: its literals go on every hiding connection.
  std::string out = LiteralMask(engine).run(text);
  // `masked` is set but never cleared, so a caller can pass one flag through many texts. A text
  // without literals or comments comes back equal and doesn't set it.
  if (out != text) masked = true;
  return out;
}

bool mask_table_structure(const HiddenColumns& hidden, Engine engine, TableStructure& structure) {
  if (!schema_mask_applies(hidden)) return false;
  bool masked = false;
  constexpr SchemaTextKind owned = SchemaTextKind::owned;
  // The comments of a table with hidden columns and of all its columns can
  // describe the hidden values.
  const bool hiding = std::ranges::any_of(
      structure.columns, [&hidden](const StructColumn& column) { return is_hidden_column(hidden, column.name); });
  mask_optional(hidden, engine, owned, structure.comment, masked, hiding);
  for (StructColumn& column : structure.columns) {
    const bool hidden_column = is_hidden_column(hidden, column.name);
    mask_optional(hidden, engine, owned, column.default_value, masked, hidden_column);
    mask_optional(hidden, engine, owned, column.generated, masked, hidden_column);
    // An identity's start and bounds are values the column takes.
    mask_optional(hidden, engine, owned, column.identity, masked, hidden_column);
    // `false` limits this to the literals, even for a hidden column.
    mask_optional(hidden, engine, owned, column.extra, masked, false);
    mask_optional(hidden, engine, owned, column.comment, masked, hidden_column || hiding);
  }
  for (StructIndex& index : structure.indexes) {
    // Decided first, as the lines below rewrite the texts and the name it rests on.
    const bool over = index_over_hidden(hidden, index);
    for (IndexMember& member : index.members) mask_optional(hidden, engine, owned, member.expression, masked, false);
    mask_optional(hidden, engine, owned, index.predicate, masked, false);
    mask_optional(hidden, engine, owned, index.unscriptable, masked, false);
    // The definition repeats the index name, so it is replaced there while `index.name` still
    // holds it. The column names in the definition stay.
    if (index.definition && over) index.definition = replace_name(*index.definition, index.name);
    mask_optional(hidden, engine, owned, index.definition, masked, false);
    if (over) {
      index.name = std::string(kRedacted);
      masked = true;
    }
  }
  for (StructConstraint& constraint : structure.constraints) {
    // A constraint counts as over a hidden column through its column list or through a name in its
    // expression, read before the expression is masked.
    const bool over =
        std::ranges::any_of(constraint.columns, [&](const std::string& c) { return is_hidden_column(hidden, c); }) ||
        (constraint.expression && names_hidden_column(hidden, *constraint.expression, false));
    mask_optional(hidden, engine, owned, constraint.expression, masked, false);
    mask_optional(hidden, engine, owned, constraint.unscriptable, masked, false);
    if (over) {
      constraint.name = std::string(kRedacted);
      masked = true;
    }
  }
  for (StructForeignKey& key : structure.foreign_keys) {
    if (std::ranges::any_of(key.columns, [&](const std::string& c) { return is_hidden_column(hidden, c); })) {
      key.name = std::string(kRedacted);
      masked = true;
    }
  }
  return masked;
}

bool mask_incoming_keys(const HiddenColumns& hidden, std::vector<IncomingForeignKey>& keys) {
  if (!schema_mask_applies(hidden)) return false;
  const auto hidden_column = [&hidden](const std::string& column) { return is_hidden_column(hidden, column); };
  bool masked = false;
  for (IncomingForeignKey& key : keys) {
    // A hidden name on either side, among the key's own columns or those it refers to, is enough.
    if (std::ranges::any_of(key.columns, hidden_column) || std::ranges::any_of(key.ref_columns, hidden_column)) {
      key.name = std::string(kRedacted);
      masked = true;
    }
  }
  return masked;
}

bool mask_index_usage(const HiddenColumns& hidden, Engine engine, const TableStructure& structure,
                      std::vector<IndexUsage>& indexes) {
  if (!schema_mask_applies(hidden)) return false;
  // The usage rows are matched by name to the indexes of `structure`, which therefore has to come
  // in unmasked: once its names are markers, no row finds its index this way.
  std::set<std::string, std::less<>> over;
  for (const StructIndex& index : structure.indexes) {
    if (index_over_hidden(hidden, index)) over.insert(index.name);
  }
  bool masked = false;
  for (IndexUsage& index : indexes) {
    const bool hidden_index =
        over.contains(index.name) || (index.definition && names_hidden_column(hidden, *index.definition, false));
    // The name goes from the definition before it is overwritten below.
    if (index.definition && hidden_index) index.definition = replace_name(*index.definition, index.name);
    mask_optional(hidden, engine, SchemaTextKind::expression, index.definition, masked);
    if (hidden_index) {
      index.name = std::string(kRedacted);
      masked = true;
    }
  }
  return masked;
}

std::string mask_names(std::string_view text, const std::vector<std::string>& names, bool& masked) {
  std::string out(text);
  for (const std::string& name : names) {
    if (name == kRedacted) continue;
    std::string replaced = replace_name(out, name);
    // A name that is absent, or found only inside a longer word, changes nothing and sets no flag.
    if (replaced != out) masked = true;
    out = std::move(replaced);
  }
  return out;
}

SchemaTextKind object_text_kind(ObjectKind kind) {
  // A domain's check or a sequence's start names no column, yet may be what
  // a hidden column holds or takes: their literals go whatever they name.
  return kind == ObjectKind::type || kind == ObjectKind::sequence ? SchemaTextKind::fragment
                                                                  : SchemaTextKind::definition;
}

bool mask_schema_snapshot(const HiddenColumns& hidden, Engine engine, std::vector<TableSnap>& tables,
                          std::vector<ObjectSnap>& objects) {
  if (!schema_mask_applies(hidden)) return false;
  bool masked = false;
  for (TableSnap& table : tables) {
    // The call stands before `|| masked`; the other way round, a first masked table would
    // short-circuit it and leave the later ones unmasked.
    masked = mask_table_structure(hidden, engine, table.structure) || masked;
    if (!table.partitions) continue;
    // Bounds over a hidden key are its values; the keys name its columns.
    const bool hidden_key = has_hidden_columns(hidden, table.table.name) ||
                            std::ranges::any_of(*table.partitions, [&](const SnapPartition& partition) {
                              // One partition whose key names a hidden column is enough for the
                              // bounds of all of them, so this is settled before the loop rewrites
                              // the keys.
                              return partition.key && names_hidden_column(hidden, *partition.key, false);
                            });
    for (SnapPartition& partition : *table.partitions) {
      // With a hidden key the whole bound goes; otherwise "FROM (100) TO (200)" keeps its words
      // and loses the two numbers.
      partition.bound = mask_schema_text(hidden, engine, SchemaTextKind::owned, partition.bound, masked, hidden_key);
      if (partition.key) {
        partition.key = mask_schema_text(hidden, engine, SchemaTextKind::expression, *partition.key, masked);
      }
      // A partition's own indexes are over its parent's columns.
      if (partition.indexes) {
        // The indexes are moved into a temporary structure so that the index rules above apply to
        // them, and moved back after. Its copy of the columns is dropped.
        TableStructure own{table.structure.columns, std::move(*partition.indexes)};
        masked = mask_table_structure(hidden, engine, own) || masked;
        partition.indexes = std::move(own.indexes);
      }
    }
  }
  for (ObjectSnap& object : objects) {
    const SchemaTextKind kind = object_text_kind(object.object.kind);
    // The definition and the drop statement get the same kind; each may be absent and then stays
    // so.
    if (object.definition) object.definition = mask_schema_text(hidden, engine, kind, *object.definition, masked);
    if (object.drop_sql) object.drop_sql = mask_schema_text(hidden, engine, kind, *object.drop_sql, masked);
  }
  return masked;
}

}  // namespace pelmar

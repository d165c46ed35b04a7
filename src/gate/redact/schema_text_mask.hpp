// The one mask every schema text an agent receives passes on a connection
// that hides columns: a default, check, index predicate or view body can
// hold the very values the hidden columns keep (a partial index for one
// card number, a default SSN, a view's filter on a visible column), so on a
// connection that hides columns every literal of such a text, the comments
// of tables with hidden columns and of their columns, and the names of
// indexes and constraints over hidden columns become the mask text. Pure
// functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class Engine;
enum class ObjectKind;
struct HiddenColumns;
struct TableStructure;
struct IndexUsage;
struct IncomingForeignKey;
struct TableSnap;
struct ObjectSnap;

// What a schema text is, which decides when it is masked.
enum class SchemaTextKind {
  // A default, check, generated column, index predicate or expression,
  // policy or trigger condition: its literals, when it names a hidden column.
  expression,
  // A view, routine or trigger text, or a stored CREATE statement: its
  // literals, when it names a hidden column or a table that has one.
  definition,
  // Something that belongs to a hidden column or an object over one (its
  // default, its comment, the name of an index over it): the whole text.
  owned,
  // A piece of a longer text (one line of a definition), whose context
  // can't be told: its literals, always.
  fragment,
};

// The note a tool adds when it masked something.
inline constexpr std::string_view kSchemaMaskNote =
    "\u2039redacted\u203a: the literals of definitions, checks and expressions, the comments of tables with hidden "
    "columns and of their columns, and the names of indexes and constraints over hidden columns are masked by the "
    "user's redaction policy.";

// Whether anything could be masked on this connection.
bool schema_mask_applies(const HiddenColumns& hidden);

// The text as an agent may read it; `masked` is set when it changed. With
// `owned` the caller passes whether the text's owner is hidden.
std::string mask_schema_text(const HiddenColumns& hidden, Engine engine, SchemaTextKind kind, std::string_view text,
                             bool& masked, bool owned = false);

// Every text of a table's structure through mask_schema_text; true when
// anything was masked.
bool mask_table_structure(const HiddenColumns& hidden, Engine engine, TableStructure& structure);

// How the stored text of a code object (not a table) is masked.
SchemaTextKind object_text_kind(ObjectKind kind);

// A schema snapshot as an agent may read it: every table's structure,
// partition bounds and keys, and every object's definition and drop
// statement through the mask. True when anything was masked.
bool mask_schema_snapshot(const HiddenColumns& hidden, Engine engine, std::vector<TableSnap>& tables,
                          std::vector<ObjectSnap>& objects);

// Other tables' foreign keys into this one: the names of those over a
// hidden column on either side. True when one was masked.
bool mask_incoming_keys(const HiddenColumns& hidden, std::vector<IncomingForeignKey>& keys);

// Index usage rows of one table: the names (and definitions) of those over
// a hidden column, told by the table's structure as the database has it (a
// masked copy no longer names them). True when anything was masked.
bool mask_index_usage(const HiddenColumns& hidden, Engine engine, const TableStructure& structure,
                      std::vector<IndexUsage>& indexes);

// The text with each of `names` replaced by the mask where it stands as a
// whole word (bare or inside quotes); `masked` is set when one was.
std::string mask_names(std::string_view text, const std::vector<std::string>& names, bool& masked);

// Whether the text names a hidden column (words and quoted names, in any
// case), or, with `tables`, a table that has one.
bool names_hidden_column(const HiddenColumns& hidden, std::string_view text, bool tables);

}  // namespace pelmar

/*
 * Builds the table of built-in types once, and reads other types from the server's catalog when a
 * caller asks for them. resolve() collects the OIDs that find() does not know, reads them in
 * rounds through read_types() into plain RawType rows, then makes the PgType objects and ties
 * their references before publishing them under the mutex. Lookups go to the built-in table first
 * and take the lock only when that misses. pg_type_sends_binary() walks the finished graph of
 * elements and fields to tell whether a value can come in binary.
 */
#include "drivers/postgres/pg_types.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "drivers/postgres/pg_client.hpp"

namespace pelmar {

namespace {

// One row of the static table below. The element is given by OID because pointers between types
// exist only once build_builtins() has made the objects.
struct BuiltinEntry {
  Oid oid;
  std::string_view name;
  PgTypeKind kind;
  Oid element;  // array element or range subtype; 0 for none
};

// The built-in types with display names; arrays are derived below.
constexpr BuiltinEntry kScalars[] = {
    {16, "BOOL", PgTypeKind::simple, 0},          {17, "BYTEA", PgTypeKind::simple, 0},
    {18, "\"CHAR\"", PgTypeKind::simple, 0},      {19, "NAME", PgTypeKind::simple, 0},
    {20, "INT8", PgTypeKind::simple, 0},          {21, "INT2", PgTypeKind::simple, 0},
    {23, "INT4", PgTypeKind::simple, 0},          {25, "TEXT", PgTypeKind::simple, 0},
    {26, "OID", PgTypeKind::simple, 0},           {114, "JSON", PgTypeKind::simple, 0},
    {600, "POINT", PgTypeKind::simple, 0},        {601, "LSEG", PgTypeKind::simple, 0},
    {602, "PATH", PgTypeKind::simple, 0},         {603, "BOX", PgTypeKind::simple, 0},
    {604, "POLYGON", PgTypeKind::simple, 0},      {628, "LINE", PgTypeKind::simple, 0},
    {650, "CIDR", PgTypeKind::simple, 0},         {700, "FLOAT4", PgTypeKind::simple, 0},
    {701, "FLOAT8", PgTypeKind::simple, 0},       {705, "UNKNOWN", PgTypeKind::pseudo, 0},
    {718, "CIRCLE", PgTypeKind::simple, 0},       {774, "MACADDR8", PgTypeKind::simple, 0},
    {829, "MACADDR", PgTypeKind::simple, 0},      {869, "INET", PgTypeKind::simple, 0},
    {1042, "CHAR", PgTypeKind::simple, 0},        {1043, "VARCHAR", PgTypeKind::simple, 0},
    {1082, "DATE", PgTypeKind::simple, 0},        {1083, "TIME", PgTypeKind::simple, 0},
    {1114, "TIMESTAMP", PgTypeKind::simple, 0},   {1184, "TIMESTAMPTZ", PgTypeKind::simple, 0},
    {1186, "INTERVAL", PgTypeKind::simple, 0},    {1266, "TIMETZ", PgTypeKind::simple, 0},
    {1560, "BIT", PgTypeKind::simple, 0},         {1562, "VARBIT", PgTypeKind::simple, 0},
    {1700, "NUMERIC", PgTypeKind::simple, 0},     {2249, "RECORD", PgTypeKind::pseudo, 0},
    {2950, "UUID", PgTypeKind::simple, 0},        {3802, "JSONB", PgTypeKind::simple, 0},
    {3904, "INT4RANGE", PgTypeKind::range, 23},   {3906, "NUMRANGE", PgTypeKind::range, 1700},
    {3908, "TSRANGE", PgTypeKind::range, 1114},   {3910, "TSTZRANGE", PgTypeKind::range, 1184},
    {3912, "DATERANGE", PgTypeKind::range, 1082}, {3926, "INT8RANGE", PgTypeKind::range, 20},
    {4072, "JSONPATH", PgTypeKind::simple, 0},    {790, "MONEY", PgTypeKind::simple, 0},
    {2278, "VOID", PgTypeKind::pseudo, 0},        {1033, "ACLITEM", PgTypeKind::simple, 0},
    {2277, "ANYARRAY", PgTypeKind::pseudo, 0},
};

// Built-ins whose values cannot come in binary: aclitem has no send
// function, and an anyarray (pg_statistic's values) holds elements of a type
// known only as it is sent, which may have none (a catalog's aclitem).
constexpr Oid kWithoutSend[] = {1033, 2277};

// Array OID and element OID of the built-ins that have an array type.
constexpr std::pair<Oid, Oid> kArrays[] = {
    {1000, 16},   {1001, 17},   {1002, 18},   {1003, 19},   {1016, 20},   {1005, 21},   {1007, 23},   {1009, 25},
    {1028, 26},   {199, 114},   {1017, 600},  {1018, 601},  {1019, 602},  {1020, 603},  {1027, 604},  {629, 628},
    {651, 650},   {1021, 700},  {1022, 701},  {719, 718},   {775, 774},   {1040, 829},  {1041, 869},  {1014, 1042},
    {1015, 1043}, {1182, 1082}, {1183, 1083}, {1115, 1114}, {1185, 1184}, {1187, 1186}, {1270, 1266}, {1561, 1560},
    {1563, 1562}, {1231, 1700}, {2287, 2249}, {2951, 2950}, {3807, 3802}, {3905, 3904}, {3907, 3906}, {3909, 3908},
    {3911, 3910}, {3913, 3912}, {3927, 3926}, {4073, 4072}, {791, 790},   {1034, 1033},
};

using TypeMap = std::map<Oid, PgTypeRef>;

// Works in three passes: make the scalars, point the ranges at their subtypes, then derive the
// arrays. The later passes look types up with operator[], which would silently add a null entry
// for an OID that kScalars lacks, so an element named in either table needs its own scalar row.
TypeMap build_builtins() {
  TypeMap types;
  for (const BuiltinEntry& entry : kScalars) {
    auto type = std::make_shared<PgType>();
    type->oid = entry.oid;
    type->name = std::string(entry.name);
    type->kind = entry.kind;
    // True unless the OID is listed in kWithoutSend. With 1033 the search stops inside the list
    // and the flag is false; with 23 it reaches the end and the flag is true.
    type->sends_binary = std::ranges::find(kWithoutSend, entry.oid) == std::end(kWithoutSend);
    types[entry.oid] = type;
  }
  // Runs after the first pass so that a range may stand before its subtype in the table.
  // INT4RANGE, 3904, gets the object already stored under 23.
  for (const BuiltinEntry& entry : kScalars) {
    if (entry.element == 0) continue;
    // The map holds pointers to const, but the objects were created non-const a few lines up, so
    // casting const away is allowed here. It has to happen before the table is handed out, as
    // readers share it without a lock.
    std::const_pointer_cast<PgType>(types[entry.oid])->element = types[entry.element];
  }
  // The array's name comes from its element, so 1007 over 23 becomes "INT4[]". Its own
  // sends_binary stays true even for 1034; pg_type_sends_binary() finds the refusal on the element
  // instead.
  for (const auto& [array_oid, element_oid] : kArrays) {
    auto type = std::make_shared<PgType>();
    type->oid = array_oid;
    type->element = types[element_oid];
    type->name = type->element->name + "[]";
    type->kind = PgTypeKind::array;
    types[array_oid] = type;
  }
  return types;
}

// A function-local static is initialized once even when several threads arrive together, and the
// map is not changed afterwards. That is why lookups here need no mutex.
const TypeMap& builtins() {
  static const TypeMap types = build_builtins();
  return types;
}

// One pg_type row as read, before its references are tied together.
struct RawType {
  // Types are still named by OID here, with 0 for none, since a row may refer to a type that a
  // later round reads.
  std::string name;
  char typtype = 'b';
  Oid base = 0;
  Oid element = 0;  // arrays only
  Oid relation = 0;
  Oid range_subtype = 0;
  bool sends_binary = true;
  std::vector<std::pair<std::string, Oid>> fields;
};

// from_chars leaves the value alone when it fails, so empty or non-numeric text gives 0, which the
// callers treat as "no type".
Oid read_oid(std::string_view text) {
  Oid value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Writes the set as the server's array input, for example {16400,16405}, to travel as a single
// parameter. A text longer than the opening brace means an OID was already written, so a comma is
// due.
std::string oid_array_literal(const std::set<Oid>& oids) {
  std::string text = "{";
  for (Oid oid : oids) {
    if (text.size() > 1) text.push_back(',');
    text += std::to_string(oid);
  }
  return text + "}";
}

// typelem counts only where typlen is -1, because some fixed-length types such as point also have
// an element type without being real arrays. The left join keeps types that are not ranges.
// read_types() reads the columns by position, so their order here must match its indexes 0 to 7.
constexpr std::string_view kTypeQuery =
    "SELECT t.oid, t.typname, t.typtype, t.typbasetype, CASE WHEN t.typlen = -1 THEN t.typelem ELSE 0 END, "
    "t.typrelid, COALESCE(r.rngsubtype, 0), t.typsend <> 0 FROM pg_catalog.pg_type t "
    "LEFT JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid WHERE t.oid = ANY($1::oid[])";

// Positive attnum values leave out the system columns, and dropped columns are skipped as well.
// The order by attnum gives PgType::fields its declaration order, by which composite values are
// later matched to their names.
constexpr std::string_view kFieldQuery =
    "SELECT a.attrelid, a.attname, a.atttypid FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid = ANY($1::oid[]) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attrelid, a.attnum";

// Reads the types of `wanted` into `raw`; answers the OIDs they refer to.
Result<std::set<Oid>> read_types(PostgresConnection& connection, const std::set<Oid>& wanted,
                                 std::map<Oid, RawType>& raw) {
  // The whole set goes out in one query, so a round costs at most two trips to the server: this
  // one and the one for composite fields.
  Result<PgResult> types =
      connection.exec_params(kTypeQuery, {pg_text_param(oid_array_literal(wanted))}, PgFormat::text);
  if (!types) return fail(std::move(types).error());
  std::set<Oid> referenced;
  std::map<Oid, Oid> relations;  // relation OID to its composite type
  for (int row = 0; row < types->row_count(); ++row) {
    const Oid oid = read_oid(types->value(row, 0));
    // Creates the entry on first sight. OIDs the server has no row for get none, which is how they
    // stay unknown.
    RawType& type = raw[oid];
    type.name = std::string(types->value(row, 1));
    type.typtype = types->value(row, 2).empty() ? 'b' : types->value(row, 2).front();
    type.base = read_oid(types->value(row, 3));
    type.element = read_oid(types->value(row, 4));
    type.relation = read_oid(types->value(row, 5));
    type.range_subtype = read_oid(types->value(row, 6));
    type.sends_binary = types->value(row, 7) == "t";
    // Only type OIDs are collected for the next round. typrelid names a relation, not a type, and
    // is followed by the field query below instead.
    for (Oid reference : {type.base, type.element, type.range_subtype}) {
      if (reference != 0) referenced.insert(reference);
    }
    // Field rows come back keyed by relation, so this map is needed to find the composite they
    // belong to.
    if (type.typtype == 'c' && type.relation != 0) relations[type.relation] = oid;
  }
  if (relations.empty()) return referenced;
  std::set<Oid> relation_oids;
  for (const auto& entry : relations) relation_oids.insert(entry.first);
  Result<PgResult> fields =
      connection.exec_params(kFieldQuery, {pg_text_param(oid_array_literal(relation_oids))}, PgFormat::text);
  if (!fields) return fail(std::move(fields).error());
  for (int row = 0; row < fields->row_count(); ++row) {
    const Oid field_type = read_oid(fields->value(row, 2));
    // The query returns only relations that were asked for, so the inner lookup hits an existing
    // entry. Appending in row order keeps the declaration order.
    raw[relations[read_oid(fields->value(row, 0))]].fields.emplace_back(std::string(fields->value(row, 1)), field_type);
    referenced.insert(field_type);
  }
  return referenced;
}

// A nonzero element decides first, because an array's typtype is the same 'b' as a plain base
// type's. Letters not listed fall to simple.
PgTypeKind kind_of(const RawType& raw) {
  if (raw.element != 0) return PgTypeKind::array;
  switch (raw.typtype) {
    case 'c': return PgTypeKind::composite;
    case 'd': return PgTypeKind::domain;
    case 'e': return PgTypeKind::enumeration;
    case 'p': return PgTypeKind::pseudo;
    case 'r': return PgTypeKind::range;
    default: return PgTypeKind::simple;
  }
}

}  // namespace

// Null for an OID outside the table, which find() takes as the sign to look among the resolved
// types.
PgTypeRef builtin_pg_type(Oid oid) {
  const auto found = builtins().find(oid);
  return found == builtins().end() ? nullptr : found->second;
}

// Recurses through the element and the fields, and one refusal anywhere makes the whole answer
// false. ACLITEM[] carries a true flag of its own, but its element ACLITEM does not, so the array
// answers false.
bool pg_type_sends_binary(const PgType& type) {
  auto sends = [](auto& self, const PgType& at, int depth) -> bool {
    // The depth bound also ends the walk when types refer to each other in a circle.
    if (!at.sends_binary || depth > 32) return false;
    const bool built_on = at.kind == PgTypeKind::domain || at.kind == PgTypeKind::array || at.kind == PgTypeKind::range;
    // A domain, array or range whose element is null was not fully read, so it counts as unable to
    // send. For other kinds a null element is normal.
    if (at.element ? !self(self, *at.element, depth + 1) : built_on) return false;
    // A type it holds that was not read is not known to send.
    return std::ranges::all_of(at.fields,
                               [&](const PgField& field) { return field.type && self(self, *field.type, depth + 1); });
  };
  return sends(sends, type, 0);
}

// The built-in table is tried before the lock, so the common types cause no contention. The
// returned reference shares ownership and stays valid after the lock is released.
PgTypeRef PgTypeCatalog::find(Oid oid) const {
  if (PgTypeRef builtin = builtin_pg_type(oid)) return builtin;
  std::lock_guard lock(mutex_);
  const auto found = resolved_.find(oid);
  return found == resolved_.end() ? nullptr : found->second;
}

PgTypeRef PgTypeCatalog::type_of(Oid oid) const {
  if (PgTypeRef known = find(oid)) return known;
  auto unknown = std::make_shared<PgType>();
  unknown->oid = oid;
  unknown->name = std::to_string(oid);
  // Nothing known of it: its text is the one form sure to come.
  unknown->sends_binary = false;
  return unknown;
}

// The mutex is not held while the server is asked, so two threads may read the same type at once.
// Nothing is published until all rounds have succeeded; an error in a later round drops what the
// earlier ones read.
Result<bool> PgTypeCatalog::resolve(PostgresConnection& connection, std::span<const Oid> oids) {
  std::set<Oid> wanted;
  for (Oid oid : oids) {
    // The set removes repeats, so a result with ten columns of one enum asks for it once.
    if (oid != 0 && !find(oid)) wanted.insert(oid);
  }
  if (wanted.empty()) return false;
  std::map<Oid, RawType> raw;
  // Each round reads what the previous one referred to; nesting is shallow.
  for (int round = 0; round < 8 && !wanted.empty(); ++round) {
    Result<std::set<Oid>> referenced = read_types(connection, wanted, raw);
    if (!referenced) return fail(std::move(referenced).error());
    wanted.clear();
    for (Oid oid : *referenced) {
      // Types already read in this call are not asked for again, which also ends the rounds when
      // types refer to themselves or to each other.
      if (!raw.contains(oid) && !find(oid)) wanted.insert(oid);
    }
  }
  // True because the server was asked, even though it knew none of the OIDs. They are not
  // remembered, so the next call asks again.
  if (raw.empty()) return true;

  // Make every type first, then tie the references, so that order and
  // self-references do not matter.
  std::map<Oid, std::shared_ptr<PgType>> made;
  for (const auto& [oid, type] : raw) {
    auto made_type = std::make_shared<PgType>();
    made_type->oid = oid;
    made_type->name = type.name;
    made_type->kind = kind_of(type);
    made_type->sends_binary = type.sends_binary;
    made[oid] = made_type;
  }
  // Prefers the types made in this call and falls back to find() for built-ins and earlier
  // results. Null means zero, or a type that was not read.
  auto lookup = [&](Oid oid) -> PgTypeRef {
    if (oid == 0) return nullptr;
    if (const auto found = made.find(oid); found != made.end()) return found->second;
    return find(oid);
  };
  for (const auto& [oid, type] : raw) {
    PgType& target = *made[oid];
    switch (target.kind) {
      case PgTypeKind::domain: target.element = lookup(type.base); break;
      case PgTypeKind::array: target.element = lookup(type.element); break;
      case PgTypeKind::range: target.element = lookup(type.range_subtype); break;
      case PgTypeKind::composite:
        // A field whose type was not read is still added, with a null type, so that positions keep
        // matching the value's fields.
        for (const auto& [name, field_oid] : type.fields) target.fields.push_back(PgField{name, lookup(field_oid)});
        break;
      default: break;
    }
  }
  // Locked only here because lookup() calls find(), which takes the same non-recursive mutex;
  // locking earlier would deadlock. emplace keeps an entry another thread stored first, so
  // references already handed out and later lookups agree.
  std::lock_guard lock(mutex_);
  for (auto& [oid, type] : made) resolved_.emplace(oid, std::move(type));
  return true;
}

// Built-in and repeated column types are passed along too; resolve() drops them, and when nothing
// is left it answers false without a query.
Result<bool> resolve_column_types(PostgresConnection& connection, const PgResult& result) {
  std::vector<Oid> oids;
  oids.reserve(static_cast<std::size_t>(result.column_count()));
  for (int column = 0; column < result.column_count(); ++column) oids.push_back(result.column_type(column));
  return connection.type_catalog()->resolve(connection, oids);
}

}  // namespace pelmar

// The server's types as the value decoder needs them: display name, kind
// (simple, pseudo, domain, composite, array, enum, range) and the types
// they are built on. Built-in types are known without asking; every other
// OID (enums, composites, domains, extension types such as hstore) is read
// from pg_type once per pool and kept.
//
// Thread safety: a PgTypeCatalog is shared by the connections of one pool
// and may be used from several threads; one mutex guards its map. The
// PgType objects it hands out are immutable.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

class PostgresConnection;
class PgResult;

enum class PgTypeKind : std::uint8_t { simple, pseudo, domain, composite, array, enumeration, range };

struct PgType;
using PgTypeRef = std::shared_ptr<const PgType>;

struct PgField {
  std::string name;
  PgTypeRef type;
};

struct PgType {
  Oid oid = 0;
  // The dataType of a result column: BOOL, INT4[] ... for the built-ins,
  // the catalog name otherwise.
  std::string name;
  PgTypeKind kind = PgTypeKind::simple;
  // Domain: its base type; array: its element type; range: its subtype.
  // Null when unknown.
  PgTypeRef element;
  std::vector<PgField> fields;  // composite, in declaration order
  // The server has a binary send function for it (pg_type.typsend); false
  // where its values can only come as text.
  bool sends_binary = true;
};

// The built-in type of an OID with its display name, or null.
PgTypeRef builtin_pg_type(Oid oid);

// Whether the server can send the type's values in binary: it and every type
// it holds (element, field, bound, base) have a send function. A chain too
// deep to follow answers false, as text is always sent.
bool pg_type_sends_binary(const PgType& type);

class PgTypeCatalog {
 public:
  // The type of an OID: built-in, or resolved before; null when unknown.
  PgTypeRef find(Oid oid) const;
  // find(), or a simple type named by the OID's number when unknown.
  PgTypeRef type_of(Oid oid) const;
  // Reads the OIDs not yet known, and what they are built on, from the
  // server on `connection` (which must be idle; its unnamed statement is
  // replaced when it asks). Answers whether it asked the server. OIDs the
  // server does not know stay unknown.
  Result<bool> resolve(PostgresConnection& connection, std::span<const Oid> oids);

 private:
  mutable std::mutex mutex_;
  std::map<Oid, PgTypeRef> resolved_;  // guarded by mutex_
};

// Resolves, in the connection's catalog, the column types of a result or of
// a statement's description that are not built in; answers whether the
// server was asked (which replaced the connection's unnamed statement).
Result<bool> resolve_column_types(PostgresConnection& connection, const PgResult& result);

}  // namespace pelmar

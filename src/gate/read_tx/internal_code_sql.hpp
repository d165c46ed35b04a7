// The one SQL text both catalog reads use to tell what an `internal`
// function of the database's own runs: the built-ins of the same code it
// may stand for.
#pragma once

#include <string_view>

namespace pelmar {

// An expression over pg_proc `p` and its pg_language `l`: for an internal
// function of the database's own, the names of the built-ins of the same
// code whose every argument and result is laid out as its own, that take as
// many, return a set as it does and are strict where it is (an empty text
// when none: other types hand the built-in's code data it doesn't expect);
// NULL for any other function.
inline constexpr std::string_view kBuiltInsRunSql =
    R"sql(CASE WHEN p.oid >= 16384 AND l.lanname = 'internal' AND p.prokind <> 'a' THEN coalesce((
    SELECT string_agg(DISTINCT b.proname::text, ' ') FROM pg_proc b
    WHERE b.oid < 16384 AND b.prolang = p.prolang AND b.prosrc = p.prosrc AND b.prokind <> 'a'
      AND b.pronargs = p.pronargs AND b.proretset = p.proretset AND (p.proisstrict OR NOT b.proisstrict)
      AND NOT EXISTS (
        SELECT FROM generate_series(0, p.pronargs) AS g(i)
        JOIN pg_type x ON x.oid = CASE WHEN g.i = p.pronargs THEN p.prorettype ELSE p.proargtypes[g.i] END
        JOIN pg_type y ON y.oid = CASE WHEN g.i = p.pronargs THEN b.prorettype ELSE b.proargtypes[g.i] END
        WHERE (x.typlen, x.typbyval, x.typalign) IS DISTINCT FROM (y.typlen, y.typbyval, y.typalign))), '') END)sql";

}  // namespace pelmar

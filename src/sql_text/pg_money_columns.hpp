// PostgreSQL reads a money text by the session's lc_monetary (under de_DE
// 1234.56 is 123456,00 €), so every write of money gives its amount as
// numeric and lets the server cast it. A column holds money when its type is
// money, a domain over it (domains over domains followed down to the base),
// or an array of either.
#pragma once

#include <string_view>

namespace pelmar {

// A scalar subquery over pg_catalog.pg_attribute aliased "a": 'm' for a
// money column, 'a' for an array of money, NULL for any other.
inline constexpr std::string_view kPgMoneyKindOfColumn =
    "(WITH RECURSIVE chain(oid, arr) AS (SELECT a.atttypid, false UNION ALL SELECT CASE WHEN ty.typtype = 'd' THEN "
    "ty.typbasetype ELSE ty.typelem END, chain.arr OR ty.typtype <> 'd' FROM chain JOIN pg_catalog.pg_type ty ON "
    "ty.oid = chain.oid WHERE ty.typtype = 'd' OR (ty.typcategory = 'A' AND ty.typelem <> 0 AND NOT chain.arr)) "
    "SELECT CASE WHEN chain.arr THEN 'a' ELSE 'm' END FROM chain WHERE chain.oid = 'pg_catalog.money'::regtype "
    "LIMIT 1)";

}  // namespace pelmar

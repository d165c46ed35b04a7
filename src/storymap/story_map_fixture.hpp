// A small data map for the story-map tests: a shop with users, orders, an
// archive schema that repeats a table name, a view, routines and links.
#pragma once

#include <string>

#include "records/data_map.hpp"

namespace pelmar::story_test {

// Builds the data map that the story-map tests share, with names and links chosen so that lookups
// meet both clear and ambiguous cases. Evidence made here differs only in its kind, so when two
// edges are compared nothing but the kind can decide. Tests get the map by value and may change
// their own copy.
inline Evidence evidence(EvidenceKind kind) { return {kind, "d", {"user_id"}, {"id"}, "2024-01-01T00:00:00Z"}; }

inline DataMap shop_map() {
  DataMap map;
  map.built_at = "2024-01-01T00:00:00Z";
  // Order matters: an ambiguous name lists its ids in this order, public before archive for
  // orders.
  map.nodes = {
      {"t:public.users", NodeKind::table, "public", "users", std::nullopt, 10, std::nullopt, std::nullopt},
      {"t:public.orders", NodeKind::table, "public", "orders", std::nullopt, 0, std::nullopt, std::nullopt},
      {"t:archive.orders", NodeKind::table, "archive", "orders", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"t:public.roles", NodeKind::table, "public", "roles", std::nullopt, 3, std::nullopt, std::nullopt},
      {"v:public.active_users", NodeKind::view, "public", "active_users", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"c:public.users.email", NodeKind::column, "public", "users", "email", std::nullopt, std::nullopt, std::nullopt},
      {"r:public.bill", NodeKind::routine, "public", "bill", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"r:audit.bill", NodeKind::trigger, "audit", "bill", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"r:public.touch", NodeKind::routine, "public", "Touch", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The guessed edge stands before the declared one for the same two tables, so a search that
  // stops at the first match gives the wrong edge. The last edge has no evidence at all.
  map.edges = {
      {"e-guess", "t:public.orders", "t:public.users", {evidence(EvidenceKind::inferred_name)}},
      {"e-fk", "t:public.orders", "t:public.users", {evidence(EvidenceKind::declared_fk)}},
      {"e-code", "r:public.bill", "t:public.orders", {evidence(EvidenceKind::code)}},
      {"e-bare", "t:public.roles", "t:public.users", {}},
  };
  map.columns = {{"t:public.users", {"id", "email"}}};
  return map;
}

}  // namespace pelmar::story_test

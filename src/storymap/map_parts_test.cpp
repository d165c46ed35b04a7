/*
 * Checks the naming, icon, link and row-probe rules against the fixture's shop map. Name lookups
 * are run from tables of cases in which an answer is either a node id or the exact refusal text,
 * so the wording of a refusal is part of what is held fixed. The link tests change their own copy
 * of the map, and because they reuse one link object their steps depend on order.
 */
#include "storymap/map_parts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "storymap/story_map_fixture.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using story_test::shop_map;

TEST(ClipName, BlanksControlsKeepsNewlinesAndCountsCharacters) {
  // The tab and the carriage return each become one space and the inner newline stays. The leading
  // newline and space, and the trailing space with the delete character, are trimmed away.
  EXPECT_EQ(clip_name("\n a\tb\rc\nd \x7f", 120), "a b c\nd");
  const std::string cyrillic = [] {
    std::string text;
    // This letter takes two bytes in UTF-8, so the text is 130 characters but 260 bytes. A limit
    // counted in bytes would keep only 60 characters, not the 120 expected.
    for (int i = 0; i < 130; ++i) text += "ж";
    return text;
  }();
  EXPECT_EQ(count_chars(clip_name(cyrillic, 120)), 120u);
  EXPECT_EQ(clip_name("abcdef", 3), "abc");
}

TEST(MapIcon, KnownNamesOnly) {
  EXPECT_EQ(map_icon("  CART "), "cart");
  EXPECT_EQ(map_icon("table"), "table");
  EXPECT_EQ(map_icon("rocket"), "table");
  EXPECT_EQ(map_icon(""), "table");
}

TEST(MapNames, TablesAndRoutinesResolveByName) {
  const DataMap map = shop_map();
  struct Case {
    std::string_view name;
    std::string_view answer;  // a node id, or the refusal
  };
  // The name orders exists in two schemas, so only its qualified form resolves, and the refusal
  // lists both ids in map order. A misspelt column gets a table.column suggestion, a column id is
  // refused, and bill is refused because it names routines only.
  const Case tables[] = {
      {"t:public.users", "t:public.users"},
      {" PUBLIC.Users ", "t:public.users"},
      {"users", "t:public.users"},
      {"active_users", "v:public.active_users"},
      {"archive.orders", "t:archive.orders"},
      {"orders", "orders names several tables: use one of these ids: t:public.orders, t:archive.orders"},
      {"usres", "usres isn't a table of this database: did you mean users?"},
      {"users.emial", "users.emial isn't a table of this database: did you mean users.email?"},
      {"c:public.users.email", "c:public.users.email isn't a table of this database: use map_search to find it"},
      {"bill", "bill isn't a table of this database: use map_search to find it"},
  };
  for (const auto& [name, answer] : tables) {
    const auto resolved = resolve_table_name(map, name);
    // Success and refusal are compared as the same kind of string, so a case that resolves when it
    // should be refused fails with the id it found.
    EXPECT_EQ(resolved ? *resolved : resolved.error().message, answer) << name;
  }
  // The map spells one routine Touch, so the lower-case name shows that stored names are lowered
  // too. The name bill fits a routine in public and a trigger in audit, which makes the bare name
  // ambiguous.
  const Case routines[] = {
      {"PUBLIC.BILL", "r:public.bill"},
      {"touch", "r:public.touch"},
      {"r:audit.bill", "r:audit.bill"},
      {"bill", "bill names several routines: qualify it with its schema"},
      {"users", "users isn't a routine or trigger of this database"},
      {"active_users", "active_users isn't a routine or trigger of this database"},
  };
  for (const auto& [name, answer] : routines) {
    const auto resolved = resolve_routine(map, name);
    EXPECT_EQ(resolved ? *resolved : resolved.error().message, answer) << name;
  }
}

// A map cut at its table cap holds only some tables: a name it lacks may
// well be a table of the database.
TEST(MapNames, ANameATruncatedMapLacksIsNotSaidToBeMissing) {
  DataMap map = shop_map();
  // Only the refusals change with this text, which they quote in brackets; a name the map holds
  // resolves as before.
  map.truncated = "showing 2,000 of 2,345 tables";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"users", "t:public.users"},
      {"usres", "usres isn't among the tables the map holds (showing 2,000 of 2,345 tables): did you mean users?"},
      {"bill",
       "bill isn't among the tables the map holds (showing 2,000 of 2,345 tables): it may be one of the tables the "
       "map leaves out"},
  };
  for (const auto& [name, answer] : cases) {
    const auto resolved = resolve_table_name(map, name);
    EXPECT_EQ(resolved ? *resolved : resolved.error().message, answer) << name;
  }
}

TEST(MapLinks, TheStrongestEdgeBacksALink) {
  // Two edges join these tables, e-guess and e-fk, and the weaker one stands first, so taking the
  // first match would fail here.
  DataMap map = shop_map();
  // Declared beats inferred, whatever the direction asked.
  EXPECT_EQ(strongest_edge_between(map, "t:public.users", "t:public.orders")->id, "e-fk");
  // The new edge runs the other way and carries code evidence, so its win shows that code ranks no
  // lower than a declared key.
  map.edges.push_back({"e-fk2", "t:public.users", "t:public.orders", {story_test::evidence(EvidenceKind::code)}});
  EXPECT_EQ(strongest_edge_between(map, "t:public.orders", "t:public.users")->id, "e-fk2");  // equal: the later
  EXPECT_EQ(strongest_edge_between(map, "t:public.orders", "t:public.roles"), nullptr);

  MapLink link{"l1", "t:public.roles", "t:public.users", "x", std::nullopt, std::nullopt, {}};
  attach_link_evidence(map, link);
  EXPECT_EQ(link.edge, "e-bare");
  EXPECT_EQ(link.strength, LinkStrength::assumed);  // an edge without evidence
  // The link still holds e-bare and its strength from the step before. No edge joins roles and
  // orders, so attaching again must clear both instead of leaving the old backing.
  link.to = "t:public.orders";
  attach_link_evidence(map, link);
  EXPECT_EQ(link, (MapLink{"l1", "t:public.roles", "t:public.orders", "x", std::nullopt, std::nullopt, {}}));

  // The link is stored from a to b and asked for as b and a, so both lookups have to ignore
  // direction.
  const std::vector<MapLink> links{{"l1", "a", "b", "", std::nullopt, std::nullopt, {}}};
  EXPECT_TRUE(has_link_between(links, "b", "a"));
  EXPECT_EQ(find_link_between(links, "b", "a")->id, "l1");
  EXPECT_FALSE(has_link_between(links, "a", "c"));
}

TEST(RowProbe, QuotesForTheEngine) {
  // Each engine doubles its own closing quote inside a name: the right bracket here, the backtick
  // for MySQL and the double quote for the others. SQL Server also limits rows with TOP instead of
  // LIMIT.
  EXPECT_EQ(row_probe_sql(Engine::mssql, "d]bo", "or]ders"), "SELECT TOP 1 1 AS x FROM [d]]bo].[or]]ders]");
  EXPECT_EQ(row_probe_sql(Engine::mysql, "sh`op", "orders"), "SELECT 1 AS x FROM `sh``op`.`orders` LIMIT 1");
  EXPECT_EQ(row_probe_sql(Engine::postgres, "public", "a\"b"), R"(SELECT 1 AS x FROM "public"."a""b" LIMIT 1)");
  // Without a schema the name stands alone, with no empty qualifier or dot before it.
  EXPECT_EQ(row_probe_sql(Engine::sqlite, std::nullopt, "t"), R"(SELECT 1 AS x FROM "t" LIMIT 1)");
}

}  // namespace
}  // namespace pelmar

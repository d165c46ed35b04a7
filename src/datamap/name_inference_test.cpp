/*
 * Checks name inference from the bottom up: type families and stems, then whole links, then
 * columns that must get no guess. The link tests build small tables with table, key and col, run
 * infer_name_links and compare edge ids. An id such as
 * e:t:public.orders>t:public.customers|customer_id>id states child, parent and both columns at
 * once. Columns hold views of their names, which works here because string literals last for the
 * whole run.
 */
#include "datamap/name_inference.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using std::nullopt;

// Three routes are covered: an exact name after cutting, as in int(11); a part found inside the
// type, as in interval; and no family at all. Plain time belongs to the last group, unlike date.
TEST(NameInference, TypeFamilies) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"integer", "integer"},
      {"BIGINT", "integer"},
      {"int(11)", "integer"},
      {"bigint unsigned", "integer"},
      {"interval", "integer"},
      {"numeric(10,2)", "decimal"},
      {"character varying(255)", "text"},
      {"nvarchar(max)", "text"},
      {"varchar(40)", "text"},
      {"uuid", "uuid"},
      {"uniqueidentifier", "uuid"},
      {"timestamp with time zone", "time"},
      {"date", "time"},
      {"time", nullopt},
      {"boolean", nullopt},
      {"double precision", nullopt},
      {"json", nullopt},
      {"bytea", nullopt},
      {"real", nullopt},
      {"", nullopt},
  };
  for (const auto& [type, family] : cases) EXPECT_EQ(type_family(type), family) << type;
}

// user_Id is caught by the lower-cased _id suffix, customerId by the CamelCase rule. userID and
// customerid fail both, having neither an underscore nor an exact Id at the end; _id and _code
// fail for want of a stem.
TEST(NameInference, ReferenceStemsAndPlurals) {
  const std::vector<std::pair<std::string, std::optional<ReferenceStem>>> cases = {
      {"customer_id", ReferenceStem{"customer", {"id"}}},
      {"order_uuid", ReferenceStem{"order", {"uuid", "id"}}},
      {"status_code", ReferenceStem{"status", {"code"}}},
      {"customerId", ReferenceStem{"customer", {"id"}}},
      {"orderLineId", ReferenceStem{"order_line", {"id"}}},
      {"XMLFileId", ReferenceStem{"x_m_l_file", {"id"}}},
      {"item2Id", ReferenceStem{"item2", {"id"}}},
      {"user_Id", ReferenceStem{"user", {"id"}}},
      {"userID", nullopt},
      {"Id", nullopt},
      {"id", nullopt},
      {"guid", nullopt},
      {"customerid", nullopt},
      {"_id", nullopt},
      {"_code", nullopt},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(reference_stem(name), stem) << name;
  // The whole list is compared, so its order and its misspelt plurals are fixed too.
  EXPECT_EQ(plural_candidates("category"),
            (std::vector<std::string>{"category", "categorys", "categoryes", "categories"}));
  EXPECT_EQ(plural_candidates("box"), (std::vector<std::string>{"box", "boxs", "boxes"}));
}

InferenceTable table(std::optional<std::string> schema, std::string name, std::vector<InferenceColumn> columns) {
  return InferenceTable{std::move(schema), std::move(name), std::move(columns)};
}
// The default types of key and col differ, yet bigint and integer share a family, so cases that
// name no type can still link.
InferenceColumn key(std::string_view name, std::string_view type = "bigint") { return {name, type, true}; }
InferenceColumn col(std::string_view name, std::string_view type = "integer") { return {name, type, false}; }

std::vector<std::string> ids(const InferredLinks& inferred) {
  std::vector<std::string> list;
  for (const Edge& edge : inferred.links) list.push_back(edge.id);
  return list;
}

// The composite case falls back to a column called ID, found without regard to letter case, and
// the edge id keeps the table's own spelling. Where statuses has an integer key, status_code gets
// no link despite the text column code, because a sole primary key is taken before names are
// tried.
TEST(NameInference, LinksAColumnToTheOneTableItNames) {
  struct Case {
    std::string what;
    std::vector<InferenceTable> tables;
    std::vector<std::string> links;
  };
  // Only customer_id can start a link here, since the key id has no stem.
  const auto orders = table("public", "orders", {key("id"), col("customer_id")});
  const std::vector<Case> cases = {
      {"single key",
       {orders, table("public", "customers", {key("id")})},
       {"e:t:public.orders>t:public.customers|customer_id>id"}},
      {"composite key falls back to the default name",
       {orders, table("public", "customers", {key("a", "int"), key("b", "int"), col("ID", "int")})},
       {"e:t:public.orders>t:public.customers|customer_id>ID"}},
      {"text code to a text key",
       {table("public", "orders", {col("status_code", "varchar(10)")}),
        table("public", "statuses", {key("code", "text")})},
       {"e:t:public.orders>t:public.statuses|status_code>code"}},
      {"text code against an integer key",
       {table("public", "orders", {col("status_code", "varchar(10)")}),
        table("public", "statuses", {key("id", "integer"), col("code", "text")})},
       {}},
      {"code column without a single key",
       {table("public", "orders", {col("status_code", "varchar(10)")}),
        table("public", "statuses", {col("code", "text")})},
       {"e:t:public.orders>t:public.statuses|status_code>code"}},
      {"ies plural",
       {table(nullopt, "products", {col("category_id")}), table(nullopt, "categories", {key("id")})},
       {"e:t:.products>t:.categories|category_id>id"}},
      {"same schema first",
       {orders, table("public", "customers", {key("id")}), table("sales", "customers", {key("id")})},
       {"e:t:public.orders>t:public.customers|customer_id>id"}},
      {"two other schemas",
       {orders, table("sales", "customers", {key("id")}), table("archive", "customers", {key("id")})},
       {}},
      {"letter-case twins",
       {orders, table("public", "Customers", {key("id")}), table("public", "customers", {key("id")})},
       {}},
      {"never to itself", {table("public", "user", {key("id"), col("user_id")})}, {}},
      {"itself in another schema",
       {table("public", "user", {key("id"), col("user_id")}), table("auth", "user", {key("id")})},
       {"e:t:public.user>t:auth.user|user_id>id"}},
      {"namesakes in two schemas never link their own keys",
       {table("sales", "orders", {key("order_id")}), table("crm", "orders", {key("order_id")})},
       {}},
      {"type families differ", {orders, table("public", "customers", {key("id", "uuid")})}, {}},
      {"two-word CamelCase table",
       {table(nullopt, "Track", {key("TrackId"), col("MediaTypeId")}),
        table(nullopt, "MediaType", {key("MediaTypeId")})},
       {"e:t:.Track>t:.MediaType|MediaTypeId>MediaTypeId"}},
      {"two-word snake_case column names only the snake_case table",
       {table(nullopt, "track", {key("track_id"), col("media_type_id")}), table(nullopt, "mediatype", {key("id")})},
       {}},
      {"no tables", {}, {}},
  };
  // The message names the failing case, as they all share this one line.
  for (const Case& c : cases) EXPECT_EQ(ids(infer_name_links(c.tables, {}, "AT")), c.links) << c.what;

  const auto one = infer_name_links({orders, table("public", "customers", {key("id")})}, {}, "AT");
  // Ends the test on a wrong count, since the next lines index the first link.
  ASSERT_EQ(one.links.size(), 1U);
  EXPECT_EQ(one.links[0].evidence[0].detail, "customer_id is named like a reference to customers.id");
  EXPECT_EQ(one.links[0].evidence[0].kind, EvidenceKind::inferred_name);
}

// The declared key points at clients and still silences the guess towards customers: what counts
// is the child column, not the parent. owner_id and owner_uuid share the stem owner, so they yield
// one note between them.
TEST(NameInference, DeclaredKeysAndPolymorphicPairsGetNoGuess) {
  const std::vector<InferenceTable> tables = {
      table("public", "orders", {key("id"), col("customer_id")}), table("public", "customers", {key("id")}),
      table("public", "notes", {key("id"), col("owner_id"), col("owner_type", "text"), col("owner_uuid", "uuid")})};
  // Customer_ID differs in case from the table's customer_id, so this also tests that both sides
  // are lower-cased.
  const Edge declared{"e:fk",
                      "t:public.orders",
                      "t:public.clients",
                      {Evidence{EvidenceKind::declared_fk, "foreign key", {"Customer_ID"}, {"id"}, "AT"}}};
  const auto inferred = infer_name_links(tables, declared_fk_child_columns({declared}), "AT");
  EXPECT_TRUE(inferred.links.empty());
  EXPECT_EQ(inferred.notes, std::vector<std::string>{"polymorphic: owner_* in notes"});

  // Two kinds of evidence on one link: CustomerID is collected, other is not.
  const Edge sales{"e:1",
                   "t:Sales.Orders",
                   "t:x.y",
                   {Evidence{EvidenceKind::declared_fk, "fk", {"CustomerID"}, {"id"}, "AT"},
                    Evidence{EvidenceKind::user_vfk, "declared by you", {"other"}, {"id"}, "AT"}}};
  const Edge guessed{
      "e:2", "t:Sales.Orders", "t:x.y", {Evidence{EvidenceKind::inferred_name, "n", {"guess_id"}, {"id"}, "AT"}}};
  // sales goes in twice and comes out once, and guessed adds nothing because an inferred name is
  // not a declared key.
  EXPECT_EQ(declared_fk_child_columns({sales, sales, guessed}), (DeclaredKeyColumns{{"sales.orders", "customerid"}}));
}

}  // namespace
}  // namespace pelmar

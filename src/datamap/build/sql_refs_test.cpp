/*
 * Checks the path from SQL text to links: names are resolved against an index of map tables, a
 * statement is reduced to reads, writes and column pairs, and the pairs become links backed by
 * server statistics or query history. Where a map is needed, index_of builds it, so only the
 * tables listed in that test exist. Results are flattened to strings, which makes order and letter
 * case part of the comparison. The last two tests check on bare column pairs which side of a join
 * is the referencing one.
 */
#include "datamap/build/sql_refs.hpp"

#include <gtest/gtest.h>

#include "datamap/build/observed_links.hpp"
#include "datamap/ids.hpp"

namespace pelmar {
namespace {

// Pairs that differ only in schema or in letter case become separate nodes; the ambiguous names in
// the tests below depend on that.
TableNameIndex index_of(std::initializer_list<std::pair<std::optional<std::string>, std::string>> tables) {
  std::vector<MapNode> nodes;
  for (const auto& [schema, name] : tables) {
    nodes.push_back(MapNode{node_id(NodeKind::table, schema, name), NodeKind::table, schema, name, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt});
  }
  return build_name_index(nodes);
}

std::string names(const std::vector<TableRef>& tables) {
  std::string text;
  for (const TableRef& table : tables) text += (text.empty() ? "" : " ") + table.schema.value_or("") + "." + table.name;
  return text;
}

std::string side(const ColumnRef& column) { return column.table + "." + column.column; }

std::string pairs(const std::vector<ColumnPair>& list) {
  std::string text;
  for (const ColumnPair& pair : list) text += (text.empty() ? "" : " ") + side(pair.left) + "=" + side(pair.right);
  return text;
}

TEST(SqlRefs, FindsWhatAStatementReadsWritesAndJoins) {
  const TableNameIndex index = index_of({{"public", "orders"},
                                         {"public", "customers"},
                                         {"public", "audit"},
                                         {"public", "events"},
                                         {"public", "accounts"},
                                         {"public", "logins"},
                                         {"public", "target"},
                                         {"public", "source"},
                                         {"public", "t"},
                                         {"a", "dup"},
                                         {"b", "dup"},
                                         {"dbo", "Order Details"},
                                         {"public", "a\"b"}});
  struct Case {
    std::string sql;
    Engine engine;
    std::string reads;
    std::string writes;
    std::string pairs;
  };
  // A pair needs an = between columns of two map tables. The rows with >=, != and <=, a literal, a
  // call, HAVING, or both columns from the one alias o expect none. USING (customer_id) stands for
  // orders.customer_id=customers.customer_id, but joining the unresolved nowhere leaves both USING
  // clauses of its row without pairs. In the recent row, orders is read inside the WITH body,
  // while r is no map table and gives no pair. Double quotes enclose a name on Postgres, where a
  // doubled one stands for one quote mark, but name no table on MySQL.
  const std::vector<Case> cases = {
      {"SELECT * FROM public.orders o JOIN customers c ON o.customer_id = c.id", Engine::postgres,
       "public.orders public.customers", "", "orders.customer_id=customers.id"},
      {"SELECT * FROM orders a, customers b WHERE a.customer_id = b.id", Engine::postgres,
       "public.orders public.customers", "", "orders.customer_id=customers.id"},
      {"SELECT * FROM orders a JOIN customers b, t ON a.x = b.y", Engine::postgres, "public.orders public.customers",
       "", "orders.x=customers.y"},
      {"SELECT * FROM orders a JOIN customers b ON a.x >= b.y OR a.x != b.y OR a.x <= b.y", Engine::postgres,
       "public.orders public.customers", "", ""},
      {"SELECT * FROM orders a JOIN customers b ON true GROUP BY a.x HAVING a.x = b.y", Engine::postgres,
       "public.orders public.customers", "", ""},
      {"SELECT * FROM orders o WHERE o.id = o.parent_id OR o.id = 5 OR o.id = f(x)", Engine::postgres, "public.orders",
       "", ""},
      {"INSERT INTO audit (a, b) SELECT a, b FROM events", Engine::postgres, "public.events", "public.audit", ""},
      {"UPDATE accounts SET balance = 0", Engine::postgres, "", "public.accounts", ""},
      {"DELETE /* note */ FROM logins", Engine::postgres, "", "public.logins", ""},
      {"MERGE INTO target t USING source s ON t.id = s.id", Engine::postgres, "public.source", "public.target",
       "target.id=source.id"},
      {"SELECT * FROM orders o JOIN customers USING (customer_id, \"Region\")", Engine::postgres,
       "public.orders public.customers", "", "orders.customer_id=customers.customer_id orders.Region=customers.Region"},
      {"SELECT * FROM orders JOIN nowhere USING (id) JOIN customers USING (id)", Engine::postgres,
       "public.orders public.customers", "", ""},
      {"WITH recent AS (SELECT * FROM orders) SELECT * FROM recent r JOIN customers c ON r.customer_id = c.id",
       Engine::postgres, "public.orders public.customers", "", ""},
      {"WITH RECURSIVE t(n) AS (SELECT 1) SELECT * FROM t", Engine::postgres, "public.t", "", ""},
      {"SELECT * FROM generate_series(1, 10) JOIN dbo.split(x) ON true", Engine::postgres, "", "", ""},
      {"SELECT * FROM [dbo].[Order Details] od JOIN orders o ON od.order_id = o.id", Engine::mssql,
       "dbo.Order Details public.orders", "", "Order Details.order_id=orders.id"},
      {"SELECT * FROM \"a\"\"b\"", Engine::postgres, "public.a\"b", "", ""},
      {"SELECT * FROM \"orders\"", Engine::mysql, "", "", ""},
      {"SELECT * FROM `orders` WHERE 1 = 1", Engine::mysql, "public.orders", "", ""},
      {"SELECT * FROM orders WHERE id = 1", Engine::postgres, "public.orders", "", ""},
      {"UPDATE accounts, logins SET x = 1", Engine::postgres, "", "public.accounts", ""},
      {"SELECT * INTO #tmp FROM orders", Engine::mssql, "public.orders", "", ""},
      {"SELECT * FROM dup", Engine::postgres, "", "", ""},
      {"SELECT * FROM ORDERS o JOIN Customers c ON o.customer_id = c.id AND c.id = o.customer_id", Engine::postgres,
       "public.orders public.customers", "", "orders.customer_id=customers.id customers.id=orders.customer_id"},
      {"", Engine::postgres, "", "", ""},
  };
  for (const Case& c : cases) {
    const SqlRefs refs = extract_table_refs(c.sql, c.engine, index);
    EXPECT_EQ(names(refs.reads), c.reads) << c.sql;
    EXPECT_EQ(names(refs.writes), c.writes) << c.sql;
    EXPECT_EQ(pairs(refs.pairs), c.pairs) << c.sql;
  }
  // The padding moves JOIN to offset 4,021. Expecting orders alone pins down that a table named
  // that far into the text isn't picked up, though the same join without padding would also give
  // customers.
  const std::string long_text = "SELECT * FROM orders" + std::string(4000, ' ') + " JOIN customers c ON true";
  EXPECT_EQ(names(extract_table_refs(long_text, Engine::postgres, index).reads), "public.orders");
}

// With a schema, both parts must match, letter case aside, and a miss may fall back only to a
// table without a schema: x.lone finds .lone, but x.orders finds nothing although two schemas hold
// orders. With no schema or an empty one, a name held by several schemas needs a preferred one to
// settle it, here public over sales and dbo over main.
TEST(NameIndex, ResolvesNamesWithTheSchemaPreferences) {
  const auto found = [](const TableNameIndex& index, std::optional<std::string> schema, std::string name) {
    const auto table = resolve_table_ref(index, schema, name);
    return table ? table->schema.value_or("") + "." + table->name : std::string("none");
  };
  // Two names stay ambiguous when no schema is given. The schema hr gets no preference for sharing
  // its table's name, and Orders2 and orders2 fall under one lower-cased key.
  const TableNameIndex index = index_of({{"sales", "orders"},
                                         {"PUBLIC", "orders"},
                                         {std::nullopt, "lone"},
                                         {"dbo", "items"},
                                         {"main", "items"},
                                         {"sales", "hr"},
                                         {"hr", "hr"},
                                         {"Sales", "Orders2"},
                                         {"sales", "orders2"}});
  struct Case {
    std::optional<std::string> schema;
    std::string name;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"Sales", "Orders", "sales.orders"},
      {"x", "lone", ".lone"},
      {"x", "orders", "none"},
      {"", "lone", ".lone"},
      {std::nullopt, "orders", "PUBLIC.orders"},
      {std::nullopt, "items", "dbo.items"},
      {std::nullopt, "hr", "none"},
      {std::nullopt, "ORDERS2", "none"},
      {"sales", "ORDERS2", "sales.orders2"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(index, c.schema, c.name), c.found) << c.name;
  // Both spellings must stay listed under the key; if the second replaced the first, the bare name
  // would look unique and resolve.
  EXPECT_EQ(index.by_name.at("orders2").size(), 2U);
}

TEST(ObservedLinks, OrientCountAndWordTheirJoins) {
  const TableNameIndex index = index_of({{"public", "orders"}, {"public", "customers"}});
  // The two conditions state one join from either side. Both orient to orders.customer_id
  // referencing customers.id, so one link comes out.
  EXPECT_EQ(statement_links("SELECT 1 FROM orders o JOIN customers c ON c.id = o.customer_id AND o.customer_id = c.id",
                            Engine::postgres, index)
                .size(),
            1U);
  const auto reply = [](std::vector<TopQuery> queries, bool available = true,
                        std::optional<std::string> note = std::nullopt) -> Result<TopQueriesReply> {
    return TopQueriesReply{"source", available, std::move(note), std::move(queries)};
  };
  const std::string join = "SELECT 1 FROM orders o JOIN customers c ON o.customer_id = c.id";
  // The first two queries agree once table names are resolved, so their calls add up: 1,200 + 4 =
  // 1,204 in 2 statements. Column names keep the spelling of the text, so Customer_Id forms a link
  // of its own, and its absent call count is worded as 0. Were the query wrapped by map_statement
  // counted too, the totals would be 3 statements and 1,254 calls.
  const auto stats = statistics_links(
      reply({TopQuery{join, 1200}, TopQuery{"SELECT 1 FROM ORDERS o, Customers c WHERE o.customer_id = c.id", 4},
             TopQuery{"SELECT 1 FROM orders o JOIN customers c ON o.Customer_Id = c.id", std::nullopt},
             TopQuery{map_statement(join), 50}}),
      Engine::postgres, index, "AT");
  ASSERT_EQ(stats.edges.size(), 2U);
  // Links are expected in byte order of their ids, where C sorts before c.
  EXPECT_EQ(stats.edges[0].id, "e:t:public.orders>t:public.customers|Customer_Id>id");
  EXPECT_EQ(stats.edges[0].evidence[0].detail, "joined in 1 statement (0 calls)");
  EXPECT_EQ(stats.edges[1].id, "e:t:public.orders>t:public.customers|customer_id>id");
  EXPECT_EQ(stats.edges[1].evidence[0].detail, "joined in 2 statements (1,204 calls)")
      << "the map's own statements are no one's joins";
  EXPECT_TRUE(stats.notes.empty());

  EXPECT_EQ(statistics_links(reply({}, false), Engine::postgres, index, "AT").notes,
            std::vector<std::string>{"statement statistics are off: not collected on this server"});
  // A server's message can carry a connection string, so the password must not reach the note.
  // Only its absence and the number of notes are checked, not the remaining wording.
  const auto masked =
      statistics_links(reply({}, false, "cannot reach postgresql://u:hunter2@h/db " + std::string(250, 'x')),
                       Engine::postgres, index, "AT");
  ASSERT_EQ(masked.notes.size(), 1U);
  EXPECT_EQ(masked.notes[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(
      statistics_links(Result<TopQueriesReply>(fail(AppError::timeout("late"))), Engine::postgres, index, "AT").notes,
      std::vector<std::string>{"statement statistics timed out after 30 s"});

  // 6,000 entries succeed and the newest one fails. The expected 5000 shows a cap on how many
  // count; if the newest were taken first and the failed one used up a place, the total would be
  // 4,999.
  std::vector<HistoryEntry> entries(6001);
  for (std::size_t at = 0; at < entries.size(); ++at) {
    entries[at].sql = join;
    entries[at].status = at == 6000 ? "error" : "ok";
    entries[at].started_at_ms = static_cast<std::int64_t>(at);
  }
  const auto history = history_links(entries, Engine::postgres, index, "AT");
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].evidence[0].detail, "joined in 5000 of your queries");
  EXPECT_EQ(history[0].evidence[0].kind, EvidenceKind::observed_history);
}

// Columns that join the same two tables in one statement are one link; a parent joined twice under two aliases
// gives a link per alias.
TEST(ObservedLinks, AJoinOfSeveralColumnsIsOneLink) {
  // The columns joining lines and shops have equal names and none is called id, so the table names
  // set the direction: lines sorts before shops and is the referencing side.
  const TableNameIndex index = index_of({{"public", "lines"}, {"public", "shops"}, {"public", "people"}});
  const auto ran = [](std::string sql, std::int64_t at) {
    HistoryEntry entry;
    entry.sql = std::move(sql);
    entry.status = "ok";
    entry.started_at_ms = at;
    return entry;
  };
  // The first two entries write one join with ON and with USING and must give the same id, columns
  // in the order written. In the third, a and b are both people, but buyer_id and seller_id belong
  // to different aliases and must not merge into one two-column link.
  const std::vector<HistoryEntry> entries = {
      ran("SELECT 1 FROM lines l JOIN shops s ON s.shop_id = l.shop_id AND s.region = l.region AND s.day = l.day", 2),
      ran("SELECT 1 FROM lines l JOIN shops USING (shop_id, region, day)", 1),
      ran("SELECT 1 FROM lines l JOIN people a ON a.id = l.buyer_id JOIN people b ON b.id = l.seller_id", 0),
  };
  std::vector<std::string> ids;
  for (const Edge& edge : history_links(entries, Engine::postgres, index, "AT")) ids.push_back(edge.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e:t:public.lines>t:public.people|buyer_id>id",
                                           "e:t:public.lines>t:public.people|seller_id>id",
                                           "e:t:public.lines>t:public.shops|shop_id,region,day>shop_id,region,day"}));
}

// Without keys, a column named id, in either letter case, marks the referenced side, whichever way
// round the sides are passed. When both are id the names decide, so a.id references b.id. The
// first half of the result is the referencing side.
TEST(ObservedLinks, TheLoneIdSideIsReferenced) {
  const auto ref = [](std::string table, std::string column) {
    return ColumnRef{std::nullopt, std::move(table), std::move(column)};
  };
  struct Case {
    ColumnRef a, b;
    std::string from;
  };
  const std::vector<Case> cases = {
      {ref("customers", "ID"), ref("orders", "customer_id"), "orders.customer_id"},
      {ref("orders", "customer_id"), ref("customers", "ID"), "orders.customer_id"},
      {ref("b", "id"), ref("a", "id"), "a.id"},
      {ref("a", "x"), ref("a", "x"), "a.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(side(orient_join_pair(c.a, c.b).first), c.from);
}

// The side whose column alone is the higher-ranked key is the parent; only when both rank alike or neither is a
// key, the names decide.
TEST(ObservedLinks, TheKeySideIsReferenced) {
  const auto ref = [](std::string table, std::string column) {
    return ColumnRef{std::string("public"), std::move(table), std::move(column)};
  };
  KeyColumns keys;
  // Only the first pair spells its type; the braced ones after it take the type deduced from it.
  for (const auto& [table, column] :
       {std::pair{"film", "film_id"}, {"actor", "actor_id"}, {"tag", "id"}, {"post", "id"}, {"staff", "staff_id"}}) {
    add_key_column(keys, key_column_entry(std::string("public"), table, column), KeyRank::primary);
  }
  // A store's one manager: unique, and a second filing as unique doesn't lower the primary key.
  add_key_column(keys, key_column_entry(std::string("public"), "store", "manager_staff_id"), KeyRank::unique);
  add_key_column(keys, key_column_entry(std::string("public"), "staff", "staff_id"), KeyRank::unique);
  add_key_column(keys, key_column_entry(std::string("public"), "badge", "code"), KeyRank::unique);
  struct Case {
    ColumnRef a, b;
    std::string from;
  };
  // In the staff rows both columns are keys, primary against unique, so rank has to be compared:
  // by names alone, staff would sort before store and become the referencing side. The film rows
  // need the keys likewise, as film sorts before film_actor.
  const std::vector<Case> cases = {
      {ref("film", "film_id"), ref("film_actor", "film_id"), "film_actor.film_id"},
      {ref("film_actor", "FILM_ID"), ref("film", "film_id"), "film_actor.FILM_ID"},
      {ref("actor", "actor_id"), ref("film_actor", "actor_id"), "film_actor.actor_id"},
      {ref("tag", "id"), ref("post", "id"), "post.id"},            // both keys: alphabetical
      {ref("log", "id"), ref("audit", "log_id"), "audit.log_id"},  // neither: the lone id
      {ref("post", "id"), ref("log", "post_ref"), "log.post_ref"},
      {ref("staff", "staff_id"), ref("store", "manager_staff_id"), "store.manager_staff_id"},
      {ref("store", "manager_staff_id"), ref("staff", "staff_id"), "store.manager_staff_id"},
      {ref("badge", "code"), ref("store", "manager_staff_id"), "badge.code"},  // both unique: alphabetical
  };
  for (const Case& c : cases) EXPECT_EQ(side(orient_join_pair(c.a, c.b, keys).first), c.from) << c.from;
}

}  // namespace
}  // namespace pelmar

// The data map's samples of PostgreSQL tables whose routines a read of them
// reaches without naming them (an index's predicate, a partition's or a
// child's CHECK, a policy, a domain's CHECK, a statistics expression; each
// deletes a row through a second connection when it runs): refused on a
// read-only connection and on one that hides columns, before anything is
// planned. A connection of the test's own then finds every row, and the
// server's statement statistics hold no read or plan of them.
#include <unistd.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

constexpr std::string_view kRemoteRefusal =
    "error: This statement calls public.dblink_exec() (through the body of f_remove(integer)), which runs statements "
    "over a second connection, outside this read-only transaction, so it isn't run as a read; run it on a writable "
    "connection.";

class SamplesOfReachedRoutines : public DatamapCommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    const test::ReachedRoutinesDatabase& made = db_.emplace(database_);
    // [id, read-only, hidden-column patterns; none: the defaults]
    const std::tuple<std::string, bool, std::optional<std::vector<std::string>>> connections[] = {
        {"ro", true, std::vector<std::string>{}},
        {"hiding", false, std::nullopt},
    };
    std::vector<ConnectionConfig> profiles;
    for (const auto& [id, read_only, redact] : connections) {
      auto config = profile(id, id, Engine::postgres);
      config.database = database_;
      config.read_only = read_only;
      if (redact) config.assistant.redact = *redact;
      profiles.push_back(config);
      connect_driver(id, made.driver(read_only));
    }
    save_profiles(profiles);
  }

  const std::string database_ = "pelmar_map_reached_" + std::to_string(::getpid());
  std::optional<test::ReachedRoutinesDatabase> db_;

  void expect_each_sample_refused() {
    const std::string victims = std::to_string(db_->reached().victims);
    for (const char* id : {"ro", "hiding"}) {
      for (const test::ReachedRoutine& placement : db_->reached().placements) {
        if (!placement.table) continue;
        SCOPED_TRACE(std::string(id) + ": " + placement.through);
        const std::string text =
            answer("datamap_sample", {{"id", id}, {"node", node_id(NodeKind::table, "public", placement.names)}});
        // Where columns may be hidden, the map says a failed read's message in its masked words.
        if (std::string_view(id) == "ro") {
          EXPECT_EQ(text, kRemoteRefusal);
        } else {
          EXPECT_TRUE(text.starts_with("error: ")) << text;
        }
        EXPECT_EQ(db_->value("SELECT count(*) FROM victims"), victims);
        EXPECT_EQ(db_->value(test::statements_naming_sql(placement.names)), "0");
      }
    }
  }
};

TEST_F(SamplesOfReachedRoutines, EachSampleIsRefusedBeforeAnythingIsPlanned) { expect_each_sample_refused(); }

// As the window keeps the connections' policy models: the samples after the
// first plan along with their begin where the model allows, and are refused
// as before.
TEST_F(SamplesOfReachedRoutines, EachSampleIsRefusedOnTheKeptModelToo) {
  app.states().manage(std::make_shared<KeptPolicyCaches>());
  expect_each_sample_refused();
  expect_each_sample_refused();
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test

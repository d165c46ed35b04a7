#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_catalogue.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

Json property(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

}  // namespace

Json server_tool_list(Engine engine) {
  Json list = Json::array();
  if (engine == Engine::redis) return list;
  list.push_back(tool_spec(
      "server_info",
      "The server's version, uptime, database sizes and the settings changed from their defaults (PostgreSQL "
      "pg_settings, MySQL variables, SQL Server sys.configurations, SQLite pragmas). Use it for health checks and "
      "before giving tuning advice.",
      Json::object(), {}));
  if (engine != Engine::sqlite) {
    list.push_back(tool_spec(
        "sessions_and_locks",
        "The server's sessions with what each is running, how long, what it waits on, who blocks it, and the age of "
        "its open transaction — plus a blocking tree (who is blocking whom). Use it for \"what's running\", \"who is "
        "blocking\", \"why is this hanging\". Idle sessions are left out unless include_idle. You can't end sessions: "
        "propose the terminate / KILL statement with propose_sql and point the user to the Activity tab.",
        Json{{"include_idle", property("boolean", "Also list idle sessions with no open transaction (default false)")}},
        {}));
  }
  return list;
}

}  // namespace pelmar

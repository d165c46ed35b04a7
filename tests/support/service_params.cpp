/*
 * Builds connection parameters from the environment, with fallbacks for most unset values, and
 * reads back the requests the TDS server logged. The log is filtered by process id, so a test sees
 * its own connections even while other processes use the same server.
 */
#include "support/service_params.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <utility>

#include "support/service_env.hpp"

namespace pelmar::test {

ConnectParams service_connect_params(Engine engine, std::string database) {
  const bool postgres = engine == Engine::postgres;
  ConnectParams params;
  params.engine = engine;
  params.host = service_env(postgres ? "PELMAR_PG_HOST" : "PELMAR_MY_HOST").value_or("127.0.0.1");
  // An unset port becomes 0; text that doesn't start with a number makes std::stoi throw.
  params.port =
      static_cast<std::uint16_t>(std::stoi(service_env(postgres ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT").value_or("0")));
  params.user_name =
      service_env(postgres ? "PELMAR_PG_USER" : "PELMAR_MY_USER").value_or(postgres ? "postgres" : "root");
  params.password = service_env(postgres ? "PELMAR_PG_PASSWORD" : "PELMAR_MY_PASSWORD");
  params.database = std::move(database);
  if (!postgres) params.tls.mode = TlsMode::prefer;
  return params;
}

ConnectParams tds_params() {
  ConnectParams params;
  params.engine = Engine::mssql;
  params.host = service_env("PELMAR_TDS_HOST").value_or("127.0.0.1");
  params.port = static_cast<std::uint16_t>(std::stoi(service_env("PELMAR_TDS_PORT").value_or("0")));
  params.user_name = service_env("PELMAR_TDS_USER").value_or("");
  params.password = service_env("PELMAR_TDS_PASSWORD");
  return params;
}

std::vector<nlohmann::json> tds_logged_requests() {
  std::vector<nlohmann::json> requests;
  std::ifstream log(service_env("PELMAR_TDS_REQUESTS").value_or(""));
  for (std::string line; std::getline(log, line);) {
    // With exceptions off, a malformed line parses to a discarded value, which isn't an object and
    // is skipped. The value() calls below need objects, as they throw on other types.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) requests.push_back(std::move(entry));
  }
  // Test processes share the server and run side by side: the connections another process logged in with are not
  // this test's. A login names the client's process id; a connection that never logged in stays.
  std::set<std::string> others;
  // Other processes' connections are gathered in a full pass before anything is erased, so entries
  // logged ahead of a login go too. With own pid 100, a login of pid 200 on connection "7" removes
  // every entry of "7".
  const auto own_pid = static_cast<std::int64_t>(::getpid());
  for (const nlohmann::json& entry : requests) {
    if (entry.value("kind", "") == "login" && entry.contains("pid") && entry["pid"] != own_pid) {
      others.insert(entry.value("connection", ""));
    }
  }
  std::erase_if(requests, [&others](const nlohmann::json& entry) {
    // Entries that name no connection are kept.
    return entry.contains("connection") && others.contains(entry.value("connection", ""));
  });
  return requests;
}

}  // namespace pelmar::test

#include "mssql_test_support.hpp"

#include <fstream>

#include "support/service_env.hpp"

namespace pelmar::test {

ConnectParams tds_params() {
  ConnectParams params;
  params.engine = Engine::mssql;
  params.host = service_env("PELMAR_TDS_HOST").value_or("127.0.0.1");
  params.port = static_cast<std::uint16_t>(std::stoi(service_env("PELMAR_TDS_PORT").value_or("0")));
  params.user_name = service_env("PELMAR_TDS_USER").value_or("");
  params.password = service_env("PELMAR_TDS_PASSWORD");
  return params;
}

MssqlClientConfig tds_config() { return *build_mssql_config(tds_params()); }

namespace {

std::vector<nlohmann::json> logged_where(const std::string& key, const std::string& value) {
  std::vector<nlohmann::json> found;
  std::ifstream log(service_env("PELMAR_TDS_REQUESTS").value_or(""));
  for (std::string line; std::getline(log, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value(key, "") == value) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace

std::vector<nlohmann::json> logged_requests(const std::string& sql) { return logged_where("sql", sql); }

std::vector<nlohmann::json> logged_of_kind(const std::string& kind) { return logged_where("kind", kind); }

}  // namespace pelmar::test

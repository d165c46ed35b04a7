#include "mssql_test_support.hpp"

namespace pelmar::test {

MssqlClientConfig tds_config() { return *build_mssql_config(tds_params()); }

namespace {

std::vector<nlohmann::json> logged_where(const std::string& key, const std::string& value) {
  std::vector<nlohmann::json> found;
  for (nlohmann::json& entry : tds_logged_requests()) {
    if (entry.value(key, "") == value) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace

std::vector<nlohmann::json> logged_requests(const std::string& sql) { return logged_where("sql", sql); }

std::vector<nlohmann::json> logged_of_kind(const std::string& kind) { return logged_where("kind", kind); }

}  // namespace pelmar::test

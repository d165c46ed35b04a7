// SQL Server's two written forms: sqlserver:// and mssql:// URLs (with JDBC's
// ";name=value" options) and key=value connection strings. Both share one
// option table and one reading of the server address.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/operation_results.hpp"

namespace pelmar::connurl {

using OptionPair = std::pair<std::string, std::string>;

Result<ParsedConnection> parse_sqlserver_url(std::string_view text);
Result<ParsedConnection> parse_ado_string(std::string_view text);

// Quoted ('…', "…") and braced ({…}) values keep inner white space and ";";
// a doubled closing character stands for one.
std::vector<OptionPair> split_ado_pairs(std::string_view text);

// Names compare trimmed, lower-cased and without spaces ("Data Source" is
// "datasource"); names the table does not hold change nothing.
Result<void> apply_sqlserver_option(ParsedConnection& connection, std::string_view name, std::string_view value);
// Host and port from "tcp:host,port", "host:port", "[v6]:port",
// "host\instance" and the local aliases; replaces both.
Result<void> apply_server_address(ParsedConnection& connection, std::string_view text);

}  // namespace pelmar::connurl

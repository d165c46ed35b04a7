// The GRANT or REVOKE script of the roles view: one statement for one table,
// one principal and a list of table privileges, behind two comment lines.
// Text only: nothing here runs it; the user runs it from a query tab.
#pragma once

#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct ScriptRequest;

// Every refusal is a queryError with the first failed check's message.
Result<std::string> build_grant_script(Engine engine, const ScriptRequest& request);

// One part (user or host) of a MySQL account in single quotes, backslashes
// and then single quotes doubled.
std::string quote_mysql_account_part(std::string_view text);
// A MySQL account name (user, and the host after the last at sign) as
// 'user'@'host'. Without a host, or with an empty one, the user alone: MySQL
// reads that as any host, and MariaDB finds its roles (accounts without a
// host) only so.
std::string quote_mysql_account(std::string_view account);

}  // namespace pelmar

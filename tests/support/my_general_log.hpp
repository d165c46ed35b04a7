// The test MariaDB's general log is the whole server's, and tests side by
// side read it: each holds a window open while it logs, and the log goes
// off when the last one closes.
#pragma once

#include <string>

namespace pelmar {
class SqlDriver;
}

namespace pelmar::test {

// Opens the window `tag` on the server `admin` administers; answers the
// server's time when it opened, to read the log from.
std::string open_general_log_window(SqlDriver& admin, const std::string& tag);
void close_general_log_window(SqlDriver& admin, const std::string& tag);

}  // namespace pelmar::test

// A read of a table's rows as LOAD DATA text (copy_out.hpp) on MySQL /
// MariaDB: the text protocol read unbuffered, as the server writes each
// value, each row written as a LOAD DATA line with no value decoded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "drivers/mod/copy_out.hpp"
#include "drivers/mysql/my_client.hpp"

namespace pelmar {

// One field of a LOAD DATA line (FIELDS TERMINATED BY tab, ESCAPED BY
// backslash, LINES TERMINATED BY line feed): null as \N; backslash, tab,
// line feed, carriage return and NUL escaped.
void append_load_data_field(const char* value, std::size_t length, std::string& out);

// Reads `request` (text format only) in the connection's transaction,
// refused outside one; declined where the server can't tell (MySQL) or the
// table shows no columns. `stop` ends the statement on the server when the
// sink gives up (KILL QUERY on another connection). Each column's type is
// the server's COLUMN_TYPE, then " CHARACTER SET <name>" where it has one.
// The rows come unconverted, each text in its column's own character set
// (the description's encoding is "binary"); the session's
// character_set_results is set back after the read.
Result<CopyOutRead> mysql_copy_out(MysqlConnection& connection, const CopyOutRequest& request, CopyOutSink& sink,
                                   const std::function<void()>& stop);

}  // namespace pelmar

// Reading the audit folder back: the month files in order, one line as a
// Record, the records a filter accepts (newest first) and the last readable
// record of a month file. Writes nothing and takes no lock: a line being
// appended meanwhile reads as unreadable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "audit/audit_records.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

// "2024-05.jsonl": four digits, "-", two digits, ".jsonl".
bool is_month_file_name(std::string_view name);
// The month files, oldest first; empty when the folder is missing.
Result<std::vector<std::filesystem::path>> list_audit_files(const std::filesystem::path& folder);

// None when the line is not one Record (the reason is never shown).
std::optional<Record> parse_audit_line(std::string_view line);

// Every record `accept` takes, newest month file first and later lines first.
// Month files whose month sorts below the first 7 bytes of `from` are not read.
Result<std::vector<Record>> read_audit_records(const std::filesystem::path& folder,
                                               const std::optional<std::string>& from,
                                               const std::function<bool(const Record&)>& accept);

// The last line of the final 131,072 bytes of the file's records that reads as a Record.
Result<std::optional<Record>> last_audit_record(const std::filesystem::path& month_file);

// A month file may end in room the writer reserved ahead of its records: the
// longest run of zero bytes ending it, never a record (a record holds no
// zero byte). Its records end where that run begins.
std::size_t audit_records_end(std::string_view bytes);
// The same for the first `length` bytes of an open month file; read
// backwards, so no more than the reserved room is read past the records.
Result<std::uint64_t> audit_file_records_end(int fd, std::uint64_t length);

// A line's leading zero bytes are room an earlier writer reserved, which a
// writer that reserves none (an older version) appended after; never part
// of the record.
std::string_view without_room(std::string_view line);

// The lines of a text split at "\n", one "\r" and the leading room removed
// from each; a final empty piece is no line.
std::vector<std::string_view> audit_text_lines(std::string_view text);

}  // namespace pelmar::audit

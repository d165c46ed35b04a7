// The audit settings file: looked at by every decision of the writer, so a
// change takes effect at the next audited action in every process.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "atomic_file/file_stamp.hpp"
#include "audit/audit_records.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

inline constexpr std::uint32_t kMinRetentionDays = 30;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;

// None when the text doesn't hold settings.
std::optional<AuditSettings> deserialize_audit_settings(std::string_view text);
// Whether the text holds settings; a save keeps a file that doesn't aside.
Result<void> check_audit_settings(std::string_view text);
// Indented, keys in field order, no line end.
std::string serialize_audit_settings(const AuditSettings& settings);
// The folder's settings; the defaults when the file is missing, unreadable or refused.
AuditSettings read_audit_settings(const std::filesystem::path& folder);

// One folder's settings as read_audit_settings gives them, read again only
// when the file's stamp changed: every audited call asks, and the file
// changes only when the user saves the settings.
class KeptAuditSettings {
 public:
  explicit KeptAuditSettings(std::filesystem::path folder);
  AuditSettings read();

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<std::pair<FileStamp, AuditSettings>> kept_;  // guarded by mutex_
};

}  // namespace pelmar::audit

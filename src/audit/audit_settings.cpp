/*
 * Parses, checks and writes the audit settings, and falls back to the defaults, which leave the
 * log enabled, when a file gives none. check_audit_settings parses just as
 * deserialize_audit_settings does but keeps the reason for a refusal. KeptAuditSettings puts a
 * cache in front of the plain read, shared by threads under its mutex.
 */
#include "audit/audit_settings.hpp"

#include <mutex>
#include <utility>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/file_stamp.hpp"
#include "audit/audit_chain.hpp"
#include "records/record_io.hpp"

namespace pelmar::audit {

std::optional<AuditSettings> deserialize_audit_settings(std::string_view text) {
  auto settings = record::read_text<AuditSettings>(text);
  if (!settings) return std::nullopt;
  return *settings;
}

Result<void> check_audit_settings(std::string_view text) {
  auto settings = record::read_text<AuditSettings>(text);
  if (!settings) return fail(AppError::internal(settings.error()));
  return {};
}

std::string serialize_audit_settings(const AuditSettings& settings) {
  auto text = record::to_file_json(settings);
  return text ? std::move(*text) : std::string();
}

namespace {

AuditSettings read_settings_file(const std::filesystem::path& file) {
  auto text = atomic_file::detail::read_utf8_file(file);
  if (!text || !text->has_value()) return {};
  return deserialize_audit_settings(**text).value_or(AuditSettings{});
}

}  // namespace

AuditSettings read_audit_settings(const std::filesystem::path& folder) {
  return read_settings_file(folder / kSettingsFileName);
}

KeptAuditSettings::KeptAuditSettings(std::filesystem::path folder) : file_(folder / kSettingsFileName) {}

AuditSettings KeptAuditSettings::read() {
  // Taken before the file is read: a save in between leaves the newer content under the older
  // stamp, so the next call sees another stamp and reads again.
  const std::optional<FileStamp> stamp = file_stamp(file_);
  // A file that can't be looked at can't be read either: the defaults,
  // without trying to open it (most folders never get one).
  if (!stamp) return AuditSettings{};
  {
    const std::scoped_lock lock(mutex_);
    if (kept_ && kept_->first == *stamp) return kept_->second;
  }
  AuditSettings settings = read_settings_file(file_);
  // The file was read without holding the lock, so two threads may both read it; the last one here
  // decides what is kept.
  const std::scoped_lock lock(mutex_);
  if (stamp_settled(*stamp)) {
    kept_.emplace(*stamp, settings);
  } else {
    kept_.reset();
  }
  return settings;
}

}  // namespace pelmar::audit

#include "audit/audit_settings.hpp"

#include <map>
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

// What each settings file said when last read, and its stamp then: every
// audited call asks, and the file changes only when the user saves the
// settings. A process reads few folders; the memo is emptied past that.
class KeptSettings {
 public:
  AuditSettings read(const std::filesystem::path& file) {
    const std::optional<FileStamp> stamp = file_stamp(file);
    {
      const std::scoped_lock lock(mutex_);
      if (const auto found = kept_.find(file); stamp && found != kept_.end() && found->second.first == *stamp) {
        return found->second.second;
      }
    }
    AuditSettings settings = read_settings_file(file);
    const std::scoped_lock lock(mutex_);
    if (kept_.size() >= kMaxFiles) kept_.clear();
    if (stamp && stamp_settled(*stamp)) {
      kept_.insert_or_assign(file, std::pair{*stamp, settings});
    } else {
      kept_.erase(file);
    }
    return settings;
  }

 private:
  static constexpr std::size_t kMaxFiles = 16;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::pair<FileStamp, AuditSettings>> kept_;  // guarded by mutex_
};

}  // namespace

AuditSettings read_audit_settings(const std::filesystem::path& folder) {
  // A memo of files, checked against each one's stamp at every read: what
  // it answers is what the file says, as a fresh read would.
  static KeptSettings kept;
  return kept.read(folder / kSettingsFileName);
}

}  // namespace pelmar::audit

#include "audit/audit_settings.hpp"

#include "atomic_file/atomic_file.hpp"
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

AuditSettings read_audit_settings(const std::filesystem::path& folder) {
  auto text = atomic_file::detail::read_utf8_file(folder / kSettingsFileName);
  if (!text || !text->has_value()) return {};
  return deserialize_audit_settings(**text).value_or(AuditSettings{});
}

}  // namespace pelmar::audit

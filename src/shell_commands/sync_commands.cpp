/*
 * Carries out the small shell commands, which report failure through their results. The two
 * writers trade the path they were sent for the one the grant store remembers and write only
 * there; since that happens before the file is touched, a failed write still costs the grant.
 */
#include "shell_commands/sync_commands.hpp"

#include <string>

#include <fmt/format.h>

#include "helpers/base64.hpp"
#include "shell_commands/granted_files.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kDataUrlMarker = ";base64,";

// A second marker stays in the payload and makes decoding fail. The result points into `data`.
std::string_view base64_payload(std::string_view data) {
  const std::size_t marker = data.find(kDataUrlMarker);
  return marker == std::string_view::npos ? data : data.substr(marker + kDataUrlMarker.size());
}

// The view is valid only while `bytes` lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<void> write_granted_text(SaveGrants& grants, std::string_view path, std::string_view contents) {
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  return write_granted_bytes(*picked, contents);
}

Result<void> write_granted_base64(SaveGrants& grants, std::string_view path, std::string_view data) {
  // Decoding first means bad data leaves the grant usable for another try.
  auto bytes = decode_base64(base64_payload(data));
  if (!bytes) return fail(AppError::query(fmt::format("invalid image data: {}", bytes.error())));
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  return write_granted_bytes(*picked, as_text(*bytes));
}

Result<void> allow_remembered_file(AppHandle& application, std::string_view path) {
  auto allowed = application.shell().allow_file_in_scope(std::filesystem::path(path));
  // Only the shell's message is kept; the kind becomes internal.
  if (!allowed) return fail(AppError::internal(std::move(allowed).error().message));
  return {};
}

Result<DocEntry> doc_window_content(const CallingWindow& window, const DocWindows& docs) {
  if (auto entry = docs.find(window.label)) return std::move(*entry);
  return fail(AppError::query("no document for this window"));
}

Result<void> set_query_options(const QueryOptions& options, QueryOptionsState& state) {
  state.mysql_warnings.exchange(options.mysql_warnings);
  return {};
}

}  // namespace pelmar

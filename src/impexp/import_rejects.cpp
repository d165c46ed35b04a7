/*
 * Keeps the reject file path of each import job in a mutex-guarded map and hands it back only to
 * the owner it was stored under. The free functions forward to the class, and the last one turns a
 * missing path into a query error.
 */
#include "impexp/import_rejects.hpp"

#include <utility>

namespace pelmar {
namespace {

constexpr std::size_t kRememberedJobsMax = 256;

}  // namespace

void ImportRejects::store(std::string job_id, std::string owner, std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  // Tested before the insert, so the map can hold 257 entries; the next store then empties it,
  // even when it only replaces a known job.
  if (entries_.size() > kRememberedJobsMax) entries_.clear();
  entries_.insert_or_assign(std::move(job_id), Entry{std::move(owner), std::move(path)});
}

std::optional<std::filesystem::path> ImportRejects::lookup(std::string_view job_id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(job_id);
  // An unknown job and a wrong owner give the same answer.
  if (found == entries_.end() || found->second.owner != owner) return std::nullopt;
  // Returned as a copy made under the lock, so a later clear cannot affect it.
  return found->second.path;
}

std::size_t ImportRejects::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void store_import_rejects(ImportRejects& rejects, std::string job_id, std::string owner, std::filesystem::path path) {
  rejects.store(std::move(job_id), std::move(owner), std::move(path));
}

std::optional<std::filesystem::path> lookup_import_rejects(const ImportRejects& rejects, std::string_view job_id,
                                                           std::string_view owner) {
  return rejects.lookup(job_id, owner);
}

Result<std::filesystem::path> import_rejects_or_refusal(const ImportRejects& rejects, std::string_view job_id,
                                                        std::string_view owner) {
  auto path = rejects.lookup(job_id, owner);
  if (!path) return fail(AppError::query(std::string(kNoImportRejects)));
  return std::move(*path);
}

}  // namespace pelmar

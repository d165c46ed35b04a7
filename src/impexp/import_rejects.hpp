// Where each import job wrote its rejected rows, remembered per job for the
// main window that owns the job, so that only that window can reveal them.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kNoImportRejects = "that import kept no rejected rows";

// The managed state `rejects`. Thread-safe: the import jobs store, the
// reveal command looks up.
class ImportRejects {
 public:
  // Forgets everything first once more than 256 jobs are remembered, then
  // remembers this one (replacing an earlier entry of the job).
  void store(std::string job_id, std::string owner, std::filesystem::path path);
  // The path when the job is remembered for this owner; the entry stays.
  std::optional<std::filesystem::path> lookup(std::string_view job_id, std::string_view owner) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string owner;  // label of the main window that owns the job
    std::filesystem::path path;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_; keyed by job id
};

void store_import_rejects(ImportRejects& rejects, std::string job_id, std::string owner, std::filesystem::path path);
std::optional<std::filesystem::path> lookup_import_rejects(const ImportRejects& rejects, std::string_view job_id,
                                                           std::string_view owner);
// lookup_import_rejects, or "that import kept no rejected rows" (queryError).
Result<std::filesystem::path> import_rejects_or_refusal(const ImportRejects& rejects, std::string_view job_id,
                                                        std::string_view owner);

}  // namespace pelmar

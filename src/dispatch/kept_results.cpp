/*
 * Makes ids for kept entries and holds chosen import files in a store shared by all windows:
 * keeping a file returns a token, with which the same owner can look it up or forget it.
 */
#include "dispatch/kept_results.hpp"

#include "dispatch/window_labels.hpp"

namespace pelmar {

std::string new_diff_id() {
  const std::string simple = fresh_identifier();
  return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" + simple.substr(16, 4) +
         "-" + simple.substr(20);
}

std::string new_import_token() { return fresh_identifier(); }

std::string keep_import_source(ImportSources& store, const std::string& owner, ImportSource source) {
  std::string id = new_import_token();
  // Runs under the store's lock, so it may call lifetime(), which takes none, but not size() or
  // find(), which would lock the same mutex again.
  store.insert(id, owner, std::move(source), [&store](auto& entries, auto now) {
    std::erase_if(entries, [&store, now](const auto& entry) { return now - entry.second.created >= store.lifetime(); });
    // Counted after the expired entries are gone: at 16 the oldest of any owner leaves, making 15
    // before the insert.
    if (entries.size() < kImportSources) return;
    auto oldest = entries.begin();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry->second.created < oldest->second.created) oldest = entry;
    }
    entries.erase(oldest);
  });
  return id;
}

void forget_import_source(ImportSources& store, std::string_view owner, const std::string& id) {
  store.erase_owned(owner, id);
}

Result<ImportSource> import_file_gone_error(const ImportSources& store, std::string_view owner, const std::string& id) {
  std::optional<ImportSource> kept = store.find(owner, id);
  if (!kept) return fail(AppError::query(std::string(kImportFileGone)));
  return std::move(*kept);
}

}  // namespace pelmar

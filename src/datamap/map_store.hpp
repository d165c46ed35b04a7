// The per-connection data-map files under the data directory's "maps"
// folder: declared links, notes, stored evidence, rejected links and
// domains. Each file is one JSON array of at most 2 MiB, read whole and
// refused whole when damaged, written whole through a temporary file and a
// rename. Loads take no lock; every read-modify-write holds the store lock
// from its load to its last save, so concurrent changes never lose each
// other's work: this process's lock, then the lock file beside the
// connection's folder ("<connection id>.lock"), which another program on the
// data folder takes too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "atomic_file/state_file_lock.hpp"
#include "errors/app_error.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::size_t kMapFileCap = 2097152;
inline constexpr std::size_t kMaxDeclaredLinks = 2000;
inline constexpr std::size_t kMaxNotes = 5000;
inline constexpr std::size_t kMaxNoteChars = 8000;
inline constexpr std::size_t kMaxRejected = 5000;
inline constexpr std::size_t kMaxStoredEvidence = 5000;

// Copies share the lock: one lock per store in a process.
struct MapStore {
  std::filesystem::path root;
  std::shared_ptr<std::mutex> lock;
};

// A link check's result as the store records it; `edge` is absent when the
// link had no columns to compare.
struct CheckedLink {
  std::optional<Edge> edge;
  VerifyOutcome outcome;
};

MapStore new_map_store(std::filesystem::path root);

// Held from a read-modify-write's load to its last save.
struct MapStoreLock {
  std::unique_lock<std::mutex> process;
  atomic_file::StateFileLock folder;
};
// Waits for both locks; fails on an invalid connection id or a lock file
// that can't be opened.
Result<MapStoreLock> lock_map_store(const MapStore& store, std::string_view connection_id);

// "invalid connection id" unless 1 to 64 ASCII letters, digits, "-" or "_".
Result<std::filesystem::path> connection_store_dir(const std::filesystem::path& root, std::string_view connection_id);
// None when there is no such file.
Result<std::optional<std::string>> read_capped_file(const std::filesystem::path& path);
Result<void> write_capped_json(const std::filesystem::path& path, std::string_view bytes);

Result<std::vector<VirtualFk>> load_vfks(const MapStore& store, std::string_view connection_id);
Result<std::vector<ObjectNote>> load_notes(const MapStore& store, std::string_view connection_id);
Result<std::vector<StoredEvidence>> load_evidence(const MapStore& store, std::string_view connection_id);
Result<std::vector<std::string>> load_rejected(const MapStore& store, std::string_view connection_id);
Result<std::unordered_set<std::string>> load_rejected_set(const MapStore& store, std::string_view connection_id);
Result<std::vector<Domain>> load_domains(const MapStore& store, std::string_view connection_id);

// Call with lock_map_store held.
Result<void> save_vfks(const MapStore& store, std::string_view connection_id, const std::vector<VirtualFk>& links);
Result<void> save_notes(const MapStore& store, std::string_view connection_id, const std::vector<ObjectNote>& notes);
Result<void> save_evidence(const MapStore& store, std::string_view connection_id,
                           const std::vector<StoredEvidence>& records);
Result<void> save_rejected(const MapStore& store, std::string_view connection_id, const std::vector<std::string>& ids);
Result<void> save_domains(const MapStore& store, std::string_view connection_id, const std::vector<Domain>& domains);

// These take the store lock themselves; it is not re-entrant.
Result<VirtualFk> upsert_vfk(const MapStore& store, std::string_view connection_id, VirtualFk link);
Result<void> delete_vfk(const MapStore& store, std::string_view connection_id, std::string_view link_id);
Result<ObjectNote> upsert_note(const MapStore& store, std::string_view connection_id, ObjectNote note);
Result<void> delete_note(const MapStore& store, std::string_view connection_id, std::string_view note_id);
Result<void> record_evidence(const MapStore& store, std::string_view connection_id, StoredEvidence record);
Result<void> record_rejection(const MapStore& store, std::string_view connection_id, std::string_view link_id);
Result<void> store_check_outcome(const MapStore& store, std::string_view connection_id, const CheckedLink& checked);

// UTC now as RFC 3339 to the whole second, suffix "Z".
std::string utc_now_rfc3339();

}  // namespace pelmar

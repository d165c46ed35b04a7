/*
 * Keeps each connection's links, notes, evidence, rejected ids and domains as JSON arrays on disk.
 * A change runs in a fixed order: take the locks, load the whole list, edit it in memory, write
 * the whole list back. The typed loads and saves pick a file name for load_list and save_list,
 * which add the path check, the size cap and the JSON conversion. Evidence and rejections are tied
 * together, so recording one can also rewrite the other's file. A change stops at the first
 * failure and returns it as a Result error.
 */
#include "datamap/map_store.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "datamap/ids.hpp"
#include "helpers/uuid.hpp"
#include "records/record_codec.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace fs = std::filesystem;
namespace {

// Renaming one of these makes existing data read as an empty list, because load_list takes a
// missing file for an empty one.
constexpr std::string_view kVfksFile = "vfks.json";
constexpr std::string_view kNotesFile = "notes.json";
constexpr std::string_view kEvidenceFile = "evidence.json";
constexpr std::string_view kRejectedFile = "rejected.json";
constexpr std::string_view kDomainsFile = "domains.json";

bool is_connection_id_char(char byte) {
  return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '-' || byte == '_';
}

Result<fs::path> store_file(const MapStore& store, std::string_view connection_id, std::string_view file) {
  auto folder = connection_store_dir(store.root, connection_id);
  if (!folder) return fail(std::move(folder).error());
  return *folder / file;
}

template <class T>
Result<std::vector<T>> load_list(const MapStore& store, std::string_view connection_id, std::string_view file) {
  auto path = store_file(store, connection_id, file);
  if (!path) return fail(std::move(path).error());
  auto bytes = read_capped_file(*path);
  if (!bytes) return fail(std::move(bytes).error());
  // The Result holds an optional, and an unset optional means there is no such file. A file that
  // exists but holds only white space goes on to the parser and is refused as damaged.
  if (!*bytes) return std::vector<T>{};
  auto list = record::read_text<std::vector<T>>(**bytes);
  if (!list) return fail(AppError::query(fmt::format("{} is damaged: {}", file, list.error())));
  return std::move(*list);
}

template <class T>
Result<void> save_list(const MapStore& store, std::string_view connection_id, std::string_view file,
                       const std::vector<T>& list) {
  auto bytes = record::to_file_json(list);
  if (!bytes) return fail(AppError::internal(std::move(bytes).error()));
  auto path = store_file(store, connection_id, file);
  if (!path) return fail(std::move(path).error());
  return write_capped_json(*path, *bytes);
}

Result<std::string> new_record_id() { return new_uuid_v4(); }

std::optional<std::string> trimmed_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string text(trim_unicode_white_space(*note));
  if (text.empty()) return std::nullopt;
  return text;
}

template <class T>
void keep_newest(std::vector<T>& list, std::size_t cap) {
  // New entries are appended, so the oldest sit in front: 5001 items with a cap of 5000 lose
  // exactly the first. The size test must come first, because the unsigned subtraction would wrap
  // for a shorter list.
  if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// Merges by kind: an incoming item pushes out the stored items of its kind, and other kinds stay.
// With an observed and a verified item stored, one new verified item leaves the observed item
// followed by the new one. If incoming repeats a kind, the last of them remains.
void replace_items_of_kind(Edge& stored, const std::vector<Evidence>& incoming) {
  for (const Evidence& item : incoming) {
    std::erase_if(stored.evidence, [&](const Evidence& old) { return old.kind == item.kind; });
    stored.evidence.push_back(item);
  }
}

// Trims first, so the checks apply to the text that will be stored and surrounding white space
// never counts towards the limit. The limit is in characters, so 8000 two-byte letters still fit.
Result<ObjectNote> checked_note(ObjectNote note) {
  note.text = std::string(trim_unicode_white_space(note.text));
  if (note.text.empty()) return fail(AppError::query("the note is empty"));
  if (count_chars(note.text) > kMaxNoteChars) return fail(AppError::query("a note holds at most 8000 characters"));
  if (!parse_node_id(note.node)) return fail(AppError::query("a note belongs to a table or column"));
  return note;
}

}  // namespace

MapStore new_map_store(fs::path root) { return MapStore{std::move(root), std::make_shared<std::mutex>()}; }

Result<MapStoreLock> lock_map_store(const MapStore& store, std::string_view connection_id) {
  auto folder = connection_store_dir(store.root, connection_id);
  if (!folder) return fail(std::move(folder).error());
  // The mutex is taken before the lock file, and every change goes through this function, so
  // threads can't wait on each other in opposite orders. The mutex belongs to the store, so
  // changes to different connections also queue within a process. If the lock file fails, leaving
  // the scope frees the mutex.
  std::unique_lock process(*store.lock);
  auto files = atomic_file::lock_state_file(*folder);
  if (!files) return fail(std::move(files).error());
  return MapStoreLock{std::move(process), std::move(*files)};
}

std::string utc_now_rfc3339() {
  // Flooring to whole seconds keeps %S from printing a fraction.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

Result<fs::path> connection_store_dir(const fs::path& root, std::string_view connection_id) {
  // Dots and path separators don't pass is_connection_id_char, so "..", or an id like "a/b", can't
  // lead anywhere but to a direct child of root. The empty id needs its own test, because all_of
  // holds for an empty range.
  if (connection_id.empty() || connection_id.size() > 64 ||
      !std::ranges::all_of(connection_id, is_connection_id_char)) {
    return fail(AppError::query("invalid connection id"));
  }
  return root / fs::path(std::string(connection_id));
}

Result<std::optional<std::string>> read_capped_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // This test precedes the error test because status can set error for a missing path too, and
  // absence is a normal result here.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (error) return fail(app_error_from_io(error));
  if (status.type() != fs::file_type::regular) return fail(AppError::query("not a file"));
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return fail(app_error_from_io(error));
  if (size > kMapFileCap) return fail(AppError::query("the file is larger than 2 MB"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(last_os_failure());
  // The buffer is one byte larger than the cap, so a file that grows between file_size and this
  // read shows up as too long and is refused below rather than silently cut.
  std::string bytes(kMapFileCap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case; only bad means an
  // I/O error.
  if (in.bad()) return fail(AppError::query("unreadable: " + last_os_failure().message));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMapFileCap) return fail(AppError::query("the file is larger than 2 MB"));
  return std::optional<std::string>(std::move(bytes));
}

Result<void> write_capped_json(const fs::path& path, std::string_view bytes) {
  // Checked before anything is created or replaced, so an oversized save leaves the previous file
  // as it was.
  if (bytes.size() > kMapFileCap)
    return fail(AppError::query("this would be larger than 2 MB: remove some items first"));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(app_error_from_io(error));
  // A crash between a temporary file and its rename leaves it behind; every
  // file of the folder is the store's, so any save clears them all.
  atomic_file::sweep_stale_temps_in(path.parent_path());
  auto written = atomic_file::write_via_temp(path, bytes);
  if (!written) return fail(app_error_from_io(written.error()));
  return {};
}

Result<std::vector<VirtualFk>> load_vfks(const MapStore& store, std::string_view connection_id) {
  return load_list<VirtualFk>(store, connection_id, kVfksFile);
}
Result<std::vector<ObjectNote>> load_notes(const MapStore& store, std::string_view connection_id) {
  return load_list<ObjectNote>(store, connection_id, kNotesFile);
}
Result<std::vector<StoredEvidence>> load_evidence(const MapStore& store, std::string_view connection_id) {
  return load_list<StoredEvidence>(store, connection_id, kEvidenceFile);
}
Result<std::vector<std::string>> load_rejected(const MapStore& store, std::string_view connection_id) {
  return load_list<std::string>(store, connection_id, kRejectedFile);
}
Result<std::vector<Domain>> load_domains(const MapStore& store, std::string_view connection_id) {
  auto domains = load_list<Domain>(store, connection_id, kDomainsFile);
  // Only accepted domains are saved ones; the rest go at the next write.
  if (domains) std::erase_if(*domains, [](const Domain& domain) { return !domain.accepted_at; });
  return domains;
}

Result<std::unordered_set<std::string>> load_rejected_set(const MapStore& store, std::string_view connection_id) {
  auto ids = load_rejected(store, connection_id);
  if (!ids) return fail(std::move(ids).error());
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

Result<void> save_vfks(const MapStore& store, std::string_view connection_id, const std::vector<VirtualFk>& links) {
  return save_list(store, connection_id, kVfksFile, links);
}
Result<void> save_notes(const MapStore& store, std::string_view connection_id, const std::vector<ObjectNote>& notes) {
  return save_list(store, connection_id, kNotesFile, notes);
}
Result<void> save_evidence(const MapStore& store, std::string_view connection_id,
                           const std::vector<StoredEvidence>& records) {
  return save_list(store, connection_id, kEvidenceFile, records);
}
Result<void> save_rejected(const MapStore& store, std::string_view connection_id, const std::vector<std::string>& ids) {
  return save_list(store, connection_id, kRejectedFile, ids);
}
Result<void> save_domains(const MapStore& store, std::string_view connection_id, const std::vector<Domain>& domains) {
  return save_list(store, connection_id, kDomainsFile, domains);
}

// Adds or replaces a link and returns it as stored. A matching id replaces everything but
// created_at; an empty or unknown id leads to an append under a fresh id, so the caller must take
// the id from the result.
Result<VirtualFk> upsert_vfk(const MapStore& store, std::string_view connection_id, VirtualFk link) {
  link.note = trimmed_note(link.note);
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto links = load_vfks(store, connection_id);
  if (!links) return fail(std::move(links).error());
  const std::string now = utc_now_rfc3339();
  auto stored = link.id.empty() ? links->end()
                                : std::ranges::find_if(*links, [&](const VirtualFk& old) { return old.id == link.id; });
  if (stored != links->end()) {
    // Must run before the assignment overwrites stored; the creation time passed by the caller is
    // ignored.
    link.created_at = stored->created_at;
    *stored = link;
  } else {
    // Only growth is capped: with 2000 links stored, a replacement still works.
    if (links->size() >= kMaxDeclaredLinks) return fail(AppError::query("too many declared links on this connection"));
    auto id = new_record_id();
    if (!id) return fail(std::move(id).error());
    link.id = std::move(*id);
    link.created_at = now;
    links->push_back(link);
  }
  auto saved = save_vfks(store, connection_id, *links);
  if (!saved) return fail(std::move(saved).error());
  return link;
}

Result<void> delete_vfk(const MapStore& store, std::string_view connection_id, std::string_view link_id) {
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto links = load_vfks(store, connection_id);
  if (!links) return fail(std::move(links).error());
  std::erase_if(*links, [&](const VirtualFk& link) { return link.id == link_id; });
  return save_vfks(store, connection_id, *links);
}

// The note is checked before the lock is taken, so bad input is refused without waiting for other
// changes.
Result<ObjectNote> upsert_note(const MapStore& store, std::string_view connection_id, ObjectNote note) {
  auto checked = checked_note(std::move(note));
  if (!checked) return fail(std::move(checked).error());
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto notes = load_notes(store, connection_id);
  if (!notes) return fail(std::move(notes).error());
  const std::string now = utc_now_rfc3339();
  auto stored = checked->id.empty()
                    ? notes->end()
                    : std::ranges::find_if(*notes, [&](const ObjectNote& old) { return old.id == checked->id; });
  ObjectNote result;
  if (stored != notes->end()) {
    if (stored->node != checked->node) return fail(AppError::query("a note can't move to another object"));
    stored->text = std::move(checked->text);
    stored->updated_at = now;
    result = *stored;
  } else {
    if (notes->size() >= kMaxNotes) return fail(AppError::query("too many notes on this connection"));
    auto id = new_record_id();
    if (!id) return fail(std::move(id).error());
    result = ObjectNote{std::move(*id), std::move(checked->node), std::move(checked->text), now, now};
    notes->push_back(result);
  }
  auto saved = save_notes(store, connection_id, *notes);
  if (!saved) return fail(std::move(saved).error());
  return result;
}

Result<void> delete_note(const MapStore& store, std::string_view connection_id, std::string_view note_id) {
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto notes = load_notes(store, connection_id);
  if (!notes) return fail(std::move(notes).error());
  std::erase_if(*notes, [&](const ObjectNote& note) { return note.id == note_id; });
  return save_notes(store, connection_id, *notes);
}

// Merges new evidence for a link and lifts its rejection. Evidence is saved first and the rejected
// list second, and the two writes aren't one transaction: if the second step fails, the error is
// returned but the evidence stays.
Result<void> record_evidence(const MapStore& store, std::string_view connection_id, StoredEvidence record) {
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto records = load_evidence(store, connection_id);
  if (!records) return fail(std::move(records).error());
  auto stored =
      std::ranges::find_if(*records, [&](const StoredEvidence& old) { return old.edge.id == record.edge.id; });
  if (stored != records->end()) {
    // Only the evidence items are merged. The stored edge keeps its other fields and its place in
    // the list, so an update doesn't make it newer for keep_newest.
    replace_items_of_kind(stored->edge, record.edge.evidence);
  } else {
    records->push_back(std::move(record));
  }
  keep_newest(*records, kMaxStoredEvidence);
  auto saved = save_evidence(store, connection_id, *records);
  if (!saved) return saved;
  auto rejected = load_rejected(store, connection_id);
  if (!rejected) return fail(std::move(rejected).error());
  std::unordered_set<std::string> kept_ids;
  for (const StoredEvidence& kept : *records) kept_ids.insert(kept.edge.id);
  const std::size_t removed = std::erase_if(*rejected, [&](const std::string& id) { return kept_ids.contains(id); });
  if (removed == 0) return {};
  return save_rejected(store, connection_id, *rejected);
}

// Rejects a link and removes its verified_values items. The order is the reverse of
// record_evidence: the rejected list is saved first, so a damaged evidence file gives an error
// with the rejection already stored.
Result<void> record_rejection(const MapStore& store, std::string_view connection_id, std::string_view link_id) {
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto rejected = load_rejected(store, connection_id);
  if (!rejected) return fail(std::move(rejected).error());
  // A repeated id keeps its old place instead of moving to the end, so keep_newest still counts it
  // from its first rejection.
  if (std::ranges::find(*rejected, link_id) == rejected->end()) rejected->emplace_back(link_id);
  keep_newest(*rejected, kMaxRejected);
  auto saved = save_rejected(store, connection_id, *rejected);
  if (!saved) return saved;
  auto records = load_evidence(store, connection_id);
  if (!records) return fail(std::move(records).error());
  bool names_link = false;
  for (StoredEvidence& record : *records) {
    if (record.edge.id != link_id) continue;
    std::erase_if(record.edge.evidence,
                  [](const Evidence& item) { return item.kind == EvidenceKind::verified_values; });
  }
  // Removes each record with no evidence left. A link that had only a verified item vanishes here;
  // one that also has observed history stays with that item.
  const std::size_t dropped =
      std::erase_if(*records, [](const StoredEvidence& record) { return record.edge.evidence.empty(); });
  names_link = std::ranges::any_of(*records, [&](const StoredEvidence& record) { return record.edge.id == link_id; });
  // A record that still names the link may have lost items above, so it forces a write even when
  // dropped is 0. When neither holds, nothing changed and the file isn't touched.
  if (dropped == 0 && !names_link) return {};
  return save_evidence(store, connection_id, *records);
}

// Takes no lock itself, because the record functions do and the mutex can't be taken twice. What
// gets stored on a confirmation is the edge with its own evidence, not the evidence inside the
// outcome. A missing edge or any other outcome succeeds without touching the disk.
Result<void> store_check_outcome(const MapStore& store, std::string_view connection_id, const CheckedLink& checked) {
  if (!checked.edge) return {};
  if (std::holds_alternative<VerifyConfirmed>(checked.outcome.value)) {
    return record_evidence(store, connection_id, StoredEvidence{*checked.edge});
  }
  if (std::holds_alternative<VerifyContradicted>(checked.outcome.value)) {
    return record_rejection(store, connection_id, checked.edge->id);
  }
  return {};
}

}  // namespace pelmar

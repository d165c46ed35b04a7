/*
 * Records on disk which target a process is working on, so that its leftovers can be cleared if it
 * dies. note_target writes a small JSON note and returns a TargetNote that deletes it when
 * destroyed. A note that outlives its process is found by sweep_noted_targets, which clears what
 * was left beside the target and then the note.
 */
#include "atomic_file/target_notes.hpp"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "atomic_file/atomic_file.hpp"

namespace pelmar::atomic_file {

namespace fs = std::filesystem;

namespace {

// A note holds a process id and a path; anything larger isn't one.
constexpr std::size_t kMaxNoteBytes = 16384;

// Tells apart the notes of one process, threads included; the process id in the name does so
// between processes.
std::atomic<std::uint64_t> note_counter{0};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

fs::path target_notes_folder(const fs::path& data_dir) { return data_dir / "jobs" / "working"; }

TargetNote& TargetNote::operator=(TargetNote&& other) noexcept {
  // Without this test, assigning a note to itself would delete its file while still holding the
  // path.
  if (this != &other) {
    if (note_) remove_quietly(*note_);
    // Leaves the other note empty, so its destructor deletes nothing.
    note_ = std::exchange(other.note_, std::nullopt);
  }
  return *this;
}

TargetNote::~TargetNote() {
  if (note_) remove_quietly(*note_);
}

Result<TargetNote> note_target(const fs::path& folder, const fs::path& target, bool part) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(state_file_unwritable(folder, error));
  const fs::path absolute = fs::absolute(target, error);
  const nlohmann::json note = {
      {"pid", static_cast<long>(::getpid())}, {"target", (error ? target : absolute).string()}, {"part", part}};
  const fs::path file =
      folder / (std::to_string(::getpid()) + "-" + std::to_string(note_counter.fetch_add(1)) + ".json");
  // By default dump throws on a string that isn't UTF-8, which a path may be; replace substitutes
  // the bad bytes instead.
  auto written = write_atomic(file, note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!written) return fail(state_file_unwritable(file, written.error()));
  return TargetNote(file);
}

void sweep_noted_targets(const fs::path& folder) {
  std::error_code error;
  // A folder that can't be opened sets the error, and the loop doesn't run.
  fs::directory_iterator item(folder, error);
  for (; !error && item != fs::directory_iterator(); item.increment(error)) {
    if (item->path().extension() != ".json") continue;
    auto bytes = detail::read_utf8_file(item->path(), kMaxNoteBytes);
    if (!bytes || !bytes->has_value() || (*bytes)->size() > kMaxNoteBytes) continue;
    // Parsing without exceptions gives a discarded value for bad JSON, which the is_object test
    // below turns away. That test must come first, as value() throws on anything but an object.
    const auto note = nlohmann::json::parse(**bytes, nullptr, false);
    if (!note.is_object() || !note.value("pid", nlohmann::json()).is_number_integer() ||
        !note.value("target", nlohmann::json()).is_string())
      continue;
    // Notes of live processes, this one's included, are left alone.
    if (!process_is_gone(note["pid"].get<long>())) continue;
    const fs::path target = note["target"].get<std::string>();
    if (note.value("part", false)) {
      // For a target "a.bin" this removes "a.bin.part".
      remove_quietly(fs::path(target.native() + ".part"));
    } else {
      sweep_dead_process_temps(target);
    }
    // The note goes last, so a sweep cut short before this leaves it for the next one to find.
    remove_quietly(item->path());
  }
}

}  // namespace pelmar::atomic_file

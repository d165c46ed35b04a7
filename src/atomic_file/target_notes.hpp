// Notes of the files a job is writing beside targets anywhere on disk (an
// export's temporary file, a backup's "<target>.part"): one small file per
// job in a folder of the data directory, kept while the job runs. A program
// killed mid-job leaves its note, and the next start removes the pieces the
// dead process left beside that target.
#pragma once

#include <filesystem>
#include <optional>

#include "errors/app_error.hpp"

namespace pelmar::atomic_file {

// "jobs/working" in the data directory.
std::filesystem::path target_notes_folder(const std::filesystem::path& data_dir);

// Removes its note when dropped, the job over either way.
class TargetNote {
 public:
  TargetNote() = default;
  explicit TargetNote(std::filesystem::path note) : note_(std::move(note)) {}
  TargetNote(TargetNote&& other) noexcept : note_(std::exchange(other.note_, std::nullopt)) {}
  TargetNote& operator=(TargetNote&& other) noexcept;
  TargetNote(const TargetNote&) = delete;
  TargetNote& operator=(const TargetNote&) = delete;
  ~TargetNote();

 private:
  std::optional<std::filesystem::path> note_;
};

// `part`: the job writes "<target>.part" rather than a temporary file of its own.
Result<TargetNote> note_target(const std::filesystem::path& folder, const std::filesystem::path& target, bool part);

// For each note of a process that is gone: the target's temporary files of
// dead processes, or its "<target>.part", are removed, then the note. Never fails.
void sweep_noted_targets(const std::filesystem::path& folder);

}  // namespace pelmar::atomic_file

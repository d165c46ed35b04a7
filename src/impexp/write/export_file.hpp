// The output of a text export: a temporary file beside the target behind a
// 256 KiB buffer, optionally through a gzip stream of level 6 (one member,
// no name, time 0, operating system unknown). `commit`
// ends the stream, flushes, syncs and renames the file over the target;
// dropping the file without a commit removes the temporary file, so a failed
// or cancelled export never leaves a partial file or touches an existing one.
// The write-back of each finished 8 MiB starts as the file grows, so the
// final sync has little left to write (a large export would otherwise wait
// at its end for every byte to reach the disk).
// `write` and `commit` are called from one thread; with gzip, a thread of
// the file's own deflates and writes filled buffers, and its write error is
// told by a later `write` or by `commit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::size_t kExportBufferBytes = 262144;
inline constexpr int kExportGzipLevel = 6;
inline constexpr std::string_view kExportWriteFailed = "couldn't write the export file: ";
inline constexpr std::uint64_t kExportWriteBackBytes = 8 << 20;

// A fresh name beside the target for the file being written.
std::filesystem::path export_temp_path(const std::filesystem::path& target);

// How every export ends: syncs `fd`, closes it (also on failure) and renames
// `temp` over `target`, so a file takes the target's name only once its bytes
// are on disk. Returns the system's error, empty on success.
std::error_code sync_into_place(int fd, const std::filesystem::path& temp, const std::filesystem::path& target);

class ExportFile {
 public:
  // Creates the temporary file; its error is the system's text (kind internal).
  static Result<std::unique_ptr<ExportFile>> create(const std::filesystem::path& target, bool gzip);
  // The same with a working file of the caller's naming, created or
  // truncated (a database dump writes "<target>.part").
  static Result<std::unique_ptr<ExportFile>> create_at(const std::filesystem::path& target,
                                                       const std::filesystem::path& working, bool gzip);
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // Writes all the bytes; errors are worded "couldn't write the export file: …".
  Result<void> write(std::string_view bytes);
  Result<void> commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  struct Gzip;
  ExportFile(std::filesystem::path target, std::filesystem::path temp, int fd);
  Result<void> flush_buffer();
  Result<void> write_out(std::string_view bytes);
  Result<void> deflate_into_buffer(std::string_view bytes, bool end);
  void start_gzip();
  void compress_handed();  // the compressor thread's loop
  // Waits for the compressor, then gives it the input; at the end, also waits for the stream's last bytes.
  Result<void> hand_over(bool end);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;       // bytes handed to the system
  std::uint64_t written_back_ = 0;  // of which the write-back has started
  std::unique_ptr<Gzip> gzip_;
  bool committed_ = false;
};

}  // namespace pelmar

/*
 * Gathers an export's text in a buffer and writes it to a working file that gets the target's name
 * only in `commit`. Without gzip everything runs on the calling thread. With gzip, `write` fills
 * `Gzip::input`, `hand_over` swaps it with `handed`, and the compressor thread deflates that into
 * `buffer_` and writes it. While that thread runs, the stream, `buffer_`, the descriptor and the
 * byte counts belong to it, so `commit` and the destructor join it before touching them.
 */
#include "impexp/write/export_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "atomic_file/atomic_file.hpp"

namespace pelmar {

namespace {

// Tells apart the temporary names of one process, even for exports to the same target at once; the
// process id in the name separates processes.
std::atomic<unsigned> temp_counter{0};

AppError write_failed(std::string_view reason) {
  return AppError::internal(std::string(kExportWriteFailed) + std::string(reason));
}

AppError write_failed_errno(int error) { return write_failed(std::generic_category().message(error)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(write_failed_errno(errno));
    }
    // Nothing written and no error would repeat forever, so it counts as an I/O error.
    if (written == 0) return fail(write_failed_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::error_code sync_into_place(int fd, const std::filesystem::path& temp, const std::filesystem::path& target) {
  const bool synced = ::fsync(fd) == 0;
  // Saved before `close`, which may overwrite errno.
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) return {sync_error, std::generic_category()};
  if (!closed) return {errno, std::generic_category()};
  if (::rename(temp.c_str(), target.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::filesystem::path export_temp_path(const std::filesystem::path& target) {
  atomic_file::sweep_dead_process_temps(target);
  return target.parent_path() / (atomic_file::temp_prefix(target) + std::to_string(::getpid()) + "-" +
                                 std::to_string(temp_counter.fetch_add(1)));
}

// The stream, and the hand-over of filled input buffers to the thread that
// deflates them and writes the file, so that compressing overlaps making the
// text as it does in a `dump | gzip` pipe. deflate's output does not depend on
// how its input is cut, so the file is the same bytes.
struct ExportFile::Gzip {
  z_stream stream{};
  gz_header header{};  // zlib reads it while the first bytes go out, so it lives as long as the stream
  std::string input;   // filled by `write`, on the writing thread

  // Guards the fields from `handed` to `error`. The compressor reads `handed` unlocked, which
  // works because `hand_over` leaves it alone while `busy` is set.
  std::mutex mutex;
  std::condition_variable changed;
  std::string handed;  // the compressor's while `busy`
  bool busy = false;
  bool end = false;
  bool stop = false;
  std::optional<AppError> error;  // the compressor's first failure, told at the next hand-over
  std::thread compressor;

  Gzip() {
    // 15 is zlib's largest window; the added 16 asks for a gzip wrapper, which `deflateSetHeader`
    // needs.
    deflateInit2(&stream, kExportGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    header.os = 255;  // the file is the same whatever system wrote it
    deflateSetHeader(&stream, &header);
    input.reserve(kExportBufferBytes);
  }
  ~Gzip() { deflateEnd(&stream); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // A buffer already handed over is still compressed, as the loop looks at `busy` before `stop`.
  // After `commit` the destructor's call finds the thread joined and returns.
  void stop_compressor() {
    if (!compressor.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    compressor.join();
  }
};

void ExportFile::start_gzip() {
  // Set before the thread starts, because the thread reads it at once.
  gzip_ = std::make_unique<Gzip>();
  gzip_->compressor = std::thread([this] { compress_handed(); });
}

void ExportFile::compress_handed() {
  Gzip& gzip = *gzip_;
  std::unique_lock lock(gzip.mutex);
  for (;;) {
    gzip.changed.wait(lock, [&gzip] { return gzip.busy || gzip.stop; });
    if (!gzip.busy) return;
    const bool end = gzip.end;
    lock.unlock();
    Result<void> done = deflate_into_buffer(gzip.handed, end);
    // Writes the last bytes before `busy` clears, so `hand_over(true)` learns of their errors too.
    if (done && end) done = flush_buffer();
    lock.lock();
    // The next swap makes this string the input again; left full, its text would be compressed
    // twice.
    gzip.handed.clear();
    gzip.busy = false;
    if (!done && !gzip.error) gzip.error = std::move(done).error();
    gzip.changed.notify_all();
    if (end || gzip.error) return;
  }
}

Result<void> ExportFile::hand_over(bool end) {
  Gzip& gzip = *gzip_;
  std::unique_lock lock(gzip.mutex);
  gzip.changed.wait(lock, [&gzip] { return !gzip.busy; });
  // Checked before the swap: after an error the thread has ended, and nobody would clear `busy`
  // again.
  if (gzip.error) return fail(*gzip.error);
  std::swap(gzip.input, gzip.handed);
  gzip.busy = true;
  gzip.end = end;
  gzip.changed.notify_all();
  if (!end) return {};
  gzip.changed.wait(lock, [&gzip] { return !gzip.busy; });
  if (gzip.error) return fail(*gzip.error);
  return {};
}

Result<std::unique_ptr<ExportFile>> ExportFile::create(const std::filesystem::path& target, bool gzip) {
  const std::filesystem::path temp = export_temp_path(target);
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::internal(std::generic_category().message(errno)));
  std::unique_ptr<ExportFile> file(new ExportFile(target, temp, fd));
  if (gzip) file->start_gzip();
  return file;
}

Result<std::unique_ptr<ExportFile>> ExportFile::create_at(const std::filesystem::path& target,
                                                          const std::filesystem::path& working, bool gzip) {
  const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::internal(std::generic_category().message(errno)));
  std::unique_ptr<ExportFile> file(new ExportFile(target, working, fd));
  if (gzip) file->start_gzip();
  return file;
}

ExportFile::ExportFile(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
  buffer_.reserve(kExportBufferBytes);
}

ExportFile::~ExportFile() {
  // First, since the thread may still be writing to the descriptor closed next.
  if (gzip_) gzip_->stop_compressor();
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
  }
}

Result<void> ExportFile::flush_buffer() {
  auto written = write_out(buffer_);
  buffer_.clear();
  return written;
}

Result<void> ExportFile::write_out(std::string_view bytes) {
  if (auto written = write_all(fd_, bytes); !written) return written;
  written_ += bytes.size();
  if (written_ - written_back_ >= kExportWriteBackBytes) {
    // Only starts the write-back: its errors, if any, are the final fsync's to tell.
    ::sync_file_range(fd_, static_cast<off64_t>(written_back_), static_cast<off64_t>(written_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
  return {};
}

Result<void> ExportFile::deflate_into_buffer(std::string_view bytes, bool end) {
  z_stream& stream = gzip_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  char out[65536];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof out;
    const int status = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) return fail(write_failed("the gzip stream failed"));
    const std::size_t produced = sizeof out - stream.avail_out;
    buffer_.append(out, produced);
    if (buffer_.size() >= kExportBufferBytes) {
      if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    // A full `out` can mean that zlib holds more output, so running out of input isn't enough to
    // stop. At the end only Z_STREAM_END shows that the trailer is out.
    if (end ? status == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) return {};
  }
}

Result<void> ExportFile::write(std::string_view bytes) {
  if (gzip_) {
    gzip_->input += bytes;
    return gzip_->input.size() >= kExportBufferBytes ? hand_over(false) : Result<void>{};
  }
  // With 200,000 bytes waiting, a piece of 100,000 would pass 262,144, so the buffer goes out
  // first. A piece as large as the buffer is then written directly, after the older bytes, which
  // keeps the order.
  if (buffer_.size() + bytes.size() > kExportBufferBytes) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (bytes.size() >= kExportBufferBytes) return write_out(bytes);
  }
  buffer_.append(bytes);
  return {};
}

Result<void> ExportFile::commit() {
  if (gzip_) {
    auto ended = hand_over(true);
    // Joined even when the stream failed. After a good end `buffer_` is already empty and the
    // flush below writes nothing.
    gzip_->stop_compressor();
    if (!ended) return ended;
  }
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  // `sync_into_place` closes the descriptor even on failure, so `fd_` is given up first; otherwise
  // the destructor would close that number again.
  if (const std::error_code placed = sync_into_place(std::exchange(fd_, -1), temp_, target_)) {
    return fail(write_failed(placed.message()));
  }
  committed_ = true;
  return {};
}

}  // namespace pelmar

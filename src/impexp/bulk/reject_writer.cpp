/*
 * Keeps the rows a load sets aside as lines of a CSV file. Nothing touches the disk until the
 * first reject with a path opens the file and writes its header; later ones append to the same
 * buffered stream. finish_rejects has to be the last call: a reject written after it would open
 * the path again and truncate it.
 */
#include "impexp/bulk/reject_writer.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kRejectBufferBytes = 8192;

// "bad\r\nmore" gives "bad"; the '\r' is dropped only where a line break was cut.
std::string first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.size() < message.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

Result<void> write_all(std::FILE* file, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return fail(last_os_failure());
  return {};
}

}  // namespace

RejectWriter::RejectWriter(std::vector<std::string> columns, std::optional<std::filesystem::path> path)
    : columns_(std::move(columns)), path_(std::move(path)) {}

Result<void> RejectWriter::open() {
  if (path_->has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path_->parent_path(), error);
    if (error) return fail(app_error_from_io(error));
  }
  errno = 0;
  std::unique_ptr<std::FILE, Close> file(std::fopen(path_->c_str(), "wb"));
  if (!file) return fail(last_os_failure());
  std::setvbuf(file.get(), nullptr, _IOFBF, kRejectBufferBytes);
  if (auto written = write_all(file.get(), join_texts(reject_header_fields(columns_), ",") + "\n"); !written) {
    return written;
  }
  // Kept only once the header is written: if that fails, the local handle closes the file and the
  // next reject starts it anew.
  file_ = std::move(file);
  return {};
}

Result<void> RejectWriter::write_reject(std::uint64_t row_number, std::string_view message,
                                        const std::vector<ImportValue>& values) {
  ++count_;
  if (!path_) return {};
  if (!file_) {
    if (auto opened = open(); !opened) return opened;
  }
  std::string line = std::to_string(row_number) + "," + csv_quote_field(first_line(message));
  for (const std::string& field : reject_cell_fields(values)) line += "," + field;
  line.push_back('\n');
  return write_all(file_.get(), line);
}

Result<std::optional<std::string>> RejectWriter::finish_rejects() {
  if (file_) {
    // Released first because fclose ends the stream even when it fails, and Close must not close
    // it again.
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0;
    // Taken before fclose can change errno; a write error of buffered lines may show only at this
    // flush.
    const auto flush_error = last_os_failure();
    const bool closed = std::fclose(file) == 0;
    if (!flushed) return fail(flush_error);
    if (!closed) return fail(last_os_failure());
  }
  if (count_ >= 1 && path_) return std::optional<std::string>(path_->string());
  return std::optional<std::string>();
}

}  // namespace pelmar

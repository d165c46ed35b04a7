#include "audit/audit_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_io.hpp"
#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailWindow = 131072;
// Most heads are in the last line: a record is a few hundred bytes.
constexpr std::size_t kNearTailWindow = 8192;
constexpr std::size_t kRecordFieldCount = 18;
constexpr std::size_t kMonthPrefixBytes = 7;
// The reserved room at a month file's end is read back in pieces of this size.
constexpr std::size_t kZeroScanPiece = 65536;

// The record reader lets a null hash pass as absent; a line refuses it.
bool has_null_hash(const json::Node& node) {
  if (node.kind == json::NodeKind::object) {
    return std::ranges::any_of(
        node.members, [](const json::Member& member) { return member.key == "hash" && member.value.is_null(); });
  }
  return node.kind == json::NodeKind::array && node.items.size() == kRecordFieldCount && node.items.back().is_null();
}

// The last `window` bytes of the file's records.
Result<std::string> read_tail(const fs::path& file, std::size_t window) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(app_error_from_io(last_os_error()));
  struct stat info {};
  if (fstat_without_times(fd.get(), &info) != 0) return fail(app_error_from_io(last_os_error()));
  auto records_end = audit_file_records_end(fd.get(), static_cast<std::uint64_t>(info.st_size));
  if (!records_end) return fail(std::move(records_end).error());
  const auto length = static_cast<std::size_t>(*records_end);
  const std::size_t start = length > window ? length - window : 0;
  std::string bytes(length - start, '\0');
  auto filled = read_at(fd.get(), bytes, static_cast<off_t>(start));
  if (!filled) return fail(std::move(filled).error());
  bytes.resize(*filled);
  return bytes;
}

// The last readable record of a window of a file's end, read line by line
// from its end; only the lines tried are decoded. A window that doesn't
// start the file holds one byte before it, so its first whole line follows
// its first line feed; what comes before that is left out.
std::optional<Record> last_record_in(std::string_view bytes, bool first_line_may_be_cut) {
  std::size_t end = bytes.size();
  while (true) {
    const std::size_t newline = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    if (newline == std::string_view::npos && first_line_may_be_cut) return std::nullopt;
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = without_room(bytes.substr(start, end - start));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto record = parse_audit_line(lossy_utf8(line))) return record;
    if (newline == std::string_view::npos) return std::nullopt;
    end = newline;
  }
}

}  // namespace

bool is_month_file_name(std::string_view name) {
  if (name.size() != 13 || !name.ends_with(".jsonl") || name[4] != '-') return false;
  for (std::size_t index : {0, 1, 2, 3, 5, 6}) {
    if (!is_ascii_digit(name[index])) return false;
  }
  return true;
}

Result<std::vector<fs::path>> list_audit_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<fs::path>();
  if (error) return fail(app_error_from_io(error));
  std::vector<fs::path> files;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return fail(app_error_from_io(error));
    const fs::path& path = entries->path();
    if (is_month_file_name(lossy_utf8(path.filename().native()))) files.push_back(path);
  }
  if (error) return fail(app_error_from_io(error));
  std::ranges::sort(files);
  return files;
}

std::optional<Record> parse_audit_line(std::string_view line) {
  auto node = json::parse_text(line);
  if (!node || has_null_hash(*node)) return std::nullopt;
  auto record = record::read_node<Record>(*node);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string_view without_room(std::string_view line) {
  const std::size_t first = line.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

std::vector<std::string_view> audit_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        without_room(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Result<std::vector<Record>> read_audit_records(const fs::path& folder, const std::optional<std::string>& from,
                                               const std::function<bool(const Record&)>& accept) {
  auto files = list_audit_files(folder);
  if (!files) return fail(std::move(files).error());
  const bool skip_old_months = from && from->size() >= kMonthPrefixBytes;
  std::vector<Record> result;
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    const fs::path& file = *it;
    if (skip_old_months && file.stem().native() < std::string_view(*from).substr(0, kMonthPrefixBytes)) continue;
    auto text = atomic_file::detail::read_utf8_file(file);
    if (!text) return fail(std::move(text).error());
    if (!text->has_value()) continue;  // removed since the listing
    std::vector<Record> kept;
    const std::string_view records = std::string_view(**text).substr(0, audit_records_end(**text));
    for (std::string_view line : audit_text_lines(records)) {
      auto record = parse_audit_line(line);
      if (record && accept(*record)) kept.push_back(std::move(*record));
    }
    std::move(kept.rbegin(), kept.rend(), std::back_inserter(result));
  }
  return result;
}

std::size_t audit_records_end(std::string_view bytes) {
  const std::size_t last = bytes.find_last_not_of('\0');
  return last == std::string_view::npos ? 0 : last + 1;
}

Result<std::uint64_t> audit_file_records_end(int fd, std::uint64_t length) {
  std::string piece;
  while (length > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeroScanPiece));
    piece.resize(size);
    auto got = read_at(fd, piece, static_cast<off_t>(length - size));
    if (!got) return fail(std::move(got).error());
    // A file cut meanwhile ends where its bytes end.
    if (*got < size) return length - size + audit_records_end(std::string_view(piece).substr(0, *got));
    if (const std::size_t end = audit_records_end(piece); end > 0) return length - size + end;
    length -= size;
  }
  return std::uint64_t{0};
}

Result<std::optional<Record>> last_audit_record(const fs::path& month_file) {
  // Every append asks: the last lines first, the whole window only when none of them reads.
  auto near = read_tail(month_file, kNearTailWindow + 1);
  if (!near) return fail(std::move(near).error());
  const bool whole_file = near->size() <= kNearTailWindow;
  if (std::optional<Record> record = last_record_in(*near, !whole_file); record || whole_file) return record;
  auto bytes = read_tail(month_file, kTailWindow + 1);
  if (!bytes) return fail(std::move(bytes).error());
  return last_record_in(*bytes, bytes->size() > kTailWindow);
}

}  // namespace pelmar::audit

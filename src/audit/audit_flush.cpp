#include "audit/audit_flush.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "audit/audit_io.hpp"
#include "helpers/uuid.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

// Three words of kWordSize bytes: the records' end last written (under
// the folder lock) at 0, the end a finished flush covered at kWordSize, and
// the end the flush under way will cover at 2 * kWordSize (both under the
// flush lock). A word: magic, device, inode, run, end, then a check of
// those 40 bytes, each 8 bytes in the machine's order; the rest zero.
constexpr std::size_t kWordSize = kFlushWordSize;
constexpr std::size_t kCheckedBytes = 40;
constexpr std::array<char, 8> kMagic{'p', 'e', 'l', 'm', 'a', 'r', 'F', '1'};
using WordBytes = std::array<char, kWordSize>;

// Tells a torn or damaged word from a written one.
std::uint64_t check_of(std::span<const char> bytes) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  return hash;
}

void put(WordBytes& bytes, std::size_t at, std::uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }
std::uint64_t take(std::span<const char> bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

bool read_word(int fd, WordBytes& bytes, off_t at) {
  const auto got = read_at(fd, bytes, at);
  return got && *got == bytes.size();
}

bool pwrite_word(int fd, const WordBytes& bytes, off_t at) {
  return write_all_at(fd, std::string_view(bytes.data(), bytes.size()), at).has_value();
}

// Both words as they are now, each only where it reads whole and with its
// check: they are read outside the lock under which they are written.
struct Words {
  std::optional<FlushWord> written;
  std::optional<FlushWord> flushed;
};
Words read_words(int fd) {
  std::array<char, 2 * kWordSize> bytes{};
  const auto got = read_at(fd, bytes, 0);
  const std::span<const char> read(bytes.data(), got ? *got : 0);
  const auto word = [&](std::size_t index) {
    return read.size() >= (index + 1) * kWordSize ? decode_flush_word(read.subspan(index * kWordSize, kWordSize))
                                                  : std::nullopt;
  };
  return Words{word(0), word(1)};
}

// A run of words begins wherever the records' ends can't be shown to follow
// on from the word before; random, so that no run comes back.
std::optional<std::uint64_t> new_run() {
  std::array<std::uint8_t, 8> bytes{};
  if (!fill_secure_random(bytes)) return std::nullopt;
  std::uint64_t run = 0;
  std::memcpy(&run, bytes.data(), bytes.size());
  return run;
}

}  // namespace

std::array<char, kFlushWordSize> encode_flush_word(const FlushWord& word) {
  WordBytes bytes{};
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  put(bytes, 8, word.file.device);
  put(bytes, 16, word.file.inode);
  put(bytes, 24, word.run);
  put(bytes, 32, word.end);
  put(bytes, kCheckedBytes, check_of(std::span<const char>(bytes.data(), kCheckedBytes)));
  return bytes;
}

std::optional<FlushWord> decode_flush_word(std::span<const char> bytes) {
  if (bytes.size() < kWordSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  if (take(bytes, kCheckedBytes) != check_of(bytes.first(kCheckedBytes))) return std::nullopt;
  return FlushWord{FlushedFile{take(bytes, 8), take(bytes, 16)}, take(bytes, 24), take(bytes, 32)};
}

SharedFlush::SharedFlush(fs::path folder) : path_(std::move(folder) / kFlushFileName) {}

bool SharedFlush::opened() {
  if (file_.valid()) return true;
  if (unusable_) return false;
  UniqueFd file(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    unusable_ = true;
    return false;
  }
  file_ = std::move(file);
  return true;
}

void SharedFlush::forget() {
  file_ = UniqueFd(-1);
  unusable_ = false;
}

std::optional<FlushWord> SharedFlush::written(const FlushedFile& file, off_t start, off_t end) {
  if (!opened()) return std::nullopt;
  WordBytes bytes{};
  const std::optional<FlushWord> last = read_word(file_.get(), bytes, 0) ? decode_flush_word(bytes) : std::nullopt;
  // Within a run the ends only grow, each written after its records: an end
  // a flush covered is of records written before it began.
  FlushWord next{file, 0, static_cast<std::uint64_t>(end)};
  if (last && last->file == file && last->end <= static_cast<std::uint64_t>(start)) {
    next.run = last->run;
  } else if (const auto run = new_run()) {
    next.run = *run;
  } else {
    return std::nullopt;
  }
  if (!pwrite_word(file_.get(), encode_flush_word(next), 0)) return std::nullopt;
  return next;
}

Result<void> SharedFlush::flush_own(int month_fd) {
  own_flushes_.fetch_add(1);
  if (::fdatasync(month_fd) != 0) return fail(last_os_failure());
  return {};
}

bool SharedFlush::followed(const FlushWord& mine) const {
  return written_seen_ && written_seen_->file == mine.file && written_seen_->run == mine.run &&
         written_seen_->end > mine.end;
}

Result<void> SharedFlush::flush(const std::optional<FlushWord>& mine, int month_fd) {
  written_seen_.reset();
  if (!mine || !opened()) return flush_own(month_fd);
  const auto reaches = [&](const std::optional<FlushWord>& word) {
    return word && word->file == mine->file && word->run == mine->run && word->end >= mine->end;
  };
  // A flushed word is written once its flush returned, so a read without
  // the lock tells as well of a flush that finished meanwhile.
  const Words seen = read_words(file_.get());
  written_seen_ = seen.written;
  if (reaches(seen.flushed)) return {};
  // A flush under way is waited for: either it reaches these records, or
  // the one after it covers every record written meanwhile, and the writers
  // that came during it share that one.
  if (flock_retrying(file_.get(), LOCK_EX) != 0) return flush_own(month_fd);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{file_.get()};

  const Words words = read_words(file_.get());
  written_seen_ = words.written;
  if (reaches(words.flushed)) return {};
  // Every record up to the written end was written before this flush begins.
  FlushWord flushed = *mine;
  if (words.written && words.written->file == mine->file && words.written->run == mine->run)
    flushed.end = std::max(flushed.end, words.written->end);
  // Read by writers that wait only for a flush that will reach their records.
  (void)pwrite_word(file_.get(), encode_flush_word(flushed), static_cast<off_t>(2 * kWordSize));
  if (auto own = flush_own(month_fd); !own) return own;
  (void)pwrite_word(file_.get(), encode_flush_word(flushed), static_cast<off_t>(kWordSize));
  return {};
}

}  // namespace pelmar::audit

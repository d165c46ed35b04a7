/*
 * Condenses stat's answer into an array of seven numbers that can be compared whole, and judges by
 * its times whether it is old enough to rely on. stamp_settled picks the times by position, so the
 * order file_stamp fills in must stay.
 */
#include "atomic_file/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace pelmar {

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(info.st_dev),
                   static_cast<std::int64_t>(info.st_ino),
                   info.st_size,
                   info.st_mtim.tv_sec,
                   info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec,
                   info.st_ctim.tv_nsec};
}

bool stamp_settled(const FileStamp& stamp) {
  constexpr std::int64_t kGranularitySeconds = 2;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Indexes 3 and 5 are the seconds of the modification and change times. With the later one at
  // 100, the stamp is unsettled at 102 and settled from 103; a time ahead of the clock stays
  // unsettled.
  return std::max(stamp[3], stamp[5]) + kGranularitySeconds < now;
}

}  // namespace pelmar

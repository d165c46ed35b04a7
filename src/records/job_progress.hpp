// The progress of one running job, as its "job:progress" events carry it and
// as the command-line mode reads those payloads back. Unknown totals leave
// their keys out; other keys of a payload (its "id") are ignored on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record_fields.hpp"

namespace pelmar {

struct JobProgress {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> total_rows;
  std::uint64_t rejected = 0;
  std::string phase;

  static constexpr std::string_view kRecordName = "JobProgress";
  static constexpr auto record_fields() {
    return std::tuple{record::required("rows", &JobProgress::rows),
                      record::required("bytes", &JobProgress::bytes),
                      record::omitted("totalBytes", &JobProgress::total_bytes),
                      record::omitted("totalRows", &JobProgress::total_rows),
                      record::required("rejected", &JobProgress::rejected),
                      record::required("phase", &JobProgress::phase)};
  }
  bool operator==(const JobProgress&) const = default;
};

}  // namespace pelmar

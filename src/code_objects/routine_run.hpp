// Gathering what one statement of a routine call returned: result sets
// (at most 20 per statement, 1000 rows each, the rest dropped as it
// arrives, never held), messages and the affected-row sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/routine_records.hpp"

namespace pelmar {

struct ResultEvent;

inline constexpr std::size_t kRoutineResultSets = 20;
inline constexpr std::size_t kRoutineRowsPerSet = 1000;

struct StatementResults {
  std::vector<RoutineResultSet> results;
  std::vector<std::string> messages;
  std::uint64_t affected_rows = 0;
};

// Fed the events of one statement's run in order; never fails.
class RoutineResultCollector {
 public:
  void add(ResultEvent&& event);
  StatementResults take() { return std::move(collected_); }

 private:
  StatementResults collected_;
  bool set_open_ = false;  // false while rows belong to no kept result set
};

}  // namespace pelmar

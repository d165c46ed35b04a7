/*
 * Builds a capped reference count: 1000 rows stay uncapped, while 1001 give count 1000 with capped
 * true.
 */
#include "records/catalog_details.hpp"

#include <algorithm>
#include <utility>

namespace pelmar {

ReferencingCount referencing_count(IncomingForeignKey fk, std::uint64_t referencing_rows) {
  return ReferencingCount{std::move(fk), std::min(referencing_rows, ReferencingCount::kCap),
                          referencing_rows > ReferencingCount::kCap};
}

}  // namespace pelmar

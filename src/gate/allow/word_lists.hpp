// The fixed word lists of the allow-lists (word_lists.cpp).
#pragma once

#include <string_view>
#include <unordered_set>

namespace pelmar {

// SQL words a reduced statement shows, upper-cased.
const std::unordered_set<std::string_view>& allowed_words();
// JSON plan keys whose numeric values are kept.
const std::unordered_set<std::string_view>& plan_metric_keys();
// Server settings whose plain values may be shown.
const std::unordered_set<std::string_view>& performance_settings();

}  // namespace pelmar

// Declared links: whether one fits a map, the map link it stands for, and
// the merge of a connection's declared links into a freshly built map.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxLinkColumns = 8;
inline constexpr std::size_t kMaxLinkNoteChars = 2000;

// None when the link fits; else the message of the first failed check.
std::optional<std::string> check_virtual_fk(const VirtualFk& link, const DataMap& map);
Edge declared_link_edge(const VirtualFk& link, std::string_view fallback_time);
std::pair<std::vector<Edge>, std::vector<std::pair<VirtualFk, std::string>>> split_declared_links(
    const std::vector<VirtualFk>& links, const DataMap& map, std::string_view time);
// Links that no longer fit are left out without a trace.
void merge_declared_links(DataMap& map, const std::vector<VirtualFk>& links);

}  // namespace pelmar

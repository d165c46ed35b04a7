#include <algorithm>
#include <tuple>

#include "gate/redact/policy_catalog.hpp"

namespace pelmar {

ColumnTypes::ColumnTypes(std::initializer_list<std::pair<const std::string, NameSet>> entries) {
  for (const auto& [key, types] : entries) {
    for (const std::string& type : types) add(key, type);
  }
  seal();
}

void ColumnTypes::add(std::string key, std::string_view type) {
  auto [id, fresh] = type_ids_.try_emplace(std::string(type), static_cast<std::uint32_t>(type_names_.size()));
  if (fresh) type_names_.emplace_back(type);
  entries_.push_back(Entry{std::move(key), id->second});
}

void ColumnTypes::seal() {
  const auto order = [](const Entry& left, const Entry& right) {
    return std::tie(left.key, left.type) < std::tie(right.key, right.type);
  };
  std::ranges::sort(entries_, order);
  const auto same = [](const Entry& left, const Entry& right) {
    return left.key == right.key && left.type == right.type;
  };
  entries_.erase(std::unique(entries_.begin(), entries_.end(), same), entries_.end());
  entries_.shrink_to_fit();
  sorted_ = entries_.size();
}

template <class Visit>
void ColumnTypes::visit_key(std::string_view key, Visit visit) const {
  const auto sorted_end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto at = std::lower_bound(entries_.begin(), sorted_end, key, [](const Entry& entry, std::string_view wanted) {
    return std::string_view(entry.key) < wanted;
  });
  for (; at != sorted_end && std::string_view(at->key) == key; ++at) visit(type_names_[at->type]);
  for (auto tail = sorted_end; tail != entries_.end(); ++tail) {
    if (std::string_view(tail->key) == key) visit(type_names_[tail->type]);
  }
}

bool ColumnTypes::contains(std::string_view key) const {
  bool found = false;
  visit_key(key, [&found](const std::string&) { found = true; });
  return found;
}

NameSet ColumnTypes::at(std::string_view key) const {
  NameSet types;
  visit_key(key, [&types](const std::string& type) { types.insert(type); });
  return types;
}

std::vector<std::string_view> ColumnTypes::types_of(std::string_view key) const {
  std::vector<std::string_view> types;
  visit_key(key, [&types](const std::string& type) {
    if (std::ranges::find(types, type) == types.end()) types.emplace_back(type);
  });
  return types;
}

}  // namespace pelmar

#include <algorithm>
#include <functional>
#include <tuple>

#include "gate/redact/policy_catalog.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kFirstSlots = 16;

bool fits(std::size_t size, std::string_view more, std::size_t limit) {
  return size <= limit && more.size() <= limit - size;
}

}  // namespace

ColumnNames::ColumnNames(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) insert(name);
}

std::string_view ColumnNames::name(std::uint32_t number) const {
  const std::uint32_t start = number == 0 ? 0 : ends_[number - 1];
  return std::string_view(text_).substr(start, ends_[number] - start);
}

// The slot holding `name`, or the free one where it would go.
std::size_t ColumnNames::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0 || this->name(slots_[slot] - 1) == name) return slot;
  }
}

// Kept at most three quarters full, so that a probe ends soon on a free slot.
void ColumnNames::grow() {
  std::vector<std::uint32_t> numbers = std::move(slots_);
  slots_.assign(numbers.empty() ? kFirstSlots : numbers.size() * 2, 0);
  for (const std::uint32_t number : numbers) {
    if (number != 0) slots_[slot_of(name(number - 1))] = number;
  }
}

std::optional<std::pair<std::uint32_t, bool>> ColumnNames::insert(std::string_view name) {
  if ((ends_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t slot = slot_of(name);
  if (slots_[slot] != 0) return std::pair{slots_[slot] - 1, false};
  if (!fits(text_.size(), name, text_limit_)) return std::nullopt;
  text_.append(name);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  slots_[slot] = static_cast<std::uint32_t>(ends_.size());
  return std::pair{static_cast<std::uint32_t>(ends_.size() - 1), true};
}

std::optional<std::uint32_t> ColumnNames::find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t number = slots_[slot_of(name)];
  if (number == 0) return std::nullopt;
  return number - 1;
}

void ColumnNames::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

bool operator==(const ColumnNames& names, const NameSet& set) {
  return names.size() == set.size() &&
         std::ranges::all_of(set, [&names](const std::string& name) { return names.contains(name); });
}

ColumnTypes::ColumnTypes(std::size_t text_limit)
    : text_limit_(text_limit), relations_(text_limit), types_(text_limit) {}

// Lists of a few names, which always fit.
ColumnTypes::ColumnTypes(std::initializer_list<std::pair<const std::string, NameSet>> entries) {
  for (const auto& [key, types] : entries) {
    for (const std::string& type : types) static_cast<void>(add(key, type));
  }
  seal();
}

// Split at the first dot: a lookup tries every dot, so any split finds it.
bool ColumnTypes::add(std::string_view key, std::string_view type) {
  const std::size_t dot = key.find('.');
  return dot == std::string_view::npos || add(key.substr(0, dot), key.substr(dot + 1), type);
}

bool ColumnTypes::add(std::string_view relation, std::string_view column, std::string_view type) {
  if (!fits(column_text_.size(), column, text_limit_)) return false;
  const std::optional<std::pair<std::uint32_t, bool>> relation_number = relations_.insert(relation);
  const std::optional<std::pair<std::uint32_t, bool>> type_number = types_.insert(type);
  if (!relation_number || !type_number) return false;
  const auto start = static_cast<std::uint32_t>(column_text_.size());
  column_text_.append(column);
  entries_.push_back(
      Entry{relation_number->first, start, static_cast<std::uint32_t>(column.size()), type_number->first});
  return true;
}

std::string_view ColumnTypes::column_of(const Entry& entry) const {
  return std::string_view(column_text_).substr(entry.column_start, entry.column_size);
}

void ColumnTypes::seal() {
  const auto order = [this](const Entry& left, const Entry& right) {
    return std::make_tuple(left.relation, column_of(left), left.type) <
           std::make_tuple(right.relation, column_of(right), right.type);
  };
  std::ranges::sort(entries_, order);
  const auto same = [this](const Entry& left, const Entry& right) {
    return left.relation == right.relation && left.type == right.type && column_of(left) == column_of(right);
  };
  entries_.erase(std::unique(entries_.begin(), entries_.end(), same), entries_.end());
  entries_.shrink_to_fit();
  column_text_.shrink_to_fit();
  relations_.shrink_to_fit();
  sorted_ = entries_.size();
}

template <class Visit>
void ColumnTypes::visit_column(std::uint32_t relation, std::string_view column, Visit visit) const {
  const auto sorted_end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto before = [this](const Entry& entry, const std::pair<std::uint32_t, std::string_view>& wanted) {
    return std::make_pair(entry.relation, column_of(entry)) < wanted;
  };
  auto at = std::lower_bound(entries_.begin(), sorted_end, std::make_pair(relation, column), before);
  for (; at != sorted_end && at->relation == relation && column_of(*at) == column; ++at) visit(types_.name(at->type));
  for (auto tail = sorted_end; tail != entries_.end(); ++tail) {
    if (tail->relation == relation && column_of(*tail) == column) visit(types_.name(tail->type));
  }
}

template <class Visit>
void ColumnTypes::visit_key(std::string_view key, Visit visit) const {
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    if (const std::optional<std::uint32_t> relation = relations_.find(key.substr(0, dot))) {
      visit_column(*relation, key.substr(dot + 1), visit);
    }
  }
}

bool ColumnTypes::contains(std::string_view key) const {
  bool found = false;
  visit_key(key, [&found](std::string_view) { found = true; });
  return found;
}

NameSet ColumnTypes::at(std::string_view key) const {
  NameSet types;
  visit_key(key, [&types](std::string_view type) { types.emplace(type); });
  return types;
}

std::vector<std::string_view> ColumnTypes::types_of(std::string_view key) const {
  std::vector<std::string_view> types;
  visit_key(key, [&types](std::string_view type) {
    if (std::ranges::find(types, type) == types.end()) types.emplace_back(type);
  });
  return types;
}

}  // namespace pelmar

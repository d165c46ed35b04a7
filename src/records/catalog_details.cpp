#include "records/catalog_details.hpp"

#include <algorithm>
#include <utility>
#include "text/text.hpp"

namespace pelmar {
namespace {

// The quoted items of "'a','b''c')": a doubled quote stands for one quote;
// reading stops at the first parenthesis outside quotes.
std::vector<std::string> quoted_items(std::string_view list) {
  std::vector<std::string> items;
  std::size_t position = 0;
  while (position < list.size() && list[position] != ')') {
    if (list[position] != '\'') {
      ++position;
      continue;
    }
    std::string item;
    ++position;
    while (position < list.size()) {
      if (list[position] == '\'') {
        if (position + 1 < list.size() && list[position + 1] == '\'') {
          item += '\'';
          position += 2;
          continue;
        }
        ++position;
        break;
      }
      item += list[position++];
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::optional<EnumValues> mysql_enum_values(std::string_view column_type) {
  for (const auto& [prefix, multi] :
       {std::pair{std::string_view("set("), true}, std::pair{std::string_view("enum("), false}}) {
    if (starts_with_ignoring_ascii_case(column_type, prefix))
      return EnumValues{quoted_items(column_type.substr(prefix.size())), multi};
  }
  return std::nullopt;
}

ReferencingCount referencing_count(IncomingForeignKey fk, std::uint64_t referencing_rows) {
  return ReferencingCount{std::move(fk), std::min(referencing_rows, ReferencingCount::kCap),
                          referencing_rows > ReferencingCount::kCap};
}

}  // namespace pelmar

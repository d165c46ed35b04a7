// The document shown by each document window, kept from the window's opening
// until it is destroyed; the window reads it back with doc_window_content.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record_fields.hpp"

namespace pelmar {

struct DocEntry {
  std::string title;
  std::string markdown;

  static constexpr std::string_view kRecordName = "DocEntry";
  static constexpr auto record_fields() {
    return std::tuple{record::required("title", &DocEntry::title), record::required("markdown", &DocEntry::markdown)};
  }
  bool operator==(const DocEntry&) const = default;
};

// Managed state (command parameter `docs`).
class DocWindows {
 public:
  // Stores the entry under the label, replacing any entry it had.
  void put(std::string label, DocEntry entry);
  // A copy of the label's entry; the entry stays.
  std::optional<DocEntry> find(std::string_view label) const;
  // Does nothing when the label has no entry.
  void remove(std::string_view label);

 private:
  mutable std::mutex mutex_;  // guards entries_; held for one insert, lookup or removal
  std::map<std::string, DocEntry, std::less<>> entries_;
};

}  // namespace pelmar

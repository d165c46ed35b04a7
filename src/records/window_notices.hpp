// What the main windows say about the program itself rather than about one
// command (a data folder that can't be written, a room file that can't be
// read), as the page reads and hears it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

struct WindowNotice {
  std::string id;  // one notice per id; a dismissal names it
  std::string text;

  static constexpr std::string_view kRecordName = "WindowNotice";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &WindowNotice::id), record::required("text", &WindowNotice::text)};
  }
  bool operator==(const WindowNotice&) const = default;
};

// The whole list; a later version replaces an earlier one, whichever comes first.
struct WindowNoticeList {
  std::uint64_t version = 0;
  std::vector<WindowNotice> notices;  // oldest first

  static constexpr std::string_view kRecordName = "WindowNoticeList";
  static constexpr auto record_fields() {
    return std::tuple{record::required("version", &WindowNoticeList::version),
                      record::required("notices", &WindowNoticeList::notices)};
  }
  bool operator==(const WindowNoticeList&) const = default;
};

}  // namespace pelmar

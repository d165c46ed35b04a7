/*
 * Reduces a window label to the main window that owns it and builds colon-joined keys from that
 * owner, so a tab, a story map and an assistant window share their main window's entries. The key
 * tests rely on the same layout: the owner is matched at the front of a key, the connection at its
 * end.
 */
#include "dispatch/window_labels.hpp"

#include <array>
#include <random>

#include "dispatch/command.hpp"

namespace pelmar {

std::string_view owner_label(std::string_view label) {
  constexpr std::string_view kAssistant = "assistant-";
  constexpr std::string_view kStoryMap = "smap__";
  constexpr std::string_view kTab = "tab__";
  if (label.starts_with(kAssistant)) return label.substr(kAssistant.size());
  std::string_view rest;
  if (label.starts_with(kStoryMap))
    rest = label.substr(kStoryMap.size());
  else if (label.starts_with(kTab))
    rest = label.substr(kTab.size());
  else
    return label;
  // The last separator splits off the window's own id, so an owner that contains "__" survives:
  // "a__b__c" gives "a__b".
  const auto separator = rest.rfind("__");
  return separator == std::string_view::npos ? rest : rest.substr(0, separator);
}

std::string window_owner(const CallingWindow& window) { return std::string(owner_label(window.label)); }

std::string scoped_key_for_owner(std::string_view owner, std::string_view connection_id) {
  std::string key;
  key.reserve(owner.size() + 1 + connection_id.size());
  key.append(owner).append(":").append(connection_id);
  return key;
}

std::string scoped_key(const CallingWindow& window, std::string_view connection_id) {
  return scoped_key_for_owner(owner_label(window.label), connection_id);
}

std::string session_key(const CallingWindow& window, std::string_view connection_id, std::string_view tab_id) {
  return scoped_key(window, connection_id) + ":" + std::string(tab_id);
}

bool key_owned_by(std::string_view key, std::string_view owner) {
  // The size test keeps the index in range, and the colon keeps owner "main" from claiming a key
  // of "main2".
  return key.size() > owner.size() && key.starts_with(owner) && key[owner.size()] == ':';
}

bool key_names_connection(std::string_view key, std::string_view connection_id) {
  // For "main:c1" the id "c1" matches, but "1" does not: the character before it is no colon.
  return key.size() > connection_id.size() && key.ends_with(connection_id) &&
         key[key.size() - connection_id.size() - 1] == ':';
}

std::string fresh_identifier() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device entropy;
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(entropy());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(32);
  for (auto byte : bytes) {
    // High half first, so byte 6 begins at digit 12, where the version shows.
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace pelmar

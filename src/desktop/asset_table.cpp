/*
 * Request paths become answers here: serve_asset normalises the path, tries up to four keys in
 * order and takes the first that decompresses, typing it by the matched key and giving an HTML
 * page its extended policy. The table keeps only lookup maps over the embedded data, so a hit runs
 * the Brotli decoder again. A failed lookup or decode travels as an empty optional and, when no
 * candidate is left, ends as the 404 answer.
 */
#include "desktop/asset_table.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace pelmar {

namespace {

// The decoder works through fixed buffers of this size in and out.
constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Succeeds only when the decoder reports the end of the stream, so partial output is never
// returned. Empty input asks for more at once and gives nothing.
std::optional<std::string> decompress(std::string_view compressed) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string output;
  std::array<std::uint8_t, kBufferSize> out_buffer{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // The last chunk may be shorter: 5000 bytes go in as 4096, then 904.
    const std::size_t chunk = std::min(kBufferSize, compressed.size() - offset);
    std::size_t available_in = chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + offset;
    // One input chunk can expand to many output buffers, so the decoder is drained before more
    // input is offered.
    do {
      std::size_t available_out = out_buffer.size();
      std::uint8_t* next_out = out_buffer.data();
      result =
          BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      // Only the filled part is appended; available_out is what the decoder left unused.
      output.append(reinterpret_cast<const char*>(out_buffer.data()), out_buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return output;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a truncated stream once the input is used up.
    if (offset >= compressed.size()) return std::nullopt;
  }
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

// -1 marks a character that is no hex digit, which percent_decode tests before combining two
// digits.
int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

// The maps hold views and pointers into the data, not copies, so its entries must stay where they
// are. For a repeated key, emplace keeps the first entry.
AssetTable::AssetTable(const EmbeddedAssetData& data) : data_(data) {
  for (const auto& entry : data_.entries) by_key_.emplace(entry.key, &entry);
  for (const auto& page : data_.pages) pages_.emplace(page.page_key, &page);
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto entry = by_key_.find(key);
  if (entry == by_key_.end()) return std::nullopt;
  return decompress(entry->second->brotli);
}

// A page without an entry of its own still gets the script files' hashes. The views point into the
// embedded data.
std::vector<std::string_view> AssetTable::hashes_for_page(std::string_view page_key) const {
  std::vector<std::string_view> hashes(data_.script_hashes.begin(), data_.script_hashes.end());
  if (auto page = pages_.find(page_key); page != pages_.end()) {
    hashes.insert(hashes.end(), page->second->script_hashes.begin(), page->second->script_hashes.end());
  }
  return hashes;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Both digits must lie inside the text, so a trailing "%2" is copied as it stands.
    if (text[index] == '%' && index + 2 < text.size()) {
      const int high = hex_value(text[index + 1]);
      const int low = hex_value(text[index + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is a raw byte and is not decoded
        // again: "%2520" becomes "%20".
        decoded.push_back(static_cast<char>(high * 16 + low));
        index += 2;
        continue;
      }
    }
    decoded.push_back(text[index]);
  }
  return decoded;
}

std::string_view content_type_for(std::string_view key) {
  struct Mapping {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Mapping, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // Only the last path segment is searched, so the dot in "/folder.d/noextension" does not count
  // as an extension. The comparison is case-sensitive.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& mapping : kTypes) {
      if (mapping.extension == extension) return mapping.type;
    }
  }
  return "application/octet-stream";
}

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes) {
  constexpr std::string_view kScriptDirective = "script-src";
  std::string result;
  std::size_t start = 0;
  bool first = true;
  // Using <= allows one last, empty round after a trailing semicolon; the empty directive is
  // dropped there. Setting start past the end then stops the loop.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    while (directive.ends_with(' ')) directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!first) result += "; ";
      first = false;
      result += directive;
      // The name must be the whole directive or be followed by a space, so "script-src-elem" gets
      // no hashes. The index is in range because the equal-length case was tested first.
      const bool is_script = directive == kScriptDirective ||
                             (directive.starts_with(kScriptDirective) && directive[kScriptDirective.size()] == ' ');
      if (is_script) {
        for (auto hash : hashes) {
          result += ' ';
          result += hash;
        }
      }
    }
    start = end + 1;
  }
  return result;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string_view raw = request_path;
  // The slash goes before decoding, so an encoded one at the end stays part of the path.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". An entry
  // that fails to decompress is passed over like a missing one.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = table.get(key);
    if (!body) continue;
    ServedAsset served{200, std::string(content_type_for(key)), std::move(*body), std::nullopt};
    // Type and hashes follow the key that matched, not the request, so a fallback to "/index.html"
    // carries that page's hashes.
    if (ends_with_html(key))
      served.content_security_policy = policy_with_script_hashes(policy, table.hashes_for_page(key));
    return served;
  }
  return ServedAsset{404, "text/plain", "Not Found", std::nullopt};
}

}  // namespace pelmar

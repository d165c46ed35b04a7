// The embedded front end: every file of the front end's build output,
// Brotli-compressed under its key ("/index.html", "/assets/x.js"), with the
// SHA-256 hashes of its scripts for the content security policy. The build
// generates the data (tools/embed_assets.mjs); this table looks it up and
// answers the custom scheme's requests. Read-only, so any thread may use it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelmar {

struct AssetEntry {
  std::string_view key;
  std::string_view brotli;  // the compressed bytes
};

// The inline-script hashes of one page.
struct PageHashes {
  std::string_view page_key;
  std::span<const std::string_view> script_hashes;
};

// What the generated source hands over; it points at static data.
struct EmbeddedAssetData {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // one per script file, "'sha256-…'"
  std::span<const PageHashes> pages;
};

class AssetTable {
 public:
  // `data` must outlive the table.
  explicit AssetTable(const EmbeddedAssetData& data);

  // The decompressed file under the exact key; nothing for a missing key or
  // a stream that does not decompress. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return data_.entries; }
  // Every script file's hash, then the page's own inline-script hashes.
  std::vector<std::string_view> hashes_for_page(std::string_view page_key) const;

 private:
  const EmbeddedAssetData& data_;
  std::unordered_map<std::string_view, const AssetEntry*> by_key_;
  std::map<std::string_view, const PageHashes*> pages_;
};

// The table of the executable's own front end (generated at build time).
const EmbeddedAssetData& embedded_asset_data();

// One answer of the custom scheme.
struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Resolves a request path the way the shell serves its own origin: one
// trailing slash dropped, percent-decoded, empty meaning "index.html"; then
// the path, the path + ".html", the path + "/index.html" and finally
// "index.html"; 404 when none exists. Pages carry `policy` with the hashes
// added to its script directive.
ServedAsset serve_asset(const AssetTable& table, std::string_view request_path, std::string_view policy);

// The policy with the hashes appended to "script-src"; every other directive,
// "style-src" above all, stays exactly as written.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes);

// The content type of a key, by its extension.
std::string_view content_type_for(std::string_view key);

// "%2F" → "/"; an invalid escape stays as written.
std::string percent_decode(std::string_view text);

}  // namespace pelmar

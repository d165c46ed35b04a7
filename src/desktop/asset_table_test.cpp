/*
 * These tests build small asset tables in memory and check lookup, path resolution, content types,
 * policies and percent-decoding against exact expected values. The fixture owns the keys,
 * compressed bytes and hash lists that the table merely points at, so a test adds its files first,
 * then calls table(), then queries. The policy and decoding tests need no table and call the free
 * functions directly.
 */
#include "desktop/asset_table.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>

#include "desktop/app_context.hpp"

namespace pelmar {
namespace {

std::string compress(std::string_view text) {
  // The buffer starts at the encoder's worst-case size; the call overwrites size with the bytes
  // really written, and the resize below cuts the rest off.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  const bool done = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(done);
  out.resize(size);
  return out;
}

constexpr std::string_view kPage = "<!doctype html><html><body><div id=\"app\"></div></body></html>";
constexpr std::string_view kBundle = "console.log('bundle')";
// The hash texts are only markers: the table passes them through and never compares them with the
// script contents.
constexpr std::string_view kBundleHash = "'sha256-bundleHashAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view kChunkHash = "'sha256-chunkHashBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
constexpr std::string_view kInlineHash = "'sha256-inlineCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='";

// A small table built the way the generator builds it.
class AssetTableTest : public ::testing::Test {
 protected:
  void add(std::string_view key, std::string_view text) { add_raw(key, compress(text)); }
  // Stores the bytes as given, so a test can plant a stream that does not decompress.
  void add_raw(std::string_view key, std::string compressed) {
    keys_.emplace_back(key);
    blobs_.push_back(std::move(compressed));
    // The entry views the strings just stored in the deques. Adding at the end of a deque leaves
    // its earlier elements in place, so older entries stay valid.
    entries_.push_back({keys_.back(), blobs_.back()});
  }
  // Call this after the last add: the spans cover the vectors as they are now, and growth could
  // move their storage. The data is a member because the returned table keeps a reference to it.
  AssetTable table() {
    data_ = EmbeddedAssetData{entries_, script_hashes_, pages_};
    return AssetTable(data_);
  }

  std::deque<std::string> keys_;
  std::deque<std::string> blobs_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> script_hashes_{kBundleHash, kChunkHash};
  // Declared before pages_, whose initialiser takes a span of this vector.
  std::vector<std::string_view> page_inline_{kInlineHash};
  // The first page has no inline hashes and the second has one, so both cases are covered.
  std::vector<PageHashes> pages_{{"/index.html", {}}, {"/docs/index.html", page_inline_}};
  EmbeddedAssetData data_;
};

TEST_F(AssetTableTest, GetDecompressesExactKeysOnly) {
  // Varied bytes, so the stream is long and a cut one lacks data.
  std::string large(200000, '\0');
  // A fixed start value makes the generated letters the same on every run.
  std::uint32_t state = 12345;
  for (auto& byte : large) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>('a' + (state >> 16) % 26);
  }
  add("/index.html", kPage);
  add("/assets/large.js", large);
  add_raw("/assets/broken.js", "not a brotli stream");
  // The first 1000 bytes are a valid beginning without an end, so the decoder runs out of input
  // instead of reporting an error.
  add_raw("/assets/truncated.js", compress(large).substr(0, 1000));
  const auto assets = table();

  EXPECT_EQ(assets.get("/index.html"), std::string(kPage));
  // Comparing inside EXPECT_TRUE keeps 200000 characters out of a failure message.
  EXPECT_TRUE(assets.get("/assets/large.js") == large);  // many 4096-byte rounds
  // Keys start with a slash; get does not add one, unlike serve_asset.
  EXPECT_EQ(assets.get("index.html"), std::nullopt);
  EXPECT_EQ(assets.get("/missing.js"), std::nullopt);
  EXPECT_EQ(assets.get("/assets/broken.js"), std::nullopt);
  EXPECT_FALSE(assets.get("/assets/truncated.js").has_value());
}

TEST_F(AssetTableTest, RequestPathsResolveWithTheFallbacks) {
  add("/index.html", kPage);
  add("/assets/app.js", kBundle);
  add("/about.html", "<p>about</p>");
  add("/docs/index.html", "<p>docs</p>");
  add("/assets/a b.css", "b{}");
  const auto assets = table();

  // Each row reaches its file through a different step: "/about" misses as "/about" and hits as
  // "/about.html", while "/docs" hits on the third candidate.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", kPage},
      {"", kPage},
      {"/index.html", kPage},
      {"/assets/app.js", kBundle},
      {"/assets/app.js/", kBundle},  // one trailing slash is dropped
      {"/about", "<p>about</p>"},    // + ".html"
      {"/docs", "<p>docs</p>"},      // + "/index.html"
      {"/docs/", "<p>docs</p>"},
      {"/assets/a%20b.css", "b{}"},  // percent-decoded
      {"/nowhere/at/all", kPage},    // the page itself, last
  };
  for (const auto& [path, body] : cases) {
    const auto served = serve_asset(assets, path, kProductionPolicy);
    EXPECT_EQ(served.status, 200) << path;
    EXPECT_EQ(served.body, body) << path;
  }
}

TEST_F(AssetTableTest, NotFoundWhenNothingResolves) {
  add("/assets/app.js", kBundle);
  // The last fallback exists here but cannot be decompressed, so even "/index.html" runs through
  // all its candidates and ends at 404.
  add_raw("/index.html", "corrupt");
  const auto assets = table();
  for (std::string_view path : {"/missing.js", "/", "/index.html"}) {
    const auto served = serve_asset(assets, path, kProductionPolicy);
    EXPECT_EQ(served.status, 404) << path;
    EXPECT_EQ(served.content_security_policy, std::nullopt);
  }
}

TEST_F(AssetTableTest, ContentTypesFollowTheExtension) {
  add("/index.html", kPage);
  add("/assets/app.js", kBundle);
  add("/assets/app.css", "a{}");
  add("/assets/geist.woff2", "font");
  add("/icon.svg", "<svg/>");
  const auto assets = table();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/geist.woff2", "font/woff2"},
      {"/icon.svg", "image/svg+xml"},
  };
  // "/" has no extension of its own; its type comes from the key "/index.html" that answers it.
  for (const auto& [path, type] : cases) EXPECT_EQ(serve_asset(assets, path, kProductionPolicy).content_type, type);

  EXPECT_EQ(content_type_for("/x.json"), "application/json");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/folder.d/noextension"), "application/octet-stream");
}

TEST_F(AssetTableTest, PagesCarryThePolicyWithEveryScriptHash) {
  add("/index.html", kPage);
  add("/docs/index.html", "<p>docs</p>");
  add("/assets/app.js", kBundle);
  const auto assets = table();

  // The index page lists no inline hashes, so its script directive gains just the two script-file
  // hashes, in table order.
  const auto page = serve_asset(assets, "/", kProductionPolicy);
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_EQ(*page.content_security_policy,
            "default-src 'self'; script-src 'self' " + std::string(kBundleHash) + " " + std::string(kChunkHash) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
                "form-action 'none'; frame-src 'none'");

  const auto docs = serve_asset(assets, "/docs", kProductionPolicy);
  ASSERT_TRUE(docs.content_security_policy);
  // The semicolon in the search text shows that the inline hash comes last in the script
  // directive, right after the script files' hashes.
  EXPECT_NE(docs.content_security_policy->find(std::string(kChunkHash) + " " + std::string(kInlineHash) + ";"),
            std::string::npos);

  EXPECT_EQ(serve_asset(assets, "/assets/app.js", kProductionPolicy).content_security_policy, std::nullopt);
}

TEST(ContentSecurityPolicy, OnlyTheScriptDirectiveGrows) {
  // Pinning the lengths makes an edit to either policy fail here, so a change must be made in both
  // places.
  EXPECT_EQ(kProductionPolicy.size(), 242u);
  EXPECT_EQ(kDevelopmentPolicy.size(), 282u);
  // The same hash twice shows that duplicates are kept, not merged.
  const std::vector<std::string_view> hashes{"'sha256-a'", "'sha256-a'"};
  EXPECT_EQ(
      policy_with_script_hashes("script-src-elem 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'", hashes),
      "script-src-elem 'self'; script-src 'self' 'sha256-a' 'sha256-a'; style-src 'self' 'unsafe-inline'");
  // Without a script directive the hashes are not added anywhere, and the trailing semicolon
  // disappears when the parts are joined again.
  EXPECT_EQ(policy_with_script_hashes("default-src 'self';", hashes), "default-src 'self'");
}

// The charts run their expressions through an interpreter so that no page may evaluate code.
TEST(ContentSecurityPolicy, NoPolicyLetsThePageEvaluateCode) {
  for (const std::string_view policy : {kProductionPolicy, kDevelopmentPolicy}) {
    const std::string served = policy_with_script_hashes(policy, std::vector<std::string_view>{"'sha256-a'"});
    EXPECT_EQ(served.find("unsafe-eval"), std::string::npos) << served;
    // The first 'unsafe-inline' must be the one just before img-src, in the style directive. The
    // script directive stands earlier, so the keyword there would be found first and the positions
    // would differ.
    EXPECT_EQ(served.find("'unsafe-inline'; img-src"), served.find("'unsafe-inline'")) << served;
  }
}

TEST(PercentDecoding, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  // "%zz" has no hex digits and "%2" is one digit short; both come back unchanged.
  EXPECT_EQ(percent_decode("%zz%2"), "%zz%2");
  // Three escapes give the three UTF-8 bytes of the euro sign, and lower-case digits are accepted.
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xe2\x82\xac");
}

}  // namespace
}  // namespace pelmar

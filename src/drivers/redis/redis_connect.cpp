/*
 * Makes a working Redis driver out of the user's connection parameters. The parameters become a
 * client configuration, with any TLS files read into memory; the client then opens one link, and
 * link and client are both handed to the driver object. A step that fails ends the attempt with an
 * AppError before a driver exists.
 */
#include "drivers/redis/redis_connect.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drivers/redis/redis_calls.hpp"
#include "drivers/redis/redis_client.hpp"
#include "drivers/redis/redis_connection.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

Result<std::string> read_tls_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(AppError::connection_failed(fmt::format("TLS: can't read {}: {}", path, std::strerror(errno))));
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return fail(AppError::connection_failed(fmt::format("TLS: can't read {}: read error", path)));
  return bytes.str();
}

// The prefer mode counts as plain TCP: no TLS attempt is made first.
bool uses_tls(TlsMode mode) { return mode != TlsMode::disable && mode != TlsMode::prefer; }

Result<RedisTlsMaterial> tls_material(const TlsSettings& tls) {
  RedisTlsMaterial material;
  // Require encrypts without checking the server's certificate; the other modes that get this far
  // leave verification on.
  material.insecure = tls.mode == TlsMode::require;
  if (tls.ca_path) {
    auto ca = read_tls_file(*tls.ca_path);
    if (!ca) return fail(std::move(ca).error());
    material.ca_pem = std::move(*ca);
  }
  // Certificate and key are used as a pair; with only one path set, neither file is read.
  if (tls.client_cert_path && tls.client_key_path) {
    auto cert = read_tls_file(*tls.client_cert_path);
    if (!cert) return fail(std::move(cert).error());
    auto key = read_tls_file(*tls.client_key_path);
    if (!key) return fail(std::move(key).error());
    material.client_cert_pem = std::move(*cert);
    material.client_key_pem = std::move(*key);
  }
  return material;
}

}  // namespace

std::int64_t redis_database_index(std::string_view database) {
  std::string_view text = trim_unicode_white_space(database);
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand: " +3 " gives 3.
  // The second test keeps "+-3" from being read as -3.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  // Empty text, trailing characters and numbers out of range all fall back to database 0, while
  // "-1" parses and is passed on as -1.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return index;
}

Result<std::unique_ptr<KvDriver>> connect_redis(const ConnectParams& params) {
  RedisClientConfig config;
  config.host = params.host;
  config.port = params.port;
  config.database = redis_database_index(params.database);
  const std::string_view user = trim_unicode_white_space(params.user_name);
  if (!user.empty()) config.user = std::string(user);
  // An empty password counts as none, so no AUTH is sent, not even for a given user.
  if (params.password && !params.password->empty()) config.password = params.password;
  if (uses_tls(params.tls.mode)) {
    auto material = tls_material(params.tls);
    if (!material) return fail(std::move(material).error());
    config.tls = std::move(*material);
  }
  auto client = RedisClient::create(std::move(config));
  if (!client) return fail(app_error_from_redis(client.error()));
  auto link = (*client)->open(kRedisConnectLimit);
  if (!link) {
    if (link.error().timed_out) {
      // The "10s" is written out by hand and has to change together with kRedisConnectLimit.
      return fail(AppError::timeout(
          fmt::format("Redis at {}:{} didn't answer within 10s (a TLS mode that doesn't match the server?)",
                      params.host, params.port)));
    }
    return fail(app_error_from_redis(link.error()));
  }
  // Read from the client, as config was moved into it, and before the client itself is moved into
  // the driver.
  const std::int64_t database = (*client)->config().database;
  return std::unique_ptr<KvDriver>(std::make_unique<RedisConnection>(std::move(*link), std::move(*client), database));
}

}  // namespace pelmar

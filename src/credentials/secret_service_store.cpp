/*
 * Stores secrets as items in the default collection of the Secret Service, through libsecret and
 * direct D-Bus calls. Loading and erasing first open that collection and check that it is
 * unlocked, then search for items by service and account attributes. Saving first tries an item
 * path remembered from an earlier load or save, and takes the full route through the collection
 * when that fails. The remembered paths are shared between calls under items_mutex_ and are mere
 * hints, since an item can vanish or be locked at any time. Failures before the collection is
 * ready are reported as opening failures, later ones as failures of the operation.
 */
#include "credentials/secret_service_store.hpp"

// The object-path calls are marked unstable in the headers but ship in the same library since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <vector>

namespace pelmar {

namespace {

// unique_ptr skips its deleter for null, so this and the deleters below never see a null pointer.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Collects a GError written through out_error() and frees it.
class ErrorSlot {
 public:
  // GLib expects the error location to hold null when a call begins, so use a fresh slot for each
  // call.
  GError** out() { return &raw_; }
  bool failed() const { return raw_ != nullptr; }
  // Can be asked without checking failed() first: g_error_matches returns false for a null error.
  bool is(GQuark domain, int code) const { return g_error_matches(raw_, domain, code) != FALSE; }
  // Falls back to a fixed text, because a call may return nothing without setting an error.
  std::string text() const { return raw_ != nullptr && raw_->message != nullptr ? raw_->message : "unknown error"; }
  ~ErrorSlot() { ErrorPtr owned(raw_); }

 private:
  GError* raw_ = nullptr;
};

constexpr std::string_view kNoServiceHint =
    "Pelmar keeps passwords only in a Secret Service keyring (such as gnome-keyring) on the D-Bus session bus, "
    "and none answered";
// This text and its neighbours follow "Could not open the Secret Service keyring: " in the final
// message, so they are written to continue that sentence.
constexpr std::string_view kNoDefaultCollection =
    "the Secret Service has no default keyring; create one (for example by logging in to the desktop once with "
    "gnome-keyring running) and try again";
constexpr std::string_view kLockedCollection =
    "the default keyring is locked; unlock it (for example with the desktop's keyring tool, or by logging in to "
    "the desktop session) and try again";

}  // namespace

// schema.name points into the name member, so a Schema must stay where it was built: a copy or
// move would leave the pointer aimed at the old object's string. The store keeps it behind a
// unique_ptr for a stable address.
struct SecretServiceStore::Schema {
  std::string name;
  SecretSchema schema{};

  explicit Schema(const std::string& service) : name(service + ".Secret") {
    schema.name = name.c_str();
    // Without SECRET_SCHEMA_DONT_MATCH_NAME the schema name takes part in searches, so changing
    // the ".Secret" suffix would hide items saved earlier.
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

namespace {

// The attribute table borrows the texts; they must outlive it.
AttributesPtr attributes_for(const std::string& service, const std::string& account) {
  // Created without destroy functions, so the table frees neither keys nor values. That is what
  // makes the const_casts to literals and borrowed strings acceptable.
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

struct StrvFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};
using PathsPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The service and its default collection's object path, checked unlocked.
struct OpenedCollection {
  GObjectPtr<SecretService> service;
  std::string path;
};

// Read afresh: a collection locked since the last operation must not bring up a prompt.
Expected<bool, std::string> collection_locked(SecretService* service, const std::string& path) {
  // Borrows the connection and bus name of the service proxy, so the question goes to the same
  // service without building a proxy for the collection.
  auto* proxy = G_DBUS_PROXY(service);
  ErrorSlot error;
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (error.failed() || !reply) return Unexpected<std::string>(error.text());
  GVariant* boxed = nullptr;
  // Unpacking "v" yields a new reference to the inner value, which needs its own owner beside the
  // reply.
  g_variant_get(reply.get(), "(v)", &boxed);
  const VariantPtr value(boxed);
  // The reply type "(v)" promises only some variant, and g_variant_get_boolean requires a boolean.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    return Unexpected<std::string>(std::string("the keyring's Locked property is not a boolean"));
  }
  return g_variant_get_boolean(value.get()) != FALSE;
}

// The non-blocking check: each step fails fast when its part is missing and
// none of them can show an unlock prompt. Object paths rather than proxies:
// a proxy costs half a dozen round trips to the service before its first use.
Expected<OpenedCollection, std::string> open_default_collection() {
  ErrorSlot service_error;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, service_error.out()));
  if (service_error.failed() || !service) {
    return Unexpected<std::string>(fmt::format("{} ({})", kNoServiceHint, service_error.text()));
  }
  ErrorSlot alias_error;
  // The path is allocated by GLib and must be released with g_free, not delete.
  std::unique_ptr<gchar, decltype(&g_free)> path(
      secret_service_read_alias_dbus_path_sync(service.get(), SECRET_COLLECTION_DEFAULT, nullptr, alias_error.out()),
      &g_free);
  // A bus on which nothing owns the Secret Service name (no keyring running, none to start) answers the first call.
  if (alias_error.is(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      alias_error.is(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    // Getting the service object can succeed with no keyring running, so the absence may first
    // show here. It gets the same hint as a failure in the first step.
    return Unexpected<std::string>(fmt::format("{} ({})", kNoServiceHint, alias_error.text()));
  }
  if (alias_error.failed()) return Unexpected<std::string>(alias_error.text());
  // Null without an error means that no collection carries the default alias.
  if (!path) return Unexpected<std::string>(std::string(kNoDefaultCollection));
  // service is moved from here on; use opened.service.
  OpenedCollection opened{std::move(service), path.get()};
  auto locked = collection_locked(opened.service.get(), opened.path);
  if (!locked) return Unexpected<std::string>(std::move(locked).error());
  if (*locked) return Unexpected<std::string>(std::string(kLockedCollection));
  return opened;
}

// The unlocked items of the collection that match; the service searches all collections.
Expected<std::vector<std::string>, std::string> items_in(const OpenedCollection& collection, const SecretSchema& schema,
                                                         GHashTable* attributes) {
  // Both lists are owned at once after the call, so the early return on an error frees them too.
  // The locked list is not used further.
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  ErrorSlot error;
  secret_service_search_for_dbus_paths_sync(collection.service.get(), &schema, attributes, nullptr, &unlocked_raw,
                                            &locked_raw, error.out());
  const PathsPtr unlocked(unlocked_raw);
  const PathsPtr locked(locked_raw);
  if (error.failed()) return Unexpected<std::string>(error.text());
  // The trailing slash keeps a collection whose name merely begins the same from matching: with
  // the path ".../login", an item under ".../login2/" is left out.
  const std::string prefix = collection.path + "/";
  std::vector<std::string> items;
  for (gchar** at = unlocked.get(); at != nullptr && *at != nullptr; ++at) {
    if (std::string_view(*at).starts_with(prefix)) items.emplace_back(*at);
  }
  return items;
}

// One message to an item found before: a deleted or locked item answers an
// error (never a prompt), and the caller goes the long way.
bool set_item_secret(const std::string& item_path, std::string_view secret) {
  // Every failure here is a plain false without a text, because store() then takes the full route,
  // which produces the message to report.
  ErrorSlot service_error;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, service_error.out()));
  if (service_error.failed() || !service) return false;
  ErrorSlot session_error;
  // The secret is encoded for the session agreed with the service, so the session must exist
  // before the encoding below.
  if (secret_service_ensure_session_sync(service.get(), nullptr, session_error.out()) == FALSE) return false;
  SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GVariant* encoded = secret_service_encode_dbus_secret(service.get(), value.get());
  if (encoded == nullptr) return false;
  auto* proxy = G_DBUS_PROXY(service.get());
  ErrorSlot error;
  // The argument is the Secret Service's secret structure: session path, parameters, value and
  // content type. SetSecret replies with an empty tuple, so success is simply a reply without an
  // error.
  VariantPtr reply(g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                               item_path.c_str(), "org.freedesktop.Secret.Item", "SetSecret",
                                               g_variant_new("(@(oayays))", encoded), G_VARIANT_TYPE("()"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  return !error.failed() && reply;
}

}  // namespace

// The schema is built from the member service_, as the parameter has already been moved from. This
// depends on service_ being declared before schema_.
SecretServiceStore::SecretServiceStore(std::string service)
    : service_(std::move(service)), schema_(std::make_unique<const Schema>(service_)) {}

// Defined here because destroying the unique_ptr needs the complete Schema type, which exists only
// in this source file.
SecretServiceStore::~SecretServiceStore() = default;

// Returns a copy, so the path can be used after the lock is released; by then another call may
// have replaced or forgotten it.
std::optional<std::string> SecretServiceStore::known_item(const std::string& key) {
  const std::scoped_lock lock(items_mutex_);
  const auto found = item_paths_.find(key);
  if (found == item_paths_.end()) return std::nullopt;
  return found->second;
}

// No path means forget the key. The lock covers just the map access, never a D-Bus call, so a slow
// keyring does not hold up other keys.
void SecretServiceStore::remember_item(const std::string& key, std::optional<std::string> path) {
  const std::scoped_lock lock(items_mutex_);
  if (path) {
    item_paths_[key] = std::move(*path);
  } else {
    item_paths_.erase(key);
  }
}

// Items are searched in the checked collection only, without unlocking, so a
// locked item elsewhere can never bring up a prompt.
CredentialStore::StoreResult<std::optional<std::string>> SecretServiceStore::load(std::string_view key) {
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  // Must outlive attributes, which points into it.
  const std::string account(key);
  auto attributes = attributes_for(service_, account);
  auto items = items_in(*collection, schema_->schema, attributes.get());
  if (!items) return operation_failed(std::move(items).error());
  if (items->empty()) return std::optional<std::string>();
  // Remembered before the secret is fetched: the path is valid for a later save even if this read
  // fails.
  remember_item(account, items->front());
  ErrorSlot error;
  SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(collection->service.get(), items->front().c_str(),
                                                                    nullptr, error.out()));
  if (error.failed()) return operation_failed(error.text());
  if (!value) return operation_failed("the keyring did not hand out the secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built with the explicit length, so zero bytes inside a secret are kept.
  return std::optional<std::string>(std::string(bytes, length));
}

CredentialStore::StoreResult<void> SecretServiceStore::store(std::string_view key, std::string_view secret) {
  const std::string account(key);
  // The short route skips the locked check. If the keyring has been locked since, the service
  // answers an error, and the full route below reports the locked keyring.
  if (std::optional<std::string> item = known_item(account); item && set_item_secret(*item, secret)) return {};
  // Either nothing was remembered or the path did not work, so it is dropped before trying again.
  remember_item(account, std::nullopt);
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  auto attributes = attributes_for(service_, account);
  // The label is what keyring tools display; lookups here go by the attributes.
  const std::string label = fmt::format("{} {}", service_, account);
  SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot error;
  // Replaces the item of the same attributes in that collection.
  const gboolean stored =
      secret_service_store_sync(collection->service.get(), &schema_->schema, attributes.get(), collection->path.c_str(),
                                label.c_str(), value.get(), nullptr, error.out());
  if (error.failed() || stored == FALSE) return operation_failed(error.text());
  // Found once, so that the next save is one message.
  if (auto items = items_in(*collection, schema_->schema, attributes.get()); items && !items->empty()) {
    remember_item(account, items->front());
  }
  return {};
}

CredentialStore::StoreResult<void> SecretServiceStore::erase(std::string_view key) {
  const std::string account(key);
  // Forgotten before anything can fail, so that a later save does not start from the path of an
  // item being deleted.
  remember_item(account, std::nullopt);
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  auto attributes = attributes_for(service_, account);
  auto items = items_in(*collection, schema_->schema, attributes.get());
  if (!items) return operation_failed(std::move(items).error());
  // Duplicates are all removed, and an empty list counts as success. The first failure stops the
  // loop with earlier items already gone; calling again searches afresh and continues with what is
  // left.
  for (const std::string& item : *items) {
    ErrorSlot delete_error;
    secret_service_delete_item_dbus_path_sync(collection->service.get(), item.c_str(), nullptr, delete_error.out());
    if (delete_error.failed()) return operation_failed(delete_error.text());
  }
  return {};
}

}  // namespace pelmar

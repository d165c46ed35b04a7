#include "credentials/secret_service_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace pelmar {

namespace {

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

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError written through out_error() and frees it.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  bool failed() const { return raw_ != nullptr; }
  bool is(GQuark domain, int code) const { return g_error_matches(raw_, domain, code) != FALSE; }
  std::string text() const { return raw_ != nullptr && raw_->message != nullptr ? raw_->message : "unknown error"; }
  ~ErrorSlot() { ErrorPtr owned(raw_); }

 private:
  GError* raw_ = nullptr;
};

constexpr std::string_view kNoServiceHint =
    "Pelmar keeps passwords only in a Secret Service keyring (such as gnome-keyring) on the D-Bus session bus, "
    "and none answered";
constexpr std::string_view kNoDefaultCollection =
    "the Secret Service has no default keyring; create one (for example by logging in to the desktop once with "
    "gnome-keyring running) and try again";
constexpr std::string_view kLockedCollection =
    "the default keyring is locked; unlock it (for example with the desktop's keyring tool, or by logging in to "
    "the desktop session) and try again";

}  // namespace

struct SecretServiceStore::Schema {
  std::string name;
  SecretSchema schema{};

  explicit Schema(const std::string& service) : name(service + ".Secret") {
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

namespace {

// The attribute table borrows the texts; they must outlive it.
AttributesPtr attributes_for(const std::string& service, const std::string& account) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

// The non-blocking check: each step fails fast when its part is missing and
// none of them can show an unlock prompt.
Expected<GObjectPtr<SecretCollection>, std::string> open_default_collection() {
  ErrorSlot service_error;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, service_error.out()));
  if (service_error.failed() || !service) {
    return Unexpected<std::string>(fmt::format("{} ({})", kNoServiceHint, service_error.text()));
  }
  ErrorSlot collection_error;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, collection_error.out()));
  // A bus on which nothing owns the Secret Service name (no keyring running, none to start) answers the first call.
  if (collection_error.is(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      collection_error.is(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Unexpected<std::string>(fmt::format("{} ({})", kNoServiceHint, collection_error.text()));
  }
  if (collection_error.failed()) return Unexpected<std::string>(collection_error.text());
  if (!collection) return Unexpected<std::string>(std::string(kNoDefaultCollection));
  if (secret_collection_get_locked(collection.get())) return Unexpected<std::string>(std::string(kLockedCollection));
  return collection;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service)
    : service_(std::move(service)), schema_(std::make_unique<const Schema>(service_)) {}

SecretServiceStore::~SecretServiceStore() = default;

// Items are searched in the checked collection only, without unlocking, so a
// locked item elsewhere can never bring up a prompt.
CredentialStore::StoreResult<std::optional<std::string>> SecretServiceStore::load(std::string_view key) {
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  const std::string account(key);
  auto attributes = attributes_for(service_, account);
  ErrorSlot error;
  ItemListPtr items(secret_collection_search_sync(collection->get(), &schema_->schema, attributes.get(),
                                                  SECRET_SEARCH_LOAD_SECRETS, nullptr, error.out()));
  if (error.failed()) return operation_failed(error.text());
  if (!items) return std::optional<std::string>();
  auto* item = static_cast<SecretItem*>(items->data);
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return operation_failed("the keyring did not hand out the secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

CredentialStore::StoreResult<void> SecretServiceStore::store(std::string_view key, std::string_view secret) {
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  const std::string account(key);
  auto attributes = attributes_for(service_, account);
  const std::string label = fmt::format("{} {}", service_, account);
  SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot error;
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), &schema_->schema, attributes.get(),
                                                      label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                      error.out()));
  if (error.failed() || !item) return operation_failed(error.text());
  return {};
}

CredentialStore::StoreResult<void> SecretServiceStore::erase(std::string_view key) {
  auto collection = open_default_collection();
  if (!collection) return opening_failed(std::move(collection).error());
  const std::string account(key);
  auto attributes = attributes_for(service_, account);
  ErrorSlot search_error;
  ItemListPtr items(secret_collection_search_sync(collection->get(), &schema_->schema, attributes.get(),
                                                  SECRET_SEARCH_ALL, nullptr, search_error.out()));
  if (search_error.failed()) return operation_failed(search_error.text());
  for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
    ErrorSlot delete_error;
    secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, delete_error.out());
    if (delete_error.failed()) return operation_failed(delete_error.text());
  }
  return {};
}

}  // namespace pelmar

// Credential store over the Secret Service (libsecret): items in the default collection with
// the string attributes `service` and `account`. There is deliberately no fallback to a file:
// without a reachable Secret Service every call fails.
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>
#include <string_view>
#include <utility>

#include "utils/runtime.hpp"

namespace pelorin_agent::platform::credential_store {
namespace {

// SECRET_SCHEMA_DONT_MATCH_NAME: look-ups ignore the schema name, so items written by other
// tools (secret-tool) with the same two attributes are found, and ours are found by them.
const SecretSchema* schema() {
    static const SecretSchema built = [] {
        SecretSchema s{};
        s.name = "com.pelorin.agent.Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &built;
}

// Takes ownership of the GError and turns it into the program's error.
Error take_error(GError* error) {
    std::string message = error && error->message && *error->message
                              ? error->message
                              : "unknown Secret Service error";
    g_clear_error(&error);
    return Error::credential(std::move(message));
}

// Whether the item is the one our store just wrote: exactly our schema's attributes, and the
// secret given.
bool is_stored_item(SecretItem* item, const std::string& service, const std::string& account,
                    const std::string& secret) {
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto value_of = [attributes](const char* name) {
        const auto* v = static_cast<const char*>(g_hash_table_lookup(attributes, name));
        return v ? std::string_view(v) : std::string_view();
    };
    const bool ours = g_hash_table_size(attributes) == 3 &&
                      value_of("xdg:schema") == schema()->name && value_of("service") == service &&
                      value_of("account") == account;
    g_hash_table_unref(attributes);
    if (!ours) return false;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return false;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const bool same = std::string_view(bytes, length) == secret;
    secret_value_unref(value);
    return same;
}

// The store replaces only an item that carries our schema's name as well; items that other tools
// (secret-tool) wrote under the same service and account would stay beside it, and reading
// would find either. Removes every one of them but the item just written.
Status remove_other_items(const std::string& service, const std::string& account,
                          const std::string& secret) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return take_error(error);

    GList* kept = nullptr;
    for (GList* at = items; at && !kept; at = at->next)
        if (is_stored_item(SECRET_ITEM(at->data), service, account, secret)) kept = at;
    Status status;
    // Without the new item in sight, the others are the only copies: leave them.
    for (GList* at = items; kept && at && status.ok(); at = at->next) {
        if (at == kept) continue;
        if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error))
            status = take_error(error);
    }
    g_list_free_full(items, g_object_unref);
    return status;
}

}  // namespace

std::string label_for(const std::string& account) {
    return "Pelorin Agent: " + account;
}

Result<std::optional<std::string>> get(const std::string& service, const std::string& account) {
    utils::runtime::BlockingCall blocking;  // the Secret Service may ask the user to unlock
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                    "account", account.c_str(), static_cast<const char*>(nullptr));
    if (error) {
        if (secret) secret_password_free(secret);
        return take_error(error);
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
}

Status set(const std::string& service, const std::string& account, const std::string& secret) {
    utils::runtime::BlockingCall blocking;
    // The store takes C strings: a NUL inside would silently cut the secret short.
    if (secret.find('\0') != std::string::npos)
        return Error::credential("the secret contains a NUL character");
    GError* error = nullptr;
    const std::string label = label_for(account);
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), static_cast<const char*>(nullptr));
    if (error || !stored) return take_error(error);
    return remove_other_items(service, account, secret);
}

Result<bool> remove(const std::string& service, const std::string& account) {
    utils::runtime::BlockingCall blocking;
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                   account.c_str(), static_cast<const char*>(nullptr));
    if (error) return take_error(error);
    return removed != FALSE;
}

}  // namespace pelorin_agent::platform::credential_store

// Credential store over the Secret Service (libsecret): items in the default collection with
// the string attributes `service` and `account`. There is deliberately no fallback to a file:
// without a reachable Secret Service every call fails.
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>
#include <utility>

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

}  // namespace

std::string label_for(const std::string& account) {
    return "Pelorin Agent: " + account;
}

Result<std::optional<std::string>> get(const std::string& service, const std::string& account) {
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
    // The store takes C strings: a NUL inside would silently cut the secret short.
    if (secret.find('\0') != std::string::npos)
        return Error::credential("the secret contains a NUL character");
    GError* error = nullptr;
    const std::string label = label_for(account);
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), static_cast<const char*>(nullptr));
    if (error || !stored) return take_error(error);
    return {};
}

Result<bool> remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                   account.c_str(), static_cast<const char*>(nullptr));
    if (error) return take_error(error);
    return removed != FALSE;
}

}  // namespace pelorin_agent::platform::credential_store

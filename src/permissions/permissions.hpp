// Which of the shell's module commands a page may send: the permission catalogue of the shell's
// modules, the one capability of the window "main", the table it resolves to, and the check
// applied to every module command.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::permissions {

// Values a module reads to bound what a command may touch (file paths, addresses).
struct Scope {
    std::vector<utils::json::OrderedJson> allow;
    std::vector<utils::json::OrderedJson> deny;

    bool operator==(const Scope&) const = default;
};

// A permission of a module: the commands it admits or denies, and its scope values.
struct Permission {
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    Scope scope;
};

// A named list of permissions and sets; a member "module:name" refers to another module.
struct PermissionSet {
    std::vector<std::string> members;
};

struct Manifest {
    std::map<std::string, Permission> permissions;
    // Always holds "default".
    std::map<std::string, PermissionSet> sets;
};

// Module manifests by key: "core", "core:window", ..., "fs", "updater".
using Catalogue = std::map<std::string, Manifest>;

// A grant of a capability: a set or a permission of one manifest.
struct Grant {
    std::string manifest;
    std::string name;
};

enum class Origin { Local, Remote };

struct Capability {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    Origin origin = Origin::Local;
    std::vector<Grant> grants;
};

// One admission of a command: who may send it.
struct CommandEntry {
    Origin origin = Origin::Local;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    // Set when the admitting permission carried scope values of its own.
    std::optional<std::size_t> scope_id;

    bool operator==(const CommandEntry&) const = default;
};

using CommandMap = std::map<std::string, std::vector<CommandEntry>>;

struct ResolvedTable {
    // "plugin:<module>|<command>" to its entries, one per permission that reached it.
    CommandMap allowed;
    CommandMap denied;
    std::map<std::size_t, Scope> command_scopes;
    // By module name ("fs").
    std::map<std::string, Scope> global_scopes;
};

// What the shell consults for every command a page sends.
struct CommandAuthority {
    Catalogue catalogue;
    ResolvedTable table;
    // The program has no permission manifest for its own commands, so they need no entry.
    bool own_permissions = false;
};

// The shell's module manifests, as far as the capability reaches them (plus the refused
// commands that matter to us, so the catalogue shows them unadmitted).
Catalogue build_catalogue();

// The capability of the window "main".
Capability main_window_capability();

// Expands the grants set by set into the table. Fails on a grant or member that names nothing,
// and on sets that contain themselves.
Result<ResolvedTable> resolve(const Catalogue& catalogue, const Capability& capability);

// Catalogue and table of the main capability. The application context holds the one the
// process consults.
Result<CommandAuthority> build_command_authority();

// "plugin:" starts every module command; its whole name is its key.
inline constexpr std::string_view kModuleCommandPrefix = "plugin:";
bool is_module_command(std::string_view name);

// Whether a caller may send the module command `key`. Refused: "Command <key> not allowed by
// ACL".
Status check_module_command(const ResolvedTable& table, std::string_view key,
                            std::string_view window_label, std::string_view webview_label,
                            bool origin_is_local);

}  // namespace pelorin_agent::permissions

#include "permissions/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

namespace pelorin_agent::permissions {
namespace {

using utils::json::OrderedJson;

using Names = std::initializer_list<std::string_view>;

// Commands each module's default set admits.
constexpr std::string_view kPathDefaults[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kEventDefaults[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kWindowDefaults[] = {"available_monitors",
                                                "current_monitor",
                                                "cursor_position",
                                                "get_all_windows",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "scale_factor",
                                                "theme",
                                                "title"};
constexpr std::string_view kWebviewDefaults[] = {"get_all_webviews", "internal_toggle_devtools",
                                                 "webview_position", "webview_size"};
// `shell_version` is the query of the shell's own version.
constexpr std::string_view kAppDefaults[] = {"bundle_type", "identifier", "name", "version",
                                             "shell_version"};
constexpr std::string_view kImageDefaults[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kResourcesDefaults[] = {"close"};
constexpr std::string_view kMenuDefaults[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
constexpr std::string_view kTrayDefaults[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
constexpr std::string_view kDialogDefaults[] = {"ask", "confirm", "message", "open", "save"};
constexpr std::string_view kHttpDefaults[] = {"fetch", "fetch_cancel", "fetch_read_body",
                                              "fetch_send"};
constexpr std::string_view kNotificationDefaults[] = {"batch",
                                                      "cancel",
                                                      "check_permissions",
                                                      "create_channel",
                                                      "delete_channel",
                                                      "get_active",
                                                      "get_pending",
                                                      "is_permission_granted",
                                                      "list_channels",
                                                      "notify",
                                                      "permission_state",
                                                      "register_action_types",
                                                      "register_listener",
                                                      "remove_active",
                                                      "request_permission",
                                                      "show"};
constexpr std::string_view kOsDefaults[] = {"arch",    "exe_extension", "family", "locale",
                                            "os_type", "platform",      "version"};
constexpr std::string_view kShellDefaults[] = {"open"};
constexpr std::string_view kUpdaterDefaults[] = {"check", "download", "download_and_install",
                                                 "install"};

// Commands the modules have but no grant admits.
constexpr std::string_view kAppRefused[] = {
    "app_hide",          "app_show",      "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};
constexpr std::string_view kWindowRefused[] = {
    "center",   "close",          "create",          "destroy",   "hide",
    "maximize", "minimize",       "set_focus",       "set_size",  "set_title",
    "show",     "start_dragging", "toggle_maximize", "unminimize"};
constexpr std::string_view kWebviewRefused[] = {"create_webview", "webview_close",
                                                "set_webview_zoom", "clear_all_browsing_data"};
constexpr std::string_view kOsRefused[] = {"hostname"};
constexpr std::string_view kShellRefused[] = {"execute", "spawn", "kill", "stdin_write"};

// The file-system module: its grouped read and write permissions.
constexpr std::string_view kFsReadAll[] = {"read_dir",
                                           "read_file",
                                           "read",
                                           "open",
                                           "read_text_file",
                                           "read_text_file_lines",
                                           "read_text_file_lines_next",
                                           "seek",
                                           "stat",
                                           "lstat",
                                           "fstat",
                                           "exists",
                                           "watch",
                                           "unwatch"};
constexpr std::string_view kFsWriteAll[] = {"mkdir",      "create",         "copy_file", "remove",
                                            "rename",     "truncate",       "ftruncate", "write",
                                            "write_file", "write_text_file"};

std::vector<std::string> to_strings(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}
std::vector<std::string> to_strings(Names names) {
    return {names.begin(), names.end()};
}

std::string permission_name(std::string_view verb, std::string_view command) {
    std::string name(verb);
    name += '-';
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
}

// An allow and a deny permission per command; the allow ones of `defaults` form the default set.
Manifest command_manifest(std::span<const std::string_view> defaults,
                          std::span<const std::string_view> refused = {}) {
    Manifest m;
    PermissionSet default_set;
    auto add = [&m](std::string_view command) {
        m.permissions[permission_name("allow", command)].allow_commands = {std::string(command)};
        m.permissions[permission_name("deny", command)].deny_commands = {std::string(command)};
    };
    for (auto command : defaults) {
        add(command);
        default_set.members.push_back(permission_name("allow", command));
    }
    for (auto command : refused) add(command);
    m.sets["default"] = std::move(default_set);
    return m;
}

Manifest fs_manifest() {
    std::vector<std::string_view> commands(std::begin(kFsReadAll), std::end(kFsReadAll));
    for (auto c : kFsWriteAll)
        if (std::find(commands.begin(), commands.end(), c) == commands.end()) commands.push_back(c);
    commands.push_back("size");
    Manifest m = command_manifest({}, commands);

    m.permissions["create-app-dirs"].allow_commands = to_strings({"mkdir", "scope-app-index"});
    m.permissions["read-app-dirs-recursive"].allow_commands =
        to_strings({"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                    "read_text_file_lines_next", "exists", "scope-app-recursive"});
    m.permissions["read-all"].allow_commands = to_strings(kFsReadAll);
    m.permissions["write-all"].allow_commands = to_strings(kFsWriteAll);
    m.permissions["scope-appdata-recursive"].scope.allow = {OrderedJson{{"path", "$APPDATA"}},
                                                            OrderedJson{{"path", "$APPDATA/**"}}};
    // Placeholders of the deny set: they hold neither commands nor scope values.
    m.permissions["deny-browser-data"];
    m.permissions["deny-browser-cache"];

    m.sets["default"].members =
        to_strings({"create-app-dirs", "read-app-dirs-recursive", "deny-default"});
    m.sets["deny-default"].members = to_strings({"deny-browser-data", "deny-browser-cache"});
    m.sets["allow-appdata-read-recursive"].members =
        to_strings({"read-all", "scope-appdata-recursive"});
    m.sets["allow-appdata-write-recursive"].members =
        to_strings({"write-all", "scope-appdata-recursive"});
    return m;
}

std::string module_name(std::string_view manifest) {
    constexpr std::string_view core = "core:";
    if (manifest.starts_with(core)) manifest.remove_prefix(core.size());
    return std::string(manifest);
}

class Resolver {
  public:
    Resolver(const Catalogue& catalogue, const Capability& capability)
        : catalogue_(catalogue), capability_(capability) {}

    Result<ResolvedTable> run() {
        for (const auto& grant : capability_.grants) {
            auto status = reach(grant.manifest, grant.name);
            if (!status) return status.error();
        }
        return std::move(table_);
    }

  private:
    Status reach(const std::string& manifest_key, const std::string& name) {
        auto manifest = catalogue_.find(manifest_key);
        if (manifest == catalogue_.end())
            return Error::failed("resolve permissions", "unknown module " + manifest_key);
        if (auto set = manifest->second.sets.find(name); set != manifest->second.sets.end()) {
            std::string id = manifest_key + ":" + name;
            if (std::find(open_sets_.begin(), open_sets_.end(), id) != open_sets_.end())
                return Error::failed("resolve permissions", "set " + id + " contains itself");
            open_sets_.push_back(id);
            for (const auto& member : set->second.members) {
                const auto colon = member.rfind(':');
                auto status = colon == std::string::npos
                                  ? reach(manifest_key, member)
                                  : reach(member.substr(0, colon), member.substr(colon + 1));
                if (!status) return status;
            }
            open_sets_.pop_back();
            return {};
        }
        auto permission = manifest->second.permissions.find(name);
        if (permission == manifest->second.permissions.end())
            return Error::failed("resolve permissions",
                                 "unknown permission " + manifest_key + ":" + name);
        apply(module_name(manifest_key), permission->second);
        return {};
    }

    void apply(const std::string& module, const Permission& permission) {
        const auto& scope = permission.scope;
        if (permission.allow_commands.empty() && permission.deny_commands.empty()) {
            if (scope.allow.empty() && scope.deny.empty()) return;
            auto& global = table_.global_scopes[module];
            global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
            global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
            return;
        }
        CommandEntry entry{capability_.origin, capability_.window_patterns,
                           capability_.webview_patterns, std::nullopt};
        if (!scope.allow.empty() || !scope.deny.empty()) {
            entry.scope_id = table_.command_scopes.size() + 1;
            table_.command_scopes[*entry.scope_id] = scope;
        }
        auto key = [&module](const std::string& command) {
            return std::string(kModuleCommandPrefix) + module + "|" + command;
        };
        for (const auto& command : permission.allow_commands)
            table_.allowed[key(command)].push_back(entry);
        for (const auto& command : permission.deny_commands)
            table_.denied[key(command)].push_back(entry);
    }

    const Catalogue& catalogue_;
    const Capability& capability_;
    std::vector<std::string> open_sets_;
    ResolvedTable table_;
};

bool glob_matches(const std::string& pattern, std::string_view label) {
    const std::string text(label);
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool entry_matches(const CommandEntry& entry, std::string_view window_label,
                   std::string_view webview_label, bool origin_is_local) {
    const bool origin_ok = (entry.origin == Origin::Local) == origin_is_local;
    if (!origin_ok) return false;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [label](const std::string& p) { return glob_matches(p, label); });
    };
    return any(entry.window_patterns, window_label) || any(entry.webview_patterns, webview_label);
}

bool any_entry_matches(const CommandMap& map, std::string_view key, std::string_view window_label,
                       std::string_view webview_label, bool origin_is_local) {
    auto it = map.find(std::string(key));
    if (it == map.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const CommandEntry& e) {
        return entry_matches(e, window_label, webview_label, origin_is_local);
    });
}

}  // namespace

Catalogue build_catalogue() {
    Catalogue c;
    c["core"].sets["default"].members =
        to_strings({"core:path:default", "core:event:default", "core:window:default",
                    "core:webview:default", "core:app:default", "core:image:default",
                    "core:resources:default", "core:menu:default", "core:tray:default"});
    c["core:app"] = command_manifest(kAppDefaults, kAppRefused);
    c["core:event"] = command_manifest(kEventDefaults);
    c["core:image"] = command_manifest(kImageDefaults);
    c["core:menu"] = command_manifest(kMenuDefaults);
    c["core:path"] = command_manifest(kPathDefaults);
    c["core:resources"] = command_manifest(kResourcesDefaults);
    c["core:tray"] = command_manifest(kTrayDefaults);
    c["core:webview"] = command_manifest(kWebviewDefaults, kWebviewRefused);
    c["core:window"] = command_manifest(kWindowDefaults, kWindowRefused);
    c["dialog"] = command_manifest(kDialogDefaults);
    c["fs"] = fs_manifest();
    c["http"] = command_manifest(kHttpDefaults);
    c["notification"] = command_manifest(kNotificationDefaults);
    c["os"] = command_manifest(kOsDefaults, kOsRefused);
    c["shell"] = command_manifest(kShellDefaults, kShellRefused);
    c["updater"] = command_manifest(kUpdaterDefaults);
    return c;
}

Capability main_window_capability() {
    Capability capability;
    capability.window_patterns = {"main"};
    capability.origin = Origin::Local;
    capability.grants = {
        {"core", "default"},
        {"core:app", "default"},
        {"core:event", "default"},
        {"core:menu", "default"},
        {"core:tray", "default"},
        {"core:window", "default"},
        {"dialog", "default"},
        {"fs", "default"},
        {"fs", "allow-appdata-read-recursive"},
        {"fs", "allow-appdata-write-recursive"},
        {"http", "default"},
        {"notification", "default"},
        {"os", "default"},
        {"shell", "default"},
        {"updater", "default"},
    };
    return capability;
}

Result<ResolvedTable> resolve(const Catalogue& catalogue, const Capability& capability) {
    return Resolver(catalogue, capability).run();
}

Result<CommandAuthority> build_command_authority() {
    CommandAuthority authority;
    authority.catalogue = build_catalogue();
    auto table = resolve(authority.catalogue, main_window_capability());
    if (!table) return table.error();
    authority.table = std::move(*table);
    return authority;
}

bool is_module_command(std::string_view name) {
    return name.starts_with(kModuleCommandPrefix);
}

Status check_module_command(const ResolvedTable& table, std::string_view key,
                            std::string_view window_label, std::string_view webview_label,
                            bool origin_is_local) {
    const bool denied =
        any_entry_matches(table.denied, key, window_label, webview_label, origin_is_local);
    if (denied ||
        !any_entry_matches(table.allowed, key, window_label, webview_label, origin_is_local)) {
        std::string text = "Command ";
        text.append(key).append(" not allowed by ACL");
        return Error(std::move(text));
    }
    return {};
}

}  // namespace pelorin_agent::permissions

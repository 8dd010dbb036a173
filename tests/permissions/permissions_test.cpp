#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pelorin_agent::permissions {
namespace {

using utils::json::OrderedJson;

const CommandEntry kMainLocal{Origin::Local, {"main"}, {}, std::nullopt};

const ResolvedTable& main_table() {
    static const ResolvedTable table = build_command_authority()->table;
    return table;
}

TEST(PermissionsTable, ResolvesTo149KeysWith224EntriesAllForMainAndLocal) {
    auto authority = build_command_authority();
    ASSERT_TRUE(authority.ok()) << authority.error().message();
    const auto& table = authority->table;
    EXPECT_FALSE(authority->own_permissions);

    std::size_t entries = 0;
    for (const auto& [key, list] : table.allowed) {
        entries += list.size();
        for (const auto& entry : list) EXPECT_EQ(entry, kMainLocal) << key;
    }
    EXPECT_EQ(table.allowed.size(), 149u);
    EXPECT_EQ(entries, 224u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
}

TEST(PermissionsTable, KeysPerModule) {
    std::map<std::string, int> per_module;
    for (const auto& [key, list] : main_table().allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        ++per_module[key.substr(7, bar - 7)];
    }
    const std::map<std::string, int> expected = {
        {"app", 5},   {"dialog", 5},  {"event", 4},     {"fs", 26},
        {"http", 4},  {"image", 5},   {"menu", 22},     {"notification", 16},
        {"os", 7},    {"path", 8},    {"resources", 1}, {"shell", 1},
        {"tray", 11}, {"updater", 4}, {"webview", 4},   {"window", 26}};
    EXPECT_EQ(per_module, expected);
}

TEST(PermissionsTable, EntriesPerKey) {
    const struct {
        const char* key;
        std::size_t entries;  // 0: not in the table
    } cases[] = {
        {"plugin:os|platform", 1},
        {"plugin:shell|open", 1},
        {"plugin:updater|check", 1},
        {"plugin:path|join", 1},
        {"plugin:webview|webview_size", 1},
        {"plugin:fs|read", 1},
        {"plugin:fs|write_text_file", 1},
        {"plugin:fs|scope-app-index", 1},
        {"plugin:fs|scope-app-recursive", 1},
        {"plugin:window|title", 2},
        {"plugin:app|version", 2},
        {"plugin:event|emit_to", 2},
        {"plugin:menu|set_as_help_menu_for_nsapp", 2},
        {"plugin:tray|set_tooltip", 2},
        {"plugin:fs|mkdir", 2},
        {"plugin:fs|read_text_file_lines_next", 2},
        {"plugin:fs|exists", 2},
        {"plugin:os|hostname", 0},
        {"plugin:window|close", 0},
        {"plugin:window|set_size", 0},
        {"plugin:shell|execute", 0},
        {"plugin:fs|size", 0},
        {"plugin:app|default_window_icon", 0},
        {"plugin:webview|create_webview", 0},
        {"plugin:core:window|title", 0},
        {"clock_in", 0},
    };
    const auto& allowed = main_table().allowed;
    for (const auto& c : cases) {
        auto it = allowed.find(c.key);
        EXPECT_EQ(it == allowed.end() ? 0 : it->second.size(), c.entries) << c.key;
    }
}

TEST(PermissionsTable, FileSystemGlobalScopeHoldsTheAppDataPairTwice) {
    const auto& scopes = main_table().global_scopes;
    ASSERT_EQ(scopes.size(), 1u);
    ASSERT_TRUE(scopes.contains("fs"));
    const OrderedJson dir{{"path", "$APPDATA"}}, below{{"path", "$APPDATA/**"}};
    EXPECT_EQ(scopes.at("fs").allow, (std::vector<OrderedJson>{dir, below, dir, below}));
    EXPECT_TRUE(scopes.at("fs").deny.empty());
}

TEST(PermissionsCheck, AdmitsOnlyTableKeysFromTheMainWindowAndLocalOrigin) {
    const struct {
        const char* key;
        const char* window;
        bool local;
        bool admitted;
    } cases[] = {
        {"plugin:os|platform", "main", true, true},   {"plugin:window|title", "main", true, true},
        {"plugin:fs|read_file", "main", true, true},  {"plugin:updater|check", "main", true, true},
        {"plugin:os|hostname", "main", true, false},  {"plugin:window|close", "main", true, false},
        {"plugin:os|platform", "other", true, false}, {"plugin:os|platform", "Main", true, false},
        {"plugin:os|platform", "main2", true, false}, {"plugin:os|platform", "", true, false},
        {"plugin:os|platform", "main", false, false}, {"plugin:os|platform ", "main", true, false},
    };
    for (const auto& c : cases) {
        auto status = check_module_command(main_table(), c.key, c.window, c.window, c.local);
        EXPECT_EQ(status.ok(), c.admitted) << c.key << " from " << c.window << " " << c.local;
        if (!status.ok()) {
            EXPECT_EQ(status.error().message(),
                      std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
}

TEST(PermissionsCheck, DeniedEntryWinsOverAnAllowedOne) {
    ResolvedTable table;
    table.allowed["plugin:x|y"] = {kMainLocal};
    EXPECT_TRUE(check_module_command(table, "plugin:x|y", "main", "main", true).ok());
    table.denied["plugin:x|y"] = {kMainLocal};
    auto status = check_module_command(table, "plugin:x|y", "main", "main", true);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Command plugin:x|y not allowed by ACL");
    // A webview pattern admits by the web view's label.
    table.denied.clear();
    table.allowed["plugin:x|z"] = {CommandEntry{Origin::Local, {}, {"view-*"}, std::nullopt}};
    EXPECT_TRUE(check_module_command(table, "plugin:x|z", "other", "view-1", true).ok());
    EXPECT_FALSE(check_module_command(table, "plugin:x|z", "other", "other", true).ok());
}

TEST(PermissionsResolve, NestedSetsPrefixedMembersScopesAndFailures) {
    Catalogue c;
    c["core"].sets["default"].members = {"core:a:default"};
    auto& a = c["core:a"];
    a.permissions["allow-one"].allow_commands = {"one"};
    a.permissions["deny-two"].deny_commands = {"two"};
    a.permissions["scoped"].allow_commands = {"three"};
    a.permissions["scoped"].scope.allow = {OrderedJson{{"path", "x"}}};
    a.permissions["global"].scope.deny = {OrderedJson{{"path", "y"}}};
    a.permissions["empty"];
    a.sets["inner"].members = {"allow-one", "empty"};
    a.sets["default"].members = {"inner", "deny-two", "scoped", "global"};

    Capability cap{{"w"}, {}, Origin::Local, {{"core", "default"}, {"core:a", "inner"}}};
    auto table = resolve(c, cap);
    ASSERT_TRUE(table.ok()) << table.error().message();
    const CommandEntry plain{Origin::Local, {"w"}, {}, std::nullopt};
    EXPECT_EQ(table->allowed.at("plugin:a|one"), (std::vector<CommandEntry>{plain, plain}));
    EXPECT_EQ(table->denied.at("plugin:a|two"), std::vector<CommandEntry>{plain});
    ASSERT_EQ(table->allowed.at("plugin:a|three").size(), 1u);
    const auto scope_id = table->allowed.at("plugin:a|three")[0].scope_id;
    ASSERT_TRUE(scope_id.has_value());
    EXPECT_EQ(table->command_scopes.at(*scope_id).allow,
              (std::vector<OrderedJson>{OrderedJson{{"path", "x"}}}));
    EXPECT_EQ(table->global_scopes.at("a").deny,
              (std::vector<OrderedJson>{OrderedJson{{"path", "y"}}}));

    for (Grant bad : {Grant{"nope", "default"}, Grant{"core:a", "missing"}}) {
        cap.grants = {bad};
        EXPECT_FALSE(resolve(c, cap).ok()) << bad.manifest << ":" << bad.name;
    }
    c["core:a"].sets["inner"].members.push_back("default");
    cap.grants = {{"core:a", "default"}};
    EXPECT_FALSE(resolve(c, cap).ok());
}

}  // namespace
}  // namespace pelorin_agent::permissions

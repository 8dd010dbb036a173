#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <array>

#include "utils/base64.hpp"

namespace pelorin_agent::config {
namespace {

TEST(AppConfig, ContextHoldsTheCompiledInValues) {
    auto context = generate_app_context();
    ASSERT_TRUE(context.ok()) << context.error().message();
    const auto& c = context->config;
    EXPECT_EQ(c.identity.product_name, "Pelorin Agent");
    EXPECT_EQ(c.identity.version, "1.0.0");
    EXPECT_EQ(c.identity.identifier, "com.pelorin.agent");

    const auto& w = c.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Pelorin Agent");
    EXPECT_EQ((std::array{w.width, w.height, w.min_width, w.min_height, w.max_width, w.max_height}),
              (std::array{420, 520, 380, 480, 500, 600}));
    EXPECT_TRUE(w.center && w.resizable && w.closable && w.visible && w.decorations);
    EXPECT_FALSE(w.fullscreen || w.transparent || w.always_on_top || w.skip_taskbar);

    EXPECT_FALSE(c.security.content_security_policy.has_value());
    EXPECT_FALSE(c.security.inject_global_bridge);
    EXPECT_FALSE(c.security.asset_protocol);

    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c.updater.endpoints[0].ends_with(
        "/api/desktop/updates/{{target}}-{{arch}}/{{current_version}}"));
    EXPECT_EQ(c.updater.pubkey.size(), 156u);
    auto key_file = utils::base64::decode(c.updater.pubkey);
    ASSERT_TRUE(key_file.ok());
    EXPECT_TRUE(key_file->starts_with("untrusted comment:"));

    EXPECT_EQ(context->package.name, "Pelorin Agent");
    EXPECT_EQ(context->package.version, (SemVer{1, 0, 0, "", ""}));
    EXPECT_EQ(context->package.package_name, "pelorin-agent");

    EXPECT_EQ(context->authority.table.allowed.size(), 149u);
    EXPECT_FALSE(context->authority.own_permissions);
}

TEST(AppConfig, IconIs512SquareRgbaOnTransparentGround) {
    const Icon icon = make_default_icon();
    EXPECT_EQ(icon.width, 512);
    EXPECT_EQ(icon.height, 512);
    ASSERT_EQ(icon.rgba.size(), 1'048'576u);
    auto alpha = [&](int x, int y) { return icon.rgba[(std::size_t(y) * 512 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(511, 511), 0);
    EXPECT_EQ(alpha(256, 256), 255);
    EXPECT_EQ(alpha(256, 40), 255);
}

TEST(AppConfig, CompiledInValuesThatDoNotParseFailTheContext) {
    auto with = [](auto change) {
        BuildSettings s = default_build_settings();
        change(s);
        return generate_app_context(s);
    };
    EXPECT_FALSE(with([](BuildSettings& s) { s.version = "1.0"; }).ok());
    EXPECT_FALSE(with([](BuildSettings& s) { s.dev_url = "not a url"; }).ok());
    EXPECT_FALSE(with([](BuildSettings& s) { s.update_server_url = "http://x.example"; }).ok());
    auto bad = with([](BuildSettings& s) { s.version = "secret-version"; });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().find("secret"), std::string::npos);
}

TEST(AppConfig, SemanticVersions) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.0.0", true},   {"0.10.3", true},      {"2.1.3-beta.1+exp.7", true},
        {"1.0", false},    {"1.0.0.0", false},    {"01.0.0", false},
        {"1.0.0-", false}, {"1..0", false},       {"1.0.x", false},
        {"", false},       {"1.0.0+a..b", false}, {" 1.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
    EXPECT_EQ(*parse_semver("2.1.3-beta.1+exp.7"), (SemVer{2, 1, 3, "beta.1", "exp.7"}));
}

}  // namespace
}  // namespace pelorin_agent::config

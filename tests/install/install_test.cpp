// `cmake --install` of this build tree into a prefix of the test's own: the program, its desktop
// entry and its icon in the places the desktop looks for them, the entry starting the installed
// program from a launcher without PATH, and the start at log-in for the user who installs.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "platform/process.hpp"
#include "shell/application.hpp"
#include "shell/single_instance.hpp"
#include "support/dbus_desktop.hpp"
#include "support/desktop_entry.hpp"
#include "support/started_agent.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace pelorin_agent {
namespace {

namespace fs = std::filesystem;
using platform::process::run;

class Prefix {
  public:
    explicit Prefix(const std::string& name = "pelorin-install-") {
        std::string tmpl = (fs::temp_directory_path() / (name + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Prefix() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct PixbufDeleter {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

Pixbuf load(const fs::path& path, int size = -1) {
    GError* error = nullptr;
    GdkPixbuf* p = size < 0 ? gdk_pixbuf_new_from_file(path.c_str(), &error)
                            : gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &error);
    if (!p) {
        ADD_FAILURE() << path << ": " << error->message;
        g_error_free(error);
    }
    return Pixbuf(p);
}

// The largest difference of any channel between the picture and the logo drawn at its size, and
// the mean difference; colours weighted by their opacity, as they show.
struct Difference {
    int largest = 0;
    double mean = 0;
};
Difference compare_with_logo(GdkPixbuf* picture) {
    const int size = gdk_pixbuf_get_width(picture);
    const config::Icon logo = config::render_logo(size);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const auto shown = [](const guchar* px, int channel) {
        return channel == 3 ? int(px[3]) : int(px[channel]) * px[3] / 255;
    };
    Difference d;
    double sum = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const guchar* ours = &logo.rgba[(std::size_t(y) * size + x) * 4];
            const guchar* theirs = pixels + y * stride + x * 4;
            for (int c = 0; c < 4; ++c) {
                const int delta = std::abs(shown(ours, c) - shown(theirs, c));
                d.largest = std::max(d.largest, delta);
                sum += delta;
            }
        }
    d.mean = sum / (double(size) * size * 4);
    return d;
}

// `cmake --install` of this tree into the prefix, with the further arguments; fails the test
// when it does not succeed.
void install(const fs::path& prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--install", testing::build_tree().string(), "--prefix",
                                  prefix.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto installed = run(PELORIN_CMAKE_COMMAND, args);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    ASSERT_TRUE(installed->exited_normally && installed->exit_status == 0)
        << installed->stdout_bytes;
}

// Where the XDG autostart folder of the user who installs is: the test's own.
class ConfigHome {
  public:
    explicit ConfigHome(fs::path path) : path_(std::move(path)) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ConfigHome() {
        if (old_)
            setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> old_;
};

std::string desktop_entry_name() {
    auto context = config::generate_app_context();
    return context.ok() ? context->config.identity.identifier + ".desktop" : "<no context>";
}

TEST(Install, PutsTheProgramTheDesktopEntryAndTheIconUnderThePrefix) {
    Prefix prefix;
    // The start at log-in is an option: a plain install leaves the user's autostart alone.
    ConfigHome config(prefix.path() / "config");
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    EXPECT_FALSE(fs::exists(config.path()));

    const fs::path program = prefix.path() / "bin" / "pelorin-agent";
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(fs::file_size(program), fs::file_size(testing::build_tree() / "pelorin-agent"));
    EXPECT_EQ(access(program.c_str(), X_OK), 0);

    // The entry is named by the application's identifier and passes the freedesktop checks.
    auto context = config::generate_app_context();
    ASSERT_TRUE(context.ok());
    const std::string id = context->config.identity.identifier;
    const fs::path entry = prefix.path() / "share" / "applications" / (id + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(entry));
    auto validated = run("desktop-file-validate", {entry.string()});
    ASSERT_TRUE(validated.ok()) << "desktop-file-validate (Debian package desktop-file-utils): "
                                << validated.error().message();
    EXPECT_TRUE(validated->exited_normally && validated->exit_status == 0)
        << validated->stdout_bytes;
    EXPECT_EQ(validated->stdout_bytes, "");

    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    const auto value = [&](const char* key) {
        gchar* text = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
        std::string out = text ? text : "<none>";
        g_free(text);
        return out;
    };
    EXPECT_EQ(value("Type"), "Application");
    EXPECT_EQ(value("Name"), context->config.identity.product_name);
    // The installed program by its absolute path, which holds whatever PATH the session has.
    EXPECT_EQ(value("Exec"), program.string());
    EXPECT_EQ(value("Icon"), id);
    EXPECT_EQ(value("Terminal"), "false");
    EXPECT_NE(value("Categories"), "<none>");
    EXPECT_EQ(value("StartupWMClass"), shell::kWindowClass);
    g_key_file_free(keys);

    // The icon under the name the entry gives: drawn as the window's logo at every size.
    const fs::path theme = prefix.path() / "share" / "icons" / "hicolor";
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        Pixbuf png = load(theme / dir / "apps" / (id + ".png"));
        ASSERT_TRUE(png) << dir;
        EXPECT_EQ(gdk_pixbuf_get_width(png.get()), size);
        EXPECT_EQ(gdk_pixbuf_get_height(png.get()), size);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
        EXPECT_EQ(compare_with_logo(png.get()).largest, 0) << dir;
    }
    // The scalable one draws the same picture, up to the smoothing of its edges.
    Pixbuf svg = load(theme / "scalable" / "apps" / (id + ".svg"), config::Logo::kCanvas);
    ASSERT_TRUE(svg) << "the SVG loader of gdk-pixbuf is Debian's librsvg2-common";
    const Difference d = compare_with_logo(svg.get());
    EXPECT_LT(d.mean, 0.5);
    EXPECT_LT(d.largest, 64);
}

// A launcher starts the installed program by the entry alone, with an empty PATH, wherever the
// prefix is: also where its path needs the entry's quoting.
class InstallLaunch : public ::testing::TestWithParam<const char*> {};

TEST_P(InstallLaunch, TheEntryStartsTheInstalledProgramWithAnEmptyPath) {
    SKIP_WITHOUT_SESSION_BUS();
    testing::StartedAgent::adopt_orphans();
    Prefix prefix(GetParam());
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    const fs::path program = prefix.path() / "bin" / "pelorin-agent";
    const fs::path entry = prefix.path() / "share" / "applications" / desktop_entry_name();
    ASSERT_EQ(testing::entry_program(entry), program.string());

    testing::TempHome home;
    testing::PrivateBus bus;  // before the display: bringing the bus up unsets DISPLAY
    testing::Xvfb xvfb;
    testing::StartedAgent agent(shell::kApplicationId);
    const fs::path log = prefix.path() / "launch.log";
    const pid_t gio =
        testing::spawn_with("/usr/bin/gio", {"launch", entry.string()}, {"PATH="}, log);
    ASSERT_GT(gio, 0);
    const auto read_log = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(testing::wait_for_exit(gio, std::chrono::seconds(60)), 0) << read_log();
    ASSERT_GT(agent.wait(std::chrono::seconds(60)), 0) << read_log();
    EXPECT_EQ(agent.executable(), program);
}

// CMake installs to no path with a backslash; GIO finds no program whose path holds a "%" (it
// looks for the program before it reads the field codes).
INSTANTIATE_TEST_SUITE_P(Prefixes, InstallLaunch,
                         ::testing::Values("pelorin-install-", "pelorin install $HOME \"x\" "));

// The option for one user: the component "user-autostart" puts the same entry, naming the
// program of that prefix, in the user's XDG autostart folder, and nothing under the prefix.
TEST(Install, UserAutostartPutsTheEntryInTheUsersAutostartFolder) {
    Prefix prefix;
    ConfigHome config(prefix.path() / "config");
    ASSERT_NO_FATAL_FAILURE(install(prefix.path() / "usr", {"--component", "user-autostart"}));
    EXPECT_FALSE(fs::exists(prefix.path() / "usr"));
    const fs::path entry = config.path() / "autostart" / desktop_entry_name();
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(testing::entry_program(entry),
              (prefix.path() / "usr" / "bin" / "pelorin-agent").string());
    auto validated = run("desktop-file-validate", {entry.string()});
    ASSERT_TRUE(validated.ok()) << validated.error().message();
    EXPECT_TRUE(validated->exited_normally && validated->exit_status == 0)
        << validated->stdout_bytes;
    EXPECT_EQ(validated->stdout_bytes, "");
}

}  // namespace
}  // namespace pelorin_agent

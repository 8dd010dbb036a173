// The Debian package made from this build tree, unpacked into a folder of the test's own (never
// installed here: its autostart entry would reach this machine's later sessions).
#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/process.hpp"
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

class WorkFolder {
  public:
    WorkFolder() {
        std::string tmpl = (fs::temp_directory_path() / "pelorin-package-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// CPack comes with CMake, beside it.
std::string cpack_command() {
    return (fs::path(PELORIN_CMAKE_COMMAND).parent_path() / "cpack").string();
}

// The standard output of a command that must succeed; the test fails when it does not.
std::string output_of(const std::string& program, const std::vector<std::string>& args) {
    auto ran = run(program, args);
    if (!ran.ok()) {
        ADD_FAILURE() << program << ": " << ran.error().message();
        return "";
    }
    EXPECT_TRUE(ran->exited_normally && ran->exit_status == 0)
        << program << " ended with " << ran->exit_status << ":\n"
        << ran->stdout_bytes;
    return ran->stdout_bytes;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files under a folder, by their paths relative to it.
std::set<std::string> packaged_files(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// One package for all the checks: making it costs more than all of them together.
TEST(Package, HoldsWhatTheInstallInstallsStartsAtLogInAndRunsFromItsFiles) {
    WorkFolder work;
    output_of(cpack_command(), {"--config", (testing::build_tree() / "CPackConfig.cmake").string(),
                                "-B", (work.path() / "made").string()});
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(work.path() / "made"))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u);
    const fs::path deb = debs.front();

    auto context = config::generate_app_context();
    ASSERT_TRUE(context.ok());
    const std::string id = context->config.identity.identifier;
    const auto field = [&](const char* name) {
        std::string value = output_of("dpkg-deb", {"--field", deb.string(), name});
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    };
    EXPECT_EQ(field("Package"), context->package.package_name);
    EXPECT_EQ(field("Version"), context->config.identity.version);
    // What dpkg-shlibdeps found the program to link: the libraries' packages, with versions.
    const std::string depends = field("Depends");
    for (const char* library : {"libc6 (>=", "libgtk-3-0 (>=", "libwebkit2gtk-4.1-0 (>=",
                                "libsecret-1-0 (>=", "libsqlite3-0 (>="})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;

    // Owned by root, as dpkg would unpack it: no one else may change what starts at log-in.
    std::istringstream listing(output_of("dpkg-deb", {"--contents", deb.string()}));
    for (std::string line; std::getline(listing, line);)
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;

    const fs::path root = work.path() / "root";
    output_of("dpkg", {"-x", deb.string(), root.string()});

    // Every file: what `cmake --install` puts under a prefix, here under /usr, and the
    // package's own: the start at log-in for every user and the documents Debian asks for.
    const fs::path installed = work.path() / "installed";
    output_of(PELORIN_CMAKE_COMMAND, {"--install", testing::build_tree().string(), "--prefix",
                                      (installed / "usr").string()});
    const std::string program = "usr/bin/pelorin-agent";
    const std::string entry = "usr/share/applications/" + id + ".desktop";
    const std::string autostart = "etc/xdg/autostart/" + id + ".desktop";
    std::set<std::string> expected = packaged_files(installed);
    for (const std::string& own : {autostart, std::string("usr/share/doc/pelorin-agent/copyright"),
                                   std::string("usr/share/doc/pelorin-agent/changelog.gz")})
        expected.insert(own);
    const std::set<std::string> packaged = packaged_files(root);
    EXPECT_EQ(packaged, expected);
    for (const std::string& must :
         {program, entry, "usr/share/icons/hicolor/512x512/apps/" + id + ".png",
          "usr/share/icons/hicolor/scalable/apps/" + id + ".svg"})
        EXPECT_TRUE(packaged.count(must)) << must;
    for (const std::string& file : packaged) {
        const fs::perms mode = fs::status(root / file).permissions();
        EXPECT_EQ(mode, file == program ? fs::perms(0755) : fs::perms(0644)) << file;
        if (file != program && file != entry && fs::exists(installed / file)) {
            EXPECT_EQ(contents(root / file), contents(installed / file)) << file;
        }
    }
    // dpkg keeps an administrator's change to the autostart entry.
    WorkFolder control;
    output_of("dpkg-deb", {"--control", deb.string(), control.path().string()});
    EXPECT_EQ(contents(control.path() / "conffiles"), "/" + autostart + "\n");

    // Both entries pass the freedesktop checks and start the package's program by its path.
    for (const std::string& file : {entry, autostart}) {
        auto validated = run("desktop-file-validate", {(root / file).string()});
        ASSERT_TRUE(validated.ok()) << validated.error().message();
        EXPECT_TRUE(validated->exited_normally && validated->exit_status == 0)
            << file << ": " << validated->stdout_bytes;
        EXPECT_EQ(validated->stdout_bytes, "") << file;
        EXPECT_EQ(testing::entry_program(root / file), "/usr/bin/pelorin-agent") << file;
    }
    EXPECT_EQ(contents(root / autostart), contents(root / entry));

    // Debian's checks find no error.
    auto checked = run("lintian", {"--tag-display-limit", "0", deb.string()});
    ASSERT_TRUE(checked.ok()) << "lintian (Debian package lintian): " << checked.error().message();
    EXPECT_TRUE(checked->exited_normally && checked->exit_status == 0) << checked->stdout_bytes;
    std::istringstream tags(checked->stdout_bytes);
    for (std::string line; std::getline(tags, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;

    // The program finds its libraries where the system keeps them, with no path of this build
    // in it, and runs from the unpacked files as from /usr/bin.
    const std::string dynamic = output_of("readelf", {"--dynamic", (root / program).string()});
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
    SKIP_WITHOUT_SESSION_BUS();
    testing::TempHome home;
    testing::PrivateBus bus;  // before the display: bringing the bus up unsets DISPLAY
    testing::Xvfb xvfb;
    testing::StartedAgent agent(shell::kApplicationId);
    const fs::path log = work.path() / "program.log";
    const pid_t pid = testing::spawn_with((root / program).string(), {}, {"LD_LIBRARY_PATH="}, log);
    ASSERT_GT(pid, 0);
    const pid_t owner = agent.wait(std::chrono::seconds(60));
    EXPECT_EQ(owner, pid) << contents(log);
    if (owner != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace
}  // namespace pelorin_agent

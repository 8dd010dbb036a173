#include "support/wayland_compositor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/desktop_entry.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace pelorin_agent::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// sway and weston refuse to run as root; they run as nobody.
constexpr uid_t kNobody = 65534;

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const fs::path p = fs::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

fs::path make_folder() {
    std::string tmpl = (fs::temp_directory_path() / "pelorin-wl-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return tmpl;
}

fs::path runtime_dir(const fs::path& dir, bool for_nobody) {
    const fs::path rt = dir / "rt";
    fs::create_directories(rt);
    fs::permissions(rt, fs::perms::owner_all);
    if (for_nobody && ::chown(rt.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("chown " + rt.string());
    return rt;
}

void write_compositor_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::map<std::string, std::string> base_env(const fs::path& home, const fs::path& rt) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"XDG_RUNTIME_DIR", rt.string()}};
}

void wait_for(const std::function<bool()>& ready, const Child& child, const char* what) {
    if (!wait_until([&] { return ready() || !child.running(); }, 60s) || !ready())
        throw std::runtime_error(std::string(what) + " did not come up");
}

}  // namespace

const char* compositor_program(CompositorKind kind) {
    switch (kind) {
        case CompositorKind::sway:
            return "sway";
        case CompositorKind::weston:
            return "weston";
        case CompositorKind::kwin:
            return "kwin_wayland";
        case CompositorKind::mutter:
            return "mutter";
        case CompositorKind::gnome_shell:
            return "gnome-shell";
    }
    return "";
}

bool compositor_installed(CompositorKind kind) {
    return find_program(compositor_program(kind)).has_value() && find_program("setpriv") &&
           find_program("dbus-run-session");
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& log) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_until([&] { return !running(); }, 5s)) ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);  // what the group left behind
}

bool Child::running() const {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
}

int Child::wait() {
    int status = 0;
    if (!reaped_) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Compositor::Compositor(CompositorKind kind, CompositorOptions options)
    : kind_(kind), dir_(make_folder()) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    const std::string socket = "wl-test";
    const bool nobody = kind == CompositorKind::sway || kind == CompositorKind::weston;
    const fs::path rt = runtime_dir(dir_, nobody);
    const fs::path log = dir_ / "compositor.log";
    auto env = base_env(home, rt);
    client_env_ = {{"XDG_RUNTIME_DIR", rt.string()}, {"WAYLAND_DISPLAY", socket}};

    switch (kind) {
        case CompositorKind::sway: {
            write_compositor_file(dir_ / "sway.conf", "xwayland disable\n");
            env["HOME"] = "/tmp";
            env["WLR_BACKENDS"] = "headless";
            env["WLR_LIBINPUT_NO_DEVICES"] = "1";
            env["WLR_RENDERER"] = "pixman";
            children_.emplace_back(as_nobody({"sway", "-c", (dir_ / "sway.conf").string()}), env,
                                   log);
            wait_for(
                [&] {
                    for (const auto& e : fs::directory_iterator(rt))
                        if (e.path().filename().string().starts_with("sway-ipc.")) {
                            client_env_["SWAYSOCK"] = e.path().string();
                            return fs::exists(rt / "wayland-1");
                        }
                    return false;
                },
                children_.back(), "sway");
            client_env_["WAYLAND_DISPLAY"] = "wayland-1";
            break;
        }
        case CompositorKind::weston:
            children_.emplace_back(as_nobody({"weston", "--backend=headless-backend.so",
                                              "--socket=" + socket, "--idle-time=0"}),
                                   env, log);
            wait_for([&] { return fs::exists(rt / socket); }, children_.back(), "weston");
            break;
        case CompositorKind::kwin: {
            // The installed binary carries a file capability a container may not grant; a copy
            // of the same name runs.
            fs::create_directories(dir_ / "kwin");
            fs::copy_file(*find_program("kwin_wayland"), dir_ / "kwin" / "kwin_wayland");
            // KWin offers window management only to a program an installed desktop entry names.
            const fs::path self = fs::read_symlink("/proc/self/exe");
            write_compositor_file(
                home / ".local/share/applications/pelorin-test.desktop",
                "[Desktop Entry]\nType=Application\nName=Pelorin test\nExec=" + self.string() +
                    "\nNoDisplay=true\nX-KDE-Wayland-Interfaces="
                    "org_kde_plasma_window_management,org_kde_kwin_fake_input\n");
            // KWin starts the session's program once clients may connect.
            const fs::path session = dir_ / "kwin" / "session";
            write_compositor_file(session, "#!/bin/sh\n: > \"$0.ready\"\nexec sleep 3600\n");
            fs::permissions(session, fs::perms::owner_all);
            children_.emplace_back(
                std::vector<std::string>{
                    "dbus-run-session", "--", (dir_ / "kwin" / "kwin_wayland").string(),
                    "--virtual", "--socket", socket, "--no-lockscreen", "--no-global-shortcuts",
                    "--no-kactivities", "--exit-with-session", session.string()},
                env, log);
            wait_for([&] { return fs::exists(session.string() + ".ready"); }, children_.back(),
                     "kwin_wayland");
            break;
        }
        case CompositorKind::mutter:
        case CompositorKind::gnome_shell: {
            const bool shell = kind == CompositorKind::gnome_shell;
            const fs::path bus_file = dir_ / "session-bus";
            std::string start = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1\"; shift; exec \"$@\"";
            std::vector<std::string> argv{"dbus-run-session", "--"};
            // A keyring on the session's bus, as a desktop session has one.
            if (options.secret_service)
                argv.push_back((source_tree() / "scripts/lib/with-keyring").string());
            const size_t script = argv.size() + 2;
            for (const std::string& a : {std::string("sh"), std::string("-c"), start,
                                         std::string("sh"), bus_file.string()})
                argv.push_back(a);
            if (shell) {
                // gnome-shell asks logind on the system bus: a private one answers.
                const fs::path sys = dir_ / "system-bus";
                write_compositor_file(
                    dir_ / "system-bus.conf",
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                    "Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>system</type><listen>unix:path=" +
                        sys.string() +
                        "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        "<allow user=\"*\"/><allow own=\"*\"/><allow "
                        "send_type=\"method_call\"/><allow send_destination=\"*\"/>"
                        "<allow receive_sender=\"*\"/></policy></busconfig>\n");
                children_.emplace_back(
                    std::vector<std::string>{"dbus-daemon",
                                             "--config-file=" + (dir_ / "system-bus.conf").string(),
                                             "--nofork", "--nopidfile"},
                    env, dir_ / "system-bus.log");
                wait_for([&] { return fs::exists(sys); }, children_.back(), "the system bus");
                env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + sys.string();
                const std::string uuid = "pelorin-agent-legacy@pelorin.com";
                fs::create_directories(home / ".local/share/gnome-shell/extensions");
                fs::copy(source_tree() / "data/gnome-shell/extensions" / uuid,
                         home / ".local/share/gnome-shell/extensions" / uuid,
                         fs::copy_options::recursive);
                // Enabled before the shell starts: one installed later waits for a new log-in.
                if (options.extension_enabled)
                    argv[script] = "gsettings set org.gnome.shell enabled-extensions \"['" + uuid +
                                   "']\"; " + start;
                for (const char* a : {"gnome-shell", "--headless", "--wayland", "--no-x11",
                                      "--virtual-monitor", "1280x800", "--wayland-display"})
                    argv.push_back(a);
            } else {
                for (const char* a : {"mutter", "--headless", "--wayland", "--no-x11",
                                      "--virtual-monitor", "1280x800", "--wayland-display"})
                    argv.push_back(a);
            }
            argv.push_back(socket);
            children_.emplace_back(argv, env, log);
            wait_for([&] { return fs::exists(rt / socket) && !read_file(bus_file).empty(); },
                     children_.back(), compositor_program(kind));
            std::string address = read_file(bus_file);
            while (!address.empty() && address.back() == '\n') address.pop_back();
            client_env_["DBUS_SESSION_BUS_ADDRESS"] = address;
            break;
        }
    }
}

Compositor::~Compositor() {
    // Clients first, the compositor last.
    while (!children_.empty()) children_.pop_back();
    std::error_code ec;
    if (!std::getenv("PELORIN_KEEP_WAYLAND_FOLDERS")) fs::remove_all(dir_, ec);
}

void Compositor::export_environment() const {
    for (const auto& [k, v] : client_env_) ::setenv(k.c_str(), v.c_str(), 1);
}

void Compositor::open_window(const std::string& app_id) {
    auto env = client_env_;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (dir_ / "home").string();
    env["GDK_BACKEND"] = "wayland";
    env["NO_AT_BRIDGE"] = "1";
    const fs::path program =
        fs::read_symlink("/proc/self/exe").parent_path() / "pelorin-test-window";
    children_.emplace_back(std::vector<std::string>{program.string(), app_id}, env,
                           dir_ / ("window-" + app_id + ".log"));
}

int Compositor::run(const std::vector<std::string>& argv) {
    auto env = client_env_;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (dir_ / "home").string();
    Child child(argv, env, dir_ / "run.log");
    return child.wait();
}

std::string Compositor::output_of(const std::vector<std::string>& argv) {
    auto env = client_env_;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (dir_ / "home").string();
    const fs::path out = dir_ / ("output-" + std::to_string(++outputs_));
    Child child(argv, env, out);
    const bool ok = child.wait() == 0;
    std::string text = ok ? read_file(out) : "";
    std::error_code ec;
    fs::remove(out, ec);
    return text;
}

}  // namespace pelorin_agent::testing

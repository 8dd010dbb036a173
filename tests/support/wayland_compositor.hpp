// Real Wayland compositors started headless for one test, each in a folder of its own, and the
// programs a test runs on them (windows with known app ids, the compositor's own command tools).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorin_agent::testing {

enum class CompositorKind { sway, weston, kwin, mutter, gnome_shell };

// The program that must be installed for a kind, for the test to say why it skips.
const char* compositor_program(CompositorKind kind);
bool compositor_installed(CompositorKind kind);

// A child in a process group of its own, ended with the group when this goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& log);
    ~Child();
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const;
    // Waits for the end; the exit status.
    int wait();

  private:
    pid_t pid_ = -1;
    mutable bool reaped_ = false;
};

// Starts the compositor and waits until clients may connect (throws std::runtime_error when it
// does not come up). environment() is what its clients need: XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
// and the session bus of GNOME's shell or Mutter.
struct CompositorOptions {
    // GNOME's shell and Mutter: a Secret Service with an unlocked keyring on their session bus.
    bool secret_service = false;
    // GNOME's shell: our extension installed for the user, and enabled.
    bool extension_enabled = true;
};

class Compositor {
  public:
    explicit Compositor(CompositorKind kind, CompositorOptions options = {});
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    const std::map<std::string, std::string>& environment() const { return client_env_; }
    // Sets environment() into this process, for the providers to find the compositor.
    void export_environment() const;

    // A window with this app id.
    void open_window(const std::string& app_id);
    // Runs a program with environment() and waits for it; its exit status.
    int run(const std::vector<std::string>& argv);
    // Runs a program as run() does; its standard output, empty when it failed.
    std::string output_of(const std::vector<std::string>& argv);

    const std::filesystem::path& folder() const { return dir_; }

  private:
    CompositorKind kind_;
    std::filesystem::path dir_;
    std::map<std::string, std::string> client_env_;
    std::vector<Child> children_;  // the compositor (and its buses) first
    int outputs_ = 0;
};

}  // namespace pelorin_agent::testing

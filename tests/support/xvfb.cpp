#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pelorin_agent::testing {
namespace {

constexpr int kDisplayFd = 3;
constexpr int kStartTimeoutMs = 10000;

void reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Xvfb writes its display number and a line feed to the -displayfd descriptor once it accepts
// clients.
std::string read_display_number(int fd) {
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[32];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        text.append(buf, size_t(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

Xvfb::Xvfb() {
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kDisplayFd + 1);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                     "-screen",   "0",          "1024x768x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    const std::string number = read_display_number(fds[0]);
    close(fds[0]);
    if (number.empty()) {
        stop();
        throw std::runtime_error("Xvfb did not report a display number");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    stop();
    if (old_display_)
        setenv("DISPLAY", old_display_->c_str(), 1);
    else
        unsetenv("DISPLAY");
}

void Xvfb::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    reap(pid_);
    pid_ = -1;
}

WindowManager::WindowManager() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    const int rc = posix_spawnp(&pid_, "openbox", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start openbox: ") + std::strerror(rc));
    }
    // A window manager announces itself on the root once it manages the screen.
    XClient x;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (!x.root_has_property("_NET_SUPPORTING_WM_CHECK")) {
        int status = 0;
        const bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            if (!ended) {
                kill(pid_, SIGTERM);
                reap(pid_);
            }
            pid_ = -1;
            throw std::runtime_error("openbox did not take over the screen");
        }
        poll(nullptr, 0, 20);
    }
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    reap(pid_);
}

XClient::XClient() {
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        throw std::runtime_error("cannot connect to the X server");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
}

XClient::~XClient() {
    xcb_disconnect(conn_);
}

void XClient::sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

xcb_atom_t XClient::atom(std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, uint16_t(name.size()), name.data()), nullptr);
    if (!reply) throw std::runtime_error("intern atom failed");
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

xcb_window_t XClient::create_window() {
    const xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(conn_, w);
    sync();
    return w;
}

void XClient::destroy_window(xcb_window_t window) {
    xcb_destroy_window(conn_, window);
    sync();
}

void XClient::set_text_property(xcb_window_t window, std::string_view name, std::string_view type,
                                std::string_view bytes) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), 8,
                        uint32_t(bytes.size()), bytes.data());
    sync();
}

std::string XClient::text_property(xcb_window_t window, std::string_view name) {
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr);
    if (!reply) return {};
    std::string bytes;
    if (reply->format == 8)
        bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return bytes;
}

std::vector<uint32_t> XClient::cardinal_property(xcb_window_t window, std::string_view name) {
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, UINT32_MAX / 4),
        nullptr);
    if (!reply) return {};
    std::vector<uint32_t> values;
    if (reply->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

bool XClient::root_has_property(std::string_view name) {
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr);
    const bool has = reply && reply->type != XCB_NONE;
    std::free(reply);
    return has;
}

void XClient::set_active_window(xcb_window_t window) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &window);
    sync();
}

void XClient::delete_active_window() {
    xcb_delete_property(conn_, root_, atom("_NET_ACTIVE_WINDOW"));
    sync();
}

void XClient::fake_pointer_motion() {
    // A new position each time: the server may ignore a move to where the pointer already is.
    motion_step_ = (motion_step_ + 1) % 100;
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        int16_t(10 + motion_step_), int16_t(20 + motion_step_), 0);
    sync();
}

void XClient::fake_key_press() {
    const xcb_keycode_t key = xcb_get_setup(conn_)->min_keycode + 30;
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

}  // namespace pelorin_agent::testing

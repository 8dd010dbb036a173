#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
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

xcb_atom_t intern(xcb_connection_t* conn, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}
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

namespace {

// The manager selection of screen 0 is owned and the EWMH check window is up: openbox then
// handles maps and client messages.
bool window_manager_ready(xcb_connection_t* conn) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    auto* owner = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, intern(conn, "WM_S0")), nullptr);
    auto* check = xcb_get_property_reply(
        conn,
        xcb_get_property(conn, 0, root, intern(conn, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW,
                         0, 1),
        nullptr);
    const bool ready =
        owner && owner->owner != XCB_NONE && check && xcb_get_property_value_length(check) == 4;
    std::free(owner);
    std::free(check);
    return ready;
}

}  // namespace

WindowManager::WindowManager() {
    // Held until openbox is up: an X server resets when its last client leaves, and a client
    // that connects during the reset is refused.
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        throw std::runtime_error("cannot connect to the X server");
    }
    struct Closer {
        xcb_connection_t* conn;
        ~Closer() { xcb_disconnect(conn); }
    } closer{conn};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // What it says goes into the error when it does not come up.
    char log_name[] = "/tmp/pelorin-openbox-XXXXXX";
    const int log = mkstemp(log_name);
    if (log < 0) throw std::runtime_error("cannot make openbox's log file");
    unlink(log_name);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> args = {"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "openbox", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(log);
        throw std::runtime_error(std::string("cannot start openbox: ") + std::strerror(rc));
    }
    const auto said = [log] {
        std::string text(4096, '\0');
        const ssize_t n = pread(log, text.data(), text.size(), 0);
        text.resize(n > 0 ? size_t(n) : 0);
        return text;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!window_manager_ready(conn)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string text = said();
            close(log);
            throw std::runtime_error("openbox ended before it took the screen: " + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGTERM);
            reap(pid_);
            pid_ = -1;
            const std::string text = said();
            close(log);
            throw std::runtime_error("openbox did not take the screen within 30 s: " + text);
        }
        poll(nullptr, 0, 20);
    }
    close(log);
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
    const xcb_atom_t a = intern(conn_, name);
    if (a == XCB_NONE) throw std::runtime_error("intern atom failed");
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
    return property32(window, name, "CARDINAL");
}

std::vector<uint32_t> XClient::property32(xcb_window_t window, std::string_view name,
                                          std::string_view type) {
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), atom(type), 0, UINT32_MAX / 4),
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

std::optional<xcb_window_t> XClient::managed_window_of(pid_t pid) {
    for (const uint32_t window : property32(root_, "_NET_CLIENT_LIST", "WINDOW")) {
        const auto owner = cardinal_property(window, "_NET_WM_PID");
        if (!owner.empty() && owner[0] == uint32_t(pid)) return window;
    }
    return std::nullopt;
}

std::vector<uint32_t> XClient::stacking() {
    return property32(root_, "_NET_CLIENT_LIST_STACKING", "WINDOW");
}

xcb_window_t XClient::active_window() {
    const auto active = property32(root_, "_NET_ACTIVE_WINDOW", "WINDOW");
    return active.empty() ? XCB_NONE : active[0];
}

uint32_t XClient::wm_state(xcb_window_t window) {
    const auto state = property32(window, "WM_STATE", "WM_STATE");
    return state.empty() ? kWithdrawnState : state[0];
}

bool XClient::is_viewable(xcb_window_t window) {
    auto* reply =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

bool XClient::is_in_state(xcb_window_t window, uint32_t state) {
    const auto stack = stacking();
    const bool managed = std::find(stack.begin(), stack.end(), window) != stack.end();
    return wm_state(window) == state && is_viewable(window) == (state == kNormalState) &&
           managed == (state != kWithdrawnState);
}

bool XClient::is_raised(xcb_window_t window) {
    const auto stack = stacking();
    return is_in_state(window, kNormalState) && !stack.empty() && stack.back() == window &&
           active_window() == window;
}

void XClient::close(xcb_window_t window) {
    send_close(conn_, window);
    sync();
}

XClient::Point XClient::position(xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr);
    if (!reply) throw std::runtime_error("cannot read the window's position");
    const Point point{reply->dst_x, reply->dst_y};
    std::free(reply);
    return point;
}

XClient::Point XClient::position_in_frame_at(xcb_window_t window, int x, int y) {
    const auto extents = cardinal_property(window, "_NET_FRAME_EXTENTS");  // l, r, t, b
    if (extents.size() != 4) throw std::runtime_error("the window has no frame extents");
    return Point{x + int(extents[0]), y + int(extents[2])};
}

void XClient::move(xcb_window_t window, int x, int y) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_MOVERESIZE_WINDOW");
    constexpr uint32_t kNorthWest = 1, kX = 1u << 8, kY = 1u << 9, kFromAPager = 2u << 12;
    event.data.data32[0] = kNorthWest | kX | kY | kFromAPager;
    event.data.data32[1] = uint32_t(x);
    event.data.data32[2] = uint32_t(y);
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    sync();
}

void send_close(xcb_connection_t* conn, xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(conn, "WM_PROTOCOLS");
    event.data.data32[0] = intern(conn, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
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

void XClient::fake_chord(const std::vector<uint32_t>& keysyms) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, xcb_keycode_t(first), uint8_t(count)), nullptr);
    if (!map) throw std::runtime_error("no keyboard mapping");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per_key = map->keysyms_per_keycode;
    std::vector<xcb_keycode_t> keys;
    for (const uint32_t keysym : keysyms) {
        int found = -1;
        for (int i = 0; i < count * per_key && found < 0; ++i)
            if (syms[i] == keysym) found = first + i / per_key;
        if (found < 0) {
            free(map);
            throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
        }
        keys.push_back(xcb_keycode_t(found));
    }
    free(map);
    for (const xcb_keycode_t key : keys)
        xcb_test_fake_input(conn_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        xcb_test_fake_input(conn_, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void XClient::fake_pointer_to(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x),
                        int16_t(y), 0);
    sync();
}

void XClient::fake_wheel(int notches) {
    const uint8_t button = notches > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(notches); ++i) {
        xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    sync();
}

}  // namespace pelorin_agent::testing

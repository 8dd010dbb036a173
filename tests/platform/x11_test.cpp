#include "platform/linux/x11.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace pelorin_agent::platform::x11 {
namespace {

using namespace std::chrono_literals;
using pelorin_agent::testing::wait_until;
using pelorin_agent::testing::XClient;
using pelorin_agent::testing::Xvfb;

// A display number no X server can take while this lives: its lock file names this process, as a
// running server's would. Tests run side by side, so a number a stopped server gave up may be
// taken by another test's server at once.
class ReservedDisplay {
  public:
    ReservedDisplay() {
        for (int n = 900; n < 1000 && lock_.empty(); ++n) {
            const std::string lock = fmt::format("/tmp/.X{}-lock", n);
            if (std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n))) continue;
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0) continue;
            const std::string pid = fmt::format("{:10}\n", ::getpid());
            const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
            ::close(fd);
            if (!written) {
                ::unlink(lock.c_str());
                continue;
            }
            lock_ = lock;
            display_ = fmt::format(":{}", n);
        }
        if (lock_.empty()) throw std::runtime_error("no display number to reserve");
    }
    ~ReservedDisplay() { ::unlink(lock_.c_str()); }
    ReservedDisplay(const ReservedDisplay&) = delete;
    ReservedDisplay& operator=(const ReservedDisplay&) = delete;

    const std::string& display() const { return display_; }

  private:
    std::string lock_, display_;
};

class FrontAppX11 : public ::testing::Test {
  protected:
    Xvfb server;
    XClient client;
};

TEST_F(FrontAppX11, ReadsClassInstanceAndGtkApplicationId) {
    struct Property {
        std::string type, bytes;
    };
    struct Case {
        const char* label;
        std::optional<Property> wm_class, gtk_id;
        std::optional<FrontApp> expected;
    } cases[] = {
        {"instance and class",
         Property{"STRING", {"firefox\0Firefox\0", 16}},
         {},
         FrontApp{"Firefox", "firefox"}},
        {"gtk application id wins",
         Property{"STRING", {"gnome-terminal-server\0Gnome-terminal\0", 37}},
         Property{"UTF8_STRING", "org.gnome.Terminal"},
         FrontApp{"Gnome-terminal", "org.gnome.Terminal"}},
        {"blank gtk id falls back", Property{"STRING", {"inst\0Klass\0", 11}},
         Property{"UTF8_STRING", " \n"}, FrontApp{"Klass", "inst"}},
        {"gtk id of another type ignored", Property{"STRING", {"inst\0Klass\0", 11}},
         Property{"STRING", "org.example.App"}, FrontApp{"Klass", "inst"}},
        {"blanks trimmed",
         Property{"STRING", {" inst \0 Klass\n\0", 15}},
         {},
         FrontApp{"Klass", "inst"}},
        {"invalid utf-8 replaced",
         Property{"STRING", {"caf\xe9\0Caf\xe9\0", 10}},
         {},
         FrontApp{"Caf\xef\xbf\xbd", "caf\xef\xbf\xbd"}},
        {"no final nul", Property{"STRING", {"inst\0Klass", 10}}, {}, FrontApp{"Klass", "inst"}},
        {"no WM_CLASS", {}, Property{"UTF8_STRING", "org.example.App"}, std::nullopt},
        {"empty WM_CLASS", Property{"STRING", ""}, {}, std::nullopt},
        {"instance only, no nul", Property{"STRING", "abcd"}, {}, std::nullopt},
        {"empty class part", Property{"STRING", {"inst\0\0", 6}}, {}, std::nullopt},
        {"WM_CLASS of another type",
         Property{"UTF8_STRING", {"inst\0Klass\0", 11}},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const xcb_window_t w = client.create_window();
        if (c.wm_class)
            client.set_text_property(w, "WM_CLASS", c.wm_class->type, c.wm_class->bytes);
        if (c.gtk_id)
            client.set_text_property(w, "_GTK_APPLICATION_ID", c.gtk_id->type, c.gtk_id->bytes);
        client.set_active_window(w);
        EXPECT_EQ(query_front_app(), c.expected);
        client.destroy_window(w);
    }
}

TEST_F(FrontAppX11, NoActiveWindowGivesNone) {
    EXPECT_EQ(query_front_app(), std::nullopt);  // never set
    const xcb_window_t w = client.create_window();
    client.set_text_property(w, "WM_CLASS", "STRING", {"term\0Term\0", 10});
    client.set_active_window(w);
    EXPECT_EQ(query_front_app(), (FrontApp{"Term", "term"}));
    client.set_active_window(XCB_NONE);
    EXPECT_EQ(query_front_app(), std::nullopt);
    client.delete_active_window();
    EXPECT_EQ(query_front_app(), std::nullopt);
}

TEST_F(FrontAppX11, VanishedWindowGivesNoneAndTheConnectionGoesOn) {
    const xcb_window_t gone = client.create_window();
    client.set_text_property(gone, "WM_CLASS", "STRING", {"gone\0Gone\0", 10});
    client.set_active_window(gone);
    client.destroy_window(gone);
    EXPECT_EQ(query_front_app(), std::nullopt);
    EXPECT_EQ(query_front_app(), std::nullopt);

    const xcb_window_t next = client.create_window();
    client.set_text_property(next, "WM_CLASS", "STRING", {"next\0Next\0", 10});
    client.set_active_window(next);
    EXPECT_EQ(query_front_app(), (FrontApp{"Next", "next"}));
}

TEST_F(FrontAppX11, ServerThatGoesAwayIsReplacedByTheNextOne) {
    const xcb_window_t w = client.create_window();
    client.set_text_property(w, "WM_CLASS", "STRING", {"one\0One\0", 8});
    client.set_active_window(w);
    ASSERT_EQ(query_front_app(), (FrontApp{"One", "one"}));

    Xvfb second;  // started while the first still runs, so it gets another number
    ASSERT_NE(second.display(), server.display());
    XClient second_client;
    const xcb_window_t w2 = second_client.create_window();
    second_client.set_text_property(w2, "WM_CLASS", "STRING", {"two\0Two\0", 8});
    second_client.set_active_window(w2);

    // Where nothing answers once the server is gone (its own number may be taken at once).
    const ReservedDisplay nobody;
    setenv("DISPLAY", nobody.display().c_str(), 1);
    server.stop();
    EXPECT_EQ(query_front_app(), std::nullopt);
    EXPECT_EQ(query_idle_seconds(), 0u);

    setenv("DISPLAY", second.display().c_str(), 1);
    EXPECT_EQ(query_front_app(), (FrontApp{"Two", "two"}));
}

class FrontAppX11NoDisplay : public ::testing::Test {
  protected:
    FrontAppX11NoDisplay() {
        if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    }
    ~FrontAppX11NoDisplay() override {
        if (old_display_)
            setenv("DISPLAY", old_display_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

  private:
    std::optional<std::string> old_display_;
};

TEST_F(FrontAppX11NoDisplay, GivesNoneAndZeroAtOnce) {
    for (const char* display : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(display ? "(empty)" : "(unset)");
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(query_front_app(), std::nullopt);
            ASSERT_EQ(query_idle_seconds(), 0u);
        }
        // Nothing is tried and nothing waited for: a wait of even a few milliseconds a call would
        // take these 2000 calls far longer, where a busy core's pauses add far less.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// Listens where a client looks for display ":N" and hangs up on every client, counting them.
class HangUpServer {
  public:
    HangUpServer() {
        for (int n = 4200; n < 4300 && fd_ < 0; ++n) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The abstract name XCB tries first on Linux.
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            std::memcpy(addr.sun_path + 1, path.data(), path.size());
            const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0) {
                fd_ = fd;
                display_ = fmt::format(":{}", n);
            } else {
                close(fd);
            }
        }
        if (fd_ < 0) throw std::runtime_error("no free display number");
        thread_ = std::thread([this] {
            for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
                ++clients_;
                close(c);
            }
        });
    }
    ~HangUpServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    const std::string& display() const { return display_; }
    int clients() const { return clients_; }

  private:
    int fd_ = -1;
    std::string display_;
    std::atomic<int> clients_{0};
    std::thread thread_;
};

TEST_F(FrontAppX11NoDisplay, UnreachableDisplayIsTriedAtMostEveryFewSeconds) {
    HangUpServer first, second;
    setenv("DISPLAY", first.display().c_str(), 1);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(query_front_app(), std::nullopt);
        ASSERT_EQ(query_idle_seconds(), 0u);
    }
    EXPECT_EQ(first.clients(), 1);

    // Another DISPLAY is tried at once.
    setenv("DISPLAY", second.display().c_str(), 1);
    EXPECT_EQ(query_front_app(), std::nullopt);
    EXPECT_EQ(query_idle_seconds(), 0u);
    EXPECT_EQ(second.clients(), 1);
    EXPECT_EQ(first.clients(), 1);
}

TEST_F(FrontAppX11, AnswersFromManyThreadsAtOnce) {
    const xcb_window_t w = client.create_window();
    client.set_text_property(w, "WM_CLASS", "STRING", {"par\0Par\0", 8});
    client.set_active_window(w);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (query_front_app() == FrontApp{"Par", "par"}) ++right;
                (void)query_idle_seconds();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 8 * 50);
}

// The sockets this process holds, by inode: a new connection would show as a new inode even
// when it reuses a descriptor number.
std::set<std::string> open_sockets() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:")) out.insert(target);
    }
    return out;
}

TEST_F(FrontAppX11, KeepsOneConnectionAcrossQueries) {
    const xcb_window_t w = client.create_window();
    client.set_text_property(w, "WM_CLASS", "STRING", {"keep\0Keep\0", 10});
    client.set_active_window(w);
    const auto before = open_sockets();  // may hold a dead connection of an earlier test
    ASSERT_EQ(query_front_app(), (FrontApp{"Keep", "keep"}));
    const auto sockets = open_sockets();
    std::set<std::string> opened;
    std::ranges::set_difference(sockets, before, std::inserter(opened, opened.end()));
    EXPECT_EQ(opened.size(), 1u) << "the connection must stay open between queries";
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(query_front_app(), (FrontApp{"Keep", "keep"}));
        (void)query_idle_seconds();
    }
    EXPECT_EQ(open_sockets(), sockets);
}

class IdleTimeX11 : public FrontAppX11 {};

// The idle time counts from the input, which the server takes after `since`: it is never more
// whole seconds than have passed since then, however long the test was kept from running.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since) {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since)
            .count());
}

TEST_F(IdleTimeX11, GrowsWithoutInputAndDropsAfterIt) {
    const auto moved = std::chrono::steady_clock::now();
    client.fake_pointer_motion();
    EXPECT_LE(query_idle_seconds(), whole_seconds_since(moved));
    ASSERT_TRUE(wait_until([] { return query_idle_seconds() >= 1u; }));
    const auto pressed = std::chrono::steady_clock::now();
    client.fake_key_press();
    EXPECT_LE(query_idle_seconds(), whole_seconds_since(pressed));
}

}  // namespace
}  // namespace pelorin_agent::platform::x11

#include "shell/tray.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "support/dbus_desktop.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::Desktop;
using testing::iterate_until;
using testing::new_bus_connection;
using testing::PrivateBus;
using testing::Registration;
using testing::TestWatcher;

// Straight RGBA with a different value in every channel of every pixel.
TrayIcon patterned_icon(int width, int height) {
    TrayIcon icon{width, height, {}};
    icon.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < icon.rgba.size(); ++i) icon.rgba[i] = std::uint8_t(i * 7 + i / 4);
    return icon;
}

struct Recorded {
    std::vector<std::string> menu_items;
    std::vector<TrayIconEvent> icon_events;
    std::vector<bool> shown;
};

TrayHandlers recording_handlers(Recorded& recorded) {
    return {
        [&recorded](std::string_view id) { recorded.menu_items.emplace_back(id); },
        [&recorded](TrayIconEvent event) { recorded.icon_events.push_back(event); },
        [&recorded](bool shown) { recorded.shown.push_back(shown); },
    };
}

std::unique_ptr<Tray> make_tray(Recorded& recorded, const TrayIcon& icon = patterned_icon(4, 3)) {
    auto tray = create_tray(icon, recording_handlers(recorded));
    EXPECT_TRUE(tray.ok()) << (tray.ok() ? "" : tray.error().message());
    return tray.ok() ? std::move(tray).value() : nullptr;
}

// ---- the handlers ----

struct MenuCase {
    std::string id;
    int quits;
    int shows;
    std::string printed;
};

TEST(TrayHandlers, MenuItemsActOnTheirExactId) {
    const std::vector<MenuCase> cases = {
        {"quit", 1, 0, ""},
        {"show", 0, 1, ""},
        {"pause", 0, 0, "Pause tracking requested from tray\n"},
        {"resume", 0, 0, "Resume tracking requested from tray\n"},
        {"diagnostics", 0, 0, "Diagnostics requested from tray\n"},
        {"", 0, 0, ""},
        {"Quit", 0, 0, ""},
        {"show ", 0, 0, ""},
        {"pause\n", 0, 0, ""},
        {"separator", 0, 0, ""},
    };
    for (const auto& c : cases) {
        int quits = 0, shows = 0;
        std::string printed;
        int writes = 0;
        const TrayActions actions{[&] { ++quits; }, [&] { ++shows; }};
        handle_tray_menu_event(c.id, actions, [&](std::string_view line) {
            printed += line;
            ++writes;
        });
        EXPECT_EQ(quits, c.quits) << "id '" << c.id << "'";
        EXPECT_EQ(shows, c.shows) << "id '" << c.id << "'";
        EXPECT_EQ(printed, c.printed) << "id '" << c.id << "'";
        EXPECT_EQ(writes, c.printed.empty() ? 0 : 1) << "one write per line, id '" << c.id << "'";
    }
}

TEST(TrayHandlers, MissingActionsAreNoFault) {
    for (const char* id : {"quit", "show", "pause"})
        handle_tray_menu_event(id, TrayActions{}, LineWriter{});
    handle_tray_icon_event(TrayIconEvent::Activate, TrayActions{});
}

TEST(TrayHandlers, OnlyALeftClickShowsTheWindow) {
    const std::vector<std::pair<TrayIconEvent, int>> cases = {
        {TrayIconEvent::Activate, 1},
        {TrayIconEvent::SecondaryActivate, 0},
        {TrayIconEvent::ContextMenu, 0},
        {TrayIconEvent::Scroll, 0},
    };
    for (const auto& [event, expected_shows] : cases) {
        int quits = 0, shows = 0;
        handle_tray_icon_event(event, TrayActions{[&] { ++quits; }, [&] { ++shows; }});
        EXPECT_EQ(shows, expected_shows) << "event " << int(event);
        EXPECT_EQ(quits, 0);
    }
}

// Standard output swapped for a pipe (or closed) while it lives.
class StdoutRedirect {
  public:
    explicit StdoutRedirect(bool closed) : saved_(dup(STDOUT_FILENO)) {
        if (closed) {
            close(STDOUT_FILENO);
            return;
        }
        EXPECT_EQ(pipe(fds_), 0);
        dup2(fds_[1], STDOUT_FILENO);
        close(fds_[1]);
    }
    ~StdoutRedirect() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (fds_[0] >= 0) close(fds_[0]);
    }
    std::string drain() {
        dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }

  private:
    int saved_;
    int fds_[2] = {-1, -1};
};

TEST(TrayHandlers, LinesGoStraightToStandardOutput) {
    testing::LogCapture logs;
    std::string out;
    {
        StdoutRedirect redirect(false);
        handle_tray_menu_event("pause", TrayActions{});
        handle_tray_menu_event("diagnostics", TrayActions{});
        out = redirect.drain();
    }
    EXPECT_EQ(out, "Pause tracking requested from tray\nDiagnostics requested from tray\n");
    EXPECT_THAT(logs.lines(), IsEmpty()) << "the lines bypass the logger";

    StdoutRedirect closed(true);
    handle_tray_menu_event("resume", TrayActions{});  // a failed write is ignored
}

// ---- the icon ----

TEST(TrayIconPixels, RgbaBecomesArgbInNetworkOrder) {
    const TrayIcon icon{2, 1, {0x11, 0x22, 0x33, 0x44, 0xa1, 0xb2, 0xc3, 0x00}};
    EXPECT_THAT(to_argb32_network_order(icon),
                ElementsAre(0x44, 0x11, 0x22, 0x33, 0x00, 0xa1, 0xb2, 0xc3));
}

TEST(TrayIconPixels, IconsThatDoNotAddUpAreRefused) {
    const std::vector<TrayIcon> bad = {
        {0, 0, {}},
        {0, 1, std::vector<std::uint8_t>(4)},
        {-1, -1, std::vector<std::uint8_t>(4)},
        {2, 2, std::vector<std::uint8_t>(15)},
        {2, 2, std::vector<std::uint8_t>(17)},
        {4096, 1, std::vector<std::uint8_t>(4096 * 4)},
    };
    for (const auto& icon : bad) {
        Recorded recorded;
        auto tray = create_tray(icon, recording_handlers(recorded));
        ASSERT_FALSE(tray.ok()) << icon.width << " x " << icon.height;
        EXPECT_THAT(tray.error().message(), ::testing::StartsWith("Invalid tray icon"));
    }
}

// ---- on the bus ----

std::string property_string(GVariant* all, const char* name) {
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    if (value == nullptr) return "<missing>";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "<" + std::string(g_variant_get_type_string(value)) + ">";
    g_variant_unref(value);
    return text;
}

TEST(TrayDbus, RegistersAndPublishesTheItem) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher;
    Recorded recorded;
    const TrayIcon icon = patterned_icon(512, 512);
    auto tray = make_tray(recorded, icon);
    ASSERT_TRUE(tray);

    ASSERT_TRUE(iterate_until([&] { return !watcher.registrations().empty(); }));
    EXPECT_TRUE(iterate_until([&] { return tray->shown(); }));
    const std::string expected_name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    EXPECT_EQ(tray->bus_name(), expected_name);
    ASSERT_EQ(watcher.registrations().size(), 1u);
    const Registration registration = watcher.registrations()[0];
    EXPECT_EQ(registration.service, expected_name);
    Desktop desktop;
    EXPECT_EQ(desktop.name_owner(expected_name), registration.sender)
        << "the item registers from the connection that owns its name";

    GVariant* all = desktop.item_properties(registration.service);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(property_string(all, "Category"), "ApplicationStatus");
    EXPECT_EQ(property_string(all, "Id"), "com.pelorin.agent");
    EXPECT_EQ(property_string(all, "Title"), "Pelorin Agent");
    EXPECT_EQ(property_string(all, "Status"), "Active");
    EXPECT_EQ(property_string(all, "IconName"), "");
    EXPECT_EQ(property_string(all, "Menu"), "/MenuBar");

    gboolean is_menu = TRUE;
    ASSERT_TRUE(g_variant_lookup(all, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu);

    const char* tip_icon = nullptr;
    const char* tip_title = nullptr;
    const char* tip_text = nullptr;
    GVariantIter* tip_pixmaps = nullptr;
    ASSERT_TRUE(g_variant_lookup(all, "ToolTip", "(&sa(iiay)&s&s)", &tip_icon, &tip_pixmaps,
                                 &tip_title, &tip_text));
    EXPECT_STREQ(tip_title, "Pelorin Agent");
    EXPECT_STREQ(tip_icon, "");
    EXPECT_STREQ(tip_text, "");
    g_variant_iter_free(tip_pixmaps);
    g_variant_unref(all);
}

struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// The item's IconPixmap as a host reads it.
std::vector<Pixmap> icon_pixmaps(Desktop& desktop, const std::string& service) {
    std::string error;
    GVariant* reply =
        desktop.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<Pixmap> pixmaps;
    EXPECT_TRUE(g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)")));
    for (gsize i = 0;
         g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)")) && i < g_variant_n_children(value);
         ++i) {
        Pixmap pixmap;
        GVariant* bytes = nullptr;
        g_variant_get_child(value, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
        gsize size = 0;
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        pixmap.argb.assign(data, data + size);
        g_variant_unref(bytes);
        pixmaps.push_back(std::move(pixmap));
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return pixmaps;
}

// A host takes the size it draws instead of scaling down (and receiving) a large picture.
TEST(TrayDbus, IconPixmapHoldsTheSizesTraysDraw) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher;
    Desktop desktop;
    struct Case {
        TrayIcon icon;
        std::vector<std::pair<int, int>> sizes;
    };
    const TrayIcon logo{512, 512, config::make_default_icon().rgba};
    const std::vector<Case> cases = {
        {logo, {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}}},
        {patterned_icon(48, 48), {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}}},
        {patterned_icon(100, 50), {{16, 8}, {22, 11}, {24, 12}, {32, 16}, {48, 24}, {64, 32}}},
        {patterned_icon(4, 3), {{4, 3}}},
    };
    for (const auto& c : cases) {
        const std::string name =
            std::to_string(c.icon.width) + " x " + std::to_string(c.icon.height);
        Recorded recorded;
        auto tray = make_tray(recorded, c.icon);
        ASSERT_TRUE(tray);
        ASSERT_TRUE(iterate_until([&] { return tray->shown(); })) << name;
        const auto pixmaps = icon_pixmaps(desktop, tray->bus_name());
        std::vector<std::pair<int, int>> sizes;
        std::size_t bytes = 0;
        for (const auto& pixmap : pixmaps) {
            sizes.emplace_back(pixmap.width, pixmap.height);
            EXPECT_EQ(pixmap.argb.size(), std::size_t(pixmap.width) * pixmap.height * 4) << name;
            bytes += pixmap.argb.size();
        }
        EXPECT_EQ(sizes, c.sizes) << name;
        EXPECT_LT(bytes, 40'000u) << name;
        // An icon no larger than a tray draws goes as it is, alpha first.
        if (c.sizes.back() == std::pair(c.icon.width, c.icon.height)) {
            EXPECT_TRUE(pixmaps.back().argb == to_argb32_network_order(c.icon)) << name;
        }
    }

    // Every size is the logo: a transparent corner, the white dot in the middle.
    Recorded recorded;
    auto tray = make_tray(recorded, logo);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));
    for (const auto& pixmap : icon_pixmaps(desktop, tray->bus_name())) {
        const auto pixel = [&](int x, int y) {
            return &pixmap.argb[(std::size_t(y) * pixmap.width + x) * 4];
        };
        EXPECT_EQ(pixel(0, 0)[0], 0) << pixmap.width;
        const auto* dot = pixel(pixmap.width / 2, pixmap.height / 2);
        EXPECT_EQ(dot[0], 0xFF) << pixmap.width;
        EXPECT_GE(dot[1], 0xF0) << pixmap.width;
        EXPECT_GE(dot[3], 0xF0) << pixmap.width;
        // Teal between the dot and the ring: more green and blue than red.
        const auto* disc = pixel(pixmap.width / 2, pixmap.height / 2 + pixmap.height * 5 / 32);
        EXPECT_EQ(disc[0], 0xFF) << pixmap.width;
        EXPECT_LT(disc[1], disc[2]) << pixmap.width;
    }
}

struct MenuRow {
    int id;
    std::string type;  // "separator" or "standard" (no "type" property)
    std::string label;
    bool enabled;
    bool has_shortcut;
};

std::vector<MenuRow> read_menu(Desktop& desktop, const std::string& service) {
    std::string error;
    GVariant* reply =
        desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return {};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuRow> rows;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuRow row{};
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, &grandchildren);
        const char* text = nullptr;
        row.type = g_variant_lookup(props, "type", "&s", &text) ? text : "standard";
        row.label = g_variant_lookup(props, "label", "&s", &text) ? text : "";
        gboolean enabled = TRUE;
        g_variant_lookup(props, "enabled", "b", &enabled);
        row.enabled = enabled;
        row.has_shortcut = g_variant_lookup_value(props, "shortcut", nullptr) != nullptr;
        EXPECT_EQ(g_variant_n_children(grandchildren), 0u) << "row " << i << " has a submenu";
        g_variant_unref(grandchildren);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        rows.push_back(row);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
}

bool send_menu_event(Desktop& desktop, const std::string& service, int id, const char* event) {
    std::string error;
    GVariant* reply =
        desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u), &error);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
}

class TrayMenu : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_SESSION_BUS();
        bus_.emplace();
        watcher_.emplace();
        desktop_.emplace();
        tray_ = make_tray(recorded_);
        ASSERT_TRUE(tray_);
        ASSERT_TRUE(iterate_until([&] { return tray_->shown(); }));
        rows_ = read_menu(*desktop_, tray_->bus_name());
    }

    std::optional<PrivateBus> bus_;
    std::optional<TestWatcher> watcher_;
    std::optional<Desktop> desktop_;
    Recorded recorded_;
    std::unique_ptr<Tray> tray_;
    std::vector<MenuRow> rows_;
};

TEST_F(TrayMenu, HasTheEightRowsInOrder) {
    struct Expected {
        std::string type;
        std::string label;
    };
    const std::vector<Expected> expected = {
        {"standard", "Show Pelorin"},
        {"separator", ""},
        {"standard", "Pause Tracking"},
        {"standard", "Resume Tracking"},
        {"separator", ""},
        {"standard", "Send Diagnostics"},
        {"separator", ""},
        {"standard", "Quit Pelorin"},
    };
    ASSERT_EQ(rows_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows_[i].type, expected[i].type) << "row " << i + 1;
        EXPECT_EQ(rows_[i].label, expected[i].label) << "row " << i + 1;
        EXPECT_TRUE(rows_[i].enabled) << "row " << i + 1;
        EXPECT_FALSE(rows_[i].has_shortcut) << "row " << i + 1;
    }
    // The items are made quit, pause, resume, show, diagnostics: their ids count up so.
    EXPECT_EQ(rows_[7].id, 1);
    EXPECT_EQ(rows_[2].id, 2);
    EXPECT_EQ(rows_[3].id, 3);
    EXPECT_EQ(rows_[0].id, 4);
    EXPECT_EQ(rows_[5].id, 5);
}

TEST_F(TrayMenu, ClicksReachTheHandlerWithTheItemId) {
    ASSERT_EQ(rows_.size(), 8u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Show Pelorin", "show"},      {"Pause Tracking", "pause"},
        {"Resume Tracking", "resume"}, {"Send Diagnostics", "diagnostics"},
        {"Quit Pelorin", "quit"},
    };
    for (const auto& [label, id] : cases) {
        recorded_.menu_items.clear();
        int row_id = -1;
        for (const auto& row : rows_)
            if (row.label == label) row_id = row.id;
        ASSERT_TRUE(send_menu_event(*desktop_, tray_->bus_name(), row_id, "clicked")) << label;
        EXPECT_TRUE(iterate_until([&] { return !recorded_.menu_items.empty(); })) << label;
        EXPECT_THAT(recorded_.menu_items, ElementsAre(id)) << label;
    }
}

// Holds back the answers this process sends to one bus client, on the bus's own thread: until the
// main context has turned past everything that was due when the answer came (a click's effect
// that comes before the answer has left then comes first, every time), or, as on a bus that takes
// nothing more, until released.
class HeldAnswers {
  public:
    enum class Until { TheMainContextTurned, Released };

    explicit HeldAnswers(std::string client, Until until = Until::TheMainContextTurned)
        : client_(std::move(client)),
          until_(until),
          bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        filter_ = g_dbus_connection_add_filter(bus_, &HeldAnswers::filter, this, nullptr);
    }
    ~HeldAnswers() {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;

    // How many answers to the client have gone on their way.
    int sent() const { return sent_; }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        auto* self = static_cast<HeldAnswers*>(data);
        if (incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
            self->client_ != g_dbus_message_get_destination(message))
            return message;
        std::unique_lock lock(self->mutex_);
        // Bounded, so that a fault cannot hang the test's bus.
        if (self->until_ == Until::Released) {
            self->changed_.wait_for(lock, 30s, [self] { return self->released_; });
            ++self->sent_;
            return message;
        }
        self->turned_ = false;
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_LOW,
            [](gpointer data) {
                auto* held = static_cast<HeldAnswers*>(data);
                std::lock_guard turned(held->mutex_);
                held->turned_ = true;
                held->changed_.notify_all();
                return gboolean(G_SOURCE_REMOVE);
            },
            self, nullptr);
        self->changed_.wait_for(lock, 30s, [self] { return self->turned_; });
        ++self->sent_;
        return message;
    }

    const std::string client_;
    const Until until_;
    GDBusConnection* bus_;
    guint filter_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool turned_ = false;
    bool released_ = false;
    std::atomic<int> sent_{0};
};

// A tray whose clicks record how many of its answers to the desktop had left by the time of their
// effect, those answers held back.
class HeldClicks : public ::testing::Test {
  protected:
    void SetUp() override { SKIP_WITHOUT_SESSION_BUS(); }
    void start(HeldAnswers::Until until) {
        bus_.emplace();
        watcher_.emplace();
        desktop_.emplace();
        const auto effect = [this](std::string_view id) {
            effects_.emplace_back(id, held_->sent());
            held_->release();  // a bus that took nothing takes more again
        };
        auto made = create_tray(patterned_icon(4, 3), TrayHandlers{effect, nullptr, nullptr});
        ASSERT_TRUE(made.ok());
        tray_ = std::move(made).value();
        ASSERT_TRUE(iterate_until([&] { return tray_->shown(); }));
        held_.emplace(desktop_->unique_name(), until);
    }
    bool click(int row) { return send_menu_event(*desktop_, tray_->bus_name(), row, "clicked"); }

    std::optional<PrivateBus> bus_;
    std::optional<TestWatcher> watcher_;
    std::optional<Desktop> desktop_;
    std::optional<HeldAnswers> held_;
    std::vector<std::pair<std::string, int>> effects_;
    std::unique_ptr<Tray> tray_;
};

// The desktop awaits the answer to a click while the click's effect may end the process (the
// quit does): the effect comes once the answer has left.
TEST_F(HeldClicks, AClickActsOnceItsAnswerHasLeft) {
    ASSERT_NO_FATAL_FAILURE(start(HeldAnswers::Until::TheMainContextTurned));
    const std::vector<std::pair<int, std::string>> clicks = {{1, "quit"}, {4, "show"}};
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        const auto& [row, id] = clicks[i];
        ASSERT_TRUE(click(row)) << id;
        ASSERT_TRUE(iterate_until([&] { return effects_.size() == i + 1; })) << id;
        EXPECT_EQ(effects_[i], std::pair(id, int(i) + 1)) << "the answer had not left";
    }
}

// An answer that cannot leave holds the click back only a moment: the quit still comes.
TEST_F(HeldClicks, AClickActsAlsoWhenItsAnswerCannotLeave) {
    ASSERT_NO_FATAL_FAILURE(start(HeldAnswers::Until::Released));
    ASSERT_TRUE(click(1));
    EXPECT_THAT(effects_, ElementsAre(std::pair("quit", 0)));
    // Once, though its answer has left since: the next click's effect comes after anything the
    // first one's answer leaving could have caused.
    ASSERT_TRUE(click(2));
    ASSERT_TRUE(iterate_until([&] { return effects_.size() >= 2; }));
    EXPECT_THAT(effects_, ElementsAre(std::pair("quit", 0), std::pair("pause", 2)));
}

TEST_F(TrayMenu, OtherEventsAndSeparatorsDoNothing) {
    ASSERT_EQ(rows_.size(), 8u);
    EXPECT_TRUE(send_menu_event(*desktop_, tray_->bus_name(), rows_[7].id, "hovered"));
    EXPECT_TRUE(send_menu_event(*desktop_, tray_->bus_name(), rows_[1].id, "clicked"));
    // A click that counts, sent after them, reaches the handler after anything they caused.
    ASSERT_TRUE(send_menu_event(*desktop_, tray_->bus_name(), rows_[2].id, "clicked"));
    ASSERT_TRUE(iterate_until([&] { return !recorded_.menu_items.empty(); }));
    EXPECT_THAT(recorded_.menu_items, ElementsAre("pause"));
}

TEST(TrayDbus, IconGesturesReachTheHandler) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher;
    Recorded recorded;
    auto tray = make_tray(recorded);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));

    Desktop desktop;
    int shows = 0;
    const TrayActions actions{[] {}, [&] { ++shows; }};
    struct Gesture {
        const char* method;
        GVariant* (*parameters)();
        TrayIconEvent event;
        int shows_after;
    };
    const std::vector<Gesture> gestures = {
        {"ContextMenu", [] { return g_variant_new("(ii)", 5, 6); }, TrayIconEvent::ContextMenu, 0},
        {"SecondaryActivate", [] { return g_variant_new("(ii)", 5, 6); },
         TrayIconEvent::SecondaryActivate, 0},
        {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, TrayIconEvent::Scroll, 0},
        {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, TrayIconEvent::Activate, 1},
    };
    for (const auto& g : gestures) {
        recorded.icon_events.clear();
        std::string error;
        GVariant* reply =
            desktop.call(tray->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                         g.method, g.parameters(), &error);
        ASSERT_NE(reply, nullptr) << g.method << ": " << error;
        g_variant_unref(reply);
        ASSERT_THAT(recorded.icon_events, ElementsAre(g.event)) << g.method;
        handle_tray_icon_event(recorded.icon_events[0], actions);
        EXPECT_EQ(shows, g.shows_after) << g.method;
    }
}

// ---- registration ----

// Returns once the watcher has taken a call the tray made after every call it had made so far:
// a host comes, and the tray reads the watcher's property again.
void after_the_trays_calls(TestWatcher& watcher) {
    const int reads = watcher.host_reads();
    watcher.add_host();
    ASSERT_TRUE(iterate_until([&] { return watcher.host_reads() > reads; }));
}

TEST(TrayRegistration, WaitsForAWatcherAndRegistersWithEachNewOne) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    testing::LogCapture logs;
    Recorded recorded;
    auto tray = make_tray(recorded);
    ASSERT_TRUE(tray) << "no watcher is no reason to fail";
    EXPECT_TRUE(iterate_until([&] { return logs.contains("No StatusNotifierWatcher"); }));
    EXPECT_THAT(logs.records(),
                ElementsAre(::testing::StartsWith("[WARN] No StatusNotifierWatcher")));
    EXPECT_FALSE(tray->shown());
    EXPECT_THAT(recorded.shown, IsEmpty()) << "not shown from the start: no change to tell";

    {
        TestWatcher panel;
        ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));
        ASSERT_EQ(panel.registrations().size(), 1u);
        EXPECT_EQ(panel.registrations()[0].service, tray->bus_name());
        EXPECT_THAT(recorded.shown, ElementsAre(true));
        EXPECT_TRUE(logs.contains("[INFO] The tray icon is registered with the desktop"));
        panel.stop();
        EXPECT_TRUE(iterate_until([&] { return !tray->shown(); }));
        EXPECT_THAT(recorded.shown, ElementsAre(true, false));
    }

    TestWatcher restarted;
    ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));
    // The tray's next call to the watcher comes behind any registration it sent before.
    after_the_trays_calls(restarted);
    ASSERT_EQ(restarted.registrations().size(), 1u) << "once per watcher";
    EXPECT_EQ(restarted.registrations()[0].service, tray->bus_name());
    EXPECT_THAT(recorded.shown, ElementsAre(true, false, true));
}

TEST(TrayRegistration, ARefusalIsAWarning) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher({.refuse = true});
    testing::LogCapture logs;
    Recorded recorded;
    auto tray = make_tray(recorded);
    ASSERT_TRUE(tray);
    EXPECT_TRUE(iterate_until([&] { return logs.contains("Failed to register the tray icon"); }));
    after_the_trays_calls(watcher);
    EXPECT_EQ(watcher.registrations().size(), 1u) << "no retry loop against the same watcher";
    EXPECT_FALSE(tray->shown());
    EXPECT_THAT(recorded.shown, IsEmpty()) << "a refusal shows nothing";
    EXPECT_TRUE(logs.contains("no room in the panel"));
}

std::size_t count_lines(const testing::LogCapture& logs, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
    return n;
}

constexpr std::string_view kNoHost = "[WARN] The StatusNotifierWatcher reports no tray host";

// A watcher with no host (a panel that is down) takes the item and shows nothing; the hosts that
// come and go later are followed, however the watcher tells of them.
TEST(TrayHosts, TheIconShowsOnlyWhileTheWatcherReportsAHost) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    for (const auto news : {testing::HostNews::Signals, testing::HostNews::PropertiesChanged}) {
        const std::string label = news == testing::HostNews::Signals ? "signals" : "properties";
        testing::LogCapture logs;
        TestWatcher watcher({.hosts = 0, .news = news});
        Recorded recorded;
        auto tray = make_tray(recorded);
        ASSERT_TRUE(tray);
        ASSERT_TRUE(iterate_until([&] { return count_lines(logs, kNoHost) == 1; })) << label;
        ASSERT_EQ(watcher.registrations().size(), 1u) << label;
        EXPECT_FALSE(tray->shown()) << label;
        EXPECT_THAT(recorded.shown, IsEmpty()) << label;

        watcher.add_host();
        ASSERT_TRUE(iterate_until([&] { return tray->shown(); })) << label;
        EXPECT_THAT(recorded.shown, ElementsAre(true)) << label;
        EXPECT_TRUE(logs.contains("[INFO] A tray shows the icon")) << label;

        watcher.remove_host();
        ASSERT_TRUE(iterate_until([&] { return !tray->shown(); })) << label;
        EXPECT_THAT(recorded.shown, ElementsAre(true, false)) << label;
        EXPECT_TRUE(iterate_until([&] { return count_lines(logs, kNoHost) == 2; })) << label;

        watcher.add_host();
        ASSERT_TRUE(iterate_until([&] { return tray->shown(); })) << label;
        EXPECT_THAT(recorded.shown, ElementsAre(true, false, true)) << label;
        EXPECT_EQ(watcher.registrations().size(), 1u) << "registered once, " << label;
    }
}

// "Unregistered" says that one host went, not that none is left.
TEST(TrayHosts, AHostThatLeavesAnotherBehindChangesNothing) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher({.hosts = 2});
    Recorded recorded;
    auto tray = make_tray(recorded);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));
    const int reads = watcher.host_reads();
    watcher.remove_host();
    ASSERT_TRUE(iterate_until([&] { return watcher.host_reads() > reads; }))
        << "the tray asks again";
    // The last one goes: the first departure changed nothing on the way.
    watcher.remove_host();
    ASSERT_TRUE(iterate_until([&] { return !tray->shown(); }));
    EXPECT_THAT(recorded.shown, ElementsAre(true, false));
}

TEST(TrayRegistration, TheItemLeavesTheBusWithTheTray) {
    SKIP_WITHOUT_SESSION_BUS();
    PrivateBus bus;
    TestWatcher watcher;
    Recorded recorded;
    auto tray = make_tray(recorded);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(iterate_until([&] { return tray->shown(); }));
    const std::string name = tray->bus_name();
    Desktop desktop;
    // The connection stays, shared with the rest of the process.
    const std::string connection = desktop.name_owner(name);
    ASSERT_FALSE(connection.empty());
    tray.reset();

    EXPECT_TRUE(iterate_until([&] {
        std::string error;
        GVariant* reply =
            desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()), &error);
        gboolean has_owner = TRUE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &has_owner);
            g_variant_unref(reply);
        }
        return !has_owner;
    }));
    // Late traffic for the gone tray finds nothing to call: the watcher's news, and calls to its
    // objects on the connection it used, which turn the main context past anything the tray
    // left queued there.
    watcher.add_host();
    for (const auto& [path, interface, method] :
         std::vector<std::tuple<const char*, const char*, const char*>>{
             {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate"},
             {"/MenuBar", "com.canonical.dbusmenu", "Event"}}) {
        std::string error;
        GVariant* parameters =
            std::string_view(method) == "Activate"
                ? g_variant_new("(ii)", 0, 0)
                : g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
        GVariant* reply = desktop.call(connection, path, interface, method, parameters, &error);
        // Gone with the connection, or no object left on it.
        EXPECT_EQ(reply, nullptr) << path;
        EXPECT_FALSE(error.empty()) << path;
        if (reply != nullptr) g_variant_unref(reply);
    }
    EXPECT_THAT(recorded.menu_items, IsEmpty());
    EXPECT_THAT(recorded.icon_events, IsEmpty());
}

TEST(TrayWithoutBus, IsAnErrorTheCallerLogs) {
    // A bus address that leads nowhere (each test runs in a process of its own, so no bus
    // connection has been made yet).
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-tray-test-bus", 1);
    Recorded recorded;
    auto tray = create_tray(patterned_icon(2, 2), recording_handlers(recorded));
    if (saved) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ASSERT_FALSE(tray.ok());
    EXPECT_THAT(tray.error().message(),
                ::testing::StartsWith("Failed to connect to the session bus: "));
}

}  // namespace
}  // namespace pelorin_agent::shell

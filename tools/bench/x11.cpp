#include "x11.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "support/xvfb.hpp"

namespace pelorin_agent::bench {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

}  // namespace

XDisplay::XDisplay() {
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

XDisplay::~XDisplay() {
    xcb_disconnect(conn_);
}

xcb_atom_t XDisplay::atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

bool XDisplay::is_mapped(xcb_window_t window) {
    auto attrs = own(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<xcb_window_t> XDisplay::mapped_window_of(pid_t pid) {
    const xcb_atom_t wm_pid = atom("_NET_WM_PID");
    auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        auto prop = own(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, children[i], wm_pid, XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!prop || xcb_get_property_value_length(prop.get()) != 4) continue;
        const uint32_t owner = *static_cast<const uint32_t*>(xcb_get_property_value(prop.get()));
        if (pid_t(owner) == pid && is_mapped(children[i])) return children[i];
    }
    return std::nullopt;
}

void XDisplay::close(xcb_window_t window) {
    testing::send_close(conn_, window);
    xcb_flush(conn_);
}

void XDisplay::unmap(xcb_window_t window) {
    xcb_unmap_window(conn_, window);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::optional<XDisplay::Image> XDisplay::image(xcb_window_t window) {
    auto geometry = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    if (!geometry) return std::nullopt;
    auto reply = own(xcb_get_image_reply(conn_,
                                         xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0,
                                                       0, geometry->width, geometry->height, ~0u),
                                         nullptr));
    if (!reply || reply->depth < 24) return std::nullopt;
    Image image;
    image.width = geometry->width;
    image.height = geometry->height;
    const std::size_t bytes = std::size_t(xcb_get_image_data_length(reply.get()));
    if (bytes < std::size_t(image.width) * image.height * 4) return std::nullopt;
    image.pixels.resize(std::size_t(image.width) * image.height);
    std::memcpy(image.pixels.data(), xcb_get_image_data(reply.get()), image.pixels.size() * 4);
    for (auto& p : image.pixels) p &= 0x00ffffffu;  // the pad byte means nothing
    return image;
}

std::uint64_t XDisplay::Image::hash() const {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (std::uint32_t p : pixels) {
        h ^= p;
        h *= 1099511628211ull;
    }
    return h;
}

std::size_t XDisplay::Image::unlike_background() const {
    std::unordered_map<std::uint32_t, std::size_t> counts;
    for (std::uint32_t p : pixels) ++counts[p];
    std::size_t most = 0;
    for (const auto& [colour, n] : counts) most = std::max(most, n);
    return pixels.size() - most;
}

}  // namespace pelorin_agent::bench

namespace pelorin_agent::bench {

void write_ppm(const XDisplay::Image& image, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    for (std::uint32_t p : image.pixels) {
        const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        out.write(rgb, 3);
    }
}

}  // namespace pelorin_agent::bench

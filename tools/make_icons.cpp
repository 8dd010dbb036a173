// Build step: writes the program's icon in the layout of the desktop's icon theme, drawn from the
// same logo as the window's icon: <out>/scalable/apps/<name>.svg and
// <out>/<N>x<N>/apps/<name>.png for each size given.
//
//   make_icons <out-dir> <name> <size>...

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_config.hpp"

namespace fs = std::filesystem;
using pelorin_agent::config::Logo;

namespace {

std::string hex(const std::uint8_t (&rgb)[3]) {
    return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]);
}

// The raster shades from the centre of the first row to the centre of the last; the ring is a
// stroke along its middle.
std::string svg() {
    return fmt::format(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}">
  <defs>
    <linearGradient id="shade" gradientUnits="userSpaceOnUse" x1="0" y1="0.5" x2="0" y2="{1}">
      <stop offset="0" stop-color="{2}"/>
      <stop offset="1" stop-color="{3}"/>
    </linearGradient>
  </defs>
  <circle cx="{4}" cy="{4}" r="{5}" fill="url(#shade)"/>
  <circle cx="{4}" cy="{4}" r="{6}" fill="none" stroke="#ffffff" stroke-width="{7}"/>
  <circle cx="{4}" cy="{4}" r="{8}" fill="#ffffff"/>
</svg>
)svg",
        Logo::kCanvas, Logo::kCanvas - 0.5, hex(Logo::kTop), hex(Logo::kBottom),
        Logo::kCanvas / 2.0, Logo::kDisc, (Logo::kRingOuter + Logo::kRingInner) / 2,
        Logo::kRingOuter - Logo::kRingInner, Logo::kDot);
}

bool write_png(int size, const fs::path& path) {
    const auto icon = pelorin_agent::config::render_logo(size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 size, size, size * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (!saved) {
        std::fprintf(stderr, "make_icons: %s: %s\n", path.c_str(), error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_icons <out-dir> <name> <size>...\n");
        return 2;
    }
    const fs::path out = argv[1];
    const std::string name = argv[2];

    fs::create_directories(out / "scalable" / "apps");
    std::ofstream file(out / "scalable" / "apps" / (name + ".svg"),
                       std::ios::binary | std::ios::trunc);
    file << svg();
    if (!file.flush()) {
        std::fprintf(stderr, "make_icons: cannot write the SVG icon\n");
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 4096) {
            std::fprintf(stderr, "make_icons: bad size %s\n", argv[i]);
            return 2;
        }
        const fs::path dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(dir);
        if (!write_png(size, dir / (name + ".png"))) return 1;
    }
    return 0;
}

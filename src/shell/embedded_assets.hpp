// The web front end's files, stored Brotli-compressed inside the program and served by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorin_agent::shell {

// One file of the front end's build as the build step stores it.
struct EmbeddedFile {
    std::string_view path;  // absolute, e.g. "/index.html"
    std::string_view mime_type;
    std::span<const unsigned char> compressed;  // exactly one Brotli stream
    std::size_t original_size;
};

// The generated table (target pelorin_frontend_assets).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

struct Asset {
    std::string mime_type;
    std::string bytes;
};

// Also used by the build step, which has no table to link against yet.
constexpr std::string_view mime_type_for(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// A freshly decompressed copy of the file at `path` ("/" and "" stand for "/index.html"); none for
// a path not in the table or a stream that does not decompress to its recorded size.
std::optional<Asset> find_asset(std::string_view path);
std::optional<Asset> find_asset_in(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace pelorin_agent::shell

#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace pelorin_agent::shell {

namespace {

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out(file.original_size, '\0');
    std::size_t available_in = file.compressed.size();
    const std::uint8_t* next_in = file.compressed.data();
    std::size_t available_out = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Exactly one stream that fills exactly the recorded size: anything else is a damaged entry.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Asset> find_asset_in(std::span<const EmbeddedFile> table, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const EmbeddedFile& file : table) {
        if (file.path != path) continue;
        auto bytes = decompress(file);
        if (!bytes) return std::nullopt;
        return Asset{std::string(file.mime_type), std::move(*bytes)};
    }
    return std::nullopt;
}

std::optional<Asset> find_asset(std::string_view path) {
    return find_asset_in(std::span(kEmbeddedFiles, kEmbeddedFileCount), path);
}

}  // namespace pelorin_agent::shell

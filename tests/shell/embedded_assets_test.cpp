#include "shell/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "frontend_dist.hpp"
#include "support/desktop_entry.hpp"

namespace pelorin_agent::shell {
namespace {

using ::testing::HasSubstr;

const std::set<std::string> kPaths = {"/index.html", "/assets/index-wefnDetD.js",
                                      "/assets/index-IvRRKHiL.css", "/pelorin.svg",
                                      "/pelorin-mark.svg"};

std::span<const EmbeddedFile> real_table() {
    return {kEmbeddedFiles, kEmbeddedFileCount};
}

std::string dist_file(const std::string& path) {
    std::ifstream in(pelorin_agent::testing::build_tree() /
                         pelorin_agent::testing::kFrontendDistDir / path.substr(1),
                     std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, TableHoldsExactlyTheFiveFilesOfTheBuild) {
    std::set<std::string> paths;
    for (const EmbeddedFile& file : real_table()) paths.emplace(file.path);
    EXPECT_EQ(paths, kPaths);
    EXPECT_EQ(kEmbeddedFileCount, kPaths.size());
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsBuildOutput) {
    for (const EmbeddedFile& file : real_table()) {
        SCOPED_TRACE(file.path);
        const std::string original = dist_file(std::string(file.path));
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(file.original_size, original.size());
        // Stored as a stream, never as the plain bytes.
        EXPECT_NE(std::string(file.compressed.begin(), file.compressed.end()), original);

        const auto asset = find_asset(file.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->bytes, original);
        EXPECT_EQ(asset->mime_type, mime_type_for(file.path));
    }
}

TEST(EmbeddedAssets, PageLoadsTheScriptTheStyleSheetAndTheIcon) {
    const auto page = find_asset("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_THAT(page->bytes, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(page->bytes, HasSubstr("<meta charset=\"UTF-8\""));
    EXPECT_THAT(page->bytes, HasSubstr("<div id=\"root\"></div>"));
    EXPECT_THAT(page->bytes, HasSubstr("<script type=\"module\" crossorigin "
                                       "src=\"/assets/index-wefnDetD.js\"></script>"));
    EXPECT_THAT(page->bytes, HasSubstr("href=\"/assets/index-IvRRKHiL.css\""));
    EXPECT_THAT(page->bytes, HasSubstr("<link rel=\"icon\" type=\"image/svg+xml\" "
                                       "href=\"/pelorin.svg\""));
    EXPECT_THAT(page->bytes, ::testing::Not(HasSubstr("pelorin-mark.svg")));
}

TEST(EmbeddedAssets, RootStandsForThePage) {
    const auto page = find_asset("/index.html");
    ASSERT_TRUE(page);
    for (std::string_view path : {"/", ""}) {
        const auto root = find_asset(path);
        ASSERT_TRUE(root) << '"' << path << '"';
        EXPECT_EQ(root->bytes, page->bytes);
        EXPECT_EQ(root->mime_type, "text/html");
    }
}

TEST(EmbeddedAssets, EachLookupReturnsAFreshCopy) {
    auto first = find_asset("/assets/index-wefnDetD.js");
    ASSERT_TRUE(first);
    const std::string original = first->bytes;
    first->bytes.assign(first->bytes.size(), 'x');
    first->mime_type = "changed";

    const auto second = find_asset("/assets/index-wefnDetD.js");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, original);
    EXPECT_EQ(second->mime_type, "text/javascript");
}

TEST(EmbeddedAssets, UnknownPathsAreNoFile) {
    for (std::string_view path : {"/missing.js", "index.html", "/INDEX.HTML", "/index.html?x=1",
                                  "/assets/", "/assets", "//index.html", "/src/main.jsx"}) {
        EXPECT_FALSE(find_asset(path)) << path;
    }
}

TEST(EmbeddedAssets, DamagedStreamsAreNoFile) {
    const std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
    const std::vector<unsigned char> good = brotli(text);
    std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
    std::vector<unsigned char> trailing = good;
    trailing.push_back(0);
    const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};

    const EmbeddedFile table[] = {
        {"/good.svg", "image/svg+xml", good, text.size()},
        {"/truncated.svg", "image/svg+xml", truncated, text.size()},
        {"/trailing.svg", "image/svg+xml", trailing, text.size()},
        {"/garbage.svg", "image/svg+xml", garbage, text.size()},
        {"/empty-stream.svg", "image/svg+xml", {}, text.size()},
        {"/too-short.svg", "image/svg+xml", good, text.size() + 1},
        {"/too-long.svg", "image/svg+xml", good, text.size() - 1},
    };

    const auto found = find_asset_in(table, "/good.svg");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, text);
    EXPECT_EQ(found->mime_type, "image/svg+xml");
    for (std::string_view path : {"/truncated.svg", "/trailing.svg", "/garbage.svg",
                                  "/empty-stream.svg", "/too-short.svg", "/too-long.svg"}) {
        EXPECT_FALSE(find_asset_in(table, path)) << path;
    }
}

TEST(EmbeddedAssets, EmptyFileRoundTrips) {
    const std::vector<unsigned char> stream = brotli("");
    const EmbeddedFile table[] = {{"/empty.css", "text/css", stream, 0}};
    const auto found = find_asset_in(table, "/empty.css");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, "");
}

TEST(EmbeddedAssets, MimeTypesFollowTheFileName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-wefnDetD.js", "text/javascript"},
        {"/assets/index-IvRRKHiL.css", "text/css"},
        {"/pelorin.svg", "image/svg+xml"},
        {"/favicon.ico", "application/octet-stream"},
        {"/data.json", "application/octet-stream"},
        {"/html", "application/octet-stream"},
        {"/script.js.map", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

}  // namespace
}  // namespace pelorin_agent::shell

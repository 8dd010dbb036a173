#include "shell/zoom.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace pelorin_agent::shell::zoom_levels_test {
namespace {

// The window's own limits: at least 380 wide, at most 500.
const std::vector<double> kLevels = zoom_levels(380, 500);

TEST(Zoom, LevelsEndWhereThePageNoLongerFitsTheLargestWidth) {
    EXPECT_EQ(kLevels, (std::vector<double>{0.8, 0.9, 1.0, 1.1, 1.25}));
    // 380 x 1.5 = 570 would not fit; a window allowed 570 takes 1.5, and no more.
    EXPECT_EQ(zoom_levels(380, 570).back(), 1.5);
    EXPECT_EQ(zoom_levels(380, 569).back(), 1.25);
    EXPECT_EQ(zoom_levels(380, 380), (std::vector<double>{0.8, 0.9, 1.0}));
}

TEST(Zoom, StepsUpAndDownWithinTheLevels) {
    struct Case {
        double from;
        int steps;
        double to;
    };
    for (const Case& c : std::vector<Case>{{1.0, 1, 1.1},
                                           {1.1, 1, 1.25},
                                           {1.25, 1, 1.25},
                                           {1.0, -1, 0.9},
                                           {0.8, -1, 0.8},
                                           {1.0, 3, 1.25},
                                           {1.25, -9, 0.8},
                                           // A level kept by another build: its nearest first.
                                           {1.2, 1, 1.25},
                                           {3.0, -1, 1.1},
                                           {0.1, 1, 0.9}}) {
        EXPECT_EQ(step_zoom(kLevels, c.from, c.steps), c.to) << c.from << " by " << c.steps;
    }
}

TEST(Zoom, TheDesktopsFactorGivesTheNearestLevel) {
    for (const auto& [factor, level] : std::vector<std::pair<double, double>>{{1.0, 1.0},
                                                                              {1.05, 1.0},
                                                                              {1.1, 1.1},
                                                                              {1.15, 1.1},
                                                                              {1.2, 1.25},
                                                                              {1.5, 1.25},
                                                                              {3, 1.25}}) {
        EXPECT_EQ(nearest_zoom(kLevels, factor), level) << factor;
    }
}

TEST(Zoom, TheWindowGrowsToTheWidthTheLevelNeeds) {
    for (const auto& [level, width] : std::vector<std::pair<double, int>>{
             {0.8, 380}, {1.0, 380}, {1.1, 418}, {1.25, 475}, {1.5, 500}}) {
        EXPECT_EQ(width_for_zoom(380, 500, level), width) << level;
    }
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Zoom, KeptInTheUsersConfigFolderWithTheFilesOtherKeys) {
    testing::TempHome home;
    const auto file = window_settings_file();
    EXPECT_EQ(file, home.root() / "config" / "Pelorin" / "window.ini");
    EXPECT_EQ(read_kept_zoom(file), std::nullopt);

    ASSERT_TRUE(keep_zoom(file, 1.25).ok());
    EXPECT_EQ(read_kept_zoom(file), 1.25);
    EXPECT_EQ(
        std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);

    // Another key of the file stays; the level can be taken back out.
    {
        std::ofstream out(file, std::ios::app);
        out << "[other]\nkey=value\n";
    }
    ASSERT_TRUE(keep_zoom(file, 0.9).ok());
    EXPECT_EQ(read_kept_zoom(file), 0.9);
    ASSERT_TRUE(keep_zoom(file, std::nullopt).ok());
    EXPECT_EQ(read_kept_zoom(file), std::nullopt);
    EXPECT_NE(contents(file).find("key=value"), std::string::npos) << contents(file);

    // What cannot be read as a level is no level.
    for (const char* text : {"[window]\nzoom=large\n", "[window]\nzoom=-1\n", "[window\nzoom=1.1\n",
                             "[window]\nzoom=nan\n"}) {
        std::ofstream(file) << text;
        EXPECT_EQ(read_kept_zoom(file), std::nullopt) << text;
    }
}

TEST(Zoom, AFolderThatCannotBeMadeIsAFailure) {
    testing::TempHome home;
    std::ofstream(home.root() / "config") << "a file where the folder should be";
    const auto kept = keep_zoom(window_settings_file(), 1.1);
    ASSERT_FALSE(kept.ok());
    EXPECT_NE(kept.error().message().find("Failed to keep the zoom level"), std::string::npos);
}

}  // namespace
}  // namespace pelorin_agent::shell::zoom_levels_test

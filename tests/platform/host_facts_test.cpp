#include "platform/linux/host_facts.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.hpp"

namespace pelorin_agent::platform::linux_host {
namespace {

namespace fs = std::filesystem;

class HostFacts : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path file = home_.root() / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    fs::path missing() const { return home_.root() / "missing"; }

    static std::string kernel_host_name() {
        char host[HOST_NAME_MAX + 1] = {};
        EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
        return host;
    }

  private:
    testing::TempHome home_;
};

TEST_F(HostFacts, AssignmentsAreReadWithTheirQuotingUndone) {
    const struct {
        const char* text;
        std::optional<std::string> value;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's \\\"Laptop\\\" \\\\ \\$HOME\"\n", "Ada's \"Laptop\" \\ $HOME"},
        {"PRETTY_HOSTNAME='Ada \"Lab\"'\n", "Ada \"Lab\""},
        {"PRETTY_HOSTNAME=bare\n", "bare"},
        {"# PRETTY_HOSTNAME=comment\nCHASSIS=laptop\n", std::nullopt},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=\"second\"\n", "second"},
        {"  PRETTY_HOSTNAME = \"spaced\"  \r\n", "spaced"},
        {"PRETTY_HOSTNAMES=other\nXPRETTY_HOSTNAME=other\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\xc3\xa9t\xc3\xa9\"\n", "\xc3\xa9t\xc3\xa9"},
        {"PRETTY_HOSTNAME=\"bad\xff\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_assignment(write("machine-info", c.text), "PRETTY_HOSTNAME"), c.value);
    }
    EXPECT_EQ(read_assignment(missing(), "PRETTY_HOSTNAME"), std::nullopt);
}

TEST_F(HostFacts, DeviceNameIsThePrettyHostNameElseTheKernelsHostName) {
    EXPECT_EQ(device_name(write("machine-info", "PRETTY_HOSTNAME=\" Ada's Laptop \"\n")),
              "Ada's Laptop");
    const std::string host = kernel_host_name();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(device_name(write("machine-info", "PRETTY_HOSTNAME=\"  \"\n")), host);
    EXPECT_EQ(device_name(write("machine-info", "CHASSIS=desktop\n")), host);
    EXPECT_EQ(device_name(missing()), host);
}

TEST_F(HostFacts, OsVersionIsPrettyNameOfTheFirstOsReleaseThatExists) {
    const fs::path debian = write("os-release",
                                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                  "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    const fs::path unnamed = write("os-release-unnamed", "NAME=Linux\n");
    EXPECT_EQ(os_version({debian}), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os_version({missing(), debian}), "Debian GNU/Linux 12 (bookworm)");
    // The first file that exists is the one that counts, named or not.
    EXPECT_EQ(os_version({unnamed, debian}), "Linux");
    EXPECT_EQ(os_version({missing()}), "Linux");
    EXPECT_FALSE(os_version().empty());
}

}  // namespace
}  // namespace pelorin_agent::platform::linux_host

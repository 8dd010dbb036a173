#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace pelorin_agent::testing {
namespace {

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

TempHome::TempHome()
    : old_home_(get("HOME")), old_xdg_(get("XDG_DATA_HOME")), old_config_(get("XDG_CONFIG_HOME")) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
}

TempHome::~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_xdg_);
    restore("XDG_CONFIG_HOME", old_config_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace pelorin_agent::testing

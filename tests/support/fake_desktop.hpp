// Fake `osascript` and `ioreg` first on PATH, with the child-process providers selected, so the
// front application and the idle time are whatever the test last set; further tools on request.
// Each tool counts its runs.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/front_app.hpp"

namespace pelorin_agent::testing {

class FakeDesktop {
  public:
    FakeDesktop() {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "pelorin-desktop-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        save("PATH", old_path_);
        save(platform::kToolsVariable, old_tools_);
        const std::string path = dir_.string() + (old_path_ ? ":" + *old_path_ : "");
        setenv("PATH", path.c_str(), 1);
        setenv(platform::kToolsVariable, std::string(platform::kChildProcessTools).c_str(), 1);

        // The second query is the one that asks for the bundle identifier.
        write_tool("osascript",
                   "case \"$2\" in *'bundle identifier'*) f=app_id;; *) f=name;; esac\n"
                   "/bin/cat \"$d/$f\"\n");
        write_tool("ioreg", "/bin/cat \"$d/ioreg.out\"\n");
        set_front_app(std::nullopt);
        set_idle_seconds(0);
    }
    ~FakeDesktop() {
        restore("PATH", old_path_);
        restore(platform::kToolsVariable, old_tools_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // None: the name query prints only a line feed.
    void set_front_app(std::optional<std::string> name, const std::string& app_id = "") {
        write("name", name ? *name + "\n" : "\n");
        write("app_id", app_id + "\n");
    }
    void set_idle_seconds(uint64_t seconds) {
        write("ioreg.out", "+-o IOHIDSystem  <class IOHIDSystem>\n    | |   \"HIDIdleTime\" = " +
                               std::to_string(seconds) + "000000000\n");
    }
    // A further tool: a shell script whose body finds this directory in "$d".
    void add_tool(const std::string& name, const std::string& body) { write_tool(name, body); }
    // The tool can no longer be started.
    void remove_tool(const std::string& name) { std::filesystem::remove(dir_ / name); }
    // A file that a tool writes, in this directory, and its content ("" while there is none).
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int runs(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".runs"));
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

  private:
    void write(const std::string& file, const std::string& text) {
        std::ofstream(dir_ / file, std::ios::binary | std::ios::trunc) << text;
    }
    void write_tool(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        {
            std::ofstream script(path);
            script << "#!/bin/sh\nd='" << dir_.string() << "'\necho >> \"$d/" << name << ".runs\"\n"
                   << body;
        }
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::filesystem::path dir_;
    std::optional<std::string> old_path_, old_tools_;
};

}  // namespace pelorin_agent::testing

// What the installation tests read of an installed tree: the build tree they install from (and
// the source tree it was configured from), and the program a desktop entry starts.
#pragma once

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pelorin_agent::testing {

// The build tree of the running test program.
inline std::filesystem::path build_tree() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The source tree, as the build tree's CMake cache names it. Not compiled in: a clone of the same
// commit in another folder then compiles the tests to the same objects, which the compiler cache
// can give it.
inline std::filesystem::path source_tree() {
    const std::filesystem::path cache_file = build_tree() / "CMakeCache.txt";
    std::ifstream cache(cache_file);
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    throw std::runtime_error("no source tree named in " + cache_file.string());
}

// The entry's Exec as the desktop reads it: the key file's value, the command line's quoting
// undone, then the field codes (of which a program's path holds only "%%"); the program it
// names when it is one word.
inline std::string entry_program(const std::filesystem::path& entry) {
    GKeyFile* keys = g_key_file_new();
    std::string program = "<unreadable>";
    gchar* exec = nullptr;
    if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr))
        exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        program = argc == 1 ? argv[0] : "<" + std::to_string(argc) + " words>";
        for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1))
            program.erase(at, 1);
        g_strfreev(argv);
    }
    g_free(exec);
    g_key_file_free(keys);
    return program;
}

}  // namespace pelorin_agent::testing

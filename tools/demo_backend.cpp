// pelorin-demo-backend: a backend on 127.0.0.1 for trying the agent without one of your own.
// Prints its address on the first line and serves until it is interrupted. It keeps its
// accounts, devices, work sessions and counts in a file between runs (see usage()).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/demo_backend.hpp"

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: pelorin-demo-backend [--port N] [--screenshot-every N] [--verbose]\n"
                 "                            [--state FILE | --no-state] [--https ROOT] [--help]\n"
                 "  --port N              listen on 127.0.0.1:N (0, the default: any free port)\n"
                 "  --screenshot-every N  a screenshot job on every N-th job poll (30; 0: never)\n"
                 "  --verbose             one line per request\n"
                 "  --state FILE          keep the state in FILE (the default:\n"
                 "                        $XDG_STATE_HOME/pelorin-demo-backend/state.json, or\n"
                 "                        ~/.local/state/pelorin-demo-backend/state.json)\n"
                 "  --no-state            keep the state in memory only\n"
                 "  --https ROOT          serve https with a certificate of a root made at the\n"
                 "                        start, whose certificate is written to the file ROOT\n"
                 "                        (PEM): a client that trusts it reaches the server\n");
}

bool read_number(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > max || text[0] == '-') return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    pelorin_agent::testing::DemoBackend::Options options;
    options.state_file = pelorin_agent::testing::default_demo_state_file();
    bool state_chosen = false;
    std::optional<std::filesystem::path> root_out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        unsigned long value = 0;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--https" && !root_out && i + 1 < argc && argv[i + 1][0] != '\0') {
            root_out = argv[++i];
            options.tls = true;
        } else if (arg == "--no-state" && !state_chosen) {
            options.state_file.reset();
            state_chosen = true;
        } else if (arg == "--state" && !state_chosen && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.state_file = argv[++i];
            state_chosen = true;
        } else if ((arg == "--port" || arg == "--screenshot-every") && i + 1 < argc &&
                   read_number(argv[i + 1], arg == "--port" ? 65535 : 1'000'000, &value)) {
            ++i;
            if (arg == "--port")
                options.port = static_cast<std::uint16_t>(value);
            else
                options.screenshot_every = static_cast<unsigned>(value);
        } else {
            usage(stderr);
            return 2;
        }
    }

    // Block the stop signals before the server's thread starts, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (!state_chosen && !options.state_file)
        std::fprintf(stderr,
                     "pelorin-demo-backend: HOME is not set: the state is kept in memory only\n");

    try {
        pelorin_agent::testing::DemoBackend backend(options);
        if (root_out) {
            std::error_code failed;
            std::filesystem::copy_file(backend.root_file(), *root_out,
                                       std::filesystem::copy_options::overwrite_existing, failed);
            if (failed) {
                std::fprintf(stderr, "pelorin-demo-backend: cannot write the root to %s: %s\n",
                             root_out->c_str(), failed.message().c_str());
                return 1;
            }
        }
        std::printf("%s\n", backend.url().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelorin-demo-backend: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(options.port), e.what());
        return 1;
    }
    return 0;
}

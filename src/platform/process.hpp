// Child processes started from an argument vector: never through a shell, so no argument can
// change what the command does. The child reads /dev/null and its standard error is discarded;
// only descriptors 0-2 reach it, and it starts with the default disposition of SIGPIPE (which the
// logger ignores in this process). Every child is reaped.
#pragma once

#include <string>
#include <vector>

#include "utils/error.hpp"

namespace pelorin_agent::platform::process {

struct ProcessOutput {
    std::string stdout_bytes;  // raw, not decoded
    bool exited_normally = false;
    // The exit code when the child exited normally, otherwise the signal that ended it.
    int exit_status = 0;
};

// Runs `program` (looked up on PATH unless it holds a "/") with `args` as argv[1..], reads its
// standard output to the end and waits for it. An Io error only when the child cannot be started
// (or, very rarely, cannot be read or waited for); whatever the child does is in the output.
Result<ProcessOutput> run(std::string program, std::vector<std::string> args);

// Starts `program` without waiting for it; its standard output is discarded too. A thread of its
// own waits for exactly that child, so it never lingers as a zombie and no other part of the
// program has its children reaped by a wait for "any child". An Io error when it cannot be
// started.
Status spawn_detached(std::string program, std::vector<std::string> args);

}  // namespace pelorin_agent::platform::process

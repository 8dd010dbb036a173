// The program's one asynchronous runtime, made on first use and kept until the program shuts
// it down on its way out.
//
// One thread runs the event loop, so work posted from one task to another never moves between
// threads (each such hand-off wakes a sleeping thread). Calls that may block their thread (SQLite
// waiting on a lock, a keychain prompt, a child process, the X server) are marked with
// BlockingCall: once every thread running the loop has been inside one for kTakeOverAfter, a
// stand-by thread runs the loop meanwhile, so no blocking call holds up the other tasks. Short
// calls cost no thread switch at all.
//
// There are at most kMaxStandbys stand-bys. With the loop thread and every stand-by inside a
// blocking call at once, the loop stands still until the first of those calls ends; that
// call's thread then runs the loop again, and the take-over starts anew from there.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace pelorin_agent::utils::runtime {

using namespace std::chrono_literals;

// How long the loop may stand still behind blocking calls before a stand-by takes over.
inline constexpr auto kTakeOverAfter = 20ms;
// Stand-by threads at most: as many blocking calls may wait at once with the loop going on.
inline constexpr int kMaxStandbys = 8;

// The name of the thread that calls the stand-bys (as /proc and top show it).
inline constexpr const char* kWatcherThreadName = "runtime watch";

using Executor = boost::asio::io_context::executor_type;
Executor executor();

// Marks the calling thread as inside a call that may block, for the scope's lifetime. Nested
// marks and threads outside the runtime count nothing.
//
// Never across a co_await: the task may go on on another thread, which would leave one thread
// counted as blocked for good and take a count from the other.
class BlockingCall {
  public:
    BlockingCall();
    ~BlockingCall();
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

  private:
    bool counted_;
};

// How long the programs' orderly ends give the work under way (a send waiting for its answer,
// a thread inside a blocking call) before they end the process all the same.
inline constexpr std::chrono::milliseconds kShutdownGrace = 2s;

// The threads finish the step they are in and take no other; tasks stay as they are.
void stop();

// Ends every task of the runtime before the process goes: stop(), then, once the threads have
// ended, every task still waiting (on a timer, a socket, a lock) is destroyed while all it
// uses is still there. False when a thread is still inside a blocking call after `grace`: the
// runtime is then left as it is, and the caller must end the process without destructors.
// Nothing may use the runtime after a shutdown that returned true.
bool shutdown(std::chrono::milliseconds grace);

// For tests: the stand-by threads running the loop now.
int standbys_running();
// For tests: how often the loop had stood still for kTakeOverAfter with every stand-by inside
// a blocking call, so that none could take over.
int takeovers_refused();
// For tests: called by the watcher each time its timer woke it, before it reads the timer;
// null: none.
void set_watcher_woken_hook_for_testing(void (*hook)());

}  // namespace pelorin_agent::utils::runtime

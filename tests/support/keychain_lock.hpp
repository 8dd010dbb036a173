// The keychain entries share one service and account, so test processes that CTest runs side
// by side and that write them take turns through this lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace pelorin_agent::testing {

class KeychainLock {
  public:
    KeychainLock() {
        const auto path =
            std::filesystem::temp_directory_path() / "pelorin-agent-keychain-tests.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~KeychainLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeychainLock(const KeychainLock&) = delete;
    KeychainLock& operator=(const KeychainLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace pelorin_agent::testing

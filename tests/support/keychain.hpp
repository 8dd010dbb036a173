// Tests that use the real credential store: only in a private keyring (scripts/lib/with-keyring),
// never the keyring of the person running them, and one test process at a time, since they all
// share the two entries of our service.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/credential_store.hpp"
#include "storage/secure_store.hpp"

namespace pelorin_agent::testing {

// Held for the life of a test; child processes the test starts share it. The lock file lies
// beside the keyring it guards, not in the temporary folder: a test may move TMPDIR.
class KeychainLock {
  public:
    KeychainLock() {
        const char* keyring = std::getenv("PELORIN_PRIVATE_KEYRING");
        const std::filesystem::path path =
            keyring ? std::filesystem::path(keyring) / "tests.lock"
                    : std::filesystem::path("/tmp/pelorin-agent-keychain-tests.lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
    }
    ~KeychainLock() { ::close(fd_); }
    KeychainLock(const KeychainLock&) = delete;
    KeychainLock& operator=(const KeychainLock&) = delete;

  private:
    int fd_ = -1;
};

// Both entries of our service are gone before and after each test.
class KeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests replace and delete the agent's entries: anywhere but the private keyring
        // they would sign out the person running them.
        const char* keyring = std::getenv("PELORIN_PRIVATE_KEYRING");
        if (!keyring ||
            !std::filesystem::is_directory(std::filesystem::path(keyring) / "keyrings") ||
            !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "writes the keychain: runs only in the private keyring that "
                            "scripts/lib/with-keyring starts (PELORIN_PRIVATE_KEYRING is not set)";
        lock_.emplace();
        clear_keychain();
    }
    void TearDown() override {
        if (lock_) clear_keychain();
    }

    static void clear_keychain() {
        namespace store = storage::secure_store;
        for (const char* account : {store::kSessionDataAccount, store::kDeviceTokenAccount}) {
            Result<bool> removed = platform::credential_store::remove(store::kService, account);
            ASSERT_TRUE(removed.ok()) << "no usable Secret Service: " << removed.error().message();
        }
    }

  private:
    std::optional<KeychainLock> lock_;
};

}  // namespace pelorin_agent::testing

// A session from an earlier run, for tests that start the whole program signed in.
#pragma once

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/cli_runner.hpp"
#include "support/demo_backend.hpp"
#include "support/keychain.hpp"
#include "support/temp_home.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"

namespace pelorin_agent::testing {

// A session from an earlier run, as the program finds it at its start: signed in, consent
// given, clocked in, kept in this home's database and keychain.
inline void sign_in_and_clock_in(const std::string& backend_url) {
    run_after_sign_in(backend_url, {R"({"cmd":"accept_consent","args":{"version":"1.0.0"}})",
                                    R"({"cmd":"clock_in"})"});
}

// A home of the test's own, the demo backend and a display, with such a session in them.
// Signing in writes the keychain.
class SignedInTest : public KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        home_.emplace();
        backend_.emplace(DemoBackend::Options{.port = 0, .screenshot_every = 0, .verbose = false});
        xvfb_.emplace();
        sign_in_and_clock_in(backend_->url());
    }

    DemoBackend& backend() { return *backend_; }

  private:
    std::optional<TempHome> home_;
    std::optional<DemoBackend> backend_;
    std::optional<Xvfb> xvfb_;
};

// Clocked out in the page as the user would, so that no service outlives the test.
inline void clock_out_through_the_page(WebKitWebView* view) {
    ASSERT_EQ(run_in_page(view, "document.querySelector('.clock-out').click();"), "undefined");
    EXPECT_TRUE(page_until(view, "document.querySelector('.clock-in')", 30s));
}

}  // namespace pelorin_agent::testing

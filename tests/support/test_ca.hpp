// A certificate authority made at test time, and one server certificate it signed. Point
// SSL_CERT_FILE at ca_file() to trust it.
#pragma once

#include <filesystem>
#include <string>

namespace pelorin_agent::testing {

class TestCa {
  public:
    // The server certificate's subject alternative names, in OpenSSL's configuration syntax.
    static constexpr const char* default_names = "IP:127.0.0.1,IP:::1,DNS:localhost";

    explicit TestCa(const std::string& leaf_names = default_names);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }
    // A file holding ca_pem(), removed with this object.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::string& leaf_cert_pem() const { return leaf_cert_pem_; }
    const std::string& leaf_key_pem() const { return leaf_key_pem_; }

  private:
    std::string ca_pem_, leaf_cert_pem_, leaf_key_pem_;
    std::filesystem::path ca_file_;
};

}  // namespace pelorin_agent::testing

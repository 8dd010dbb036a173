#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace pelorin_agent::testing {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

std::uint64_t random_serial() {
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
    return (serial >> 1) | 1;  // positive and never zero
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Signed by `issuer_key`; a root when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& names = {}) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), random_serial()) == 1,
          "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) != nullptr, "validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Pelorin tests"), -1,
                                     -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(common_name), -1,
                                         -1, 0) == 1,
          "name");
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");

    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

template <class Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa::TestCa(const std::string& leaf_names) {
    const Key ca_key = make_key();
    const Cert ca = make_cert(ca_key.get(), "Pelorin Test CA", nullptr, ca_key.get());
    const Key leaf_key = make_key();
    const Cert leaf =
        make_cert(leaf_key.get(), "Pelorin test server", ca.get(), ca_key.get(), leaf_names);

    ca_pem_ = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    leaf_cert_pem_ = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
    leaf_key_pem_ = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });

    ca_file_ = std::filesystem::temp_directory_path() /
               ("pelorin-test-ca-" + std::to_string(random_serial()) + ".pem");
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_pem_;
    check(static_cast<bool>(out.flush()), "CA file");
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove(ca_file_, ignored);
}

}  // namespace pelorin_agent::testing

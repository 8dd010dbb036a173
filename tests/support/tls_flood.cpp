#include "support/tls_flood.hpp"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace pelorin_agent::testing {

using Clock = std::chrono::steady_clock;

struct TlsFloodServer::Impl {
    explicit Impl(Options o)
        : options(std::move(o)),
          ca(options.ca ? options.ca : std::make_shared<TestCa>("IP:127.0.0.1,DNS:localhost")) {}

    Options options;
    std::shared_ptr<const TestCa> ca;
    SSL_CTX* context = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> records{0};
    std::mutex mutex;
    std::vector<std::thread> peers;
    std::thread acceptor;
};

namespace {

using Impl = TlsFloodServer::Impl;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS flood server: ") + what);
}

using Bytes = std::vector<unsigned char>;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

// TLS 1.3's HKDF-Expand-Label with SHA-256 and no context.
Bytes expand_label(const Bytes& secret, std::string_view label, std::size_t length) {
    std::string info;
    put(info, length, 2);
    const std::string full = "tls13 " + std::string(label);
    put(info, full.size(), 1);
    info += full;
    put(info, 0, 1);
    Bytes out(length);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), OSSL_PARAM_construct_end()};
    const bool derived = context && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    check(derived, "key derivation");
    return out;
}

// The server's side of the record layer once the handshake is done, keyed with the secret the
// TLS library logged: records made here cost a fraction of what the library's cost the client,
// so the client never catches up.
class RecordWriter {
  public:
    explicit RecordWriter(const Bytes& secret) : cipher_(EVP_CIPHER_CTX_new()) {
        check(cipher_ &&
                  EVP_EncryptInit_ex(cipher_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1,
              "cipher");
        rekey(secret);
    }
    ~RecordWriter() { EVP_CIPHER_CTX_free(cipher_); }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // One record of `type` holding `content`, encrypted, appended to `out`. Nothing here
    // allocates once `out` has room: the flood must cost us far less than it costs the client.
    void append(std::string& out, unsigned char type, std::string_view content) {
        const std::size_t length = content.size() + 1 + 16;
        const unsigned char header[5] = {0x17, 0x03, 0x03, static_cast<unsigned char>(length >> 8),
                                         static_cast<unsigned char>(length & 0xFF)};
        unsigned char nonce[12];
        std::copy(iv_.begin(), iv_.end(), nonce);
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= (sequence_ >> (8 * i)) & 0xFF;
        ++sequence_;
        const std::size_t at = out.size();
        out.resize(at + sizeof header + length);
        auto* record = reinterpret_cast<unsigned char*>(out.data() + at);
        std::copy(header, header + sizeof header, record);
        unsigned char* sealed = record + sizeof header;
        int n = 0;
        const bool ok = EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) == 1 &&
                        EVP_EncryptUpdate(cipher_, nullptr, &n, header, int(sizeof header)) == 1 &&
                        EVP_EncryptUpdate(cipher_, sealed, &n,
                                          reinterpret_cast<const unsigned char*>(content.data()),
                                          int(content.size())) == 1 &&
                        EVP_EncryptUpdate(cipher_, sealed + content.size(), &n, &type, 1) == 1 &&
                        EVP_EncryptFinal_ex(cipher_, sealed + content.size() + 1, &n) == 1 &&
                        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16,
                                            sealed + content.size() + 1) == 1;
        check(ok, "encryption");
    }

    // After a KeyUpdate of ours went out.
    void update() { rekey(expand_label(secret_, "traffic upd", 32)); }

  private:
    void rekey(const Bytes& secret) {
        secret_ = secret;
        key_ = expand_label(secret_, "key", 16);
        iv_ = expand_label(secret_, "iv", 12);
        sequence_ = 0;
        check(EVP_EncryptInit_ex(cipher_, nullptr, nullptr, key_.data(), nullptr) == 1, "key");
    }

    EVP_CIPHER_CTX* cipher_;
    Bytes secret_, key_, iv_;
    std::uint64_t sequence_ = 0;
};

std::string handshake_message(unsigned char type, const std::string& body) {
    std::string message(1, char(type));
    put(message, body.size(), 3);
    return message + body;
}

// A NewSessionTicket whose ticket nobody will ever present, written over `message`.
void make_ticket(std::string& message, std::uint64_t n) {
    message.clear();
    put(message, 4, 1);
    put(message, 4 + 4 + 1 + 8 + 2 + 32 + 2, 3);
    put(message, 7200, 4);             // lifetime
    put(message, n * 2654435761u, 4);  // age_add
    put(message, 8, 1);                // nonce
    put(message, n, 8);
    put(message, 32, 2);  // ticket
    message.append(24, 't');
    put(message, n, 8);
    put(message, 0, 2);  // no extensions
}

constexpr unsigned char kHandshake = 22, kApplicationData = 23;

// Reads and handshakes through the TLS library over the socket; writes into memory, so that a
// batch of records leaves in one send.
class Peer {
  public:
    Peer(Impl& impl, int fd)
        : impl_(impl),
          fd_(fd),
          end_(Clock::now() + impl.options.bound),
          ssl_(SSL_new(impl.context)) {
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, BIO_new_socket(fd, BIO_NOCLOSE), out_);
        SSL_set_app_data(ssl_, this);
    }
    ~Peer() {
        SSL_free(ssl_);
        ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void serve() {
        using Start = TlsFloodServer::Start;
        if (!handshake() || server_secret_.empty()) return;
        const Start start = impl_.options.start;
        if (start != Start::AfterHandshake && !read_request()) return;
        // From here on every record of ours is made by the writer: the library wrote none
        // after the handshake, so the writer's sequence starts where the library's would.
        if (BIO_pending(out_) != 0) return;
        RecordWriter writer(server_secret_);
        std::string data;
        if (start == Start::InHead)
            writer.append(data, kApplicationData, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n");
        if (start == Start::InBody)
            writer.append(data, kApplicationData,
                          "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        if (!send_all(data)) return;
        flood(writer);
    }

    static void log_key(const SSL* ssl, const char* line) {
        constexpr std::string_view label = "SERVER_TRAFFIC_SECRET_0 ";
        const std::string_view text(line);
        if (!text.starts_with(label)) return;
        const std::string_view hex = text.substr(text.rfind(' ') + 1);
        Bytes secret;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            secret.push_back(
                static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        static_cast<Peer*>(SSL_get_app_data(ssl))->server_secret_ = std::move(secret);
    }

  private:
    bool live() const { return !impl_.stopping && Clock::now() < end_; }

    // The socket's send time-out lets it look at the clock.
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            if (!live()) return false;
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(std::size_t(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;  // the client went away
            }
        }
        return true;
    }

    // Sends what the TLS library wrote.
    bool flush() {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out_, &data);
        if (!send_all(std::string_view(data, std::size_t(size)))) return false;
        (void)BIO_reset(out_);
        return true;
    }

    // A read that gave nothing may be tried again while the peer lives.
    bool again(int result) { return SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ && live(); }

    bool handshake() {
        for (;;) {
            const int result = SSL_accept(ssl_);
            if (!flush()) return false;
            if (result == 1) return true;
            if (!again(result)) return false;
        }
    }

    // The head and as much body as its Content-Length says.
    bool read_request() {
        std::string got;
        char chunk[16384];
        for (;;) {
            if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
                std::string head = got.substr(0, end + 2);
                for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                std::size_t length = 0;
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                if (got.size() >= end + 4 + length) return true;
            }
            const int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n > 0) {
                got.append(chunk, std::size_t(n));
            } else if (!again(n)) {
                return false;
            }
        }
    }

    void flood(RecordWriter& writer) {
        constexpr int batch = 256;
        const bool tickets = impl_.options.records == TlsFloodServer::Records::Tickets;
        std::string message = handshake_message(24, std::string(1, '\0'));  // a key update
        std::string data;
        data.reserve(batch * 128);
        std::uint64_t n = 0;
        while (live()) {
            data.clear();
            for (int i = 0; i < batch; ++i, ++n) {
                if (tickets) make_ticket(message, n);
                writer.append(data, kHandshake, message);
                if (!tickets) writer.update();
            }
            if (!send_all(data)) return;
            impl_.records += batch;
        }
    }

    Impl& impl_;
    int fd_;
    Clock::time_point end_;
    SSL* ssl_;
    BIO* out_ = nullptr;
    Bytes server_secret_;
};

void accept_loop(Impl* impl) {
    while (!impl->stopping) {
        pollfd waiting{impl->listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int fd = ::accept(impl->listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Blocking calls wake now and then to look at the clock and the stop flag.
        const timeval tick{0, 20'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        std::lock_guard lock(impl->mutex);
        impl->peers.emplace_back([impl, fd] {
            // A request it cannot read ends the connection, not the test.
            try {
                Peer(*impl, fd).serve();
            } catch (const std::exception&) {
            }
        });
    }
}

}  // namespace

TlsFloodServer::TlsFloodServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->context = SSL_CTX_new(TLS_server_method());
    check(impl_->context != nullptr, "context");
    SSL_CTX_set_min_proto_version(impl_->context, TLS1_3_VERSION);
    // The records after the handshake are the writer's, in this one suite's form.
    SSL_CTX_set_ciphersuites(impl_->context, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_num_tickets(impl_->context, 0);
    SSL_CTX_set_keylog_callback(impl_->context, Peer::log_key);
    BIO* cert_in = BIO_new_mem_buf(impl_->ca->leaf_cert_pem().data(), -1);
    X509* cert = PEM_read_bio_X509(cert_in, nullptr, nullptr, nullptr);
    BIO_free(cert_in);
    BIO* key_in = BIO_new_mem_buf(impl_->ca->leaf_key_pem().data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
    BIO_free(key_in);
    const bool loaded = cert && key && SSL_CTX_use_certificate(impl_->context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(impl_->context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    check(loaded, "certificate");

    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(impl_->listener >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    check(::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
              ::listen(impl_->listener, 16) == 0 &&
              ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) == 0,
          "listen");
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread(accept_loop, impl_.get());
}

TlsFloodServer::~TlsFloodServer() {
    impl_->stopping = true;
    impl_->acceptor.join();
    for (std::thread& peer : impl_->peers) peer.join();
    ::close(impl_->listener);
    SSL_CTX_free(impl_->context);
}

std::string TlsFloodServer::url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t TlsFloodServer::port() const {
    return impl_->port;
}

std::filesystem::path TlsFloodServer::ca_file() const {
    return impl_->ca->ca_file();
}

std::uint64_t TlsFloodServer::records_sent() const {
    return impl_->records;
}

}  // namespace pelorin_agent::testing

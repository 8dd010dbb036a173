// The program's one error type and the result of an operation that can fail.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelorin_agent {

// Where an error came from; callers that must tell causes apart (a busy database, an HTTP
// time-out) look at the kind, never at the text.
enum class ErrorKind {
    Message,     // a fixed sentence of our own
    Io,          // the operating system
    Database,    // SQLite
    Json,        // reading or writing JSON
    Credential,  // the credential store
    Http,        // an HTTP exchange that failed (connect, TLS, time-out, other)
    Refused,     // the backend answered, with a status outside 200..299
};

// Finer cause of an HTTP error: the command texts depend on it.
enum class HttpErrorKind { None, Connect, Timeout, Other };

class Error {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Message)
        : message_(std::move(message)), kind_(kind) {}

    static Error database(std::string message, int sqlite_code) {
        Error e(std::move(message), ErrorKind::Database);
        e.sqlite_code_ = sqlite_code;
        return e;
    }
    static Error json(std::string message) { return Error(std::move(message), ErrorKind::Json); }
    static Error credential(std::string message) {
        return Error(std::move(message), ErrorKind::Credential);
    }
    static Error http(std::string message, HttpErrorKind http_kind) {
        Error e(std::move(message), ErrorKind::Http);
        e.http_kind_ = http_kind;
        return e;
    }
    // The backend answered `status`, outside 200..299.
    static Error refused(std::string message, int status) {
        Error e(std::move(message), ErrorKind::Refused);
        e.http_status_ = status;
        return e;
    }

    // "Failed to <action>: <cause>", keeping the cause's kind and codes.
    static Error failed(std::string_view action, const Error& cause) {
        Error e = cause;
        e.message_ = failed_text(action, cause.message_);
        return e;
    }
    static Error failed(std::string_view action, std::string_view cause) {
        return Error(failed_text(action, cause));
    }

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    HttpErrorKind http_kind() const { return http_kind_; }
    // SQLite's extended result code of a database error, 0 otherwise.
    int sqlite_code() const { return sqlite_code_; }
    // The answered status of a refusal, 0 otherwise.
    int http_status() const { return http_status_; }

    bool operator==(const Error&) const = default;

  private:
    static std::string failed_text(std::string_view action, std::string_view cause) {
        std::string text = "Failed to ";
        text.append(action).append(": ").append(cause);
        return text;
    }

    std::string message_;
    ErrorKind kind_ = ErrorKind::Message;
    HttpErrorKind http_kind_ = HttpErrorKind::None;
    int sqlite_code_ = 0;
    int http_status_ = 0;
};

// A value or an Error. Small on purpose: construct from either, test, take.
template <class T>
class [[nodiscard]] Result {
  public:
    // Empty results exist only because Asio's co_spawn default-constructs its result slot.
    Result() : v_(std::in_place_index<1>, Error("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const {
        assert(!ok_);
        return error_;
    }

  private:
    Error error_{""};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace pelorin_agent

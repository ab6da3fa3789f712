#pragma once
// Failures that are a normal outcome (network, database, decoding, bad input) are
// values: an Error carries the message text that callers log or pass up.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rowferry::base {

struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

// An absent error means success.
using Status = std::optional<Error>;

inline Status Fail(std::string message) {
    return Error{std::move(message)};
}

template <typename T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace rowferry::base

// The result vocabulary is used by every package under its plain names.
namespace rowferry {
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
}  // namespace rowferry

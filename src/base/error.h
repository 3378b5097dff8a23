// base/ — what every package stands on: errors, contexts, processes, JSON,
// flags, paths, masking.
//
// Errors are values: an Error carries its text and, when it wraps another
// error ("prefix: %w"), that error as its cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The text of `cause` appended to `prefix`; `cause` stays reachable.
  static Error Wrap(std::string prefix, Error cause);

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // A failure that may pass by itself when tried again later (a rate limit,
  // a used-up quota, an overloaded service), marked by the code that knows.
  // An error that wraps a transient one is transient too.
  Error& MarkTransient() {
    transient_ = true;
    return *this;
  }
  bool Transient() const {
    for (const Error* e = this; e; e = e->Cause())
      if (e->transient_) return true;
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool transient_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

namespace internal {
template <typename T>
T TakeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace internal

}  // namespace base

// Evaluates `expr` (a Result or Status); returns its error from the calling
// function, or yields its value.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto try_result = (expr);                                            \
    if (!try_result) return ::base::Fail(std::move(try_result).error()); \
    ::base::internal::TakeValue(std::move(try_result));                  \
  })

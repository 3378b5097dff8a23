/*
 * Builds a wrapping error, reading the cause's text before moving it.
 */
#include "base/error.h"

namespace base {

Error Error::Wrap(std::string prefix, Error cause) {
  Error e(std::move(prefix) + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace base

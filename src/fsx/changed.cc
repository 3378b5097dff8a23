#include "fsx/changed.h"

namespace fsx {

namespace {

base::json::Array Strings(const std::vector<std::string>& list) {
  return base::json::Array(list.begin(), list.end());
}

}  // namespace

base::json::Value Changed::ToJson() const {
  // A record, not a map: the keys keep this order on the wire.
  base::json::Record r;
  r.fields.reserve(3);
  r.fields.emplace_back("added", Strings(Added));
  r.fields.emplace_back("modified", Strings(Modified));
  r.fields.emplace_back("deleted", Strings(Deleted));
  return r;
}

}  // namespace fsx

#include "fsx/changed.h"

namespace fsx {

namespace {

base::json::Array strings(const std::vector<std::string>& list) {
  return base::json::Array(list.begin(), list.end());
}

}  // namespace

base::json::Value Changed::ToJson() const {
  // A record, not a map: the keys keep this order on the wire.
  base::json::Record r;
  r.fields.reserve(3);
  r.fields.emplace_back("added", strings(Added));
  r.fields.emplace_back("modified", strings(Modified));
  r.fields.emplace_back("deleted", strings(Deleted));
  return r;
}

}  // namespace fsx

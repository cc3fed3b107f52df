// Value types shared by the metadata filter: document metadata and ordered
// sets of document ids.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace mirldb::filter {

// One document's metadata: field name to value, in ascending byte order.
using Metadata = std::map<std::string, std::string>;

// An ordered set of document ids (ascending byte order). Lookups take any
// string-like key.
using IdSet = std::set<std::string, std::less<>>;

// The deepest nesting of logical operators a filter may have; the top-level
// filter object has depth 0.
inline constexpr std::size_t kMaxFilterDepth = 32;

}  // namespace mirldb::filter

#pragma once

#include <nlohmann/json.hpp>

namespace tessalune {

// Objects keep their members in insertion order, so records serialise in field order.
using Json = nlohmann::ordered_json;

} // namespace tessalune

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// A localised text with whole numbers put in for its "%lld" placeholders, in order (the count
// formats of the screens; `localized` fills only "%@").
std::string localizedCount(std::string_view key, const std::vector<long long>& numbers);

}  // namespace tarnwick

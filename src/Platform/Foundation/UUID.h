#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwick::platform {

// A fresh random (version 4) UUID in its upper-case text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUID();

// `count` fresh UUIDs in the same form. Draws the random bytes in one request, which costs
// far less than one request per UUID when many are needed at once.
std::vector<std::string> makeUUIDs(std::size_t count);

}  // namespace tarnwick::platform

#pragma once

#include <string>

#include "Platform/FileProvider/FileProviderIdentifiers.h"

namespace tarnwick::platform {

// Identifies one item of a drive for as long as the item exists, across launches.
using FileProviderItemIdentifier = std::string;

}  // namespace tarnwick::platform

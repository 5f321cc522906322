#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// Identifies one item of a drive for as long as the item exists, across launches.
using FileProviderItemIdentifier = std::string;

// The system's fixed containers. Their texts contain lower-case letters, so they can never
// equal an identifier made from an upper-case UUID.
inline constexpr std::string_view fileProviderRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view fileProviderWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view fileProviderTrashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

}  // namespace tarnwick::platform

#pragma once

#include <string_view>

namespace tarnwick::platform {

// The File Provider's fixed container identifiers. Every other item identifier is an
// upper-case UUID (36 characters), so these texts, longer and partly lower-case, can never
// be mistaken for one.
inline constexpr std::string_view rootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view workingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view trashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

static_assert(rootContainerItemIdentifier.size() != 36 &&
              workingSetContainerItemIdentifier.size() != 36 &&
              trashContainerItemIdentifier.size() != 36);

}  // namespace tarnwick::platform

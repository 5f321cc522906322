#pragma once

#include <exception>

namespace tarnwick {

// The error the system receives for `error`: engine and network failures become the File
// Provider codes for an unreachable server, a missing item and a rejected sign-in; other
// engine errors keep their (cleaned) text as a general write error; a cancelled transfer is
// the user-cancelled error; File Provider errors and anything unknown pass unchanged.
// Never fails; a null pointer stays null.
std::exception_ptr fileProviderError(std::exception_ptr error);

}  // namespace tarnwick

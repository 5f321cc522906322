#pragma once

#include <exception>
#include <string>

#include "Platform/Foundation/Log.h"

namespace tarnwick {

// The one table from a provider's errors to what the kernel hands programs:
// no such item ENOENT, name taken EEXIST, folder not empty ENOTEMPTY, not signed in EACCES,
// server unreachable EHOSTUNREACH, excluded from sync EPERM, cancelled EINTR, else EIO.
int errnoForError(std::exception_ptr error);

// Whether the error says the remote has no room left (its disk, or the account's storage
// quota). A limit on how often the remote may be asked ("rate limit exceeded", "too many
// requests", a quota of queries) is no lack of room, even where it speaks of a quota.
bool isOutOfSpace(std::exception_ptr error);

// The text of an error for the log.
std::string errorDescription(std::exception_ptr error);

// Maps the error and logs its cause with what was being done; returns the negative errno
// the file-system calls answer with.
int failedWith(const platform::Logger& log, const std::string& what, std::exception_ptr error);

}  // namespace tarnwick

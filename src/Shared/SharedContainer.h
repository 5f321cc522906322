#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/UserDefaults.h"

namespace tarnwick {

// The folder both programs share. TARNWICK_CONTAINER names it outright (tests); otherwise it
// is "Tarnwick" in the user's application-data folder. Created 0700 when missing.
std::filesystem::path containerDirectory();

// A named folder ("Cache", "Index", "Logs", "Transfers") in the container, created when
// missing. A failure to create it is left to whoever uses the folder.
std::filesystem::path containerSubdirectory(const std::string& name);

// "TarnwickAppGroup" of the main bundle's information keys, else the built-in group.
std::string appGroupIdentifier();

// The defaults both programs read and write: the suite named by the app group, or the
// program's standard defaults when that suite cannot be opened. Created once.
platform::UserDefaults& sharedDefaults();

// The engine's "--bwlimit" / "core/bwlimit" rate from the two bandwidth settings:
// "off", or "<up>:<down>" where each side is "<n>Ki" or "off".
std::string bandwidthLimit();

bool s3EventsEnabled();
bool searchWholeDrives();

// The vendor's web service: the application's "apiBase" default when it is an address,
// else "TarnwickAPIBase" of the information keys, else the built-in web site.
platform::URL apiBaseURL();

// A page of the vendor's web site: the built-in site address followed by `path`.
platform::URL websiteURL(std::string_view path);

// The built-in site address: "TarnwickWebsite" of the information keys, a build setting,
// else the default the build was made with. Scheme and host, no trailing slash.
std::string builtInWebsite();

}  // namespace tarnwick

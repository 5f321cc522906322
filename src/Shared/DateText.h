#pragma once

#include <unicode/locid.h>

#include <string>

#include "Platform/Foundation/Date.h"

namespace tarnwick {

// The locale dates are written in: the language the texts come in (the one chosen in the
// settings, else the system's as the texts follow it), keeping the desktop's own locale
// (its region's ways) when that is the same language.
icu::Locale textLocale();

// A moment as a medium date and a short time in textLocale(), in the desktop's time zone.
std::string dateTimeText(platform::Date date);

}  // namespace tarnwick

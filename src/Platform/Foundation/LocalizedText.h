#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// The texts the platform's own services show the user (a network failure, an unreachable
// clipboard, a damaged list of drives) come in the language the program shows its own texts
// in, as the desktop's own services would. The program hands over its lookup when it starts;
// until then, and in programs without one, the main bundle's table is read.

// A lookup: the text for an English key in the language shown, with its arguments filled in.
using TextLookup = std::string (*)(std::string_view key, const std::vector<std::string>& arguments);

// Installs the program's lookup; nullptr goes back to the main bundle's table.
void setTextLookup(TextLookup lookup);

// Fills the placeholders of a looked-up text: argument n replaces every "%n$@" when the text
// has one, else the next "%@" that no earlier argument took. One pass over the text, so what an
// argument brings in is never filled again; surplus arguments are dropped, placeholders
// without an argument stay.
std::string filledText(std::string_view text, const std::vector<std::string>& arguments);

std::string tableTextWith(std::string_view key, const std::vector<std::string>& arguments);

// The text for `key` in the language shown, with the arguments (texts) filled in.
template <class... Arguments>
std::string tableText(std::string_view key, const Arguments&... arguments) {
  return tableTextWith(key, std::vector<std::string>{std::string(arguments)...});
}

}  // namespace tarnwick::platform

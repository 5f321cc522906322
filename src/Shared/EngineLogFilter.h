#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Regex.h"

namespace tarnwick {

// Keeps secrets out of the engine's log file. At DEBUG level the engine writes the parameters
// and replies of every command (passwords, tokens, keys, obscured passwords) and the answers
// of its configuration questions, often over several lines. A record starts with the engine's
// "YYYY/MM/DD hh:mm:ss " stamp; lines without one continue the record before them. Such
// records keep their heading and lose their content; every other line has the values of
// secret-sounding names ("pass", "secret", "token", "key", "credential") blanked.
class EngineLogFilter {
 public:
  EngineLogFilter();
  // Takes raw engine output in any pieces and returns what may be written: complete lines
  // only; an unfinished line waits for the rest.
  std::string filter(std::string_view chunk);
  // The unfinished line at the end of the output, treated as complete.
  std::string finish();

 private:
  std::string filterLine(std::string_view raw);

  platform::Regex recordStart_;
  platform::Regex withheldContent_;
  platform::Regex secretName_;
  std::string pending_;
  bool dropping_ = false;  // inside a record whose content is withheld
};

}  // namespace tarnwick

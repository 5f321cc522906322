// The engine's debug output on its way to the log file. Whatever comes before it, a secret
// written as the value of a secret-sounding name never reaches the file.
#include <string>

#include "FuzzSupport.h"
#include "Shared/EngineLogFilter.h"

namespace {
constexpr std::string_view planted = "Zq7PLANTEDx9";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  if (text.find(planted) != std::string_view::npos) return 0;

  // The input as it comes, cut in two at a place the input chooses.
  {
    tarnwick::EngineLogFilter filter;
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    auto output = filter.filter(text.substr(0, cut));
    output += filter.filter(text.substr(cut));
    output += filter.finish();
  }
  // A planted secret after the input, on the same line.
  for (const char* name : {" pass=", " \"token\": \"", " api_key = '"}) {
    tarnwick::EngineLogFilter filter;
    std::string line(text);
    line += name;
    line += planted;
    line += "\n";
    auto output = filter.filter(line) + filter.finish();
    FUZZ_CHECK(output.find(planted) == std::string::npos);
  }
  return 0;
}

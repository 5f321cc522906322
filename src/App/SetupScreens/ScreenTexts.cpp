/*
 * Puts whole numbers into a localised text in two passes: first the numbered placeholders,
 * wherever a translation has moved them, then the plain ones from left to right.
 */
#include "App/SetupScreens/ScreenTexts.h"

#include "Shared/Localization.h"

namespace tarnwick {

namespace {

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  // The search goes on behind the inserted value, so a value that held the placeholder could not
  // make this loop endless.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string localizedCount(std::string_view key, const std::vector<long long>& numbers) {
  auto text = localized(key);
  // A translation may reorder the numbers ("%2$lld … %1$lld").
  for (std::size_t index = 0; index < numbers.size(); ++index)
    replaceAll(text, "%" + std::to_string(index + 1) + "$lld", std::to_string(numbers[index]));
  std::size_t from = 0;
  for (auto number : numbers) {
    auto at = text.find("%lld", from);
    // Numbers left over once the placeholders run out are dropped.
    if (at == std::string::npos) break;
    auto digits = std::to_string(number);
    text.replace(at, 4, digits);
    from = at + digits.size();
  }
  return text;
}

}  // namespace tarnwick

/*
 * Turns the engine's option descriptions into the fields of an add-connection form and into values
 * set without asking. Preset::formOptions filters a backend's options and splits them between a
 * first page and an advanced page, while Preset::impliedParameters collects the values that leave
 * the user no choice. Both start from the same FormSpec row and the provider fixed by the preset,
 * and both rely on OptionInfo::impliedValue, so a change to one needs a look at the other.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/FormSpec.h"
#include "App/Setup/Preset.h"

namespace tarnwick {

namespace {

// The provider is known only when the preset fixes it. Without one, providerListApplies accepts
// every list, so nothing is filtered by provider.
std::optional<std::string> providerOf(const Preset& preset) {
  if (auto found = preset.fixed.find("provider"); found != preset.fixed.end()) return found->second;
  return std::nullopt;
}

// The non-empty pieces between separators, kept exactly as written.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  // The pieces are views into the text, which must outlive them. "a,,b," gives "a" and "b".
  std::vector<std::string_view> result;
  while (!text.empty()) {
    auto at = text.find(separator);
    auto piece = text.substr(0, at);
    if (!piece.empty()) result.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return result;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The member pointer picks which table of the form to read, so labels, hints and placeholders
// share one lookup. No form and no row both give nothing.
std::optional<std::string> entry(const FormSpec* form, const FormSpec::Texts FormSpec::*texts,
                                 const std::string& name) {
  if (!form) return std::nullopt;
  const auto& table = form->*texts;
  if (auto found = table.find(name); found != table.end()) return found->second;
  return std::nullopt;
}

}  // namespace

bool providerListApplies(std::string_view list, const std::optional<std::string>& provider) {
  if (list.empty() || !provider) return true;
  // A leading "!" turns the whole list round, not just its first name: for "!A,B" both A and B
  // give false and C gives true. Names must match exactly, including case and blanks.
  bool negated = list.front() == '!';
  if (negated) list.remove_prefix(1);
  auto names = pieces(list, ',');
  bool named = std::find(names.begin(), names.end(), *provider) != names.end();
  return negated ? !named : named;
}

bool OptionInfo::isSecret() const {
  static const std::set<std::string> secretNames{"secret_access_key",
                                                 "client_secret",
                                                 "key",
                                                 "sas_url",
                                                 "api_key",
                                                 "access_token",
                                                 "auth_token",
                                                 "bearer_token",
                                                 "session_token",
                                                 "permanent_token",
                                                 "refresh_token",
                                                 "private_access_key",
                                                 "sse_customer_key",
                                                 "sse_customer_key_base64",
                                                 "application_credential_secret",
                                                 "link_password"};
  // The names add to the engine's own password flag and hold for every backend, so an option
  // called "key" is secret wherever it occurs.
  return isPassword || secretNames.contains(name);
}

std::vector<OptionInfo::Example> OptionInfo::examplesFor(
    const std::optional<std::string>& provider) const {
  std::vector<Example> result;
  for (const auto& example : examples) {
    if (providerListApplies(example.provider, provider)) result.push_back(example);
  }
  return result;
}

std::optional<std::string> OptionInfo::impliedValue(const Preset& preset) const {
  // A single example of an option that also takes free text is a suggestion, not a setting:
  // the engine offers the public service as the only example of a server address that a
  // self-hosted server must be able to replace.
  if (!exclusive) return std::nullopt;
  // Examples are counted after the provider filter: with one example for A and one for B, a preset
  // fixed to A implies A's value, while a preset without a provider sees two and implies nothing.
  // A single empty value implies nothing either.
  auto applicable = examplesFor(providerOf(preset));
  if (applicable.size() == 1 && !applicable.front().value.empty()) return applicable.front().value;
  return std::nullopt;
}

const std::map<std::string, std::string>& OptionInfo::knownLabels() {
  static const std::map<std::string, std::string> labels{
      {"host", "Server"},
      {"user", "Username"},
      {"pass", "Password"},
      {"port", "Port"},
      {"url", "Server URL"},
      {"access_key_id", "Access Key ID"},
      {"secret_access_key", "Secret Access Key"},
      {"endpoint", "Endpoint"},
      {"region", "Region"},
      {"account", "Account"},
      {"key", "Application Key"},
      {"key_file", "Private Key File"},
      {"key_pem", "Private Key (PEM)"},
      {"key_file_pass", "Private Key Passphrase"},
      {"vendor", "Server Type"},
      {"env_auth", "Use AWS credentials from this computer"},
      {"profile", "AWS Profile"},
      {"domain", "Domain"},
      {"client_id", "OAuth Client ID"},
      {"client_secret", "OAuth Client Secret"},
      {"explicit_tls", "Explicit TLS"},
      {"tenant", "Tenant"},
      {"auth", "Authentication URL"},
      {"auth_version", "Keystone Version"},
      {"project_number", "Project Number"},
      {"service_account_file", "Service Account File"},
      {"bearer_token", "Bearer Token"},
      {"location_constraint", "Location Constraint"},
      {"acl", "Access Control (ACL)"},
  };
  return labels;
}

const std::set<std::string>& OptionInfo::abbreviations() {
  static const std::set<std::string> words{
      "id",  "url", "tls", "ssl", "ftp", "sftp", "api",  "acl",  "sse", "kms",
      "ssh", "smb", "sas", "msi", "uri", "md5",  "sha1", "http", "iam",
  };
  return words;
}

// The form's own label wins, then the shared table, then a label made from the option name:
// "sse_kms_key_id" becomes "SSE KMS key ID", and "upload_cutoff" becomes "Upload cutoff".
std::string OptionInfo::label() const {
  if (customLabel) return *customLabel;
  const auto& known = knownLabels();
  if (auto found = known.find(name); found != known.end()) return found->second;

  std::string result;
  bool first = true;
  for (auto piece : pieces(name, '_')) {
    std::string word(piece);
    // ASCII only: in a Turkish locale the C library leaves "i" as it is.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    // The lookup needs the word still in lower case, as the table holds it, so it comes before any
    // letter is raised.
    if (abbreviations().contains(word)) {
      for (auto& c : word) c = upper(c);
    } else if (first && !word.empty()) {
      word[0] = upper(word[0]);
    }
    if (!first) result += ' ';
    result += word;
    first = false;
  }
  return result;
}

const std::vector<std::string>& Preset::signInOptions() {
  static const std::vector<std::string> names{"token", "auth_url", "token_url",
                                              "client_credentials"};
  return names;
}

std::vector<OptionInfo> Preset::formOptions(const BackendInfo& backend, bool advanced) const {
  const FormSpec* form = FormSpec::find(id, backend.name);
  bool signsIn = backend.usesSignIn();
  auto provider = providerOf(*this);

  std::vector<const OptionInfo*> candidates;
  // An engine may list one name several times for different providers. The name is recorded only
  // once a row has passed every test, so a row for another provider doesn't block the one that
  // applies; after that the first wins.
  std::set<std::string> kept;
  for (const auto& option : backend.options) {
    if (option.hide != 0 || !providerListApplies(option.provider, provider) ||
        option.name == "provider" || FormSpec::hiddenOptions().contains(option.name) ||
        (signsIn && contains(signInOptions(), option.name)) || contains(hidden, option.name) ||
        fixed.contains(option.name) || kept.contains(option.name))
      continue;
    kept.insert(option.name);
    // These pointers lead into backend.options, which stays untouched for the whole call; the
    // result holds copies.
    candidates.push_back(&option);
  }

  std::vector<std::string> firstPage;
  if (form) {
    // A form's row replaces the engine's basic/advanced split entirely, even for a backend that
    // signs in. A signing-in backend without a row starts with an empty first page.
    firstPage = form->basic;
  } else if (!signsIn) {
    // The application brings its own OAuth registration; another one is an advanced matter.
    for (const auto* option : candidates) {
      if (!option->advanced && option->name != "client_id" && option->name != "client_secret")
        firstPage.push_back(option->name);
    }
  }
  // Promoted options follow the others, and may be ones the engine calls advanced.
  firstPage.insert(firstPage.end(), promoted.begin(), promoted.end());

  std::vector<OptionInfo> result;
  if (advanced) {
    for (const auto* option : candidates) {
      // The advanced page is whatever the first page doesn't name, in the engine's order. An
      // option left off the first page for its implied value is still named there, so it doesn't
      // reappear here.
      if (!contains(firstPage, option->name)) result.push_back(*option);
    }
    return result;
  }
  for (const auto& name : firstPage) {
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const OptionInfo* option) { return option->name == name; });
    // Names come from the form or the preset, so one that the backend lacks or the filter dropped
    // is passed over. An option with an implied value needs no field.
    if (found == candidates.end() || (*found)->impliedValue(*this)) continue;
    // The custom texts go on a copy, leaving the backend's description unchanged for other
    // presets.
    OptionInfo field = **found;
    field.customLabel = entry(form, &FormSpec::labels, name);
    field.customHint = entry(form, &FormSpec::hints, name);
    field.customPlaceholder = entry(form, &FormSpec::placeholders, name);
    result.push_back(std::move(field));
  }
  return result;
}

Preset::Values Preset::impliedParameters(const BackendInfo& backend) const {
  const FormSpec* form = FormSpec::find(id, backend.name);
  auto provider = providerOf(*this);
  // Only options meant for the first page are considered: an advanced option with a single allowed
  // value is not set behind the user's back unless the form's row names it.
  std::vector<std::string> considered;
  if (form) {
    considered = form->basic;
  } else {
    for (const auto& option : backend.options) {
      if (!option.advanced) considered.push_back(option.name);
    }
  }
  Values parameters;
  for (const auto& option : backend.options) {
    // A value fixed by the preset takes precedence over an implied one. Hidden options are not
    // excluded here, so an option can receive its implied value without ever having had a field.
    if (!contains(considered, option.name) || !providerListApplies(option.provider, provider) ||
        fixed.contains(option.name))
      continue;
    if (auto value = option.impliedValue(*this)) parameters[option.name] = *value;
  }
  return parameters;
}

}  // namespace tarnwick

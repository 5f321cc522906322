/*
 * Supplies the wording and choice of fields for the setup forms as tables built in code. One table
 * is keyed by preset id, the other by backend name, and a lookup tries the preset first, so a
 * preset can have its own wording for a backend that others share. Rows borrow labels from shared
 * tables, which are copied in, so changing one row leaves the rest alone. Each table is a
 * function-local static, built on first use and constant afterwards, so the references and
 * pointers handed out stay valid while the program runs.
 */
#include "App/Setup/FormSpec.h"

namespace tarnwick {

namespace {

// The common labels with a row's own labels merged in; the row's label wins.
FormSpec::Texts withCommonLabels(FormSpec::Texts own) {
  // Works on a copy, so the shared table stays as it is for the next row.
  FormSpec::Texts labels = FormSpec::commonLabels();
  // Assignment through the index both adds and overwrites, which is what makes the row win; an
  // insert would keep the common text. For the nextcloud row, the four common labels plus "url"
  // give five entries, and "pass" changes from "Password" to "App password".
  for (auto& [option, label] : own) labels[option] = std::move(label);
  return labels;
}

// Used by the azureblob preset and the azurefiles backend, which sit in different tables, so an
// edit here changes both forms.
const char* const azureKeyHint =
    "Azure portal › your storage account › Security + networking › Access keys.";
// Used by the mega and protondrive rows. The seafile row also lists "2fa" but explains it in the
// label instead.
const char* const twoFactorHint = "Only if your account uses two-factor authentication.";

}  // namespace

// Option names with no backend attached, so a name listed here counts for every backend that has
// an option so called. Names are compared whole: "key_file" does not cover "key_file_pass", which
// the sftp form lists. No form in this file lists one of these names among its basic fields; keep
// that so when adding to either side.
const std::set<std::string>& FormSpec::hiddenOptions() {
  static const std::set<std::string> options{
      "env_auth",
      "key_file",
      "pubkey_file",
      "pubkey",
      "key_use_agent",
      "ssh",
      "use_insecure_cipher",
      "client_certificate_path",
      "client_certificate_password",
      "config_file",
      "config_profile",
      "service_account_file",
      "service_account_credentials",
      "use_kerberos",
      "kerberos_ccache",
      "spn",
      "profile",
      "shared_credentials_file",
      "description",
  };
  return options;
}

// Backend names as the engine spells them, including the space in "google photos". The lookup does
// not consult this set: for "hdfs" it returns nullptr just as for a backend that merely has no
// row, so a caller has to check the set separately.
const std::set<std::string>& FormSpec::excludedBackends() {
  static const std::set<std::string> backends{"hdfs", "sia", "oracleobjectstorage", "google photos",
                                              "huaweidrive"};
  return backends;
}

// Holds both spellings because backends differ: some name the option "user" and "pass", others
// "username" and "password". An option such as "key" is left to the rows, since it is an access
// key in one form and a password in another.
const FormSpec::Texts& FormSpec::commonLabels() {
  static const Texts labels{{"user", "Username"},
                            {"username", "Username"},
                            {"pass", "Password"},
                            {"password", "Password"}};
  return labels;
}

// The general form for access-key storage. It is the whole "s3" row of the backend table, and the
// "s3" preset takes only its labels, so a changed label shows in both while a changed hint or
// field list shows only in the first.
const FormSpec& FormSpec::s3Keys() {
  static const FormSpec form{
      .basic = {"access_key_id", "secret_access_key", "region", "endpoint"},
      .labels = {{"access_key_id", "Access key ID"},
                 {"secret_access_key", "Secret access key"},
                 {"region", "Region"},
                 {"endpoint", "Endpoint"}},
      .hints =
          {{"access_key_id",
            "Created in your storage provider's dashboard, usually under Access keys or API keys."},
           {"secret_access_key", "Shown once, when you create the access key."},
           {"region", "Where your storage is. Pick it from the list."},
           {"endpoint",
            "Your provider's address for that region. Pick it from the list, or see "
            "tarnwick.app/help."}},
  };
  return form;
}

// The lambda runs once, on the first call; the language makes other threads wait for it, and later
// calls only read. It calls commonLabels() and s3Keys() while building, so neither may call back
// into this function: re-entering a static's initialization is undefined behaviour.
const std::map<std::string, FormSpec>& FormSpec::byPreset() {
  static const std::map<std::string, FormSpec> table = [] {
    std::map<std::string, FormSpec> rows;
    // Shared by two presets, each getting its own copy. "port" is listed without a label, so code
    // that reads a form must cope with a basic field missing from the labels. The hint's promise
    // that an address with a port can be pasted relies on ConnectionSetup::setValues, which takes
    // apart the value of the option named "host".
    const FormSpec ftp{
        .basic = {"host", "port", "user", "pass"},
        .labels = withCommonLabels({{"host", "Server"}}),
        .hints = {{"host",
                   "For example ftp.example.com. You can also paste ftp.example.com:2121."}},
    };
    rows["ftp"] = ftp;
    rows["ftps"] = ftp;
    // Lists both ways to sign in, and the hints say which fields to leave empty for each. The key
    // is pasted as text through "key_pem"; "key_file", which takes a path, is among the hidden
    // options.
    rows["sftp"] = {
        .basic = {"host", "port", "user", "pass", "key_pem", "key_file_pass"},
        .labels = withCommonLabels({{"host", "Server"},
                                    {"key_pem", "Private key (optional)"},
                                    {"key_file_pass", "Private key passphrase"}}),
        .hints = {{"host",
                   "For example sftp.example.com. You can also paste "
                   "user@sftp.example.com:2222."},
                  {"pass", "Leave empty if you sign in with a private key."},
                  {"key_pem",
                   "Paste the contents of your private key file (it starts with -----BEGIN). "
                   "Leave empty to use a password."},
                  {"key_file_pass", "Only if your private key is protected by a passphrase."}},
    };
    // "vendor" is given a fixed value and is not among the basic fields. The nextcloud and
    // owncloud rows below have the same three fields but do not fix it.
    const FormSpec webdav{
        .basic = {"url", "user", "pass"},
        .labels = withCommonLabels({{"url", "Server address"}}),
        .hints = {{"url", "The full WebDAV address from your provider."}},
        .fixed = {{"vendor", "other"}},
    };
    rows["webdav-http"] = webdav;
    rows["webdav-https"] = webdav;
    rows["nextcloud"] = {
        .basic = {"url", "user", "pass"},
        .labels = withCommonLabels({{"url", "WebDAV address"}, {"pass", "App password"}}),
        .hints = {{"url", "In Nextcloud: Files › Files settings (bottom left) › WebDAV."},
                  {"pass", "Create one in Nextcloud › Settings › Security › Devices & sessions."}},
    };
    rows["owncloud"] = {
        .basic = {"url", "user", "pass"},
        .labels = withCommonLabels({{"url", "WebDAV address"}, {"pass", "App password"}}),
        .hints = {{"url", "In ownCloud: Files › Settings (bottom left) › WebDAV."},
                  {"pass", "Create one in ownCloud › Settings › Security."}},
    };
    // "user" and "pass" get their labels from the common ones; only "host" and "domain" need their
    // own.
    rows["smb"] = {
        .basic = {"host", "user", "pass", "domain"},
        .labels = withCommonLabels({{"host", "Server"}, {"domain", "Workgroup or domain"}}),
        .hints = {{"host",
                   "The NAS or computer's name or IP address, for example nas.local or "
                   "192.168.1.20."},
                  {"domain",
                   "Usually WORKGROUP. Change it only if your network uses a Windows domain."}},
    };
    // Leaves "endpoint" out of the fields, unlike the general form, and has its own hints that
    // name the console's menus. The borrowed labels still contain an entry for "endpoint", so a
    // label does not imply a field; the basic list decides.
    rows["s3"] = {
        .basic = {"access_key_id", "secret_access_key", "region"},
        .labels = s3Keys().labels,
        .hints = {{"access_key_id",
                   "AWS console › IAM › Users › your user › Security credentials › Create access "
                   "key."},
                  {"secret_access_key", "Shown once, when you create the access key."},
                  {"region", "The region your buckets are in, for example eu-west-2 (London)."}},
    };
    rows["gcs"] = {
        .basic = {"project_number"},
        .labels = {{"project_number", "Project number"}},
        .hints = {{"project_number",
                   "Google Cloud console › Dashboard › Project number. Needed to list your "
                   "buckets."}},
    };
    // The secret is called "key" here, so the common password labels would not reach it and the
    // labels are written out in full.
    rows["swift2"] = {
        .basic = {"user", "key", "auth", "tenant", "region"},
        .labels = {{"user", "Username"},
                   {"key", "Password or API key"},
                   {"auth", "Authentication URL"},
                   {"tenant", "Project (tenant) name"},
                   {"region", "Region"}},
    };
    // Adds the user's domain and the project's domain to the fields of the swift2 row. They are
    // separate options, "domain" and "tenant_domain", and each needs its own value even when both
    // are "Default".
    rows["swift3"] = {
        .basic = {"user", "key", "auth", "domain", "tenant", "tenant_domain", "region"},
        .labels = {{"user", "Username"},
                   {"key", "Password"},
                   {"auth", "Authentication URL"},
                   {"domain", "User domain"},
                   {"tenant", "Project name"},
                   {"tenant_domain", "Project domain"},
                   {"region", "Region"}},
        .hints = {{"domain", "Often Default."}, {"tenant_domain", "Often Default."}},
    };
    rows["rackspace"] = {
        .basic = {"user", "key", "region"},
        .labels = {{"user", "Username"}, {"key", "API key"}, {"region", "Region"}},
        .hints = {{"key", "Rackspace account › Account settings › API key."}},
    };
    rows["azureblob"] = {
        .basic = {"account", "key"},
        .labels = {{"account", "Storage account name"}, {"key", "Access key"}},
        .hints = {{"key", azureKeyHint}},
    };
    // The option names belong to the engine and can mislead: "account" takes the application key's
    // ID here, but the storage account's name in the azureblob row. Change the label, not the
    // option name.
    rows["b2"] = {
        .basic = {"account", "key"},
        .labels = {{"account", "Application key ID"}, {"key", "Application key"}},
        .hints = {{"account", "Backblaze › Application Keys › Add a New Application Key."},
                  {"key", "Shown once, when you create the key."}},
    };
    return rows;
  }();
  return table;
}

// Reached only when the preset has no row of its own. Names such as "ftp", "webdav" and "b2" are
// absent here, so a preset without a row on one of those backends gets no form at all. Labels are
// spelled out per row, because "user" may mean an email address and "pass" an app password.
const std::map<std::string, FormSpec>& FormSpec::byBackend() {
  static const std::map<std::string, FormSpec> table = [] {
    std::map<std::string, FormSpec> rows;
    rows["s3"] = s3Keys();
    // "service" is fixed to "drive" and therefore not asked for in the basic fields.
    rows["iclouddrive"] = {
        .basic = {"apple_id", "password"},
        .labels = {{"apple_id", "Apple Account email"}, {"password", "Password"}},
        .hints = {{"apple_id",
                   "In iCloud settings, turn on Access iCloud Data on the Web. Advanced Data "
                   "Protection must be off."},
                  {"password", "You'll confirm with a code sent to your Apple devices."}},
        .fixed = {{"service", "drive"}},
    };
    rows["azurefiles"] = {
        .basic = {"account", "key", "share_name"},
        .labels = {{"account", "Storage account name"},
                   {"key", "Access key"},
                   {"share_name", "File share name"}},
        .hints = {{"key", azureKeyHint}},
    };
    rows["cloudinary"] = {
        .basic = {"cloud_name", "api_key", "api_secret"},
        .labels = {{"cloud_name", "Cloud name"},
                   {"api_key", "API key"},
                   {"api_secret", "API secret"}},
        .hints = {{"cloud_name", "Cloudinary console › Settings › API Keys."}},
    };
    rows["drime"] = {
        .basic = {"access_token"},
        .labels = {{"access_token", "API token"}},
    };
    rows["gofile"] = {
        .basic = {"access_token"},
        .labels = {{"access_token", "API token"}},
        .hints = {{"access_token", "Gofile › My profile › API token."}},
    };
    rows["fichier"] = {
        .basic = {"api_key"},
        .labels = {{"api_key", "API key"}},
        .hints = {{"api_key", "1fichier › Parameters › API key."}},
    };
    rows["filelu"] = {
        .basic = {"key"},
        .labels = {{"key", "FileLu key"}},
        .hints = {{"key", "FileLu › My Account."}},
    };
    rows["filen"] = {
        .basic = {"email", "password", "api_key"},
        .labels = {{"email", "Email"}, {"password", "Password"}, {"api_key", "API key"}},
    };
    rows["filescom"] = {
        .basic = {"site", "username", "password"},
        .labels = {{"site", "Site"}, {"username", "Username"}, {"password", "Password"}},
        .hints = {{"site", "Your Files.com subdomain (e.g. mycompany) or custom domain."}},
    };
    rows["filefabric"] = {
        .basic = {"url", "permanent_token"},
        .labels = {{"url", "Server address"}, {"permanent_token", "Permanent token"}},
        .hints = {{"permanent_token", "File Fabric › Dashboard › Security › Permanent tokens."}},
    };
    rows["http"] = {
        .basic = {"url"},
        .labels = {{"url", "Web address"}},
        .hints = {{"url", "A web page that lists files. This drive is read-only."}},
    };
    rows["imagekit"] = {
        .basic = {"endpoint", "public_key", "private_key"},
        .labels = {{"endpoint", "URL endpoint"},
                   {"public_key", "Public key"},
                   {"private_key", "Private key"}},
        .hints = {{"endpoint", "ImageKit dashboard › Developer options."}},
    };
    rows["internetarchive"] = {
        .basic = {"access_key_id", "secret_access_key"},
        .labels = {{"access_key_id", "Access key"}, {"secret_access_key", "Secret key"}},
        .hints = {{"access_key_id", "archive.org › Account settings › S3 API keys."}},
    };
    rows["internxt"] = {
        .basic = {"email", "pass"},
        .labels = {{"email", "Email"}, {"pass", "Password"}},
    };
    // "provider" is fixed because the engine's backend serves several providers and needs to be
    // told which; the hint's menu path fits this one only.
    rows["koofr"] = {
        .basic = {"user", "password"},
        .labels = {{"user", "Email"}, {"password", "App password"}},
        .hints = {{"password", "Create one in Koofr › Preferences › Password › App passwords."}},
        .fixed = {{"provider", "koofr"}},
    };
    rows["linkbox"] = {
        .basic = {"token"},
        .labels = {{"token", "API token"}},
        .hints = {{"token", "Linkbox › Account › API token."}},
    };
    rows["mailru"] = {
        .basic = {"user", "pass"},
        .labels = {{"user", "Email"}, {"pass", "App password"}},
        .hints = {{"pass",
                   "Create one in your Mail.ru account › Security › Passwords for external "
                   "apps."}},
    };
    rows["mega"] = {
        .basic = {"user", "pass", "2fa"},
        .labels = {{"user", "Email"}, {"pass", "Password"}, {"2fa", "Two-factor code"}},
        .hints = {{"2fa", twoFactorHint}},
    };
    rows["netstorage"] = {
        .basic = {"host", "account", "secret"},
        .labels = {{"host", "Host"}, {"account", "Account"}, {"secret", "Key"}},
    };
    // Takes the common labels whole. The entries for "user" and "pass" come along unused, as the
    // fields are "username" and "password".
    rows["opendrive"] = {
        .basic = {"username", "password"},
        .labels = commonLabels(),
    };
    rows["pikpak"] = {
        .basic = {"user", "pass"},
        .labels = {{"user", "Email or username"}, {"pass", "Password"}},
    };
    rows["pixeldrain"] = {
        .basic = {"api_key"},
        .labels = {{"api_key", "API key"}},
        .hints = {{"api_key", "pixeldrain › User settings › API keys."}},
    };
    rows["protondrive"] = {
        .basic = {"username", "password", "2fa"},
        .labels = {{"username", "Proton email"},
                   {"password", "Password"},
                   {"2fa", "Two-factor code"}},
        .hints = {{"2fa", twoFactorHint}},
    };
    rows["qingstor"] = {
        .basic = {"access_key_id", "secret_access_key", "zone"},
        .labels = {{"access_key_id", "Access key ID"},
                   {"secret_access_key", "Secret access key"},
                   {"zone", "Zone"}},
    };
    rows["quatrix"] = {
        .basic = {"host", "api_key"},
        .labels = {{"host", "Account address"}, {"api_key", "API key"}},
        .hints = {{"host", "For example mycompany.quatrix.it."}},
    };
    // The "2fa" label is a statement to agree with, not a request for a code as in the mega and
    // protondrive rows.
    rows["seafile"] = {
        .basic = {"url", "user", "pass", "library", "2fa"},
        .labels = {{"url", "Server address"},
                   {"user", "Email"},
                   {"pass", "Password"},
                   {"library", "Library (optional)"},
                   {"2fa", "My account uses two-factor authentication"}},
        .hints = {{"library", "Show just one library. Leave empty to show all of them."}},
    };
    rows["shade"] = {
        .basic = {"drive_id", "api_key"},
        .labels = {{"drive_id", "Drive ID"}, {"api_key", "API key"}},
    };
    // An access grant is used with the "existing" provider, so the two belong together: changing
    // the fixed value would call for other fields.
    rows["storj"] = {
        .basic = {"access_grant"},
        .labels = {{"access_grant", "Access grant"}},
        .hints = {{"access_grant", "Storj console › Access › Create access grant."}},
        .fixed = {{"provider", "existing"}},
    };
    // An empty form is not a missing one. The lookup returns a pointer to this row, with no basic
    // fields, whereas deleting the row would make it return nullptr.
    rows["sugarsync"] = {};
    rows["ulozto"] = {
        .basic = {"username", "password", "app_token"},
        .labels = {{"username", "Username"}, {"password", "Password"}, {"app_token", "App token"}},
    };
    return rows;
  }();
  return table;
}

// The result points into a static table, so the caller must not delete it and may keep it. Neither
// argument is checked against the excluded backends.
const FormSpec* FormSpec::find(const std::string& presetID, const std::string& backend) {
  const auto& presets = byPreset();
  // For preset "s3" on backend "s3" the search ends here with the three-field form. Another preset
  // on that backend, without a row of its own, falls through to the four-field one.
  if (auto found = presets.find(presetID); found != presets.end()) return &found->second;
  const auto& backends = byBackend();
  if (auto found = backends.find(backend); found != backends.end()) return &found->second;
  // No row under either key; the caller has to check for this before using the form.
  return nullptr;
}

}  // namespace tarnwick

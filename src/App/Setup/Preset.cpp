#include "App/Setup/Preset.h"

#include <algorithm>

#include "App/Setup/FormSpec.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

using Category = Preset::Category;

Preset::Values merged(Preset::Values values, const Preset::Values& more) {
  values.insert(more.begin(), more.end());
  return values;
}

Preset providerPreset(const OptionInfo::Example& example) {
  const auto& titles = Preset::s3ProviderTitles();
  auto title = titles.find(example.value);
  return Preset{
      .id = "s3-" + example.value,
      // A title with words besides the service's name ("Other S3-Compatible Storage", "(S3
      // API)") reads in the user's language, as it does everywhere it is shown.
      .title = title != titles.end() ? localized(title->second) : example.value,
      .subtitle = example.help.substr(0, example.help.find('\n')),
      .backend = "s3",
      .category = Category::compatible,
      .symbol = "shippingbox.circle",
      .fixed = {{"provider", example.value}, {"directory_markers", "true"}},
      .hidden = {"env_auth"},
  };
}

Preset genericPreset(const BackendInfo& backend) {
  return Preset{
      .id = "rclone-" + backend.name,
      .title = Preset::genericTitle(backend.name),
      .subtitle = backend.description,
      .backend = backend.name,
      .category = Category::more,
      .symbol = backend.usesSignIn() ? "person.crop.circle.badge.checkmark"
                                     : "externaldrive.badge.icloud",
  };
}

}  // namespace

std::string_view Preset::rawValue(Category category) {
  switch (category) {
    case Category::servers: return "Servers";
    case Category::objectStorage: return "Object Storage";
    case Category::cloudDrives: return "Cloud Drives";
    case Category::compatible: return "S3-Compatible Storage";
    case Category::more: return "More Services";
  }
  return "";
}

std::optional<Category> Preset::makeCategory(std::string_view rawValue) {
  for (auto category : allCategories) {
    if (Preset::rawValue(category) == rawValue) return category;
  }
  return std::nullopt;
}

std::vector<Preset> Preset::makeBuiltIn(const OAuthApp::CredentialSet& dropbox,
                                        const OAuthApp::CredentialSet& google,
                                        const OAuthApp::CredentialSet& microsoft,
                                        const OAuthApp::CredentialSet& box) {
  using enum Category;
  // Example hosts are the reserved example.com: the user's own server goes there.
  return {
      {.id = "ftp",
       .title = "FTP",
       .subtitle = "File Transfer Protocol",
       .backend = "ftp",
       .category = servers,
       .symbol = "server.rack",
       .hidden = {"tls", "explicit_tls"}},
      {.id = "ftps",
       .title = "FTP-SSL",
       .subtitle = "Explicit AUTH TLS",
       .backend = "ftp",
       .category = servers,
       .symbol = "lock.rectangle.stack",
       .fixed = {{"explicit_tls", "true"}},
       .hidden = {"tls"}},
      {.id = "sftp",
       .title = "SFTP",
       .subtitle = "SSH File Transfer Protocol",
       .backend = "sftp",
       .category = servers,
       .symbol = "terminal"},
      {.id = "webdav-http",
       .title = "WebDAV (HTTP)",
       .subtitle = "Unencrypted WebDAV server",
       .backend = "webdav",
       .category = servers,
       .symbol = "globe",
       .placeholders = {{"url", "http://example.com/webdav"}}},
      {.id = "webdav-https",
       .title = "WebDAV (HTTPS)",
       .subtitle = "Secure WebDAV server",
       .backend = "webdav",
       .category = servers,
       .symbol = "globe.badge.chevron.backward",
       .placeholders = {{"url", "https://example.com/webdav"}}},
      {.id = "smb",
       .title = "SMB",
       .subtitle = "Windows shares and NAS drives",
       .backend = "smb",
       .category = servers,
       .symbol = "externaldrive.connected.to.line.below"},
      {.id = "s3",
       .title = "Amazon S3",
       .subtitle = "Access key and secret",
       .backend = "s3",
       .category = objectStorage,
       .symbol = "shippingbox",
       .fixed = {{"provider", "AWS"}, {"directory_markers", "true"}},
       .hidden = {"env_auth"}},
      {.id = "gcs",
       .title = "Google Cloud Storage",
       .subtitle = "Buckets in Google Cloud",
       .backend = "google cloud storage",
       .category = objectStorage,
       .symbol = "cloud",
       .fixed = {{"directory_markers", "true"}}},
      {.id = "swift2",
       .title = "OpenStack Swift (Keystone 2.0)",
       .subtitle = "Swift object storage",
       .backend = "swift",
       .category = objectStorage,
       .symbol = "square.stack.3d.up",
       .fixed = {{"auth_version", "2"}},
       .hidden = {"auth_version"}},
      {.id = "swift3",
       .title = "OpenStack Swift (Keystone 3)",
       .subtitle = "Swift object storage",
       .backend = "swift",
       .category = objectStorage,
       .symbol = "square.stack.3d.up.fill",
       .fixed = {{"auth_version", "3"}},
       .hidden = {"auth_version"}},
      {.id = "rackspace",
       .title = "Rackspace Cloud Files (US)",
       .subtitle = "Rackspace object storage",
       .backend = "swift",
       .category = objectStorage,
       .symbol = "square.stack",
       .fixed = {{"auth", "https://auth.api.rackspacecloud.com/v1.0"}},
       .hidden = {"auth"}},
      {.id = "azureblob",
       .title = "Windows Azure Blob Storage",
       .subtitle = "Microsoft Azure containers",
       .backend = "azureblob",
       .category = objectStorage,
       .symbol = "square.grid.3x3",
       .fixed = {{"directory_markers", "true"}}},
      {.id = "b2",
       .title = "Backblaze B2 Cloud Storage",
       .subtitle = "Application key ID and key",
       .backend = "b2",
       .category = objectStorage,
       .symbol = "flame"},
      {.id = "dropbox",
       .title = "Dropbox",
       .subtitle = "Sign in with your browser",
       .backend = "dropbox",
       .category = cloudDrives,
       .symbol = "shippingbox.fill",
       .fixed = dropbox},
      {.id = "drive",
       .title = "Google Drive",
       .subtitle = "Sign in with your browser",
       .backend = "drive",
       .category = cloudDrives,
       .symbol = "triangle",
       .fixed = google},
      {.id = "onedrive",
       .title = "Microsoft OneDrive",
       .subtitle = "Sign in with your browser",
       .backend = "onedrive",
       .category = cloudDrives,
       .symbol = "cloud.fill",
       .fixed = merged(microsoft, {{"disable_site_permission", "true"}})},
      {.id = "sharepoint",
       .title = "Microsoft SharePoint",
       .subtitle = "Sites and document libraries",
       .backend = "onedrive",
       .category = cloudDrives,
       .symbol = "building.2",
       .fixed = microsoft},
      {.id = "nextcloud",
       .title = "Nextcloud",
       .subtitle = "Your Nextcloud server",
       .backend = "webdav",
       .category = cloudDrives,
       .symbol = "circle.hexagongrid",
       .fixed = {{"vendor", "nextcloud"}},
       .hidden = {"vendor"},
       .placeholders = {{"url", "https://cloud.example.com/remote.php/dav/files/USERNAME"}}},
      {.id = "owncloud",
       .title = "ownCloud",
       .subtitle = "Your ownCloud server",
       .backend = "webdav",
       .category = cloudDrives,
       .symbol = "cloud.circle",
       .fixed = {{"vendor", "owncloud"}},
       .hidden = {"vendor"},
       .placeholders = {{"url", "https://cloud.example.com/remote.php/webdav"}}},
      {.id = "box",
       .title = "Box",
       .subtitle = "Sign in with your browser",
       .backend = "box",
       .category = cloudDrives,
       .symbol = "cube",
       .fixed = box},
  };
}

const std::vector<Preset>& Preset::builtIn() {
  // The credential sets are read once; a changed setting takes effect at the next start.
  static const std::vector<Preset> presets =
      makeBuiltIn(OAuthApp::dropbox(), OAuthApp::google(), OAuthApp::microsoft(), OAuthApp::box());
  return presets;
}

const std::map<std::string, std::string>& Preset::s3ProviderTitles() {
  static const std::map<std::string, std::string> titles{
      {"Alibaba", "Alibaba Cloud OSS"},
      {"Cloudflare", "Cloudflare R2"},
      {"DigitalOcean", "DigitalOcean Spaces"},
      {"Synology", "Synology C2 Object Storage"},
      {"IDrive", "IDrive e2"},
      {"Hetzner", "Hetzner Object Storage"},
      {"Linode", "Akamai (Linode) Object Storage"},
      {"Minio", "MinIO"},
      {"GCS", "Google Cloud Storage (S3 API)"},
      {"TencentCOS", "Tencent COS"},
      {"HuaweiOBS", "Huawei OBS"},
      {"IBMCOS", "IBM Cloud Object Storage"},
      {"LyveCloud", "Seagate Lyve Cloud"},
      {"Storj", "Storj (S3 gateway)"},
      {"Other", "Other S3-Compatible Storage"},
      {"Wasabi", "Wasabi"},
      {"Scaleway", "Scaleway"},
      {"OVHcloud", "OVHcloud"},
      {"IONOS", "IONOS Cloud"},
      {"Magalu", "Magalu Cloud"},
      {"Mega", "MEGA S4"},
      {"Backblaze", "Backblaze B2 (S3 API)"},
  };
  return titles;
}

const std::set<std::string>& Preset::skippedBackends() {
  // Wrappers, local storage and the backends that built-in presets already cover.
  static const std::set<std::string> backends{
      "alias",  "cache",     "chunker", "combine", "compress",   "crypt",
      "hasher", "union",     "memory",  "archive", "tardigrade", "local",
      "s3",     "ftp",       "sftp",    "webdav",  "smb",        "google cloud storage",
      "swift",  "azureblob", "b2",      "dropbox", "drive",      "onedrive",
      "box",    "doi",
  };
  return backends;
}

std::map<std::string, std::string> Preset::genericTitles() {
  return {
      {"pcloud", "pCloud"},
      {"protondrive", "Proton Drive"},
      {"mega", "MEGA"},
      {"iclouddrive", "iCloud Drive"},
      {"jottacloud", "Jottacloud"},
      {"koofr", "Koofr"},
      {"seafile", "Seafile"},
      {"sharefile", "Citrix ShareFile"},
      {"hidrive", "HiDrive"},
      {"mailru", "Mail.ru Cloud"},
      {"yandex", "Yandex Disk"},
      {"zoho", "Zoho WorkDrive"},
      {"putio", "Put.io"},
      {"pikpak", "PikPak"},
      {"premiumizeme", "Premiumize.me"},
      {"opendrive", "OpenDrive"},
      {"sugarsync", "SugarSync"},
      {"qingstor", "QingStor"},
      {"oracleobjectstorage", "Oracle Object Storage"},
      {"azurefiles", "Azure Files"},
      {"hdfs", "HDFS"},
      {"http", "HTTP (read-only)"},
      {"internetarchive", "Internet Archive"},
      {"filefabric", "Enterprise File Fabric"},
      {"netstorage", "Akamai NetStorage"},
      {"storj", "Storj"},
      {"google photos", "Google Photos"},
      {"fichier", "1Fichier"},
      {"filescom", "Files.com"},
      {"gofile", "Gofile"},
      {"pixeldrain", "Pixeldrain"},
      {"linkbox", "Linkbox"},
      {"ulozto", "Uloz.to"},
      {"quatrix", "Quatrix"},
      {"imagekit", "ImageKit"},
      {"cloudinary", "Cloudinary"},
      {"sia", "Sia"},
      {"filen", "Filen"},
      {"internxt", "Internxt"},
      {"huaweidrive", "Huawei Drive"},
      {"filelu", "FileLu"},
      {"shade", "Shade"},
      {"drime", "Drime"},
  };
}

const std::map<std::string, std::string>& Preset::iconAssetsByID() {
  static const std::map<std::string, std::string> assets{
      {"dropbox", "dropbox"},
      {"drive", "googledrive"},
      {"box", "box"},
      {"nextcloud", "nextcloud"},
      {"owncloud", "owncloud"},
      {"onedrive", "onedrive"},
      {"sharepoint", "sharepoint"},
      {"s3", "amazons3"},
      {"azureblob", "azure"},
      {"azurefiles", "azure"},
      {"rackspace", "rackspace"},
      {"gcs", "googlecloud"},
      {"b2", "backblaze"},
      {"swift2", "openstack"},
      {"swift3", "openstack"},
      {"mega", "mega"},
      {"protondrive", "protondrive"},
      {"iclouddrive", "icloud"},
      {"seafile", "seafile"},
      {"yandex", "yandexcloud"},
      {"zoho", "zoho"},
      {"internetarchive", "internetarchive"},
      {"filen", "filen"},
      {"cloudinary", "cloudinary"},
      {"sharefile", "citrix"},
  };
  return assets;
}

const std::map<std::string, std::string>& Preset::iconAssetsByProvider() {
  static const std::map<std::string, std::string> assets{
      {"Wasabi", "wasabi"},
      {"Cloudflare", "cloudflare"},
      {"DigitalOcean", "digitalocean"},
      {"Alibaba", "alibabacloud"},
      {"Synology", "synology"},
      {"Hetzner", "hetzner"},
      {"OVHcloud", "ovh"},
      {"Scaleway", "scaleway"},
      {"Minio", "minio"},
      {"Linode", "akamai"},
      {"Mega", "mega"},
      {"Ceph", "ceph"},
      {"IONOS", "ionos"},
      {"HuaweiOBS", "huawei"},
      {"GCS", "googlecloud"},
  };
  return assets;
}

std::vector<Preset> Preset::all(const std::map<std::string, BackendInfo>& backends) {
  std::vector<Preset> presets;
  for (const auto& preset : builtIn()) {
    if (backends.contains(preset.backend)) presets.push_back(preset);
  }

  if (auto s3 = backends.find("s3"); s3 != backends.end()) {
    const auto& options = s3->second.options;
    auto provider = std::find_if(options.begin(), options.end(), [](const OptionInfo& option) {
      return option.name == "provider";
    });
    if (provider != options.end()) {
      struct Keyed {
        bool isOther;
        std::string sortTitle;
        Preset preset;
      };
      std::vector<Keyed> providers;
      for (const auto& example : provider->examples) {
        // AWS is the built-in preset; the engine's own provider is no storage service.
        if (example.value == "AWS" || example.value == "Rclone") continue;
        auto preset = providerPreset(example);
        providers.push_back(
            {example.value == "Other", platform::lowercased(preset.title), std::move(preset)});
      }
      std::stable_sort(providers.begin(), providers.end(), [](const Keyed& a, const Keyed& b) {
        if (a.isOther != b.isOther) return !a.isOther;
        return a.sortTitle < b.sortTitle;
      });
      for (auto& keyed : providers) presets.push_back(std::move(keyed.preset));
    }
  }

  std::vector<const BackendInfo*> generic;
  for (const auto& [key, backend] : backends) {
    if (backend.hidden || skippedBackends().contains(backend.name) ||
        FormSpec::excludedBackends().contains(backend.name))
      continue;
    generic.push_back(&backend);
  }
  std::stable_sort(generic.begin(), generic.end(),
                   [](const BackendInfo* a, const BackendInfo* b) { return a->name < b->name; });
  for (const auto* backend : generic) presets.push_back(genericPreset(*backend));

  for (auto& preset : presets) {
    // A value the preset fixes itself stays.
    if (const auto* form = FormSpec::find(preset.id, preset.backend))
      preset.fixed.insert(form->fixed.begin(), form->fixed.end());
  }
  return presets;
}

std::string Preset::genericTitle(const std::string& backendName) {
  auto titles = genericTitles();
  // Names read the same in every language; a title with words besides the name has them in
  // the tables.
  if (auto found = titles.find(backendName); found != titles.end()) return localized(found->second);
  auto title = backendName;
  if (!title.empty())
    if (title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

std::string Preset::brand() const {
  if (backend == "onedrive") return "Microsoft";
  if (backend == "drive" || backend == "google photos") return "Google";
  if (backend == "dropbox") return "Dropbox";
  if (backend == "box") return "Box";
  return title;
}

std::optional<std::string> Preset::iconAsset() const {
  if (auto provider = fixed.find("provider"); provider != fixed.end()) {
    const auto& byProvider = iconAssetsByProvider();
    if (auto asset = byProvider.find(provider->second); asset != byProvider.end())
      return asset->second;
  }
  // S3-compatible providers without a picture show their symbol, not Amazon's logo.
  if (backend == "s3" && id != "s3") return std::nullopt;
  const auto& byID = iconAssetsByID();
  if (auto asset = byID.find(id); asset != byID.end()) return asset->second;
  if (auto asset = byID.find(backend); asset != byID.end()) return asset->second;
  return std::nullopt;
}

}  // namespace tarnwick

std::size_t std::hash<tarnwick::Preset::Category>::operator()(
    tarnwick::Preset::Category category) const noexcept {
  return std::hash<std::string_view>{}(tarnwick::Preset::rawValue(category));
}

std::size_t std::hash<tarnwick::Preset>::operator()(const tarnwick::Preset& preset) const noexcept {
  std::hash<std::string> text;
  // Maps iterate in key order, so a dictionary hashes the same however it was filled.
  auto values = [&](const tarnwick::Preset::Values& map) {
    std::size_t seed = map.size();
    for (const auto& [key, value] : map) {
      tarnwick::platform::hashCombine(seed, text(key));
      tarnwick::platform::hashCombine(seed, text(value));
    }
    return seed;
  };
  auto list = [&](const std::vector<std::string>& items) {
    std::size_t seed = items.size();
    for (const auto& item : items) tarnwick::platform::hashCombine(seed, text(item));
    return seed;
  };
  std::size_t seed = text(preset.id);
  tarnwick::platform::hashCombine(seed, text(preset.title));
  tarnwick::platform::hashCombine(seed, text(preset.subtitle));
  tarnwick::platform::hashCombine(seed, text(preset.backend));
  tarnwick::platform::hashCombine(seed, std::hash<tarnwick::Preset::Category>{}(preset.category));
  tarnwick::platform::hashCombine(seed, text(preset.symbol));
  tarnwick::platform::hashCombine(seed, values(preset.fixed));
  tarnwick::platform::hashCombine(seed, list(preset.promoted));
  tarnwick::platform::hashCombine(seed, list(preset.hidden));
  tarnwick::platform::hashCombine(seed, values(preset.placeholders));
  return seed;
}

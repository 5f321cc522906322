/*
 * Holds the state behind the per-bucket address fields, for the section and for one field. The
 * section model takes its buckets from the connection's root path or, when that names none, lists
 * the account's top folders on a background task. The field model loads the stored address on
 * appearing, looks up a default on its own task and commits the text on disappearing. Both drop
 * their task when they leave the screen, which keeps late results from touching a model that has
 * gone.
 */
#include "App/MainWindow/PublicAddressModel.h"

#include "App/MainWindow/MainWindowTasks.h"
#include "FileProvider/Links.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

// PublicAddressSectionModel

PublicAddressSectionModel::PublicAddressSectionModel(AppModel& model, Connection connection)
    : model_(model.shared_from_this()), connection_(std::move(connection)) {}

PublicAddressSectionModel::~PublicAddressSectionModel() = default;

// Empty components are skipped, so "//photos/2024/" gives "photos", while "" and "/" give nothing.
std::optional<std::string> PublicAddressSectionModel::bucketOfRoot(const std::string& rootPath) {
  std::string_view rest = rootPath;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto component = rest.substr(0, slash);
    if (!component.empty()) return std::string(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

void PublicAddressSectionModel::setConnection(Connection connection) {
  bool otherID = connection.id != connection_.id;
  connection_ = std::move(connection);
  // Under the same id only the stored connection is replaced; the buckets found so far stay.
  if (!otherID) return;
  // Buckets of the old id must not stay on show, and dropping the task discards a listing still
  // under way for it.
  buckets_.reset();
  bucketTask_.reset();
  if (onScreen_) findBuckets();
  observers_.notify();
}

void PublicAddressSectionModel::appear() {
  onScreen_ = true;
  findBuckets();
}

void PublicAddressSectionModel::disappear() {
  onScreen_ = false;
  bucketTask_.reset();
}

void PublicAddressSectionModel::findBuckets() {
  if (auto bucket = bucketOfRoot(connection_.rootPath)) {
    // Limited to one bucket: nothing to ask the engine.
    buckets_ = std::vector<std::string>{*bucket};
    observers_.notify();
    return;
  }
  // Built here and captured by copy, so the listing thread does not read connection_ while the
  // main queue may replace it.
  RemoteFS account{connection_.id, std::string(platform::trimmedOf(connection_.rootPath, "/")),
                   model_->daemonPointer()};
  // Replacing the pointer destroys the earlier task and so cancels it: after two searches in a row
  // only the later one delivers.
  bucketTask_ = std::make_unique<ScreenTask>(
      [this, account](std::stop_token stop, const ScreenTask::Deliver& deliver) {
        std::vector<std::string> found;
        try {
          for (const auto& entry : account.list("", stop))
            if (entry.isDir) found.push_back(entry.name);
        } catch (const std::exception&) {
          // Listing failed: shown as no buckets, without an error of its own.
          found.clear();
        }
        deliver([this, found] {
          buckets_ = found;
          observers_.notify();
        });
      });
}

std::string PublicAddressSectionModel::footer() const {
  if (Links::kind(connection_) == Links::Kind::r2)
    return localized(
        "If a bucket is public, enter its address from Cloudflare (R2 › bucket › Settings › "
        "Custom Domains or Public Development URL). Right-click a file in the file manager and "
        "choose Tarnwick › Copy Public Link to get a link anyone can open.");
  return localized(
      "Right-click a file in the file manager and choose Tarnwick › Copy Public Link for its web "
      "address. Leave a bucket empty to use the service's own address, or enter your own domain "
      "or CDN if you serve the bucket through one. The link opens for anyone only if the file is "
      "public.");
}

// PublicAddressFieldModel

PublicAddressFieldModel::PublicAddressFieldModel(AppModel& model, Connection connection,
                                                 std::string bucket)
    : model_(model.shared_from_this()),
      connection_(std::move(connection)),
      bucket_(std::move(bucket)) {}

// The commit happens in the destructor's body, while the members it reads still exist.
PublicAddressFieldModel::~PublicAddressFieldModel() {
  // A field that goes away while shown leaves the screen.
  if (onScreen_) disappear();
}

std::string PublicAddressFieldModel::storedAddress() const {
  auto found = connection_.publicURLs.find(bucket_);
  // A bucket without an entry reads as an empty address, so an empty field left untouched equals
  // it and saves nothing.
  return found != connection_.publicURLs.end() ? found->second : std::string();
}

void PublicAddressFieldModel::appear() {
  onScreen_ = true;
  text_ = storedAddress();
  auto daemon = model_->daemonPointer();
  ownTask_ =
      std::make_unique<ScreenTask>([this, daemon, connection = connection_, bucket = bucket_](
                                       std::stop_token stop, const ScreenTask::Deliver& deliver) {
        std::optional<std::string> own;
        try {
          own = Links::publicBaseURL(bucket, connection, *daemon, stop);
        } catch (const std::exception&) {
          // No default the link rules can tell: the example stands in.
        }
        deliver([this, own] {
          own_ = own;
          observers_.notify();
        });
      });
  // Shows the stored text at once; another notification follows when the lookup delivers, with or
  // without a default.
  observers_.notify();
}

void PublicAddressFieldModel::disappear() {
  // A field that was hidden and is then destroyed commits only once because of this flag.
  if (!onScreen_) return;
  onScreen_ = false;
  ownTask_.reset();
  commit();
}

std::string PublicAddressFieldModel::placeholder() const {
  return own_ ? *own_ : exampleAddress;
}

void PublicAddressFieldModel::commit() {
  // Compared exactly: the model does the trimming.
  if (text_ == storedAddress()) return;
  model_->setPublicURL(text_, bucket_, connection_);
}

}  // namespace tarnwick

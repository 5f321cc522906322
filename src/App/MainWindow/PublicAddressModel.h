#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Widgets/Observers.h"
#include "Shared/Connection.h"

namespace tarnwick {

class ScreenTask;

// The "Public address" section of a bucket store's detail pane: one field per bucket for the
// public base address its files' links start with. The buckets are found when the section
// comes on screen. Main queue.
class PublicAddressSectionModel {
 public:
  PublicAddressSectionModel(AppModel& model, Connection connection);
  ~PublicAddressSectionModel();
  PublicAddressSectionModel(const PublicAddressSectionModel&) = delete;
  PublicAddressSectionModel& operator=(const PublicAddressSectionModel&) = delete;

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  const Connection& connection() const { return connection_; }
  // The connection as the model holds it now; another id finds the buckets again.
  void setConnection(Connection connection);

  // Each appearance finds the buckets again; what was found before stays until then.
  void appear();
  void disappear();

  // Nothing while they are being found.
  const std::optional<std::vector<std::string>>& buckets() const { return buckets_; }
  bool showsNoBuckets() const { return buckets_ && buckets_->empty(); }
  std::string footer() const;

  // The one bucket a root path limits the connection to (its first component), or nothing when
  // it covers the whole account.
  static std::optional<std::string> bucketOfRoot(const std::string& rootPath);

 private:
  void findBuckets();

  std::shared_ptr<AppModel> model_;
  Connection connection_;
  std::optional<std::vector<std::string>> buckets_;
  bool onScreen_ = false;
  std::unique_ptr<ScreenTask> bucketTask_;
  Observers observers_;
};

// One bucket's field. The text is the screen's until it is committed: Return, or the field
// leaving the screen. Main queue.
class PublicAddressFieldModel {
 public:
  PublicAddressFieldModel(AppModel& model, Connection connection, std::string bucket);
  ~PublicAddressFieldModel();
  PublicAddressFieldModel(const PublicAddressFieldModel&) = delete;
  PublicAddressFieldModel& operator=(const PublicAddressFieldModel&) = delete;

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  const std::string& bucket() const { return bucket_; }
  // The connection after a commit changed it: the next comparison is against what was saved.
  void setConnection(Connection connection) { connection_ = std::move(connection); }

  // Coming on screen: the stored address into the field, the service's own address looked up.
  void appear();
  // Leaving the screen commits.
  void disappear();

  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  // The service's own address once known, else an example.
  std::string placeholder() const;
  const std::optional<std::string>& own() const { return own_; }

  // Saves the text when it differs from the stored address; the model trims it and removes
  // the address when nothing is left.
  void commit();

  static constexpr const char* exampleAddress = "https://cdn.example.com";

 private:
  std::string storedAddress() const;

  std::shared_ptr<AppModel> model_;
  Connection connection_;
  std::string bucket_;
  std::string text_;
  std::optional<std::string> own_;
  bool onScreen_ = false;
  std::unique_ptr<ScreenTask> ownTask_;
  Observers observers_;
};

}  // namespace tarnwick

// The custom actions the file manager offers on a drive's items: links and addresses to the
// clipboard, web pages in the browser, and asking the application to refresh the drive.
#include <exception>

#include "FileProvider/FileProviderErrorMapping.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::FileProviderError;
using platform::Progress;

namespace {

// Pages one "open on the web" action opens at most.
constexpr std::size_t maximumPagesOpened = 10;

constexpr const char* refreshRequestKey = "refresh.request";
constexpr const char* refreshRequestedNotification = "app.tarnwick.refreshRequested";

}  // namespace

std::shared_ptr<Progress> FileProviderExtension::performAction(
    const std::string& actionIdentifier,
    const std::vector<platform::FileProviderItemIdentifier>& itemIdentifiers,
    platform::FileProviderErrorCompletion completion) {
  auto progress = Progress::make(1);
  auto action = Links::actionFromIdentifier(actionIdentifier);
  if (!action) {
    completion(std::make_exception_ptr(FileProviderError(
        std::string(FileProviderError::cocoaDomain), platform::CocoaError::featureUnsupported)));
    return progress;
  }
  Connection connection = context_->connection;

  std::vector<Links::Target> targets;
  for (const auto& identifier : itemIdentifiers)
    if (auto path = context_->index.path(identifier))
      targets.push_back(Links::Target{connection, *path});

  auto daemon = context_->fs.daemon;
  auto failed = [&](std::exception_ptr error) {
    completion(fileProviderError(error));
    progress->setCompletedUnitCount(1);
  };
  try {
    tasks_->start([self = shared_from_this(), progress, targets = std::move(targets), completion,
                   action = *action, connection, daemon] {
      runAction(progress, targets, completion, action, connection,
                daemon ? *daemon : RcloneDaemon::shared());
    });
  } catch (...) {
    failed(std::current_exception());
  }
  return progress;
}

void FileProviderExtension::runAction(const std::shared_ptr<Progress>& progress,
                                      const std::vector<Links::Target>& targets,
                                      const platform::FileProviderErrorCompletion& completion,
                                      Links::Action action, const Connection& connection,
                                      RcloneDaemon& daemon) {
  auto finish = [&](std::exception_ptr error) {
    try {
      completion(error);
    } catch (...) {
    }
    progress->setCompletedUnitCount(1);
  };
  // A made link or page that failed: the user is told, the system gets the error.
  auto linkFailed = [&](std::exception_ptr error) {
    postNotice(localized("Couldn't create the link"), describeError(error));
    finish(error);
  };

  if (targets.empty()) {
    finish(std::make_exception_ptr(FileProviderError(FileProviderError::noSuchItem)));
    return;
  }

  switch (action) {
    case Links::Action::refresh: {
      try {
        sharedDefaults().set(refreshRequestKey, JSON(connection.id));
        if (auto center = platform::DistributedNotificationCenter::defaultCenter())
          center->post(refreshRequestedNotification);
      } catch (...) {
        // The application finds the request when it next looks; nothing to tell the user.
      }
      finish(nullptr);
      return;
    }

    case Links::Action::openWeb: {
      auto workspace = platform::Workspace::shared();
      std::size_t count = std::min(targets.size(), maximumPagesOpened);
      for (std::size_t i = 0; i < count; ++i) {
        try {
          auto page = Links::webLink(targets[i], daemon);
          workspace->openURL(page);
        } catch (...) {
          linkFailed(std::current_exception());
          return;
        }
      }
      finish(nullptr);
      return;
    }

    default: {
      std::vector<std::string> links;
      try {
        for (const auto& target : targets) links.push_back(Links::make(action, target, daemon));
      } catch (...) {
        linkFailed(std::current_exception());
        return;
      }
      std::string text;
      for (std::size_t i = 0; i < links.size(); ++i) text += (i ? "\n" : "") + links[i];
      try {
        // The pasteboard takes the text on any thread (a toolkit's own hands it to its thread).
        auto pasteboard = platform::Pasteboard::general();
        pasteboard->clearContents();
        pasteboard->setString(text);
      } catch (...) {
        // Reported as what it is rather than as a copy that never happened.
        auto error = std::current_exception();
        postNotice(localized("Couldn't create the link"), describeError(error));
        finish(std::make_exception_ptr(FileProviderError::cocoa(
            platform::CocoaError::fileWriteUnknown, describeError(error))));
        return;
      }
      if (links.size() == 1)
        postNotice(localized("Copied to the clipboard"), links.front());
      else
        postNotice(localized("%@ links copied to the clipboard", links.size()), std::nullopt);
      finish(nullptr);
      return;
    }
  }
}

void FileProviderExtension::postNotice(const std::string& title,
                                       const std::optional<std::string>& body) {
  try {
    auto center = platform::UserNotificationCenter::current();
    center->requestAuthorization(
        platform::UserNotificationCenter::alertOption,
        [center, title, body](bool granted, std::exception_ptr error) {
          if (!granted || error) return;
          center->add(platform::NotificationRequest{platform::makeUUID(), title, body});
        });
  } catch (...) {
    // A notice is a courtesy: without a notification service the action's outcome stands.
  }
}

}  // namespace tarnwick

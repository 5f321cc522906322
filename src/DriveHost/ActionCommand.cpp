/*
 * Runs one named action on files picked from one or more mounted drives, as a command that ends
 * with an exit status. main checks the arguments and joins the shared registry, and run has
 * resolve turn the paths into one selection for each drive. For each selection run then makes a
 * provider, maps the relative paths to item identifiers, starts the action and blocks until it has
 * reported back. A failure in one drive is printed and remembered, while the others still get
 * their turn.
 */
#include "DriveHost/ActionCommand.h"

#include <future>
#include <iostream>

#include "DriveHost/DriveHost.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/FileProvider/FileProviderItemIdentifier.h"
#include "Platform/Foundation/Error.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

// Works on the text of the path alone: links aren't followed and nothing needs to exist.
// "/m/d/../d/a/" becomes "/m/d/a", and the root stays as it is.
std::filesystem::path normalized(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  auto result = (error ? path : absolute).lexically_normal();
  // "a/b/" and "a/b" name one folder.
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
    result = result.parent_path();
  return result;
}

// `path` relative to `folder` when it lies in it ("" for the folder itself).
std::optional<std::string> inside(const std::filesystem::path& path,
                                  const std::filesystem::path& folder) {
  // Compared by whole components, so "/m/drive2/a" against "/m/drive" gives "../drive2/a" and
  // counts as outside. The result is empty when one path is absolute and the other isn't.
  auto relative = path.lexically_relative(folder);
  if (relative.empty()) return std::nullopt;
  auto text = relative.string();
  if (text == ".") return std::string();
  // The slash matters: a file named "..notes" directly in the folder is inside it.
  if (text == ".." || text.starts_with("../")) return std::nullopt;
  return text;
}

}  // namespace

std::vector<ActionCommand::Selection> ActionCommand::resolve(
    platform::FileProviderContainerService& service,
    const std::vector<std::filesystem::path>& paths) {
  struct Drive {
    platform::FileProviderDomain domain;
    std::vector<std::filesystem::path> folders;  // as recorded, and with links resolved
  };
  std::vector<Drive> drives;
  for (const auto& domain : service.domains()) {
    auto mountPoint = service.mountPoint(domain.identifier);
    // A drive that isn't mounted has no folder a path could lie in.
    if (!mountPoint) continue;
    Drive drive{domain, {normalized(*mountPoint)}};
    std::error_code error;
    // A path may be given through a link or by its real location, so both forms of the folder are
    // matched.
    auto real = std::filesystem::weakly_canonical(*mountPoint, error);
    if (!error && real != drive.folders.front()) drive.folders.push_back(real);
    drives.push_back(std::move(drive));
  }

  std::vector<Selection> selections;
  for (const auto& given : paths) {
    auto path = normalized(given);
    // Points into `drives`, which must not grow from here on.
    std::optional<std::pair<const Drive*, std::string>> found;
    for (const auto& drive : drives) {
      for (const auto& folder : drive.folders)
        if (auto relative = inside(path, folder)) {
          found.emplace(&drive, *relative);
          break;
        }
      if (found) break;
    }
    if (!found) throw Error("“" + given.string() + "” is not in a Tarnwick drive.");
    const auto& drive = found->first;
    const auto& relative = found->second;
    // One selection for each drive, however the paths are mixed: d1/a, d2/b, d1/c give d1 with a
    // and c, then d2 with b. A path given twice stays twice.
    auto selection = std::find_if(selections.begin(), selections.end(), [&](const Selection& s) {
      return s.domain.identifier == drive->domain.identifier;
    });
    if (selection == selections.end())
      selection = selections.insert(selections.end(), Selection{drive->domain, {}});
    selection->paths.push_back(relative);
  }
  return selections;
}

int ActionCommand::run(const std::string& actionIdentifier,
                       const std::vector<std::filesystem::path>& paths,
                       platform::FileProviderContainerService& service,
                       const platform::FileProviderExtensionFactory& factory) {
  std::vector<Selection> selections;
  try {
    // All paths are resolved before any action starts, so one bad path means that nothing is done.
    selections = resolve(service, paths);
  } catch (const Error& error) {
    std::cerr << error.description() << "\n";
    return 1;
  }
  int status = 0;
  for (const auto& selection : selections) {
    auto provider = factory(selection.domain);
    // Borrowed from `provider`, which has to outlive every use of it in this round.
    auto* extension = dynamic_cast<FileProviderExtension*>(provider.get());
    if (!extension) {
      std::cerr << "The drive “" << selection.domain.displayName << "” offers no actions.\n";
      status = 1;
      continue;
    }
    std::vector<platform::FileProviderItemIdentifier> identifiers;
    for (const auto& path : selection.paths) {
      // The drive's folder has a fixed identifier; other paths are looked up in the item index,
      // which yields one only for paths it holds.
      if (path.empty())
        identifiers.emplace_back(platform::rootContainerItemIdentifier);
      else if (auto identifier = extension->context()->index.identifier(path))
        identifiers.push_back(*identifier);
    }
    // Turns the callback into a wait. It lives on this stack frame and is captured by reference,
    // so the handler must call it exactly once, before get() can return.
    std::promise<std::exception_ptr> done;
    extension->performAction(actionIdentifier, identifiers,
                             [&done](std::exception_ptr error) { done.set_value(error); });
    // A null pointer means success.
    if (auto error = done.get_future().get()) {
      std::cerr << describeError(error) << "\n";
      status = 1;
    }
    // Remaining work has to finish before the provider goes away at the end of this round.
    extension->waitForTasks();
  }
  return status;
}

int ActionCommand::main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "Use: tarnwick-fileprovider action <action identifier> <path>...\n";
    return 2;
  }
  // Held until the end of main, since run uses the service it owns or shares.
  auto registry = DriveHost::joinSharedRegistry();
  // With {program, "action", "x", "/a", "/b"}, argc is 5, the action is "x" and the paths are "/a"
  // and "/b".
  std::vector<std::filesystem::path> paths(argv + 3, argv + argc);
  int status = run(argv[2], paths, *registry.service, FileProviderExtension::factory());
  // Notices still on their way are shown before the program ends.
  platform::UserNotificationCenter::current()->waitUntilDelivered();
  return status;
}

}  // namespace tarnwick

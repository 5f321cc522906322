/*
 * Answers the system's questions about one remote entry from the fields fixed at construction. An
 * empty entry path marks the root, which takes its name from the connection and has fewer
 * capabilities. The version strings are built from size, time, name and link kind, with timeText()
 * giving the time a stable spelling so that equal entries compare equal.
 */
#include "FileProvider/FileProviderItem.h"

#include <charconv>
#include <cmath>

namespace tarnwick {

using platform::FileProviderFileSystemFlags;
using platform::FileProviderItemCapabilities;

FileProviderItem::FileProviderItem(RemoteEntry entry,
                                   platform::FileProviderItemIdentifier itemIdentifier,
                                   platform::FileProviderItemIdentifier parentItemIdentifier,
                                   std::string rootName, Links::Kind links, bool hasWebApp)
    : entry(std::move(entry)),
      identifier(std::move(itemIdentifier)),
      parentIdentifier(std::move(parentItemIdentifier)),
      rootName(std::move(rootName)),
      links(links),
      hasWebApp(hasWebApp) {}

JSON FileProviderItem::userInfo() const {
  return JSON{{"links", std::string(Links::rawValue(links))}, {"web", hasWebApp ? 1 : 0}};
}

std::string FileProviderItem::filename() const {
  return entry.path.empty() ? rootName : entry.name;
}

std::optional<int64_t> FileProviderItem::documentSize() const {
  if (entry.isDir) return std::nullopt;
  return entry.size;
}

FileProviderFileSystemFlags FileProviderItem::fileSystemFlags() const {
  auto flags =
      FileProviderFileSystemFlags::userReadable | FileProviderFileSystemFlags::userWritable;
  if (entry.isDir) flags = flags | FileProviderFileSystemFlags::userExecutable;
  return flags;
}

FileProviderItemCapabilities FileProviderItem::capabilities() const {
  auto capabilities =
      FileProviderItemCapabilities::allowsReading | FileProviderItemCapabilities::allowsWriting;
  // The root can be read and written but not moved, renamed or deleted.
  if (entry.path.empty()) return capabilities;
  // Trashing and eviction are never offered: remotes have no trash we could restore from,
  // and every read goes to the remote anyway.
  return capabilities | FileProviderItemCapabilities::allowsReparenting |
         FileProviderItemCapabilities::allowsRenaming |
         FileProviderItemCapabilities::allowsDeleting;
}

platform::UniformType FileProviderItem::contentType(const RemoteEntry& entry) {
  if (entry.isDir) return platform::UniformType::folder();
  // Judged by the name alone; the contents are not read.
  auto extension = platform::pathExtension(entry.name);
  return platform::UniformType::fromFilenameExtension(extension, platform::UniformType::data())
      .value_or(platform::UniformType::data());
}

std::string FileProviderItem::timeText(const std::optional<platform::Date>& time) {
  // Dates read from the engine are always finite; anything else has no meaningful time.
  if (!time || !std::isfinite(time->secondsSince1970)) return "0.0";
  // Room for any finite double in fixed notation: the largest has 309 digits, and the tiniest need
  // fewer than 330 characters.
  char buffer[400];
  // Fixed notation: the plain shortest form would write 1.7e+09 for a date in 2023.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, time->secondsSince1970,
                                    std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // Whole seconds come out without a point: 1700000000 becomes "1700000000.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

platform::FileProviderItemVersion FileProviderItem::makeVersion(const RemoteEntry& entry,
                                                                Links::Kind links) {
  // A file "a.txt" of 120 bytes at 2.5 seconds has the content version "120:2.5" and metadata
  // starting "120:2.5|a.txt|flags", so a rename changes only the metadata. A folder's content
  // stays "dir" whatever its time, which goes into its metadata instead: "dir|docs|2.5|flags" and
  // so on. Changing this format makes every item's version differ from those handed out before.
  auto time = timeText(entry.modTime);
  auto content = entry.isDir ? std::string("dir") : std::to_string(entry.size) + ":" + time;
  auto metadata = content + "|" + entry.name;
  if (entry.isDir) metadata += "|" + time;
  metadata += "|flags|links:" + std::string(Links::rawValue(links));
  return {content, metadata};
}

}  // namespace tarnwick

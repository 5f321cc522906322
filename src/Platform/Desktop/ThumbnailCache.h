#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The user's shared thumbnail cache as the freedesktop thumbnail standard lays it out,
// so file managers show our thumbnails without opening the files: "<root>/normal" (128
// pixels) and "<root>/large" (256 pixels), each thumbnail a PNG named by the MD5 of the
// file's URI and carrying "Thumb::URI" and "Thumb::MTime".
class ThumbnailCache {
 public:
  enum class Size { normal = 128, large = 256 };

  // $XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails.
  static std::filesystem::path defaultRoot();
  explicit ThumbnailCache(std::filesystem::path root = defaultRoot());

  const std::filesystem::path& root() const { return root_; }

  // "file://" and the absolute path, escaped as the desktop's file managers escape it.
  static std::string uri(const std::filesystem::path& file);
  std::filesystem::path path(std::string_view uri, Size size) const;

  // Whether the cache holds a thumbnail of the URI made from the file as it was at `mtime`.
  bool isCurrent(std::string_view uri, std::int64_t mtime, Size size) const;
  // Stores PNG data as the URI's thumbnail: written to a private temporary file and renamed
  // into place, folders 0700, files 0600. Throws when the data is not PNG or cannot be written.
  void store(std::string_view uri, std::int64_t mtime, Size size, const std::string& png) const;

  // The PNG with text chunks added after its header chunk; nothing when it is not a PNG.
  static std::optional<std::string> withText(const std::string& png,
                                             const std::map<std::string, std::string>& text);
  // The text chunks of a PNG (key → text); empty when it is not a PNG.
  static std::map<std::string, std::string> textOf(std::string_view png);

 private:
  std::filesystem::path root_;
};

}  // namespace tarnwick::platform

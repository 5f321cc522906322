#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// A kind of content, named by a reversed-domain identifier and placed in a conformance
// hierarchy (a PNG image is an image, an image is data, a folder is a directory, ...).
// Types come from a built-in table keyed by file-name extension.
class UniformType {
 public:
  explicit UniformType(std::string identifier) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const { return identifier_; }
  // True for the type itself and for every type above it in the hierarchy.
  bool conforms(const UniformType& supertype) const;
  // The first extension the table lists for the type, if any.
  std::optional<std::string> preferredFilenameExtension() const;

  // The type for a file-name extension (letter case ignored), when the table knows it and
  // it conforms to `supertype`.
  static std::optional<UniformType> fromFilenameExtension(std::string_view extension,
                                                          const UniformType& supertype);
  static std::optional<UniformType> fromFilenameExtension(std::string_view extension) {
    return fromFilenameExtension(extension, data());
  }

  static const UniformType& item();
  static const UniformType& content();
  static const UniformType& data();
  static const UniformType& directory();
  static const UniformType& folder();
  static const UniformType& symbolicLink();
  static const UniformType& text();
  static const UniformType& plainText();
  static const UniformType& pdf();
  static const UniformType& image();
  static const UniformType& png();
  static const UniformType& jpeg();
  static const UniformType& audiovisualContent();
  static const UniformType& audio();
  static const UniformType& movie();
  static const UniformType& video();
  static const UniformType& archive();
  static const UniformType& spreadsheet();
  static const UniformType& presentation();

  bool operator==(const UniformType&) const = default;

 private:
  std::string identifier_;
};

// File-name extension rules, applied to the last component of a path (trailing "/"
// ignored). The extension is the text after the component's last dot, provided that dot is
// neither the first nor the last character: "archive.tar.gz" has "gz", "Backup.old" has
// "old", while ".hidden" and "name." have none.
std::string pathExtension(std::string_view path);
// The path without the extension and its dot (and without trailing "/"); otherwise unchanged.
std::string deletingPathExtension(std::string_view path);

}  // namespace tarnwick::platform

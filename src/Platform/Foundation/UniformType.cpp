/*
 * Answers questions about content types from one static table that maps each identifier to its
 * direct supertypes and its file-name extensions. Conformance climbs the supertypes recursively,
 * and a second table, derived from the first on first use, leads from an extension back to its
 * identifier. A UniformType holds just the identifier, so every question about its place in the
 * hierarchy goes back to these tables. The path functions at the end work on text alone and share
 * one helper that finds the extension's dot, so they agree on what counts as an extension.
 */
#include "Platform/Foundation/UniformType.h"

#include <algorithm>
#include <map>
#include <vector>

#include "Platform/Foundation/Text.h"

namespace tarnwick::platform {

namespace {

// Both lists may be empty. Parents are themselves keys of the table, and the order of extensions
// matters: the first is the preferred one.
struct TypeEntry {
  std::vector<std::string> parents;
  std::vector<std::string> extensions;
};

// Identifier → direct supertypes and the extensions that name it.
const std::map<std::string, TypeEntry, std::less<>>& typeTable() {
  // Built once, on the first call. Extensions are written in lower case and without a dot, because
  // a lookup lower-cases the query and not the table. std::less<> lets find() take a string_view
  // without building a string.
  static const std::map<std::string, TypeEntry, std::less<>> table{
      {"public.item", {{}, {}}},
      {"public.content", {{"public.item"}, {}}},
      {"public.data", {{"public.item"}, {}}},
      {"public.directory", {{"public.item"}, {}}},
      {"public.folder", {{"public.directory"}, {}}},
      {"public.symlink", {{"public.item"}, {}}},
      {"public.composite-content", {{"public.content"}, {}}},
      // Text and documents.
      {"public.text", {{"public.data", "public.content"}, {}}},
      {"public.plain-text", {{"public.text"}, {"txt", "text", "log"}}},
      {"net.daringfireball.markdown", {{"public.plain-text"}, {"md", "markdown"}}},
      {"public.comma-separated-values-text", {{"public.text"}, {"csv"}}},
      {"public.html", {{"public.text"}, {"html", "htm"}}},
      {"public.xml", {{"public.text"}, {"xml"}}},
      {"public.json", {{"public.text"}, {"json"}}},
      {"public.rtf", {{"public.text"}, {"rtf"}}},
      {"com.adobe.pdf", {{"public.data", "public.composite-content"}, {"pdf"}}},
      {"com.microsoft.word.doc", {{"public.data", "public.composite-content"}, {"doc"}}},
      {"org.openxmlformats.wordprocessingml.document",
       {{"public.data", "public.composite-content"}, {"docx"}}},
      {"org.oasis-open.opendocument.text", {{"public.data", "public.composite-content"}, {"odt"}}},
      {"public.spreadsheet", {{"public.content"}, {}}},
      {"com.microsoft.excel.xls", {{"public.data", "public.spreadsheet"}, {"xls"}}},
      {"org.openxmlformats.spreadsheetml.sheet", {{"public.data", "public.spreadsheet"}, {"xlsx"}}},
      {"org.oasis-open.opendocument.spreadsheet", {{"public.data", "public.spreadsheet"}, {"ods"}}},
      {"public.presentation", {{"public.composite-content"}, {}}},
      {"com.microsoft.powerpoint.ppt", {{"public.data", "public.presentation"}, {"ppt"}}},
      {"org.openxmlformats.presentationml.presentation",
       {{"public.data", "public.presentation"}, {"pptx"}}},
      {"org.oasis-open.opendocument.presentation",
       {{"public.data", "public.presentation"}, {"odp"}}},
      // Images.
      {"public.image", {{"public.data", "public.content"}, {}}},
      {"public.png", {{"public.image"}, {"png"}}},
      {"public.jpeg", {{"public.image"}, {"jpg", "jpeg", "jpe"}}},
      {"com.compuserve.gif", {{"public.image"}, {"gif"}}},
      {"public.tiff", {{"public.image"}, {"tiff", "tif"}}},
      {"com.microsoft.bmp", {{"public.image"}, {"bmp"}}},
      {"public.heic", {{"public.image"}, {"heic"}}},
      {"public.heif", {{"public.image"}, {"heif"}}},
      {"org.webmproject.webp", {{"public.image"}, {"webp"}}},
      {"public.svg-image", {{"public.image"}, {"svg"}}},
      {"com.microsoft.ico", {{"public.image"}, {"ico"}}},
      // Sound and moving pictures.
      {"public.audiovisual-content", {{"public.data", "public.content"}, {}}},
      {"public.audio", {{"public.audiovisual-content"}, {}}},
      {"public.mp3", {{"public.audio"}, {"mp3"}}},
      {"public.mpeg-4-audio", {{"public.audio"}, {"m4a"}}},
      {"com.microsoft.waveform-audio", {{"public.audio"}, {"wav"}}},
      {"public.aiff-audio", {{"public.audio"}, {"aiff", "aif"}}},
      {"org.xiph.flac", {{"public.audio"}, {"flac"}}},
      {"org.xiph.ogg-audio", {{"public.audio"}, {"ogg", "oga"}}},
      {"public.movie", {{"public.audiovisual-content"}, {}}},
      {"public.video", {{"public.movie"}, {}}},
      {"public.mpeg-4", {{"public.movie"}, {"mp4", "m4v"}}},
      {"com.apple.quicktime-movie", {{"public.movie"}, {"mov", "qt"}}},
      {"public.avi", {{"public.movie"}, {"avi"}}},
      {"public.mpeg", {{"public.movie"}, {"mpg", "mpeg"}}},
      {"org.matroska.mkv", {{"public.movie"}, {"mkv"}}},
      {"org.webmproject.webm", {{"public.movie"}, {"webm"}}},
      // Archives.
      {"public.archive", {{"public.data"}, {}}},
      {"public.zip-archive", {{"public.archive"}, {"zip"}}},
      {"org.gnu.gnu-zip-archive", {{"public.archive"}, {"gz", "gzip"}}},
      {"public.tar-archive", {{"public.archive"}, {"tar"}}},
      {"public.bzip2-archive", {{"public.archive"}, {"bz2"}}},
      {"org.tukaani.xz-archive", {{"public.archive"}, {"xz"}}},
      {"org.7-zip.7-zip-archive", {{"public.archive"}, {"7z"}}},
      {"com.rarlab.rar-archive", {{"public.archive"}, {"rar"}}},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& extensionTable() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> byExtension;
    // emplace keeps an existing entry, so if two types listed the same extension, the identifier
    // that sorts first would win, whatever the order in the source.
    for (const auto& [identifier, entry] : typeTable())
      for (const auto& extension : entry.extensions) byExtension.emplace(extension, identifier);
    return byExtension;
  }();
  return table;
}

// Depth-first climb through the parents: "public.png" reaches "public.data" by way of
// "public.image". The equality test comes before the lookup, so an identifier the table lacks
// still conforms to itself, and to nothing else.
bool conformsTo(std::string_view type, std::string_view supertype, int depth = 0) {
  if (type == supertype) return true;
  // Ends the recursion should an edit to the table ever make a type its own ancestor. The longest
  // chains now take 4 steps, such as Markdown, plain text, text, content, item.
  if (depth > 16) return false;
  auto found = typeTable().find(type);
  if (found == typeTable().end()) return false;
  return std::any_of(
      found->second.parents.begin(), found->second.parents.end(),
      [&](const std::string& parent) { return conformsTo(parent, supertype, depth + 1); });
}

// The last component without trailing slashes, as an offset range into the path.
std::pair<size_t, size_t> lastComponent(std::string_view path) {
  // For "/a/b.txt//" the end moves back from 10 to 8 and the start is 3, which selects "b.txt".
  // The loop stops at 1 so that "/" keeps its slash; its last component is then the empty range
  // {1, 1}.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  auto slash = path.substr(0, end).rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {start, end};
}

// Offset of the dot that starts the extension, or npos.
size_t extensionDot(std::string_view path) {
  // Searching the last component alone keeps a dot in a directory name from counting: "a.d/b" has
  // no extension.
  auto [start, end] = lastComponent(path);
  auto component = path.substr(start, end - start);
  auto dot = component.rfind('.');
  // These tests also leave "." and ".." without an extension: the dot of the first is at 0, and
  // the last dot of the second ends the component.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size())
    return std::string_view::npos;
  // Converts back to an offset in the whole path: in "docs/a.tar.gz" the component starts at 5 and
  // its last dot is at 5 within it, giving 10.
  return start + dot;
}

// Defines one accessor whose object is created on its first call and then lives until the program
// ends, so callers may keep the reference. The first call does not depend on the order in which
// other static objects are set up.
#define TARNWICK_UNIFORM_TYPE(name, identifier) \
  const UniformType& UniformType::name() {      \
    static const UniformType type(identifier);  \
    return type;                                \
  }

}  // namespace

bool UniformType::conforms(const UniformType& supertype) const {
  return conformsTo(identifier_, supertype.identifier_);
}

std::optional<std::string> UniformType::preferredFilenameExtension() const {
  auto found = typeTable().find(identifier_);
  // Grouping types such as "public.image" are in the table but list no extension, so they give
  // nothing, just as an unknown identifier does.
  if (found == typeTable().end() || found->second.extensions.empty()) return std::nullopt;
  return found->second.extensions.front();
}

std::optional<UniformType> UniformType::fromFilenameExtension(std::string_view extension,
                                                              const UniformType& supertype) {
  // "JPG" finds "jpg", but a leading dot is not removed, so ".jpg" finds nothing; pathExtension()
  // returns the form expected here.
  auto found = extensionTable().find(asciiLowercased(extension));
  if (found == extensionTable().end()) return std::nullopt;
  UniformType type(found->second);
  // The extension picks the type first and the supertype can then only reject it: "pdf" with
  // image() gives nothing, with data() the PDF type.
  if (!type.conforms(supertype)) return std::nullopt;
  return type;
}

// Each identifier here must be spelled as in the table; one that is missing there would conform to
// itself alone, and no type found by extension would conform to it.
TARNWICK_UNIFORM_TYPE(item, "public.item")
TARNWICK_UNIFORM_TYPE(content, "public.content")
TARNWICK_UNIFORM_TYPE(data, "public.data")
TARNWICK_UNIFORM_TYPE(directory, "public.directory")
TARNWICK_UNIFORM_TYPE(folder, "public.folder")
TARNWICK_UNIFORM_TYPE(symbolicLink, "public.symlink")
TARNWICK_UNIFORM_TYPE(text, "public.text")
TARNWICK_UNIFORM_TYPE(plainText, "public.plain-text")
TARNWICK_UNIFORM_TYPE(pdf, "com.adobe.pdf")
TARNWICK_UNIFORM_TYPE(image, "public.image")
TARNWICK_UNIFORM_TYPE(png, "public.png")
TARNWICK_UNIFORM_TYPE(jpeg, "public.jpeg")
TARNWICK_UNIFORM_TYPE(audiovisualContent, "public.audiovisual-content")
TARNWICK_UNIFORM_TYPE(audio, "public.audio")
TARNWICK_UNIFORM_TYPE(movie, "public.movie")
TARNWICK_UNIFORM_TYPE(video, "public.video")
TARNWICK_UNIFORM_TYPE(archive, "public.archive")
TARNWICK_UNIFORM_TYPE(spreadsheet, "public.spreadsheet")
TARNWICK_UNIFORM_TYPE(presentation, "public.presentation")

std::string pathExtension(std::string_view path) {
  auto dot = extensionDot(path);
  if (dot == std::string_view::npos) return "";
  auto [start, end] = lastComponent(path);
  // Stops at the component's end, not the path's: in "a/b.txt/" the dot is at 3 and the end at 7,
  // so 3 characters are taken, "txt".
  return std::string(path.substr(dot + 1, end - dot - 1));
}

std::string deletingPathExtension(std::string_view path) {
  auto dot = extensionDot(path);
  // Trailing slashes go even when there is no extension: "dir/name//" becomes "dir/name".
  if (dot == std::string_view::npos) return std::string(path.substr(0, lastComponent(path).second));
  return std::string(path.substr(0, dot));
}

}  // namespace tarnwick::platform

#include "Platform/Desktop/ThumbnailCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick::platform {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};

class ThumbnailCacheError : public Error {
 public:
  using Error::Error;
};

uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> values{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      values[n] = c;
    }
    return values;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void appendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

uint32_t readBigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  appendBigEndian(out, crc32(body));
  return out;
}

// Calls `each(type, data)` for every chunk; false when the data is not a well-formed PNG.
template <class Each>
bool forEachChunk(std::string_view png, Each each) {
  if (png.substr(0, 8) != pngSignature) return false;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t length = readBigEndian(png.substr(at, 4));
    if (length > png.size() - at - 12) return false;
    auto type = png.substr(at + 4, 4);
    if (!each(type, png.substr(at + 8, length), at + 12 + length)) return true;
    at += 12 + length;
    if (type == "IEND") return true;
  }
  return false;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

std::string readFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace

std::filesystem::path ThumbnailCache::defaultRoot() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / "thumbnails";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".cache" / "thumbnails";
}

ThumbnailCache::ThumbnailCache(std::filesystem::path root) : root_(std::move(root)) {}

std::string ThumbnailCache::uri(const std::filesystem::path& file) {
  // The characters GLib leaves unescaped in a file URI's path.
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  std::string out = "file://";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::filesystem::path ThumbnailCache::path(std::string_view uri, Size size) const {
  return root_ / (size == Size::normal ? "normal" : "large") / (hex(md5(uri)) + ".png");
}

bool ThumbnailCache::isCurrent(std::string_view uri, std::int64_t mtime, Size size) const {
  auto text = textOf(readFile(path(uri, size), 1 << 20));
  auto stored = text.find("Thumb::MTime");
  auto storedURI = text.find("Thumb::URI");
  return stored != text.end() && stored->second == std::to_string(mtime) &&
         storedURI != text.end() && storedURI->second == uri;
}

std::optional<std::string> ThumbnailCache::withText(
    const std::string& png, const std::map<std::string, std::string>& text) {
  std::size_t afterHeader = 0;
  bool wellFormed =
      forEachChunk(png, [&](std::string_view type, std::string_view, std::size_t end) {
        if (type == "IHDR") afterHeader = end;
        return true;
      });
  if (!wellFormed || afterHeader == 0) return std::nullopt;
  std::string chunks;
  for (const auto& [key, value] : text) chunks += chunk("tEXt", key + std::string(1, '\0') + value);
  return png.substr(0, afterHeader) + chunks + png.substr(afterHeader);
}

std::map<std::string, std::string> ThumbnailCache::textOf(std::string_view png) {
  std::map<std::string, std::string> text;
  forEachChunk(png, [&](std::string_view type, std::string_view data, std::size_t) {
    if (type == "tEXt") {
      auto zero = data.find('\0');
      if (zero != std::string_view::npos)
        text.emplace(std::string(data.substr(0, zero)), std::string(data.substr(zero + 1)));
    }
    return type != "IDAT";  // the thumbnail keys go before the image data
  });
  return text;
}

void ThumbnailCache::store(std::string_view uri, std::int64_t mtime, Size size,
                           const std::string& png) const {
  auto tagged = withText(png, {{"Thumb::URI", std::string(uri)},
                               {"Thumb::MTime", std::to_string(mtime)},
                               {"Software", "Tarnwick"}});
  if (!tagged) throw ThumbnailCacheError("The thumbnail is not PNG data.");
  auto target = path(uri, size);
  // A fresh home has no "~/.cache" yet; what is made is private to the user.
  if (!createDirectories(target.parent_path(), 0700))
    throw ThumbnailCacheError("The thumbnail folder " + target.parent_path().string() +
                              " can’t be made: " + std::strerror(errno));
  auto temporary = target.parent_path() / (".tarnwick-" + makeUUID() + ".png");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw ThumbnailCacheError("The thumbnail can’t be written: " +
                              std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < tagged->size()) {
    auto n = ::write(fd, tagged->data() + written, tagged->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool complete = written == tagged->size();
  complete = (::close(fd) == 0) && complete;
  if (!complete || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw ThumbnailCacheError("The thumbnail can’t be written to " + target.string() + ".");
  }
}

}  // namespace tarnwick::platform

// The readers of other programs' connection files. They take outside files chosen by the
// user, so the size of every file they take is bounded, nothing is fetched or expanded, and
// no text leaves them that isn't well-formed UTF-8.

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <system_error>
#include <vector>

#include "App/Import/ImportSource.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick {

namespace {

constexpr const char* separator = " \u00b7 ";

// The whole file when it is a regular file of at most maximumFileSize bytes. Opened without
// waiting, so a pipe or device the user happened to choose is refused rather than read.
struct Capped {
  std::optional<std::string> bytes;
  bool tooLarge = false;
};
Capped readCapped(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (static_cast<std::uintmax_t>(status.st_size) > ImportSource::maximumFileSize)
    return {std::nullopt, true};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The file grew while being read.
    if (bytes.size() > ImportSource::maximumFileSize) return {std::nullopt, true};
  }
  return {std::move(bytes)};
}

// Well-formed UTF-8 for anything taken from a file: the engine's JSON and the screens take
// nothing else.
std::string wellFormed(std::string_view text) {
  return platform::isValidUTF8(text) ? std::string(text) : platform::validUTF8(text);
}

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (auto& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// The length of the UTF-8 character starting with `lead` (the text is well-formed).
size_t characterLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// --- rclone configuration file

// The engine's names and values are bytes, whatever they hold; it writes them out as UTF-8 the
// way Go does, each byte that starts no well-formed character becoming one U+FFFD.
size_t wellFormedLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if (byte(at + i) < (i == 1 ? low : 0x80) || byte(at + i) > (i == 1 ? high : 0xBF)) return 0;
  return length;
}

std::string asEngineWrites(std::string_view text) {
  if (platform::isValidUTF8(text)) return std::string(text);
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  for (size_t at = 0; at < text.size();) {
    if (auto length = wellFormedLength(text, at)) {
      result.append(text.substr(at, length));
      at += length;
    } else {
      result.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return result;
}

// The engine trims lines, keys and values of every Unicode white space, line breaks included
// (the carriage return of a CR LF line among them); a byte that starts no character ends the
// trimming.
std::string_view engineTrimmed(std::string_view text) {
  return platform::trimmed(text, platform::TrimmedCharacters::whitespaceAndNewlines);
}

// Before reading a file the engine looks at its first line that is neither blank nor a
// comment: the mark of its own encryption there means the file can only be read with its
// password. It takes lines in chunks of at most its buffer's 4,096 bytes, each chunk a line of
// its own, and leaves a carriage return that ends a full buffer to the next chunk.
bool isEncryptedByTheEngine(std::string_view text) {
  constexpr size_t buffer = 4096;
  for (size_t at = 0; at < text.size();) {
    auto rest = text.substr(at);
    std::string_view chunk;
    if (auto end = rest.substr(0, buffer).find('\n'); end != std::string_view::npos) {
      chunk = rest.substr(0, end);
      at += end + 1;
    } else if (rest.size() <= buffer) {
      chunk = rest;
      at = text.size();
    } else {
      chunk = rest.substr(0, rest[buffer - 1] == '\r' ? buffer - 1 : buffer);
      at += chunk.size();
    }
    auto line = engineTrimmed(chunk);
    if (line.empty() || line.starts_with("#") || line.starts_with(";")) continue;
    // "RCLONE_ENCRYPT_V0:" is opened with the password; a later version the engine can't open.
    return line.starts_with("RCLONE_ENCRYPT_V");
  }
  return false;
}

constexpr std::string_view wrapperBackends[] = {"alias",   "crypt",    "union",  "combine",
                                                "chunker", "compress", "hasher", "cache"};

bool isWrapperBackend(std::string_view type) {
  return std::find(std::begin(wrapperBackends), std::end(wrapperBackends), type) !=
         std::end(wrapperBackends);
}

// One section as the engine holds it: names and values as bytes.
using EngineOptions = std::map<std::string, std::string>;

// The section's options become the candidate's, moved rather than copied (a section may hold
// hundreds of thousands), with what isn't UTF-8 written as the engine writes it.
std::optional<ImportCandidate> rcloneCandidate(const std::string& name, EngineOptions&& options) {
  auto type = options.find("type");
  if (type == options.end()) return std::nullopt;
  ImportCandidate candidate;
  candidate.backend = asEngineWrites(type->second);
  options.erase(type);
  candidate.id = asEngineWrites(name);
  candidate.name = candidate.id;
  std::vector<std::string> unwritable;
  for (auto& [key, value] : options) {
    if (!platform::isValidUTF8(value)) value = asEngineWrites(value);
    if (!platform::isValidUTF8(key)) unwritable.push_back(key);
  }
  for (const auto& key : unwritable) {
    auto node = options.extract(key);
    node.key() = asEngineWrites(node.key());
    options.insert(std::move(node));
  }
  candidate.parameters = std::move(options);
  candidate.summary = candidate.backend;
  for (const char* key : {"host", "url", "endpoint"}) {
    if (auto found = candidate.parameters.find(key); found != candidate.parameters.end()) {
      candidate.summary += separator + found->second;
      break;
    }
  }
  if (!isWrapperBackend(candidate.backend)) candidate.presetID = "rclone-" + candidate.backend;
  candidate.secretLabel = "Password";
  candidate.alreadyObscured = true;
  return candidate;
}

// --- Bookmark files

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// A bookmark is a dictionary of strings with a dictionary or two inside. The plist library
// reads nested containers by recursion and expands an object each time it is referred to, so
// a file nested deeper than this, or that would expand to more objects or bytes, is refused
// before the library sees it.
constexpr size_t maximumPlistDepth = 32;
constexpr std::uint64_t maximumPlistObjects = 100000;
// The library copies a string or data object for every reference to it: a few megabytes
// referred to a few hundred times would take gigabytes.
constexpr std::uint64_t maximumPlistExpansion = 64 * 1024 * 1024;
// What the library allocates for every object besides its contents, rounded up.
constexpr std::uint64_t plistNodeBytes = 64;
// No container start tag may appear in an XML plist more often than this, wherever it stands.
// Unlike the depth below, which follows the library's reading of tags, this count can't be
// fooled by text the two readings take differently, and it bounds the depth all the same.
constexpr size_t maximumPlistContainers = 4096;
// The library files the keys of an XML dictionary in a hash table of 4,096 buckets whose hash
// a file can make collide: 150,000 keys in one bucket took it minutes. A bookmark holds a few
// dozen keys; a file with more key tags than this, counted wherever they stand (so in every
// dictionary together), is refused.
constexpr size_t maximumPlistKeys = 4096;
// The library replaces each entity of a text by moving the rest of the text along: a string of
// a million entities took it most of a minute. No text between two tags may hold more.
constexpr size_t maximumPlistEntities = 256;

std::uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A binary plist: a header, objects, a table of their offsets and a trailer. The references
// of its containers are followed from the top object with a stack of their own, depth and
// expanded size kept per object, so a reference back to a container (a cycle) is refused too.
bool binaryPlistIsBounded(std::string_view bytes) {
  constexpr size_t trailerSize = 32;
  if (bytes.size() < 8 + trailerSize) return false;
  size_t trailer = bytes.size() - trailerSize;
  size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  size_t referenceSize = static_cast<unsigned char>(bytes[trailer + 7]);
  std::uint64_t count = bigEndian(bytes, trailer + 8, 8);
  std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
  std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8) return false;
  if (count == 0 || count > trailer || top >= count || table > trailer ||
      count > (trailer - table) / offsetSize)
    return false;
  auto offset = [&](std::uint64_t object) {
    return bigEndian(bytes, static_cast<size_t>(table + object * offsetSize), offsetSize);
  };
  // An object's references (where they start and how many; none for other objects) and the
  // bytes the library makes of its own contents.
  struct Contents {
    size_t at = 0;
    std::uint64_t references = 0;
    std::uint64_t bytes = plistNodeBytes;
  };
  auto contents = [&](std::uint64_t object) -> std::optional<Contents> {
    std::uint64_t at = offset(object);
    if (at < 8 || at >= table) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(bytes[at]);
    unsigned kind = marker >> 4;
    // Containers, data and strings carry a length: in the marker, or as an integer after it.
    bool sized = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0x7 || kind == 0xA ||
                 kind == 0xC || kind == 0xD;
    if (!sized) return Contents{};
    std::uint64_t length = marker & 0x0F;
    ++at;
    if (length == 0x0F) {
      if (at >= table) return std::nullopt;
      unsigned char lengthMarker = static_cast<unsigned char>(bytes[at]);
      size_t width = size_t(1) << (lengthMarker & 0x0F);
      if ((lengthMarker >> 4) != 0x1 || width > 8 || at + 1 + width > table) return std::nullopt;
      length = bigEndian(bytes, static_cast<size_t>(at + 1), width);
      at += 1 + width;
    }
    if (length > table) return std::nullopt;
    Contents result;
    if (kind == 0x6) {
      // UTF-16, made into UTF-8 by the library: up to three bytes for each unit.
      result.bytes += length * 3 + 1;
      return result;
    }
    if (kind < 0xA) {
      result.bytes += length + 1;
      return result;
    }
    if (kind == 0xD) length *= 2;
    if (length > (table - at) / referenceSize) return std::nullopt;
    result.at = static_cast<size_t>(at);
    result.references = length;
    return result;
  };

  enum class State : unsigned char { unseen, open, done };
  std::vector<State> states(static_cast<size_t>(count), State::unseen);
  std::vector<std::uint32_t> depths(static_cast<size_t>(count), 1);
  std::vector<std::uint64_t> sizes(static_cast<size_t>(count), 1);
  std::vector<std::uint64_t> expansions(static_cast<size_t>(count), 0);
  struct Frame {
    std::uint64_t object;
    size_t at;
    std::uint64_t left;
  };
  std::vector<Frame> stack;
  auto open = [&](std::uint64_t object) {
    auto held = contents(object);
    if (!held) return false;
    states[object] = State::open;
    expansions[object] = held->bytes;
    stack.push_back({object, held->at, held->references});
    return stack.size() <= maximumPlistDepth && held->bytes <= maximumPlistExpansion;
  };
  // The parent holds one more expansion of the child. Each figure is checked against its
  // bound as it grows, so none of them can overflow.
  auto take = [&](std::uint64_t parent, std::uint64_t child) {
    depths[parent] = std::max(depths[parent], depths[child] + 1);
    sizes[parent] += sizes[child];
    expansions[parent] += expansions[child];
    return depths[parent] <= maximumPlistDepth && sizes[parent] <= maximumPlistObjects &&
           expansions[parent] <= maximumPlistExpansion;
  };
  if (!open(top)) return false;
  while (!stack.empty()) {
    auto& frame = stack.back();
    if (frame.left == 0) {
      states[frame.object] = State::done;
      auto finished = frame.object;
      stack.pop_back();
      if (!stack.empty() && !take(stack.back().object, finished)) return false;
      continue;
    }
    std::uint64_t child = bigEndian(bytes, frame.at, referenceSize);
    frame.at += referenceSize;
    --frame.left;
    if (child >= count || states[child] == State::open) return false;
    if (states[child] == State::done) {
      if (!take(frame.object, child)) return false;
      continue;
    }
    if (!open(child)) return false;
  }
  return true;
}

// An XML plist: how many containers, keys and entities it holds, and how deep its elements
// go, comments, processing instructions, declarations and character data left out, as the
// library reads them.
bool xmlPlistIsBounded(std::string_view text) {
  size_t containers = 0;
  for (std::string_view tag : {"<array", "<dict"})
    for (size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1))
      if (++containers > maximumPlistContainers) return false;
  size_t keys = 0;
  for (size_t at = text.find("<key"); at != std::string_view::npos; at = text.find("<key", at + 1))
    if (++keys > maximumPlistKeys) return false;
  // Every text the library decodes lies between a ">" and the next "<", so no stretch of the
  // file without a "<" may hold more ampersands than a text may hold entities.
  size_t entities = 0;
  for (char c : text) {
    if (c == '<')
      entities = 0;
    else if (c == '&' && ++entities > maximumPlistEntities)
      return false;
  }

  size_t depth = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    auto rest = text.substr(at);
    auto skipTo = [&](std::string_view end) {
      auto found = text.find(end, at + 1);
      at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    if (rest.starts_with("<!--")) {
      skipTo("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipTo("]]>");
    } else if (rest.starts_with("<?")) {
      skipTo("?>");
    } else if (rest.starts_with("<!")) {
      skipTo(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skipTo(">");
    } else {
      // A start tag; attribute values in double quotes may hold ">". The library knows no
      // other quote: a "'" there is a character like any other.
      size_t end = at + 1;
      bool quoted = false;
      for (; end < text.size(); ++end) {
        char c = text[end];
        if (c == '"')
          quoted = !quoted;
        else if (c == '>' && !quoted)
          break;
      }
      if (end >= text.size()) return true;  // unfinished: the library refuses it
      if (text[end - 1] != '/' && ++depth > maximumPlistDepth) return false;
      at = end + 1;
    }
  }
  return true;
}

// The library reads a file as binary only with this exact header, and anything else as XML.
bool plistIsBounded(std::string_view bytes) {
  return bytes.starts_with("bplist00") ? binaryPlistIsBounded(bytes) : xmlPlistIsBounded(bytes);
}

std::optional<std::string> plistString(plist_t dictionary, const char* key) {
  plist_t item = plist_dict_get_item(dictionary, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (!value) return std::nullopt;
  return wellFormed(std::string_view(value, static_cast<size_t>(length)));
}

bool isAWSHost(std::string_view host) {
  // Only on a label boundary: "s3.amazonaws.com", not "notamazonaws.com".
  std::string lower = platform::asciiLowercased(host);
  if (lower.ends_with(".")) lower.pop_back();
  return lower == "amazonaws.com" || lower.ends_with(".amazonaws.com");
}

std::string davURL(const std::string& scheme, const std::string& host, const std::string& port) {
  bool bareIPv6 = host.find(':') != std::string::npos && !host.starts_with("[");
  std::string url = scheme + "://" + (bareIPv6 ? "[" + host + "]" : host);
  if (!port.empty()) url += ":" + port;
  return url;
}

// --- Site manager file

// The text of an element: its own text and CDATA nodes, in document order. FileZilla writes
// its values as plain text; the text of elements inside one is no part of it (taking it would
// let nested servers make every server copy all the text below it).
std::string textOf(const pugi::xml_node& element) {
  std::string text;
  for (auto node : element.children())
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
  return wellFormed(text);
}

// Standard Base64 and nothing else: no blanks, no line breaks, padding only at the end.
std::optional<std::string> strictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  if (padding > 2) return std::nullopt;
  return platform::base64Decoded(text);
}

std::string sitePassword(const pugi::xml_node& server) {
  pugi::xml_node pass = server.child("Pass");
  // Only a Base64 password is taken: a plain one is not expected there, and one sealed with
  // FileZilla's master password cannot be opened here.
  if (!pass || std::strcmp(pass.attribute("encoding").value(), "base64") != 0) return "";
  auto bytes = strictBase64(textOf(pass));
  if (!bytes || !platform::isValidUTF8(*bytes)) return "";
  return *bytes;
}

std::optional<ImportCandidate> siteCandidate(const pugi::xml_node& server) {
  auto text = [&](const char* name) { return ImportSource::childText(name, &server); };
  std::string host = text("Host");
  if (host.empty()) return std::nullopt;

  ImportCandidate candidate;
  candidate.name = std::string(platform::trimmed(text("Name")));
  if (candidate.name.empty()) candidate.name = host;
  candidate.parameters = ImportSource::serverParameters(host, text("Port"), text("User"));

  // FileZilla's protocol numbers. "0" uses TLS where the server offers it; the engine cannot
  // fall back, so it asks for explicit TLS rather than send the password in the clear.
  std::string protocol = text("Protocol");
  std::string logon = text("Logontype");
  if (protocol == "0" || protocol == "4") {
    candidate.presetID = "ftps";
    candidate.backend = "ftp";
  } else if (protocol == "6") {
    candidate.presetID = "ftp";
    candidate.backend = "ftp";
  } else if (protocol == "3") {
    candidate.presetID = "ftp";
    candidate.backend = "ftp";
    candidate.parameters["tls"] = "true";
  } else if (protocol == "1" && logon != "5") {
    candidate.presetID = "sftp";
    candidate.backend = "sftp";
  }

  // Anonymous logon asks the user for nothing. FileZilla signs in as "anonymous" with a
  // placeholder address for a password; the engine needs a password as well (it cannot open
  // an FTP remote without one), and this public one is no secret.
  bool anonymous = logon == "0";
  if (anonymous) {
    candidate.parameters["user"] = "anonymous";
    candidate.parameters["pass"] = "anonymous@example.com";
  }
  candidate.rootPath = ImportSource::decodeRemoteDir(text("RemoteDir"));
  candidate.id = platform::makeUUID();
  candidate.summary = std::string("FileZilla") + separator + host;
  if (!anonymous) candidate.secretName = "pass";
  candidate.secretLabel = "Password";
  if (!anonymous) candidate.secret = sitePassword(server);
  candidate.alreadyObscured = false;
  return candidate;
}

// Skips up to `count` characters (code points, as FileZilla counts them on this platform).
std::string_view skipCharacters(std::string_view text, std::int64_t count) {
  size_t at = 0;
  for (std::int64_t skipped = 0; skipped < count && at < text.size(); ++skipped)
    at += characterLength(static_cast<unsigned char>(text[at]));
  return text.substr(std::min(at, text.size()));
}

void skipBlanks(std::string_view& cursor) {
  while (!cursor.empty() && cursor.front() == ' ') cursor.remove_prefix(1);
}

}  // namespace

// --- rclone

std::vector<ImportCandidate> ImportSource::readRcloneConfig(const std::filesystem::path& file) {
  return rcloneConfigFile(file).candidates;
}

ImportSource::Reading ImportSource::rcloneConfigFile(const std::filesystem::path& file,
                                                     std::stop_token stop) {
  try {
    auto capped = readCapped(file);
    if (capped.tooLarge) return {{}, Refusal{Refusal::Reason::tooLarge}};
    return capped.bytes ? rcloneConfigReading(*capped.bytes, std::move(stop)) : Reading{};
  } catch (...) {
    return {};
  }
}

std::vector<ImportCandidate> ImportSource::rcloneConfigCandidates(std::string_view text) {
  return rcloneConfigReading(text).candidates;
}

// The file as the engine reads it: what it reads is read the same way, what it refuses is
// refused as a whole, with the reason and the line.
ImportSource::Reading ImportSource::rcloneConfigReading(std::string_view text,
                                                        std::stop_token stop) {
  try {
    using Reason = Refusal::Reason;
    if (isEncryptedByTheEngine(text)) return {{}, Refusal{Reason::encrypted}};
    // The engine skips a byte-order mark, and so do we.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    // Sections in the order they first appear; a name that comes back continues its section,
    // later values winning. Options before the first section, and those of a section whose
    // name is blank, belong to "DEFAULT".
    std::vector<std::pair<std::string, EngineOptions>> sections;
    std::map<std::string, size_t> byName;
    auto sectionNamed = [&](const std::string& name) -> EngineOptions& {
      auto [found, added] = byName.emplace(name.empty() ? "DEFAULT" : name, sections.size());
      if (added) sections.emplace_back(found->first, EngineOptions{});
      return sections[found->second].second;
    };
    std::string section = "DEFAULT";
    // Each "-" key of a section becomes "#1", "#2", … in turn.
    size_t counter = 1;
    size_t number = 0;
    for (size_t start = 0; start <= text.size();) {
      if (stop.stop_requested()) return {};
      auto end = std::min(text.find('\n', start), text.size());
      auto line = engineTrimmed(text.substr(start, end - start));
      start = end + 1;
      ++number;
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        section = std::string(engineTrimmed(line.substr(1, line.size() - 2)));
        sectionNamed(section);
        counter = 1;
        continue;
      }
      // A line under a section without a name: the engine refuses the file, whatever the line.
      if (section.empty()) return {{}, Refusal{Reason::unnamedSection, number}};

      // A key in quotes (backticks, one double quote, or three of them when the line is six
      // characters or longer) is what lies between them, untrimmed, and the value begins after
      // the first "=" or ":" behind it; any other key ends at the first "=" or ":", which
      // can't be the line's first character.
      std::string_view quote;
      if (line.starts_with("`"))
        quote = "`";
      else if (line.size() >= 6 && line.starts_with("\"\"\""))
        quote = "\"\"\"";
      else if (line.starts_with("\""))
        quote = "\"";
      std::string key;
      size_t separator = std::string_view::npos;
      if (quote.empty()) {
        separator = line.find_first_of("=:");
        if (separator == 0 || separator == std::string_view::npos)
          return {{}, Refusal{Reason::unreadableLine, number}};
        key = engineTrimmed(line.substr(0, separator));
      } else {
        auto close = line.find(quote, quote.size());
        if (close == std::string_view::npos) return {{}, Refusal{Reason::unclosedQuote, number}};
        separator = line.find_first_of("=:", close + quote.size());
        if (separator == std::string_view::npos)
          return {{}, Refusal{Reason::unreadableLine, number}};
        key = line.substr(quote.size(), close - quote.size());
      }
      if (key == "-") key = "#" + std::to_string(counter++);

      // A value in backticks, or in three double quotes when it is six characters or longer,
      // is what lies between the first and the last of them.
      auto value = engineTrimmed(line.substr(separator + 1));
      std::string_view valueQuote;
      if (value.size() >= 2 && value.front() == '`')
        valueQuote = "`";
      else if (value.size() >= 6 && value.starts_with("\"\"\""))
        valueQuote = "\"\"\"";
      if (!valueQuote.empty()) {
        auto inner = value.substr(valueQuote.size());
        auto close = inner.rfind(valueQuote);
        if (close == std::string_view::npos) return {{}, Refusal{Reason::unclosedQuote, number}};
        value = inner.substr(0, close);
      }
      // The engine keeps no option without a name, and " " holds an empty section's place.
      if (key.empty() || key == " ") continue;
      sectionNamed(section)[key] = std::string(value);
    }

    Reading reading;
    for (auto& [name, options] : sections) {
      if (stop.stop_requested()) return {};
      if (auto candidate = rcloneCandidate(name, std::move(options)))
        reading.candidates.push_back(std::move(*candidate));
    }
    return reading;
  } catch (...) {
    return {};
  }
}

// --- Bookmarks

std::vector<ImportCandidate> ImportSource::readBookmarks(const std::filesystem::path& folderOrFile,
                                                         std::stop_token stop) {
  try {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator listing(folderOrFile, error);
    if (error) {
      // Not a folder (the user chose a single bookmark file), or not readable as one.
      entries.push_back(folderOrFile);
    } else {
      for (auto end = std::filesystem::directory_iterator(); listing != end;
           listing.increment(error)) {
        if (error) break;
        entries.push_back(listing->path());
      }
      std::sort(entries.begin(), entries.end());
    }

    std::vector<ImportCandidate> candidates;
    for (const auto& entry : entries) {
      // Nobody waits for the rest.
      if (stop.stop_requested()) return {};
      auto extension = entry.extension();
      if (extension != ".duck" && extension != ".duckbookmark") continue;
      auto bytes = readCapped(entry).bytes;
      if (!bytes) continue;
      if (auto candidate = bookmarkCandidate(*bytes)) candidates.push_back(std::move(*candidate));
    }
    return candidates;
  } catch (...) {
    return {};
  }
}

std::optional<ImportCandidate> ImportSource::bookmarkCandidate(std::string_view bytes) {
  try {
    if (bytes.size() > maximumFileSize || !plistIsBounded(bytes)) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;

    auto protocol = plistString(parsed, "Protocol");
    auto host = plistString(parsed, "Hostname");
    if (!protocol || !host) return std::nullopt;

    ImportCandidate candidate;
    auto nickname = plistString(parsed, "Nickname");
    candidate.name = nickname && !nickname->empty() ? *nickname : *host;
    std::string port = plistString(parsed, "Port").value_or("");
    std::string user = plistString(parsed, "Username").value_or("");

    std::optional<std::string> path;
    plist_t workdir = plist_dict_get_item(parsed, "Workdir Dictionary");
    if (workdir && plist_get_node_type(workdir) == PLIST_DICT)
      path = plistString(workdir, "Remote");
    if (!path) path = plistString(parsed, "Path");
    candidate.rootPath = std::string(platform::trimmedOf(path.value_or(""), "/"));

    if (*protocol == "s3") {
      candidate.parameters["access_key_id"] = user;
      if (!isAWSHost(*host)) candidate.parameters["endpoint"] = *host;
      candidate.secretName = "secret_access_key";
    } else if (*protocol == "dav" || *protocol == "davs") {
      candidate.parameters["url"] = davURL(*protocol == "davs" ? "https" : "http", *host, port);
      candidate.parameters["user"] = user;
      candidate.secretName = "pass";
    } else {
      candidate.parameters = serverParameters(*host, port, user);
      candidate.secretName = "pass";
    }

    if (auto backend = backendForProtocol(*protocol)) {
      candidate.presetID = backend->first;
      candidate.backend = backend->second;
    }
    auto uuid = plistString(parsed, "UUID");
    candidate.id = uuid ? *uuid : platform::makeUUID();
    candidate.summary = asciiUppercased(*protocol) + separator + *host;
    if (!candidate.rootPath.empty()) candidate.summary += separator + candidate.rootPath;
    candidate.secretLabel = *protocol == "s3" ? "Secret access key" : "Password";
    candidate.alreadyObscured = false;
    return candidate;
  } catch (...) {
    return std::nullopt;
  }
}

// --- Site manager

std::vector<ImportCandidate> ImportSource::readSiteManager(const std::filesystem::path& file,
                                                           std::stop_token stop) {
  try {
    auto bytes = readCapped(file).bytes;
    return bytes ? siteManagerCandidates(*bytes, std::move(stop)) : std::vector<ImportCandidate>{};
  } catch (...) {
    return {};
  }
}

std::vector<ImportCandidate> ImportSource::siteManagerCandidates(std::string_view bytes,
                                                                 std::stop_token stop) {
  try {
    pugi::xml_document document;
    if (!document.load_buffer(bytes.data(), bytes.size(),
                              pugi::parse_default | pugi::parse_doctype))
      return {};
    // FileZilla writes no document type. One here can only be there to declare entities.
    for (auto node : document.children())
      if (node.type() == pugi::node_doctype) return {};

    std::vector<ImportCandidate> candidates;
    // Every Server element at any depth (sites inside folders too), in document order.
    for (pugi::xml_node node = document.first_child(); node;) {
      if (stop.stop_requested()) return {};
      if (node.type() == pugi::node_element && std::strcmp(node.name(), "Server") == 0)
        if (auto candidate = siteCandidate(node)) candidates.push_back(std::move(*candidate));
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && !node.next_sibling()) node = node.parent();
      if (node) node = node.next_sibling();
    }
    return candidates;
  } catch (...) {
    return {};
  }
}

std::string ImportSource::childText(std::string_view name, const pugi::xml_node* element) {
  if (!element || !*element) return "";
  for (auto child : element->children())
    if (child.type() == pugi::node_element && name == child.name()) return textOf(child);
  return "";
}

std::optional<std::int64_t> ImportSource::readNumber(std::string_view& cursor) {
  size_t digits = 0;
  while (digits < cursor.size() && cursor[digits] >= '0' && cursor[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto number = cursor.substr(0, digits);
  cursor.remove_prefix(digits);
  skipBlanks(cursor);
  std::int64_t value = 0;
  for (char digit : number) {
    int d = digit - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string ImportSource::decodeRemoteDir(std::string_view text) {
  std::string valid = wellFormed(text);
  std::string_view cursor = valid;
  if (!readNumber(cursor)) return "";  // the server type, not used
  auto prefixLength = readNumber(cursor);
  if (!prefixLength) return "";
  cursor = skipCharacters(cursor, *prefixLength);
  skipBlanks(cursor);
  std::string path;
  bool first = true;
  while (auto width = readNumber(cursor)) {
    auto rest = skipCharacters(cursor, *width);
    if (!first) path += "/";
    path += cursor.substr(0, cursor.size() - rest.size());
    first = false;
    cursor = rest;
    skipBlanks(cursor);
  }
  return path;
}

}  // namespace tarnwick

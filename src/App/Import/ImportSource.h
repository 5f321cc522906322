#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "App/Model/ImportCandidate.h"

namespace pugi {
class xml_node;
}

namespace tarnwick {

// Another file-transfer program whose saved connections can be brought in, where it keeps
// them and whether it is on this computer. Its title is also its identity.
class ImportSource {
 public:
  enum class Kind { mountainDuck, cyberduck, fileZilla, rclone };

  // Where a source's connections lie: a folder the user is asked for, or one file that is
  // read at once when it is readable.
  struct Location {
    std::filesystem::path path;
    bool isDirectory = false;
    bool operator==(const Location&) const = default;
  };

  // The folders the look-ups start from. userPlaces() is the process's own; tests give theirs.
  struct Places {
    // The home folder the user database records for the real user (else $HOME).
    std::filesystem::path home;
    // $XDG_CONFIG_HOME when it is absolute, else home/.config.
    std::filesystem::path config;
    // Where desktop entries lie: the "applications" folders of $XDG_DATA_HOME and
    // $XDG_DATA_DIRS, in that order.
    std::vector<std::filesystem::path> applications;
  };
  static Places userPlaces();

  explicit ImportSource(Kind kind) : kind_(kind) {}

  // The four sources in the order the tray lists them.
  static const std::vector<ImportSource>& allCases();
  // The source with exactly this title (letter case counts), else none.
  static std::optional<ImportSource> make(std::string_view title);

  Kind kind() const { return kind_; }
  const std::string& title() const;
  const std::string& id() const { return title(); }
  bool operator==(const ImportSource& other) const { return kind_ == other.kind_; }

  Location location(const Places& places = userPlaces()) const;
  // The program's desktop entry is present or, for the sources that keep one file, that
  // file is readable; the bookmark programs count as present when their folder is there.
  bool isInstalled(const Places& places = userPlaces()) const;
  // The installed sources in case order, without Cyberduck when Mountain Duck is offered
  // (both would read the same folder). Worked out afresh on each call.
  static std::vector<ImportSource> available(const Places& places = userPlaces());

  // Preset and engine backend of a bookmark file's protocol name (exact, case-sensitive).
  static std::optional<std::pair<std::string, std::string>> backendForProtocol(
      std::string_view protocol);

  // --- Readers. They only read: nothing is written, asked, shown or logged, nothing is
  // thrown, and a file they cannot read gives an empty list. Each ends soon after its stop is
  // asked for, with nothing found.
  // Why a file was refused as a whole: the other program itself refuses it, or it is more than
  // a reader takes. The sheet words it in the user's language.
  struct Refusal {
    enum class Reason {
      unnamedSection,  // an option under a section without a name
      unreadableLine,  // a line that is no section, comment or option
      unclosedQuote,   // a quoted key or value without its closing quote
      encrypted,       // rclone's own encryption, which needs its password
      tooLarge,        // more than maximumFileSize bytes
    };
    Reason reason;
    // The line it names, counted from 1 at each line feed; 0 when it names none.
    std::size_t line = 0;
    bool operator==(const Refusal&) const = default;
  };
  // What a reading found, or why the file gave nothing.
  struct Reading {
    std::vector<ImportCandidate> candidates;
    std::optional<Refusal> refusal;
  };
  // The reader of this source for a file or folder.
  Reading reading(const std::filesystem::path& path, std::stop_token stop = {}) const;
  std::vector<ImportCandidate> read(const std::filesystem::path& path) const {
    return reading(path).candidates;
  }
  static std::vector<ImportCandidate> readRcloneConfig(const std::filesystem::path& file);
  static Reading rcloneConfigFile(const std::filesystem::path& file, std::stop_token stop = {});
  static std::vector<ImportCandidate> readBookmarks(const std::filesystem::path& folderOrFile,
                                                    std::stop_token stop = {});
  static std::vector<ImportCandidate> readSiteManager(const std::filesystem::path& file,
                                                      std::stop_token stop = {});

  // The same readers over bytes already read.
  static std::vector<ImportCandidate> rcloneConfigCandidates(std::string_view text);
  static Reading rcloneConfigReading(std::string_view text, std::stop_token stop = {});
  static std::optional<ImportCandidate> bookmarkCandidate(std::string_view bytes);
  static std::vector<ImportCandidate> siteManagerCandidates(std::string_view bytes,
                                                            std::stop_token stop = {});

  // The largest file a reader takes; a larger one is refused unread.
  static constexpr std::uintmax_t maximumFileSize = 4 * 1024 * 1024;

  // "host", "port" and "user" with those values, leaving out the empty ones.
  static std::map<std::string, std::string> serverParameters(const std::string& host,
                                                             const std::string& port,
                                                             const std::string& user);
  // The path in FileZilla's encoded remote directory ("1 0 4 home 6 alice" is home/alice).
  static std::string decodeRemoteDir(std::string_view text);
  // The decimal number at the cursor, moving the cursor past it and the blanks after it.
  // None, with the cursor left alone, when no digit is there; none, with the cursor moved,
  // when the number does not fit 64 bits.
  static std::optional<std::int64_t> readNumber(std::string_view& cursor);
  // The text of the element's first child element named `name` (its own text and CDATA, not
  // that of elements inside it); empty when there is no element or no such child.
  static std::string childText(std::string_view name, const pugi::xml_node* element);

 private:
  Kind kind_;
};

}  // namespace tarnwick

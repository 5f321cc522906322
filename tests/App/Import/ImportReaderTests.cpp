// The readers of other programs' connection files, on small files made here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <regex>
#include <set>

#include "App/Import/ImportSource.h"
#include "App/Import/ImportTestSupport.h"
#include "Platform/Foundation/JSON.h"
#include "Shared/RcloneDaemon.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

using Parameters = std::map<std::string, std::string>;
const std::string dot = " \u00b7 ";

std::vector<ImportCandidate> rclone(const std::string& text) {
  return ImportSource::rcloneConfigCandidates(text);
}

const ImportCandidate* named(const std::vector<ImportCandidate>& list, const std::string& name) {
  for (const auto& candidate : list)
    if (candidate.name == name) return &candidate;
  return nullptr;
}

bool isUUID(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                           "[0-9A-F]{12}"));
}

// --- Bookmark files

struct Bookmark {
  std::map<std::string, std::string> strings;
  std::optional<uint64_t> numericPort;  // a value of the wrong type
  std::optional<std::string> workdirRemote;
};

std::string xmlBookmark(const Bookmark& bookmark) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : bookmark.strings)
    text += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  if (bookmark.numericPort)
    text +=
        "\t<key>Port</key>\n\t<integer>" + std::to_string(*bookmark.numericPort) + "</integer>\n";
  if (bookmark.workdirRemote)
    text += "\t<key>Workdir Dictionary</key>\n\t<dict>\n\t\t<key>Remote</key>\n\t\t<string>" +
            *bookmark.workdirRemote + "</string>\n\t</dict>\n";
  return text + "</dict>\n</plist>\n";
}

std::string binaryBookmark(const Bookmark& bookmark) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : bookmark.strings)
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  if (bookmark.numericPort)
    plist_dict_set_item(dict, "Port", plist_new_uint(*bookmark.numericPort));
  if (bookmark.workdirRemote) {
    plist_t workdir = plist_new_dict();
    plist_dict_set_item(workdir, "Remote", plist_new_string(bookmark.workdirRemote->c_str()));
    plist_dict_set_item(dict, "Workdir Dictionary", workdir);
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::string result(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return result;
}

ImportCandidate bookmark(const Bookmark& fields) {
  auto xml = ImportSource::bookmarkCandidate(xmlBookmark(fields));
  auto binary = ImportSource::bookmarkCandidate(binaryBookmark(fields));
  EXPECT_TRUE(xml.has_value());
  EXPECT_TRUE(binary.has_value());
  if (!xml || !binary) return {};
  // Both forms of property list read the same (the id is made anew without a "UUID").
  if (fields.strings.contains("UUID")) EXPECT_EQ(*xml, *binary);
  return *xml;
}

// --- Site manager files

ImportCandidate site(const std::map<std::string, std::string>& children,
                     const std::string& extra = "") {
  auto found = ImportSource::siteManagerCandidates(siteManager(server(children, extra)));
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? ImportCandidate{} : found.front();
}

}  // namespace

// --- rclone

TEST(ImportRcloneReader, ASectionBecomesAnObscuredCandidate) {
  auto found = rclone(
      "[work]\ntype = sftp\nhost = files.example.org\nuser = ann\npass = "
      "AbCdEf-obscured\n");
  ASSERT_EQ(found.size(), 1u);
  ImportCandidate expected;
  expected.id = "work";
  expected.name = "work";
  expected.summary = "sftp" + dot + "files.example.org";
  expected.presetID = "rclone-sftp";
  expected.backend = "sftp";
  expected.parameters = {
      {"host", "files.example.org"}, {"user", "ann"}, {"pass", "AbCdEf-obscured"}};
  expected.secretLabel = "Password";
  expected.alreadyObscured = true;
  EXPECT_EQ(found[0], expected);
}

// What rclone 1.60 reads from a file ("rclone --config FILE config dump"): its sections that
// have a type, as candidates would hold them, or nothing when it refuses the file.
struct EngineSection {
  std::string name, type;
  Parameters options;  // without the type
  bool operator==(const EngineSection&) const = default;
};
struct EngineReading {
  bool refused = false;
  std::vector<EngineSection> sections;  // by name
};

std::optional<EngineReading> rcloneDump(const std::filesystem::path& file) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto executable = RcloneDaemon::rcloneExecutableURL().string();
  auto home = "HOME=" + file.parent_path().string();
  std::vector<std::string> arguments{executable, "--config", file.string(), "config", "dump"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> environment{home.data(), nullptr};
  pid_t child = -1;
  int started =
      ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (started != 0) {
    ::close(output[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EngineReading reading;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    reading.refused = true;
    return reading;
  }
  auto dump = JSON::parse(text);
  for (const auto& [name, options] : dump.items()) {
    if (!options.contains("type")) continue;
    EngineSection section{name, options["type"].get<std::string>(), {}};
    for (const auto& [key, value] : options.items())
      if (key != "type") section.options[key] = value.get<std::string>();
    reading.sections.push_back(std::move(section));
  }
  return reading;
}

// The reader takes what rclone takes from a file and refuses what it refuses, saying why and
// where. Each case is also read by rclone itself, so the table stays what rclone does.
TEST(ImportRcloneReader, ReadsWhatRcloneReadsAndRefusesWhatItRefuses) {
  using Reason = ImportSource::Refusal::Reason;
  using Refusal = ImportSource::Refusal;
  const std::string longComment(4094, 'x');
  struct Case {
    Case(std::string name, std::string text, std::vector<EngineSection> sections,
         std::optional<Refusal> refusal = std::nullopt)
        : name(std::move(name)),
          text(std::move(text)),
          sections(std::move(sections)),
          refusal(refusal) {}
    std::string name;
    std::string text;
    std::vector<EngineSection> sections;  // in the file's order
    std::optional<Refusal> refusal;
  };
  std::vector<Case> cases{
      {"only a line feed ends a line; other breaks inside a line stay in it",
       "[a]\ntype=ftp\r\nhost=h1\r\n# port is left to the default\rport = 42922\n"
       "user = good.example\u2028user = evil.example\nx = a\rb\npass = p\vq\fr\u0085s\n",
       {{"a",
         "ftp",
         {{"host", "h1"},
          {"user", "good.example\u2028user = evil.example"},
          {"x", "a\rb"},
          {"pass", "p\vq\fr\u0085s"}}}}},
      {"every Unicode white space is trimmed around lines, keys and values",
       "\v[a]\u2028\ntype = ftp\f\n\u0085host\v=\u00a0h\u2029\r\n",
       {{"a", "ftp", {{"host", "h"}}}}},
      {"tabs and Unicode spaces are trimmed around lines, keys and values",
       "\u00a0[a]\t\n\u3000type = ftp\n host\u2003=\u2002h  \t\n",
       {{"a", "ftp", {{"host", "h"}}}}},
      {"comments are skipped; options before the first section are DEFAULT's",
       "early = 1\n# type = x\n[a]\n; host = no\ntype = ftp\n#host=no\n",
       {{"a", "ftp", {}}}},
      {"DEFAULT with a type is a connection like any other, named so",
       "type = sftp\nhost = d\n[a]\ntype = ftp\n[DEFAULT]\nuser = u\n",
       {{"DEFAULT", "sftp", {{"host", "d"}, {"user", "u"}}}, {"a", "ftp", {}}}},
      {"a section without a name and without options is DEFAULT's",
       "type = sftp\n[]\n# nothing here\n\n[a]\ntype = ftp\n[ ]\n",
       {{"DEFAULT", "sftp", {}}, {"a", "ftp", {}}}},
      {"the first '=' splits, the later one stays in the value",
       "[a]\ntype = ftp\nhost = a=b\n",
       {{"a", "ftp", {{"host", "a=b"}}}}},
      {"a later key replaces an earlier one",
       "[a]\ntype = ftp\nhost = old\nhost = new\n",
       {{"a", "ftp", {{"host", "new"}}}}},
      {"a section name coming back continues that section, later values winning",
       "[a]\ntype = ftp\nhost = old\n[b]\ntype = sftp\n[a]\nhost = new\nuser = u\n",
       {{"a", "ftp", {{"host", "new"}, {"user", "u"}}}, {"b", "sftp", {}}}},
      {"a section without a type gives nothing",
       "[notype]\nhost = h\n[b]\ntype = ftp\n",
       {{"b", "ftp", {}}}},
      {"':' separates like '=', whichever comes first; blanks around a section name go",
       "[ a\t]\ntype: ftp\nhost : h\nuser = a:b\npass: x=y\n",
       {{"a", "ftp", {{"host", "h"}, {"user", "a:b"}, {"pass", "x=y"}}}}},
      {"quoted values are read as the engine reads them",
       "[a]\ntype = ftp\nhost = \"\"\"h\"\"\"\nuser = `a`b`\npass = \"q\"\nport = ``\nx = "
       "\"\"\"ab\n"
       "y = `\n",
       {{"a",
         "ftp",
         {{"host", "h"},
          {"user", "a`b"},
          {"pass", "\"q\""},
          {"port", ""},
          {"x", "\"\"\"ab"},
          {"y", "`"}}}}},
      {"a quoted key is what its quotes hold, the value follows the separator behind them",
       "[a]\ntype = ftp\n\"host\" = x\n`user` = bt\n\"\"\"pass\"\"\" = y\n\" sp \" = v\n"
       "\"port\"junk: 21\n`u:v`=w\n",
       {{"a",
         "ftp",
         {{"host", "x"},
          {"user", "bt"},
          {"pass", "y"},
          {" sp ", "v"},
          {"port", "21"},
          {"u:v", "w"}}}}},
      {"an empty quoted key, or one of a single blank, gives no option",
       "[a]\ntype = ftp\n\"\" = z\n\"\"\"\"\"\"k\"\"\"=v\n` ` = x\n",
       {{"a", "ftp", {}}}},
      {"each '-' key is numbered within its section",
       "- = x\n[a]\ntype = sftp\n- = y\n\"-\" = z\n[b]\ntype = ftp\n-=w\n[b]\n- = v\n",
       {{"a", "sftp", {{"#1", "y"}, {"#2", "z"}}}, {"b", "ftp", {{"#1", "v"}}}}},
      {"a byte-order mark is skipped", "\xEF\xBB\xBF[a]\ntype = ftp\n", {{"a", "ftp", {}}}},
      {"bytes that are not UTF-8 are read, each written as U+FFFD",
       "# caf\xe9\n[caf\xe9]\ntype = sftp\nhost = h\xe2\x82x\xff\nu\xc0ser = \xed\xa0\x80\n",
       {{"caf\ufffd",
         "sftp",
         {{"host", "h\ufffd\ufffdx\ufffd"}, {"u\ufffdser", "\ufffd\ufffd\ufffd"}}}}},
      {"the mark of encryption counts only on the first line that isn't a comment",
       "[a]\ntype = ftp\nRCLONE_ENCRYPT_V0:\n",
       {{"a", "ftp", {{"RCLONE_ENCRYPT_V0", ""}}}}},
      {"nor behind a byte-order mark",
       "\xEF\xBB\xBFRCLONE_ENCRYPT_V0:\n[a]\ntype = ftp\n",
       {{"a", "ftp", {}}}},
      {"a comment's bytes past 4,096 are looked at as a line of their own",
       "#" + longComment + "xRCLONE_ENCRYPT_V0:\n[a]\ntype = ftp\n",
       {},
       Refusal{Reason::encrypted}},
      {"a carriage return that ends those 4,096 bytes goes with the bytes after them",
       "#" + longComment + "\rRCLONE_ENCRYPT_V0:\n[a]\ntype = ftp\n",
       {},
       Refusal{Reason::encrypted}},
      {"a mark that starts within a comment's first 4,096 bytes is part of the comment",
       "#" + longComment + "RCLONE_ENCRYPT_V0:\n[a]\ntype = ftp\n",
       {{"a", "ftp", {}}}},
      {"an empty file gives nothing", "", {}},

      {"an option under a section without a name",
       "[a]\ntype = ftp\n[]\ntype = sftp\n",
       {},
       Refusal{Reason::unnamedSection, 4}},
      {"any line under a blank section name",
       "[ \t]\njunk\n[b]\ntype = ftp\n",
       {},
       Refusal{Reason::unnamedSection, 2}},
      {"a line without a separator",
       "[a]\ntype = sftp\njunkline\n",
       {},
       Refusal{Reason::unreadableLine, 3}},
      {"a line that starts with its separator",
       "[a]\ntype = sftp\r\n\n= v\n",
       {},
       Refusal{Reason::unreadableLine, 4}},
      {"before the first section too",
       ": v\n[a]\ntype = ftp\n",
       {},
       Refusal{Reason::unreadableLine, 1}},
      {"a quoted key without a separator behind it",
       "[a]\ntype = ftp\n\"host\" x\n",
       {},
       Refusal{Reason::unreadableLine, 3}},
      {"a backtick value that isn't closed",
       "[a]\ntype = sftp\nhost = `abc\n",
       {},
       Refusal{Reason::unclosedQuote, 3}},
      {"a triple-quoted value that isn't closed",
       "[a]\ntype = sftp\nhost = \"\"\"abcdef\n",
       {},
       Refusal{Reason::unclosedQuote, 3}},
      {"a quoted key that isn't closed",
       "[a]\ntype = ftp\n\"host = x\n`user = y\n",
       {},
       Refusal{Reason::unclosedQuote, 3}},
      {"an encrypted file",
       "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\n"
       "pLz3pSoL0j0Q2rZq3n3Hn4m0cQ==\n",
       {},
       Refusal{Reason::encrypted}},
      {"one of a later version",
       "\n; note\n  RCLONE_ENCRYPT_V1:\nabc\n",
       {},
       Refusal{Reason::encrypted}},
  };
  TemporaryDirectory folder;
  auto file = folder.path() / "rclone.conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = ImportSource::rcloneConfigReading(c.text);
    EXPECT_EQ(reading.refusal, c.refusal);
    std::vector<EngineSection> found;
    for (const auto& candidate : reading.candidates) {
      EXPECT_EQ(candidate.id, candidate.name);
      found.push_back({candidate.id, candidate.backend, candidate.parameters});
    }
    EXPECT_EQ(found, c.sections);

    writeTextFile(file, c.text);
    auto engine = rcloneDump(file);
    ASSERT_TRUE(engine) << "rclone didn't run";
    EXPECT_EQ(engine->refused, c.refusal.has_value());
    auto byName = [](const EngineSection& a, const EngineSection& b) { return a.name < b.name; };
    std::sort(found.begin(), found.end(), byName);
    std::sort(engine->sections.begin(), engine->sections.end(), byName);
    EXPECT_EQ(engine->sections, found);
  }
}

TEST(ImportRcloneReader, SummariesAndWrappers) {
  auto found = rclone(
      "[plain]\ntype = drive\n"
      "[both]\ntype = webdav\nendpoint = e\nurl = https://dav.example.org/\n"
      "[blank]\ntype = sftp\nhost =\n"
      "[s3]\ntype = s3\nendpoint = s3.example.org\n"
      "[alias]\ntype = alias\nremote = plain:\n"
      "[crypt]\ntype = crypt\n[union]\ntype = union\n[combine]\ntype = combine\n"
      "[chunker]\ntype = chunker\n[compress]\ntype = compress\n[hasher]\ntype = hasher\n"
      "[cache]\ntype = cache\n");
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(named(found, "plain")->summary, "drive");
  EXPECT_EQ(named(found, "plain")->presetID, "rclone-drive");
  EXPECT_EQ(named(found, "both")->summary, "webdav" + dot + "https://dav.example.org/");
  EXPECT_EQ(named(found, "blank")->summary, "sftp" + dot);
  EXPECT_EQ(named(found, "s3")->summary, "s3" + dot + "s3.example.org");
  for (const char* wrapper :
       {"alias", "crypt", "union", "combine", "chunker", "compress", "hasher", "cache"}) {
    SCOPED_TRACE(wrapper);
    ASSERT_NE(named(found, wrapper), nullptr);
    EXPECT_FALSE(named(found, wrapper)->presetID);
    EXPECT_EQ(named(found, wrapper)->backend, wrapper);
  }
}

TEST(ImportRcloneReader, ReadsOnlyWhatItCanTakeFromDisk) {
  TemporaryDirectory folder;
  auto file = folder.path() / "rclone.conf";
  writeTextFile(file, "[a]\ntype = ftp\n");
  EXPECT_EQ(ImportSource::readRcloneConfig(file).size(), 1u);
  EXPECT_TRUE(ImportSource::readRcloneConfig(folder.path() / "missing.conf").empty());
  EXPECT_TRUE(ImportSource::readRcloneConfig(folder.path()).empty());  // a folder
  // Larger than a reader takes: refused, not read in part, and said so.
  writeTextFile(file, "[a]\ntype = ftp\n" + std::string(ImportSource::maximumFileSize, '#') + "\n");
  auto large = ImportSource::rcloneConfigFile(file);
  EXPECT_TRUE(large.candidates.empty());
  EXPECT_EQ(large.refusal, ImportSource::Refusal{ImportSource::Refusal::Reason::tooLarge});
  // A pipe is not waited on.
  auto fifo = folder.path() / "pipe.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ImportSource::readRcloneConfig(fifo).empty());
}

// --- Bookmarks

TEST(ImportBookmarkReader, ProtocolsGiveTheirParameters) {
  struct Case {
    std::string name;
    Bookmark fields;
    Parameters parameters;
    std::optional<std::string> presetID;
    std::string backend;
    std::optional<std::string> secretName;
    std::string secretLabel = "Password";
  };
  std::vector<Case> cases{
      {"s3 on AWS has no endpoint",
       {{{"Protocol", "s3"}, {"Hostname", "s3.amazonaws.com"}, {"Username", "AKIA1"}}},
       {{"access_key_id", "AKIA1"}},
       "s3",
       "s3",
       "secret_access_key",
       "Secret access key"},
      {"s3 on a regional AWS host has no endpoint",
       {{{"Protocol", "s3"}, {"Hostname", "s3.eu-west-1.AmazonAWS.com"}, {"Port", "443"}}},
       {{"access_key_id", ""}},
       "s3",
       "s3",
       "secret_access_key",
       "Secret access key"},
      {"s3 elsewhere keeps its host as the endpoint, even one ending in the AWS name",
       {{{"Protocol", "s3"}, {"Hostname", "notamazonaws.com"}, {"Username", "k"}}},
       {{"access_key_id", "k"}, {"endpoint", "notamazonaws.com"}},
       "s3",
       "s3",
       "secret_access_key",
       "Secret access key"},
      {"davs with a port",
       {{{"Protocol", "davs"},
         {"Hostname", "dav.example.org"},
         {"Port", "443"},
         {"Username", "ann"}}},
       {{"url", "https://dav.example.org:443"}, {"user", "ann"}},
       "webdav-https",
       "webdav",
       "pass"},
      {"dav without a port has no dangling colon",
       {{{"Protocol", "dav"}, {"Hostname", "dav.example.org"}}},
       {{"url", "http://dav.example.org"}, {"user", ""}},
       "webdav-http",
       "webdav",
       "pass"},
      {"dav on an IPv6 address brackets it",
       {{{"Protocol", "dav"}, {"Hostname", "fd00::1"}, {"Port", "8080"}}},
       {{"url", "http://[fd00::1]:8080"}, {"user", ""}},
       "webdav-http",
       "webdav",
       "pass"},
      {"sftp gives the server's parameters without empty ones",
       {{{"Protocol", "sftp"}, {"Hostname", "h"}, {"Username", "u"}}},
       {{"host", "h"}, {"user", "u"}},
       "sftp",
       "sftp",
       "pass"},
      {"a port of another type counts as absent",
       {{{"Protocol", "ftp"}, {"Hostname", "h"}}, 2121},
       {{"host", "h"}},
       "ftp",
       "ftp",
       "pass"},
      {"ftps",
       {{{"Protocol", "ftps"}, {"Hostname", "h"}, {"Port", "990"}}},
       {{"host", "h"}, {"port", "990"}},
       "ftps",
       "ftp",
       "pass"},
      {"smb",
       {{{"Protocol", "smb"}, {"Hostname", "nas"}}},
       {{"host", "nas"}},
       "smb",
       "smb",
       "pass"},
      {"a protocol outside the table is listed, not importable",
       {{{"Protocol", "irods"}, {"Hostname", "h"}}},
       {{"host", "h"}},
       std::nullopt,
       "",
       "pass"},
      {"the table is case-sensitive",
       {{{"Protocol", "SFTP"}, {"Hostname", "h"}}},
       {{"host", "h"}},
       std::nullopt,
       "",
       "pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = bookmark(c.fields);
    EXPECT_EQ(candidate.parameters, c.parameters);
    EXPECT_EQ(candidate.presetID, c.presetID);
    EXPECT_EQ(candidate.backend, c.backend);
    EXPECT_EQ(candidate.secretName, c.secretName);
    EXPECT_EQ(candidate.secretLabel, c.secretLabel);
    EXPECT_EQ(candidate.secret, "");
    EXPECT_FALSE(candidate.alreadyObscured);
  }
}

TEST(ImportBookmarkReader, NamesPathsSummariesAndIds) {
  auto plain = bookmark({{{"Protocol", "sftp"},
                          {"Hostname", "files.example.org"},
                          {"Path", "/srv/data/"},
                          {"Nickname", ""}}});
  EXPECT_EQ(plain.name, "files.example.org");
  EXPECT_EQ(plain.rootPath, "srv/data");
  EXPECT_EQ(plain.summary, "SFTP" + dot + "files.example.org" + dot + "srv/data");
  EXPECT_TRUE(isUUID(plain.id));
  EXPECT_NE(bookmark({{{"Protocol", "sftp"}, {"Hostname", "h"}}}).id,
            bookmark({{{"Protocol", "sftp"}, {"Hostname", "h"}}}).id);

  auto named = bookmark({{{"Protocol", "davs"},
                          {"Hostname", ""},
                          {"Nickname", "Team"},
                          {"Path", "/ignored"},
                          {"UUID", "0A1B-from-file"}},
                         std::nullopt,
                         "//work/dir/"});
  EXPECT_EQ(named.name, "Team");
  EXPECT_EQ(named.id, "0A1B-from-file");
  EXPECT_EQ(named.rootPath, "work/dir");  // the working folder wins over "Path"
  EXPECT_EQ(named.summary, "DAVS" + dot + dot + "work/dir");

  // A protocol of another type leaves the file out.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Protocol", plist_new_uint(22));
  plist_dict_set_item(dict, "Hostname", plist_new_string("h"));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  EXPECT_FALSE(ImportSource::bookmarkCandidate(std::string_view(bytes, length)));
  plist_to_bin_free(bytes);
  plist_free(dict);
}

TEST(ImportBookmarkReader, AFolderKeepsItsBookmarkFilesAndSkipsTheRest) {
  TemporaryDirectory folder;
  auto good = Bookmark{{{"Protocol", "sftp"}, {"Hostname", "a.example.org"}, {"UUID", "A"}}};
  writeTextFile(folder.path() / "a.duck", xmlBookmark(good));
  writeTextFile(folder.path() / "b.duckbookmark",
                binaryBookmark({{{"Protocol", "ftp"}, {"Hostname", "b.example.org"}}}));
  writeTextFile(folder.path() / ".hidden.duck",
                xmlBookmark({{{"Protocol", "smb"}, {"Hostname", "c.example.org"}}}));
  writeTextFile(folder.path() / "notes.txt", xmlBookmark(good));
  writeTextFile(folder.path() / "upper.DUCK", xmlBookmark(good));
  // Left out, while the others are read: no host, a protocol that is no string, not a
  // dictionary, not a property list at all.
  writeTextFile(folder.path() / "nohost.duck", xmlBookmark({{{"Protocol", "sftp"}}}));
  writeTextFile(folder.path() / "number.duck",
                "<plist><dict><key>Protocol</key><integer>1</integer><key>Hostname</key>"
                "<string>h</string></dict></plist>");
  writeTextFile(folder.path() / "array.duck", "<plist><array><string>s</string></array></plist>");
  writeTextFile(folder.path() / "junk.duck", "not a property list");
  std::filesystem::create_directory(folder.path() / "folder.duck");

  auto found = ImportSource::readBookmarks(folder.path());
  std::set<std::string> hosts;
  for (const auto& candidate : found) hosts.insert(candidate.name);
  EXPECT_EQ(hosts, (std::set<std::string>{"a.example.org", "b.example.org", "c.example.org"}));

  // The user chose one file rather than the folder.
  auto single = ImportSource::readBookmarks(folder.path() / "a.duck");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].id, "A");
  EXPECT_TRUE(ImportSource::readBookmarks(folder.path() / "notes.txt").empty());
  EXPECT_TRUE(ImportSource::readBookmarks(folder.path() / "missing").empty());
}

namespace {

// A binary property list of the given objects (each its marker byte and contents; references
// are four bytes wide), the first one on top.
std::string binaryPlist(const std::vector<std::string>& objects) {
  std::string bytes = "bplist00";
  std::vector<uint32_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    bytes += object;
  }
  auto bigEndian = [](uint64_t value, size_t width) {
    std::string out;
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
  };
  uint64_t table = bytes.size();
  for (auto offset : offsets) bytes += bigEndian(offset, 4);
  bytes += std::string(6, '\0') + '\x04' + '\x04' + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
           bigEndian(table, 8);
  return bytes;
}

// An array (marker 0xA) of the given references.
std::string arrayObject(const std::vector<uint32_t>& references) {
  std::string object;
  if (references.size() < 15) {
    object.push_back(static_cast<char>(0xA0 | references.size()));
  } else {
    object += "\xAF\x12";  // the count follows as a four-byte integer
    for (int shift = 24; shift >= 0; shift -= 8)
      object.push_back(static_cast<char>((references.size() >> shift) & 0xFF));
  }
  for (auto reference : references)
    for (int shift = 24; shift >= 0; shift -= 8)
      object.push_back(static_cast<char>((reference >> shift) & 0xFF));
  return object;
}

// A marker of the given kind with its length: in the marker, or after it as an integer.
std::string sizedMarker(unsigned kind, size_t length) {
  std::string marker;
  if (length < 15) {
    marker.push_back(static_cast<char>((kind << 4) | length));
  } else {
    marker.push_back(static_cast<char>((kind << 4) | 0x0F));
    marker += "\x12";  // a four-byte integer
    for (int shift = 24; shift >= 0; shift -= 8)
      marker.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return marker;
}

// An ASCII string (marker 0x5).
std::string stringObject(const std::string& text) {
  return sizedMarker(0x5, text.size()) + text;
}

// A dictionary (marker 0xD) of the given key and value references.
std::string dictObject(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  std::string object = sizedMarker(0xD, entries.size());
  auto reference = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      object.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  for (const auto& entry : entries) reference(entry.first);
  for (const auto& entry : entries) reference(entry.second);
  return object;
}

// A bookmark whose "Extras" hold an array of `references` references to one string of
// `length` bytes.
std::string bookmarkReferringToOneString(size_t references, size_t length) {
  return binaryPlist(
      {dictObject({{1, 4}, {2, 5}, {3, 6}}), stringObject("Protocol"), stringObject("Hostname"),
       stringObject("Extras"), stringObject("sftp"), stringObject("h.example.org"),
       arrayObject(std::vector<uint32_t>(references, 7)), stringObject(std::string(length, 'x'))});
}

}  // namespace

// The plist library reads nesting by recursion and expands every reference: a file nested
// deeper than a bookmark ever is, or one that expands to millions of objects, is refused
// before the library sees it; what a bookmark holds still reads.
TEST(ImportBookmarkReader, DeepOrExpandingPropertyListsAreRefusedUnread) {
  std::vector<std::string> deep;
  for (uint32_t i = 0; i + 1 < 100000; ++i) deep.push_back(arrayObject({i + 1}));
  deep.push_back(arrayObject({}));
  auto binary = binaryPlist(deep);
  EXPECT_LT(binary.size(), ImportSource::maximumFileSize);
  EXPECT_FALSE(ImportSource::bookmarkCandidate(binary));

  std::string xml = "<plist>";
  for (int i = 0; i < 270000; ++i) xml += "<array>";
  for (int i = 0; i < 270000; ++i) xml += "</array>";
  xml += "</plist>";
  EXPECT_LT(xml.size(), ImportSource::maximumFileSize);
  EXPECT_FALSE(ImportSource::bookmarkCandidate(xml));

  // Six levels of sixteen references each to the next: 16^6 objects once expanded.
  std::vector<std::string> expanding;
  for (uint32_t i = 0; i < 6; ++i)
    expanding.push_back(arrayObject(std::vector<uint32_t>(16, i + 1)));
  expanding.push_back(arrayObject({}));
  EXPECT_FALSE(ImportSource::bookmarkCandidate(binaryPlist(expanding)));
  // An array that holds itself.
  EXPECT_FALSE(ImportSource::bookmarkCandidate(binaryPlist({arrayObject({0})})));

  // A bookmark with nested extras, in both forms, as deep as one gets.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Protocol", plist_new_string("sftp"));
  plist_dict_set_item(dict, "Hostname", plist_new_string("h.example.org"));
  plist_t inner = plist_new_dict();
  for (int level = 0; level < 8; ++level) {
    plist_t outer = plist_new_array();
    plist_array_append_item(outer, inner);
    inner = outer;
  }
  plist_dict_set_item(dict, "Extras", inner);
  for (auto* write : {+[](plist_t p, char**b, uint32_t*l) { plist_to_bin(p, b, l); },
                      +[](plist_t p, char**b, uint32_t*l) { plist_to_xml(p, b, l); }}) {
    char* bytes = nullptr;
    uint32_t length = 0;
    write(dict, &bytes, &length);
    auto read = ImportSource::bookmarkCandidate(std::string_view(bytes, length));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "h.example.org");
    std::free(bytes);
  }
  plist_free(dict);
}

// An attribute in single quotes that never closes: the plist library knows only double
// quotes, so it reads every tag after it, and half a million of them took it down.
TEST(ImportBookmarkReader, ASingleQuoteHidesNoDepth) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array x='>";
  while (xml.size() + 7 <= ImportSource::maximumFileSize) xml += "<array>";
  EXPECT_FALSE(ImportSource::bookmarkCandidate(xml));
}

// Where the depth as read here and as the library reads it could part (a processing
// instruction holding "?>" in quotes hides a closing tag from the library, not from a reader
// that doesn't skip quotes there), the count of container tags still bounds it.
TEST(ImportBookmarkReader, ContainerTagsAreCountedWhereverTheyStand) {
  auto withExtras = [](int levels) {
    std::string xml =
        "<plist><dict><key>Protocol</key><string>sftp</string><key>Hostname</key>"
        "<string>h.example.org</string><key>Extras</key>";
    for (int i = 0; i < levels; ++i) xml += "<array><?x \"?></array>\"?>";
    for (int i = 0; i < levels; ++i) xml += "</array>";
    return xml + "</dict></plist>";
  };
  EXPECT_TRUE(ImportSource::bookmarkCandidate(withExtras(8)));
  EXPECT_FALSE(ImportSource::bookmarkCandidate(withExtras(5000)));
}

// The plist library copies a string for every reference to it: a few megabytes referred to
// a few times are already more than any bookmark, and are refused unread.
TEST(ImportBookmarkReader, ExpansionIsBoundedInBytes) {
  constexpr size_t megabytes = 4'000'000;
  struct Case {
    size_t references;
    bool read;
  };
  for (auto [references, read] : {Case{12, true}, Case{17, false}}) {
    SCOPED_TRACE(references);
    auto bytes = bookmarkReferringToOneString(references, megabytes);
    ASSERT_LE(bytes.size(), ImportSource::maximumFileSize);
    auto candidate = ImportSource::bookmarkCandidate(bytes);
    EXPECT_EQ(candidate.has_value(), read);
    if (candidate) EXPECT_EQ(candidate->name, "h.example.org");
  }
}

// The plist library files keys in a hash table whose buckets a file can make collide, and
// moves the rest of a text along for each entity in it: a file of 150,000 keys or a million
// entities took it minutes. Keys are counted in the whole file, entities in each stretch
// between two tags, and a file with more than a bookmark ever holds is refused unread.
TEST(ImportBookmarkReader, KeysAndEntitiesAreBoundedBeforeTheLibraryReadsThem) {
  const std::string head =
      "<plist><dict><key>Protocol</key><string>sftp</string><key>Hostname</key>"
      "<string>h.example.org</string>";
  auto withKeys = [&](size_t dictionaries, size_t keys) {
    std::string xml = head + "<key>Extras</key><array>";
    for (size_t d = 0; d < dictionaries; ++d) {
      xml += "<dict>";
      for (size_t k = 0; k < keys; ++k) xml += "<key>k" + std::to_string(k) + "</key><true/>";
      xml += "</dict>";
    }
    return xml + "</array></dict></plist>";
  };
  auto withNickname = [&](const std::string& text) {
    return head + "<key>Nickname</key><string>" + text + "</string></dict></plist>";
  };
  std::string entities;
  for (int i = 0; i < 254; ++i) entities += "&lt;";
  struct Case {
    std::string name;
    std::string xml;
    std::optional<std::string> read;  // the name read, or nothing when refused
  };
  std::vector<Case> cases{
      {"a dictionary of 4,000 keys", withKeys(1, 4000), "h.example.org"},
      {"two of 2,100 keys each", withKeys(2, 2100), std::nullopt},
      {"one of 5,000 keys", withKeys(1, 5000), std::nullopt},
      {"key tags in a comment count too", head + "<!--" + withKeys(1, 4100) + "--></dict></plist>",
       std::nullopt},
      {"256 entities in one text", withNickname("&amp;&quot;" + entities),
       "&\"" + std::string(254, '<')},
      {"257", withNickname("&amp;&quot;&apos;" + entities), std::nullopt},
      {"a tag between them parts the texts", withNickname(entities + "<!-- -->" + entities),
       std::string(508, '<')},
      {"ampersands count wherever they stand, in an attribute too",
       head + "<key>Nickname</key><string id=\"" + entities + entities +
           "\">n</string></dict></plist>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.xml.size(), ImportSource::maximumFileSize);
    auto candidate = ImportSource::bookmarkCandidate(c.xml);
    ASSERT_EQ(candidate.has_value(), c.read.has_value());
    if (candidate) {
      EXPECT_EQ(candidate->name, *c.read);
    }
  }
}

// A stop asked for ends a reading with nothing found: Cancel and Quit leave no reader running.
TEST(ImportReaders, AStopEndsEveryReaderWithNothingFound) {
  TemporaryDirectory folder;
  writeTextFile(folder.path() / "rclone.conf", "[a]\ntype = ftp\n");
  writeTextFile(folder.path() / "sitemanager.xml",
                siteManager(server({{"Host", "h"}, {"Protocol", "1"}})));
  writeTextFile(
      folder.path() / "Bookmarks/a.duck",
      xmlBookmark({{{"Protocol", "sftp"}, {"Hostname", "h"}}, std::nullopt, std::nullopt}));
  struct Case {
    ImportSource::Kind kind;
    std::filesystem::path path;
  };
  for (auto [kind, path] : {Case{ImportSource::Kind::rclone, folder.path() / "rclone.conf"},
                            Case{ImportSource::Kind::fileZilla, folder.path() / "sitemanager.xml"},
                            Case{ImportSource::Kind::cyberduck, folder.path() / "Bookmarks"}}) {
    ImportSource source(kind);
    SCOPED_TRACE(source.title());
    EXPECT_EQ(source.reading(path).candidates.size(), 1u);
    std::stop_source stop;
    stop.request_stop();
    auto reading = source.reading(path, stop.get_token());
    EXPECT_TRUE(reading.candidates.empty());
    EXPECT_FALSE(reading.refusal);
  }
}

// --- Site manager

TEST(ImportSiteManagerReader, ProtocolsAndLogonTypes) {
  struct Case {
    std::string protocol;
    std::string logon;
    std::optional<std::string> presetID;
    std::string backend;
    bool implicitTLS = false;
  };
  std::vector<Case> cases{
      {"0", "1", "ftps", "ftp"},  // TLS when offered: explicit TLS, never the clear
      {"1", "1", "sftp", "sftp"},   {"1", "5", std::nullopt, ""},  // a key file
      {"2", "1", std::nullopt, ""}, {"3", "1", "ftp", "ftp", true}, {"4", "1", "ftps", "ftp"},
      {"4", "5", "ftps", "ftp"},     // the logon type matters only for SFTP
      {"5", "1", std::nullopt, ""},  // HTTPS
      {"6", "1", "ftp", "ftp"},     {"7", "1", std::nullopt, ""},   {" 1", "1", std::nullopt, ""},
      {"", "1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol '" + c.protocol + "' logon " + c.logon);
    std::map<std::string, std::string> children{
        {"Host", "ftp.example.org"}, {"Port", "21"}, {"User", "ann"}, {"Logontype", c.logon}};
    if (!c.protocol.empty()) children["Protocol"] = c.protocol;
    auto candidate = site(children);
    EXPECT_EQ(candidate.presetID, c.presetID);
    EXPECT_EQ(candidate.backend, c.backend);
    Parameters expected{{"host", "ftp.example.org"}, {"port", "21"}, {"user", "ann"}};
    if (c.implicitTLS) expected["tls"] = "true";
    EXPECT_EQ(candidate.parameters, expected);
    EXPECT_EQ(candidate.secretName, "pass");
    EXPECT_EQ(candidate.summary, "FileZilla" + dot + "ftp.example.org");
    EXPECT_TRUE(isUUID(candidate.id));
    EXPECT_FALSE(candidate.alreadyObscured);
  }

  // Anonymous logon: signs in as "anonymous" with FileZilla's placeholder password (the engine
  // opens no FTP remote without one) and asks for none, even with one stored.
  auto anonymous = site({{"Host", "mirror.example.org"}, {"Protocol", "0"}, {"Logontype", "0"}},
                        "<Pass encoding=\"base64\">c2VjcmV0</Pass>");
  EXPECT_EQ(anonymous.parameters, (Parameters{{"host", "mirror.example.org"},
                                              {"user", "anonymous"},
                                              {"pass", "anonymous@example.com"}}));
  EXPECT_FALSE(anonymous.secretName);
  EXPECT_EQ(anonymous.secret, "");
}

TEST(ImportSiteManagerReader, OnlyStrictBase64PasswordsAreTaken) {
  struct Case {
    std::string pass;
    std::string secret;
  };
  std::vector<Case> cases{
      {"<Pass encoding=\"base64\">c2VjcmV0</Pass>", "secret"},
      {"<Pass encoding=\"base64\">w6lsw6h2ZQ==</Pass>", "\u00e9l\u00e8ve"},
      {"<Pass encoding=\"base64\">c2Vj\ncmV0</Pass>", ""},  // a line break
      {"<Pass encoding=\"base64\"> c2VjcmV0</Pass>", ""},
      {"<Pass encoding=\"base64\">c2VjcmV0=</Pass>", ""},  // not a multiple of four
      {"<Pass encoding=\"base64\">c2=jcmV0</Pass>", ""},   // padding inside
      {"<Pass encoding=\"base64\">c2Vj*mV0</Pass>", ""},
      {"<Pass encoding=\"base64\">/w==</Pass>", ""},  // not UTF-8
      {"<Pass>secret</Pass>", ""},                    // plain text is not taken
      {"<Pass encoding=\"crypt\" pubkey=\"x\">c2VjcmV0</Pass>", ""},
      {"<Pass encoding=\"Base64\">c2VjcmV0</Pass>", ""},
      {"", ""},
      {"<Pass encoding=\"base64\">c2VjcmV0</Pass><Pass encoding=\"base64\">b3RoZXI=</Pass>",
       "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    auto candidate = site({{"Host", "h"}, {"Protocol", "1"}, {"Logontype", "1"}}, c.pass);
    EXPECT_EQ(candidate.secret, c.secret);
    EXPECT_EQ(candidate.secretName, "pass");
  }
}

TEST(ImportSiteManagerReader, FoldersNamesHostsAndRemoteDirectories) {
  auto found = ImportSource::siteManagerCandidates(siteManager(
      server({{"Host", "top.example.org"},
              {"Name", "  Top site \n"},
              {"Protocol", "1"},
              {"RemoteDir", "1 0 4 home 6 alice"}}) +
      "<Folder expanded=\"1\">Work<Folder>Deeper" +
      server({{"Host", "deep.example.org"}, {"Name", ""}, {"Protocol", "1"}}) + "</Folder>" +
      server({{"Host", "no-name.example.org"}, {"Protocol", "1"}}) +
      server({{"Host", ""}, {"Name", "No host"}}) + server({{"Name", "Missing host"}}) +
      "</Folder>" +
      server({{"Host", "cdata.example.org"}, {"Name", "A<![CDATA[ & ]]>B"}, {"Protocol", "1"}})));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, "Top site");
  EXPECT_EQ(found[0].rootPath, "home/alice");
  EXPECT_EQ(found[1].name, "deep.example.org");
  EXPECT_EQ(found[2].name, "no-name.example.org");
  EXPECT_EQ(found[2].rootPath, "");
  EXPECT_EQ(found[3].name, "A & B");
  // Each reading gives the sites new ids.
  auto again = ImportSource::siteManagerCandidates(siteManager(server({{"Host", "h"}})));
  auto third = ImportSource::siteManagerCandidates(siteManager(server({{"Host", "h"}})));
  EXPECT_NE(again[0].id, third[0].id);
}

TEST(ImportSiteManagerReader, RefusesQuietlyWhatItMustNotRead) {
  TemporaryDirectory folder;
  auto file = folder.path() / "sitemanager.xml";
  writeTextFile(file, siteManager(server({{"Host", "h"}, {"Protocol", "1"}})));
  EXPECT_EQ(ImportSource::readSiteManager(file).size(), 1u);

  // Entities declared in a document type are never expanded: such a file is refused.
  writeTextFile(file,
                "<?xml version=\"1.0\"?>\n<!DOCTYPE FileZilla3 [\n"
                "<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
                "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
                "<!ENTITY remote SYSTEM \"file:///etc/passwd\">\n]>\n"
                "<FileZilla3><Servers><Server><Host>&d;</Host><Name>&remote;</Name>"
                "</Server></Servers></FileZilla3>\n");
  EXPECT_TRUE(ImportSource::readSiteManager(file).empty());

  // Larger than a reader takes, though well-formed.
  writeTextFile(file, siteManager(server({{"Host", "h"}}) + "<!--" +
                                  std::string(ImportSource::maximumFileSize, 'x') + "-->"));
  EXPECT_TRUE(ImportSource::readSiteManager(file).empty());

  for (const char* broken :
       {"", "<FileZilla3><Servers><Server><Host>h</Host>", "not xml at all", "<a></b>"}) {
    SCOPED_TRACE(broken);
    EXPECT_TRUE(ImportSource::siteManagerCandidates(broken).empty());
  }
  EXPECT_TRUE(ImportSource::readSiteManager(folder.path() / "missing.xml").empty());
}

TEST(ImportSiteManagerReader, DecodeRemoteDir) {
  std::vector<std::pair<std::string, std::string>> cases{
      {"1 0 4 home 6 alice", "home/alice"},
      {"", ""},
      {"1 3 abc 3 def", "def"},  // the prefix is dropped
      {"1 0 7 my docs", "my docs"},
      {"1 0 4 home 5 alice 3", "home/alice/"},  // a last segment cut short by the end
      {"1 0 10 abc", "abc"},
      {"1 99 abc", ""},
      {"1", ""},
      {"x 0 4 home", ""},
      {"1 x 4 home", ""},
      {"1 0 4 home x 3 abc", "home"},  // stops at the first thing that is no number
      {"1 0 0  3 abc", "/abc"},
      // Lengths count characters: one for a composed é, two for e and its accent.
      {"1 0 4 caf\u00e9 1 x", "caf\u00e9/x"},
      {"1 0 2 e\u0301 1 x", "e\u0301/x"},
      {"1 0 99999999999999999999 abc", ""},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ImportSource::decodeRemoteDir(text), path);
  }
}

TEST(ImportSiteManagerReader, ReadNumber) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> number;
    std::string rest;
  };
  std::vector<Case> cases{
      {"12 34", 12, "34"},
      {"007   x", 7, "x"},
      {"12\tx", 12, "\tx"},  // only blanks are skipped
      {"abc", std::nullopt, "abc"},
      {" 12", std::nullopt, " 12"},
      {"", std::nullopt, ""},
      {"-1", std::nullopt, "-1"},
      {"9223372036854775807 z", INT64_MAX, "z"},
      {"9223372036854775808 z", std::nullopt, "z"},  // too large: none, and moved on
      {"99999999999999999999999", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view cursor = c.text;
    EXPECT_EQ(ImportSource::readNumber(cursor), c.number);
    EXPECT_EQ(cursor, c.rest);
  }
}

// Servers nested in each other's values: every server reads only its own values, so the
// candidates hold no more text than the file and reading stays linear in its size.
TEST(ImportSiteManagerReader, NestedServersReadOnlyTheirOwnValues) {
  const int depth = 3000;
  std::string xml = "<FileZilla3><Servers>";
  for (int i = 0; i < depth; ++i) xml += "<Server><Host>h" + std::to_string(i) + "<Host>";
  for (int i = 0; i < depth; ++i) xml += "</Host></Host></Server>";
  xml += "</Servers></FileZilla3>";
  auto found = ImportSource::siteManagerCandidates(xml);
  ASSERT_EQ(found.size(), size_t(depth));
  size_t total = 0;
  for (const auto& candidate : found) total += candidate.parameters.at("host").size();
  EXPECT_LT(total, xml.size());
  EXPECT_EQ(found[7].parameters.at("host"), "h7");
}

TEST(ImportSiteManagerReader, ChildText) {
  pugi::xml_document document;
  ASSERT_TRUE(
      document.load_string("<Server><Host>a<b>b</b><![CDATA[c]]></Host><Host>second</Host>"
                           "<Empty/></Server>"));
  auto server = document.child("Server");
  EXPECT_EQ(ImportSource::childText("Host", &server), "ac");
  EXPECT_EQ(ImportSource::childText("Empty", &server), "");
  EXPECT_EQ(ImportSource::childText("Missing", &server), "");
  EXPECT_EQ(ImportSource::childText("Host", nullptr), "");
}

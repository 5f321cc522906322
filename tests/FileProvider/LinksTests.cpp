#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "FileProvider/Links.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/RcloneError.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::StubHTTPServer;
using tarnwick::testing::TemporaryDirectory;
using Action = Links::Action;
using Kind = Links::Kind;

namespace {

// The fixed id and display name return in the expected values: the id as the remote's name, as in
// "tk0123456789:Team", and the name in the message about a missing public address.
Connection connection(std::string backend, std::string rootPath = "", std::string presetID = "",
                      std::map<std::string, std::string> publicURLs = {}) {
  Connection result;
  result.id = "tk0123456789";
  result.displayName = "Work Files";
  result.presetID = std::move(presetID);
  result.backend = std::move(backend);
  result.rootPath = std::move(rootPath);
  result.publicURLs = std::move(publicURLs);
  return result;
}

Links::Target target(Connection connection, std::string path) {
  return Links::Target{std::move(connection), std::move(path)};
}

// A client whose engine cannot start: any engine call would fail, so the cases that use it
// show that they need none.
std::shared_ptr<RcloneDaemon> noEngine(const std::filesystem::path& container) {
  RcloneDaemon::Options options;
  options.executable = "/nonexistent/rclone";
  options.container = container;
  options.password = "pw";
  return RcloneDaemon::create(options);
}

// The engine played by a loopback server: a script announces the server as the engine's
// address, and every command is answered from `replies` (an empty object when not scripted).
class StubEngine {
 public:
  using Reply = std::function<StubHTTPServer::Response(const JSON& parameters)>;

  StubEngine()
      : server_([this](const StubHTTPServer::Request& request) {
          // A body that is not JSON is recorded as an empty object, so the handler can still
          // answer it.
          auto parameters = platform::parseJSON(request.body).value_or(JSON::object());
          std::lock_guard lock(mutex_);
          // The leading slash of the request target is cut off, so "/config/get" is recorded and
          // looked up as "config/get".
          calls_.emplace_back(request.target.substr(1), parameters);
          auto found = replies_.find(request.target.substr(1));
          if (found == replies_.end()) return StubHTTPServer::Response{200, {}, "{}"};
          // Runs with the mutex held, so a scripted reply must not call back into reply() or
          // calls().
          return found->second(parameters);
        }) {
    auto script = folder_.path() / "engine.sh";
    // The script prints the line that the daemon waits for to standard error, with the stub
    // server's address in it. It then replaces the shell with sleep, so the process the daemon
    // started stays alive and is the one it later ends.
    tarnwick::testing::writeTextFile(
        script, "#!/bin/sh\nprintf 'NOTICE: Serving remote control on %s\\n' '" + server_.url("/") +
                    "' >&2\nexec /bin/sleep 60\n");
    // Without the execute permission the daemon could not start the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    RcloneDaemon::Options options;
    options.executable = script;
    options.container = folder_.path();
    options.password = "pw";
    daemon_ = RcloneDaemon::create(options);
  }
  // The engine goes while the server can still answer it and the folder with its script still
  // exists.
  ~StubEngine() { daemon_.reset(); }

  // Replaces the earlier answer to the same command, so one test can change the replies between
  // calls.
  void reply(const std::string& command, JSON body, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[command] = [body, status](const JSON&) {
      return StubHTTPServer::Response{status, {}, body.dump()};
    };
  }
  RcloneDaemon& daemon() { return *daemon_; }
  // Returns a copy, so the caller can read it while further requests are being recorded.
  std::vector<std::pair<std::string, JSON>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The order of the members counts. The server's handler uses the mutex, the replies and the
  // calls, so they are declared before it and destroyed after it.
  TemporaryDirectory folder_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::pair<std::string, JSON>> calls_;
  StubHTTPServer server_;
  std::shared_ptr<RcloneDaemon> daemon_;
};

// Turns the error text into a value that can be compared. Other exceptions, such as an
// RcloneError, are not caught here and fail the test, so an unwanted engine call cannot pass as a
// refusal.
template <class Body>
std::string linkError(Body body) {
  try {
    body();
  } catch (const Links::LinkError& error) {
    return error.errorDescription();
  }
  return "(no error)";
}

const std::string noWebPage = "This service didn't say where the file is on the web.";

}  // namespace

// --- Kinds, actions and the text helpers -------------------------------------------------

TEST(Links, KindOfAConnection) {
  // The preset is looked at for s3 alone: "s3-Cloudflare" on azureblob changes nothing. Backend
  // names are compared with their case, so "Dropbox" has no kind.
  struct Case {
    const char* backend;
    const char* preset;
    Kind kind;
  } cases[] = {
      {"s3", "s3-Cloudflare", Kind::r2},
      {"s3", "s3-AWS", Kind::s3},
      {"s3", "", Kind::s3},
      {"b2", "", Kind::signed_},
      {"google cloud storage", "", Kind::signed_},
      {"onedrive", "", Kind::share},
      {"dropbox", "", Kind::share},
      {"webdav", "", Kind::none},
      {"Dropbox", "", Kind::none},
      {"azureblob", "s3-Cloudflare", Kind::signed_},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Links::kind(connection(c.backend, "", c.preset)), c.kind) << c.backend << c.preset;

  // Each kind must survive the way to its raw value and back. The enumerator signed_ has its
  // underscore because signed is a C++ keyword, while its raw value is plain "signed".
  for (Kind kind : {Kind::s3, Kind::r2, Kind::signed_, Kind::share, Kind::none})
    EXPECT_EQ(Links::kindFromRawValue(Links::rawValue(kind)), kind);
  EXPECT_EQ(Links::rawValue(Kind::signed_), "signed");
  for (const char* other : {"S3", "", "signed_", "none ", "public"})
    EXPECT_FALSE(Links::kindFromRawValue(other)) << other;
  // Pins the sizes, so adding or dropping a backend does not go unnoticed.
  EXPECT_EQ(Links::shareCapableBackends().size(), 18u);
  EXPECT_EQ(Links::bucketBackends().size(), 4u);
  EXPECT_EQ(Links::webAppNames(), (std::set<std::string>{"dropbox", "drive", "box"}));
}

TEST(Links, ActionIdentifiersMatchOnlyExactly) {
  // Refresh is the one identifier without the "link" part, which is why
  // "app.tarnwick.link.refresh" is among the near misses below.
  const std::pair<const char*, Action> table[] = {
      {"app.tarnwick.link.public", Action::publicURL},
      {"app.tarnwick.link.s3", Action::s3URL},
      {"app.tarnwick.link.expires1h", Action::expires1h},
      {"app.tarnwick.link.expires1d", Action::expires1d},
      {"app.tarnwick.link.expires7d", Action::expires7d},
      {"app.tarnwick.link.share", Action::share},
      {"app.tarnwick.link.share7d", Action::share7d},
      {"app.tarnwick.link.web", Action::webLink},
      {"app.tarnwick.link.openWeb", Action::openWeb},
      {"app.tarnwick.link.path", Action::path},
      {"app.tarnwick.refresh", Action::refresh},
  };
  for (const auto& [identifier, action] : table) {
    EXPECT_EQ(Links::actionFromIdentifier(identifier), action) << identifier;
    // Tested in both directions with one table, so the two conversions cannot drift apart.
    EXPECT_EQ(Links::identifier(action), identifier);
  }
  for (const char* near :
       {"app.tarnwick.link.openweb", "App.tarnwick.link.public", "app.tarnwick.link.public ",
        "app.tarnwick.link.", "app.tarnwick.link.refresh", "app.tarnwick.link.s3x", ""})
    EXPECT_FALSE(Links::actionFromIdentifier(near)) << near;
}

TEST(Links, NormalizeBaseURL) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"cdn.example.com/", "https://cdn.example.com"},
      {"  https://cdn.example.com///\n", "https://cdn.example.com"},
      {"http://cdn.example.com/media/", "http://cdn.example.com/media"},
      {"HTTPS://CDN.example.com", "HTTPS://CDN.example.com"},
      {"\u00a0ftp.example.com\t", "https://ftp.example.com"},
      {" \t\r\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      // No host, or another scheme: no base address.
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"cdn example.com", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(Links::normalizeBaseURL(text), expected) << text.value_or("(none)");
}

TEST(Links, ConfigValueAndEncodePath) {
  // One entry for each rule: blanks around a value, a value of blanks only, a number instead of a
  // string, and a line break at the end.
  JSON configuration{{"endpoint", " \thttps://s3.example.com\t "},
                     {"region", "   "},
                     {"port", 443},
                     {"line", "value\n"}};
  EXPECT_EQ(Links::configValue(configuration, "endpoint"), "https://s3.example.com");
  EXPECT_EQ(Links::configValue(configuration, "region"), std::nullopt);
  // A number is not converted to text: a value that is no string counts as missing.
  EXPECT_EQ(Links::configValue(configuration, "port"), std::nullopt);
  EXPECT_EQ(Links::configValue(configuration, "missing"), std::nullopt);
  // Only spaces and tabs are trimmed, not line breaks.
  EXPECT_EQ(Links::configValue(configuration, "line"), "value\n");

  // Each component is encoded by itself and the slashes between them stay. Empty components are
  // dropped, so "//a//b/" gives "a/b". The é is two bytes in UTF-8 and becomes %C3%A9.
  const std::pair<const char*, const char*> paths[] = {
      {"a/b c/d", "a/b%20c/d"},
      {"//a//b/", "a/b"},
      {"", ""},
      {"semi;colon?", "semi%3Bcolon%3F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"bad\xff/ok", "bad%FF/ok"},  // not UTF-8: encoded byte by byte
      {"\xC3/\xE2\x82", "%C3/%E2%82"},
  };
  for (const auto& [path, encoded] : paths) EXPECT_EQ(Links::encodePath(path), encoded) << path;
}

TEST(Links, FullPathAndAddressesWithoutTheEngine) {
  TemporaryDirectory container;
  auto daemon = noEngine(container.path());
  struct Case {
    Connection connection;
    std::string path;
    Action action;
    std::string expected;
  };
  const Case cases[] = {
      {connection("s3"), "", Action::path, "/"},
      {connection("s3", "/bucket/"), "", Action::path, "/bucket"},
      {connection("s3", "bucket"), "a/b.txt", Action::path, "/bucket/a/b.txt"},
      {connection("s3"), "bucket/a b.txt", Action::path, "/bucket/a b.txt"},
      {connection("s3"), "bucket", Action::s3URL, "s3://bucket/"},
      {connection("s3", "//bucket/top/"), "a b.txt", Action::s3URL, "s3://bucket/top/a b.txt"},
      {connection("s3", "/", "", {{"bucket", "cdn.example.com/"}}), "bucket/photos/a b.jpg",
       Action::publicURL, "https://cdn.example.com/photos/a%20b.jpg"},
      {connection("s3", "", "", {{"bucket", "https://cdn.example.com/"}}), "bucket",
       Action::publicURL, "https://cdn.example.com"},
      {connection("s3", "", "", {{"bucket", "https://cdn.example.com"}}), "bucket/a//b c#1",
       Action::publicURL, "https://cdn.example.com/a//b%20c%231"},
      {connection("s3", "", "", {{"bucket", "cdn.example.com"}}), "bucket/bad\xff name",
       Action::publicURL, "https://cdn.example.com/bad%FF%20name"},
      {connection("b2", "bucket", "", {{"bucket", "HTTP://files.example.com"}}), "dir/",
       Action::publicURL, "HTTP://files.example.com/dir/"},
      {connection("google cloud storage"), "pics/x.png", Action::publicURL,
       "https://storage.googleapis.com/pics/x.png"},
      {connection("dropbox"), "a", Action::openWeb, ""},
      {connection("dropbox"), "a", Action::refresh, ""},
  };
  // Opening a web page and refreshing are not addresses to copy, so make() answers them with an
  // empty text.
  for (const auto& c : cases)
    EXPECT_EQ(Links::make(c.action, target(c.connection, c.path), *daemon), c.expected)
        << Links::identifier(c.action) << " " << c.path;

  // A root path of slashes alone and an empty item path leave no first component, so there is no
  // bucket to address.
  for (Action action : {Action::publicURL, Action::s3URL}) {
    EXPECT_EQ(linkError([&] { Links::make(action, target(connection("s3", "//"), ""), *daemon); }),
              "Select a file or folder inside a bucket.");
  }
  // An entered address that is only blanks counts as none; R2 has no address of its own.
  auto r2 = connection("s3", "", "s3-Cloudflare", {{"media", "  "}});
  // The message names the bucket and the connection, so the user knows which field to fill in.
  EXPECT_EQ(linkError([&] { Links::make(Action::publicURL, target(r2, "media/a.txt"), *daemon); }),
            "Add the public address of “media” first: open Tarnwick, select Work Files and fill "
            "in Public address.");
}

TEST(Links, PublicAddressReadsTheStoredConnectionAfresh) {
  TemporaryDirectory container;
  auto daemon = noEngine(container.path());
  // The connection handed over has no address for the bucket, and R2 has no default, so the
  // expected address can only come from the stored connection with the same id.
  auto stale = connection("s3", "", "s3-Cloudflare");
  stale.id = "tk00000000aa";  // the other tests' connection stays unstored
  auto stored = stale;
  stored.publicURLs = {{"media", "pub.example.com"}};
  Connection::saveAll({stored});
  EXPECT_EQ(Links::make(Action::publicURL, target(stale, "media/x.txt"), *daemon),
            "https://pub.example.com/x.txt");
}

// --- Through the engine ----------------------------------------------------------------------

TEST(LinksEngine, PublicLinksSendTheExpiry) {
  StubEngine engine;
  engine.reply("operations/publiclink", JSON{{"url", "https://share.example.com/s/abc"}});
  auto item = target(connection("dropbox", "/Team/"), "docs/a.txt");
  // Expiry times are sent in hours: a day is 24h and seven days are 7 × 24 = 168h. A share without
  // an expiry has to leave the parameter out.
  const std::pair<Action, std::optional<std::string>> cases[] = {
      {Action::expires1h, "1h"}, {Action::expires1d, "24h"},    {Action::expires7d, "168h"},
      {Action::share7d, "168h"}, {Action::share, std::nullopt},
  };
  for (const auto& [action, expire] : cases)
    EXPECT_EQ(Links::make(action, item, engine.daemon()), "https://share.example.com/s/abc");
  // A B2 bucket without an entered address is shared by the engine, without expiry.
  EXPECT_EQ(
      Links::make(Action::publicURL, target(connection("b2", "bucket"), "k.txt"), engine.daemon()),
      "https://share.example.com/s/abc");

  auto calls = engine.calls();
  // One call for each action plus one for the bucket, so no link is fetched twice or taken from a
  // cache.
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(calls[i].first, "operations/publiclink");
    // The connection's root path goes into the remote, without its outer slashes, and the item's
    // path is passed on unchanged: "/Team/" becomes "tk0123456789:Team".
    JSON expected{{"fs", "tk0123456789:Team"}, {"remote", "docs/a.txt"}};
    if (cases[i].second) expected["expire"] = *cases[i].second;
    EXPECT_EQ(calls[i].second, expected) << i;
  }
  // Compares the whole object, so an expiry sent by mistake would fail here too.
  EXPECT_EQ(calls.back().second, (JSON{{"fs", "tk0123456789:bucket"}, {"remote", "k.txt"}}));
}

TEST(LinksEngine, ReplyWithoutALinkAndEngineErrors) {
  StubEngine engine;
  auto item = target(connection("box"), "a.txt");
  // A missing, an empty and a non-text url are all successful replies for the engine, but none of
  // them is a link to give to the user.
  for (JSON reply : {JSON::object(), JSON{{"url", ""}}, JSON{{"url", 5}}}) {
    engine.reply("operations/publiclink", reply);
    EXPECT_EQ(linkError([&] { Links::make(Action::share, item, engine.daemon()); }),
              "This service didn't return a link.")
        << reply.dump();
  }
  // Each of the three commands fails with a reply of its own, so the cases below reach the error
  // by different routes.
  engine.reply("operations/publiclink", JSON{{"error", "quota exceeded"}, {"status", 500}}, 500);
  engine.reply("operations/stat", JSON{{"error", "object not found"}, {"status", 404}}, 404);
  engine.reply("config/get", JSON{{"error", "boom"}, {"status", 500}}, 500);
  // Returns the engine's status, or -1 when nothing was thrown. A LinkError would escape and fail
  // the test: an engine failure must not be turned into a message about a missing link.
  auto engineError = [](auto body) {
    try {
      body();
    } catch (const RcloneError& error) {
      return error.status();
    }
    return -1;
  };
  EXPECT_EQ(engineError([&] { Links::make(Action::expires1h, item, engine.daemon()); }), 500);
  EXPECT_EQ(engineError([&] { Links::webLink(item, engine.daemon()); }), 404);
  EXPECT_EQ(engineError([&] {
              Links::make(Action::publicURL, target(connection("s3"), "b/k"), engine.daemon());
            }),
            500);
}

TEST(LinksEngine, DefaultPublicBaseFromTheRemoteConfiguration) {
  StubEngine engine;
  struct Case {
    const char* label;
    Connection connection;
    JSON configuration;
    std::optional<std::string> expected;
  };
  // An endpoint comes first and has the bucket appended as a path. Without one, S3 puts the bucket
  // before the host, with us-east-1 when no region is set, and Azure builds the host from the
  // account. An S3 endpoint comes out with https, whereas the Azure endpoint keeps the http it was
  // entered with.
  const Case cases[] = {
      {"S3 on AWS, no region", connection("s3"), JSON{{"provider", "AWS"}},
       "https://media.s3.us-east-1.amazonaws.com"},
      {"S3 on AWS with region", connection("s3"), JSON{{"region", " eu-west-2 "}},
       "https://media.s3.eu-west-2.amazonaws.com"},
      {"S3 endpoint", connection("s3"), JSON{{"endpoint", "HTTPS://minio.example.com:9000/"}},
       "https://minio.example.com:9000/media"},
      {"S3 endpoint without scheme", connection("s3"), JSON{{"endpoint", "s3.example.com"}},
       "https://s3.example.com/media"},
      {"Azure endpoint", connection("azureblob"),
       JSON{{"endpoint", "http://127.0.0.1:10000/devstore//"}, {"account", "acct"}},
       "http://127.0.0.1:10000/devstore/media"},
      {"Azure account", connection("azureblob"), JSON{{"account", "acct"}},
       "https://acct.blob.core.windows.net/media"},
      {"Azure without either", connection("azureblob"), JSON::object(), std::nullopt},
      {"R2", connection("s3", "", "s3-Cloudflare"), JSON{{"endpoint", "x"}}, std::nullopt},
      {"other backend", connection("onedrive"), JSON::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    engine.reply("config/get", c.configuration);
    EXPECT_EQ(Links::publicBaseURL("media", c.connection, engine.daemon()), c.expected) << c.label;
  }
  // Only S3 and Azure ask the engine, each for the connection's own remote.
  auto calls = engine.calls();
  // Four S3 cases and three Azure cases make seven. R2 and the other backend are answered without
  // a call.
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& [command, parameters] : calls) {
    EXPECT_EQ(command, "config/get");
    EXPECT_EQ(parameters, (JSON{{"name", "tk0123456789"}}));
  }

  // Here the bucket comes from the root path, so the item's whole path is the key, encoded
  // component by component.
  engine.reply("config/get", JSON{{"region", "ap-south-1"}});
  EXPECT_EQ(Links::make(Action::publicURL, target(connection("s3", "media"), "a b/c.txt"),
                        engine.daemon()),
            "https://media.s3.ap-south-1.amazonaws.com/a%20b/c.txt");
}

TEST(LinksEngine, WebPagesOfDropboxDriveAndBox) {
  StubEngine engine;
  struct Case {
    const char* label;
    Connection connection;
    std::string path;
    std::optional<JSON> stat;  // nothing: no engine call expected
    std::string expected;      // the address, or the error text
  };
  // Builds the engine's answer for one item. The ID is left out when none is given, as opposed to
  // being sent empty.
  auto item = [](bool isDir, std::optional<std::string> id) {
    JSON object{{"IsDir", isDir}, {"Name", "x"}};
    if (id) object["ID"] = *id;
    return JSON{{"item", object}};
  };
  // Dropbox addresses a file by its folder and passes the name as the preview parameter, where &
  // and + must be encoded or they would change the query: "x&y+z.txt" becomes "x%26y%2Bz.txt".
  // Drive and Box need the item's ID, and Box also needs to know whether it is a file or a folder.
  const Case cases[] = {
      {"Dropbox file", connection("dropbox"), "a/b c.txt", item(false, "id:1"),
       "https://www.dropbox.com/home/a?preview=b%20c.txt"},
      {"Dropbox file with & in its name", connection("dropbox", "/Team"), "x&y+z.txt",
       item(false, std::nullopt), "https://www.dropbox.com/home/Team?preview=x%26y%2Bz.txt"},
      {"Dropbox top-level file", connection("dropbox"), "a.txt", item(false, std::nullopt),
       "https://www.dropbox.com/home/?preview=a.txt"},
      {"Dropbox folder", connection("dropbox", "Team Files/"), "a/b c", item(true, std::nullopt),
       "https://www.dropbox.com/home/Team%20Files/a/b%20c"},
      {"Dropbox root", connection("dropbox", "/Team Files/"), "", std::nullopt,
       "https://www.dropbox.com/home/Team%20Files"},
      {"Drive item", connection("drive"), "doc", item(false, "1AbC-d_9"),
       "https://drive.google.com/open?id=1AbC-d_9"},
      {"Drive item without ID", connection("drive"), "doc", item(false, std::nullopt), noWebPage},
      {"Drive root", connection("drive", "Projects"), "", std::nullopt,
       "https://drive.google.com/drive/my-drive"},
      {"Box file", connection("box"), "a.txt", item(false, "12345"),
       "https://app.box.com/file/12345"},
      {"Box folder", connection("box"), "dir", item(true, "678"), "https://app.box.com/folder/678"},
      {"Box item without ID", connection("box"), "dir", JSON{{"item", nullptr}}, noWebPage},
      {"Box ID that is no address", connection("box"), "dir", item(true, "a b"), noWebPage},
      {"Box root", connection("box", "Shared"), "", std::nullopt, "https://app.box.com/folder/0"},
      {"no web app", connection("onedrive"), "a.txt", item(false, "X"), noWebPage},
  };
  // The stub engine keeps its calls over all cases, so the expected number is a running total.
  size_t expectedCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.stat) {
      engine.reply("operations/stat", *c.stat);
      ++expectedCalls;
    }
    std::string result;
    try {
      result = Links::make(Action::webLink, target(c.connection, c.path), engine.daemon());
      // Asks a second time through webLink, which must give the same address. It costs one more
      // stat, counted just below, but is not reached when make() has thrown.
      EXPECT_EQ(Links::webLink(target(c.connection, c.path), engine.daemon()).string(), result);
      if (c.stat) ++expectedCalls;
    } catch (const Links::LinkError& error) {
      result = error.errorDescription();
    }
    EXPECT_EQ(result, c.expected);
    auto calls = engine.calls();
    // Checks that a connection's root needs no engine call. The last case also shows that a
    // backend without a web page is still asked once.
    ASSERT_EQ(calls.size(), expectedCalls);
    if (c.stat) {
      EXPECT_EQ(calls.back().first, "operations/stat");
      EXPECT_EQ(calls.back().second["remote"], c.path);
    }
  }
}

TEST(LinksEngine, ServiceAddressesAreSettings) {
  TemporaryDirectory folder;
  StubEngine engine;
  engine.reply("operations/stat", JSON{{"item", {{"IsDir", true}, {"ID", "9"}}}});
  // The main bundle is shared by the whole process, so the former one is kept and put back at the
  // end.
  auto original = platform::Bundle::main();
  // Two usable settings and two that are not. The text that is no address and the suffix that
  // starts with a slash must be ignored in favour of the built-in hosts, since such a suffix would
  // end the host name after the account.
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier, folder.path(),
      JSON{{"TarnwickBoxWebHost", "https://box.example.com/"},
           {"TarnwickDropboxWebHost", "not an address"},
           {"TarnwickS3PublicDomainSuffix", ".example.net"},
           {"TarnwickAzureBlobHostSuffix", "/evil.example.com"}}));
  EXPECT_EQ(Links::webLink(target(connection("box"), "d"), engine.daemon()).string(),
            "https://box.example.com/folder/9");
  EXPECT_EQ(Links::webLink(target(connection("dropbox"), "d"), engine.daemon()).string(),
            "https://www.dropbox.com/home/d");
  // One reply serves both backends: S3 reads the region from it and Azure the account. The S3
  // address is "b", ".s3.", "r" and the suffix put together.
  engine.reply("config/get", JSON{{"account", "acct"}, {"region", "r"}});
  EXPECT_EQ(Links::publicBaseURL("b", connection("s3"), engine.daemon()),
            "https://b.s3.r.example.net");
  EXPECT_EQ(Links::publicBaseURL("b", connection("azureblob"), engine.daemon()),
            "https://acct.blob.core.windows.net/b");
  platform::Bundle::setMain(original);
}

// The real engine: its reply for a backend without public links reaches the caller as the
// engine's error, and the remote's configuration is read as the engine keeps it.
TEST(LinksEngine, RealEngine) {
  TemporaryDirectory container;
  TemporaryDirectory data;
  tarnwick::testing::writeTextFile(data.path() / "a.txt", "hello");
  RcloneDaemon::Options options;
  options.container = container.path();
  auto daemon = RcloneDaemon::create(options);

  // The remote is created under the same id that connection() uses, so the links ask for a remote
  // the engine knows.
  daemon->call("config/create",
               JSON{{"name", "tk0123456789"}, {"type", "local"}, {"parameters", JSON::object()}},
               60);
  auto local = connection("local", data.path().string());
  try {
    Links::make(Action::share, target(local, "a.txt"), *daemon);
    // Without this line, a link made against expectation would let the test pass, as the checks
    // sit in the catch block.
    ADD_FAILURE() << "the local backend made a link";
  } catch (const RcloneError& error) {
    // The status and the wording belong to the engine, so it is checked only that both arrive.
    EXPECT_NE(error.status(), 0);
    EXPECT_FALSE(error.message().empty());
  }

  // Creating a remote under a name that exists replaces its settings, so the same id now serves as
  // an S3 remote and, further down, as an Azure one.
  daemon->call("config/create",
               JSON{{"name", "tk0123456789"},
                    {"type", "s3"},
                    {"parameters", {{"provider", "Minio"}, {"endpoint", "http://127.0.0.1:9/"}}},
                    {"opt", {{"nonInteractive", true}, {"obscure", true}}}},
               60);
  // Stored with http and a slash at the end, the endpoint comes out with https and without it.
  // Only the configuration is read, so nothing has to listen at that address.
  EXPECT_EQ(Links::publicBaseURL("media", connection("s3"), *daemon), "https://127.0.0.1:9/media");
  daemon->call("config/create",
               JSON{{"name", "tk0123456789"},
                    {"type", "azureblob"},
                    {"parameters", {{"account", "acct"}}},
                    {"opt", {{"nonInteractive", true}, {"obscure", true}}}},
               60);
  EXPECT_EQ(Links::publicBaseURL("media", connection("azureblob"), *daemon),
            "https://acct.blob.core.windows.net/media");
}

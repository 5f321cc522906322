// The setup controller against a real engine and servers started on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>

#include "App/Setup/SetupTestSupport.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Process.h"
#include "Support/ServedFolder.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Kind = ConnectionSetup::Phase::Kind;

namespace {

// A fresh Ed25519 key: the private key as PEM text with its line breaks, as a user copies it
// from a file, and the public key as a line of an authorized_keys file.
struct SSHKey {
  std::string privatePEM;
  std::string authorizedKey;
};

SSHKey makeSSHKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &made) != 1)
    throw std::runtime_error("no key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  unsigned char raw[32];
  size_t length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
  auto field = [](std::string_view bytes) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((bytes.size() >> shift) & 0xff));
    return out.append(bytes);
  };
  auto blob = field("ssh-ed25519") + field(std::string_view(reinterpret_cast<char*>(raw), length));
  return {std::string(data, static_cast<size_t>(size)),
          "ssh-ed25519 " + platform::base64Encoded(blob) + "\n"};
}

class EngineSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcloneDaemon::Options options;
    options.container = folder.path() / "container";
    daemon = RcloneDaemon::create(options);
    model = std::make_shared<RecordingSetupModel>(daemon);
  }
  void TearDown() override {
    platform::MainQueue::shared().drain();
    daemon.reset();
  }

  JSON remoteConfig(const std::string& name) {
    return daemon->call("config/get", JSON{{"name", name}}, 60);
  }
  bool remoteExists(const std::string& name) {
    auto reply = daemon->call("config/listremotes", JSON::object(), 60);
    for (const auto& remote : reply.value("remotes", JSON::array()))
      if (remote == name) return true;
    return false;
  }

  TemporaryDirectory folder;
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<RecordingSetupModel> model;
};

TEST_F(EngineSetupTest, WebDAVServerIsCreatedCheckedAndAdded) {
  ServedFolder server("webdav", {});
  auto setup = makeSetup("webdav-http", model);
  setup->setValue("url", "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  runToEnd(setup, [&] { setup->connect(); });

  ASSERT_EQ(setup->phase().kind, Kind::finished) << setup->phase().text;
  ASSERT_EQ(model->addedConnections().size(), 1u);
  EXPECT_EQ(model->addedConnections()[0].presetID, "webdav-http");
  auto config = remoteConfig(setup->remoteID());
  EXPECT_EQ(config.value("type", ""), "webdav");
  EXPECT_EQ(config.value("url", ""), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST_F(EngineSetupTest, SFTPPasswordIsSentAsTypedAndStoredObscured) {
  const std::string password = " two words ";
  ServedFolder server("sftp",
                      {"--user", "tester", "--pass", password, "--authorized-keys", "/dev/null"});
  struct Case {
    std::string password;
    bool opens;
  };
  for (const auto& c : std::vector<Case>{{password, true}, {"wrong", false}}) {
    SCOPED_TRACE(c.password);
    auto setup = makeSetup("sftp", model);
    setup->setValues({{"host", "127.0.0.1"},
                      {"port", std::to_string(server.port())},
                      {"user", "tester"},
                      {"pass", c.password}});
    runToEnd(setup, [&] { setup->connect(); });
    auto config = remoteConfig(setup->remoteID());
    EXPECT_FALSE(config.value("pass", "").empty());
    EXPECT_EQ(config.value("pass", "").find("words"), std::string::npos);
    if (c.opens) {
      EXPECT_EQ(setup->phase().kind, Kind::finished) << setup->phase().text;
    } else {
      ASSERT_EQ(setup->phase().kind, Kind::failed);
      EXPECT_EQ(setup->phase().text.rfind("Tarnwick couldn't open this connection:\n", 0), 0u)
          << setup->phase().text;
      // Cancelling the failed flow removes the remote it made.
      runToEnd(setup, [&] { setup->cancel(); });
      EXPECT_FALSE(remoteExists(setup->remoteID()));
    }
  }
}

// The engine's own wording of an object store's refusals, from a loopback store that answers
// as S3 does.
TEST_F(EngineSetupTest, StoreRefusalsNameTheFieldToFix) {
  auto s3Error = [](int status, const std::string& code, const std::string& message) {
    return StubHTTPServer::Response{
        status,
        {{"Content-Type", "application/xml"}},
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
            message +
            "</Message><RequestId>4442587FB7D0A2F9</RequestId><HostId>h</HostId></Error>"};
  };
  struct Case {
    std::string root;
    StubHTTPServer::Response reply;
    std::string text;
  };
  const std::vector<Case> cases{
      // A key that may use one bucket but not list them all (the policy the S3 guide advises).
      {"", s3Error(403, "AccessDenied", "Access Denied"),
       "This key can't list your buckets. Enter your bucket name under Folder or bucket, then try "
       "again."},
      {"photos", s3Error(404, "NoSuchBucket", "The specified bucket does not exist"),
       "There's no bucket called “photos”. Check the name under Folder or bucket."},
      {"photos", s3Error(403, "AccessDenied", "Access Denied"),
       "This key can't open “photos”. Check the bucket name, and that the key is allowed to use "
       "that bucket."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    StubHTTPServer store([&](const StubHTTPServer::Request&) { return c.reply; });
    auto setup = makeSetup("s3-Other", model);
    setup->setValues({{"endpoint", store.url("/")},
                      {"access_key_id", "AKIAIOSFODNN7EXAMPLE"},
                      {"secret_access_key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}});
    setup->setRootPath(c.root);
    runToEnd(setup, [&] { setup->connect(); });
    ASSERT_FALSE(store.requests().empty()) << "the engine asked the store";
    EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed(c.text));
    EXPECT_EQ(setup->fieldToFix(), "rootPath");
    runToEnd(setup, [&] { setup->cancel(); });
  }
}

// Whether nothing listens on the engine's sign-in address (nothing but the engine would).
bool signInAddressIsFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53682);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The engine's sign-in listener has one fixed address; tests that make it listen take turns,
// also across the test programs that ctest runs side by side.
class SignInListenerTurn {
 public:
  SignInListenerTurn() {
    auto path = std::filesystem::temp_directory_path() / "tarnwick-tests-sign-in-listener.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    // The engine of the test before may still be on its way out with the address.
    waitUntil(signInAddressIsFree);
  }
  ~SignInListenerTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  SignInListenerTurn(const SignInListenerTurn&) = delete;
  SignInListenerTurn& operator=(const SignInListenerTurn&) = delete;

 private:
  int fd_ = -1;
};

TEST_F(EngineSetupTest, ABrowserSignInThatTimesOutLetsGoOfTheSignInListener) {
  SignInListenerTurn turn;
  std::atomic<int> links{0};
  daemon->setOnAuthURL([&](const platform::URL& url) {
    model->link = url;
    ++links;
  });
  auto pid = daemon->call("core/pid", JSON::object(), 60).value("pid", 0);
  ConnectionSetup::Options options;
  options.dialogueTimeout = 5;
  // Each sign-in finds the listener's address free: the one before let go of it.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto setup = makeSetup("drive", model, options);
    runToEnd(setup, [&] { setup->connect(); });
    EXPECT_EQ(links, attempt) << "the engine listened for the browser";
    ASSERT_EQ(setup->phase().kind, Kind::failed);
    EXPECT_TRUE(setup->phase().text.starts_with("Sign-in didn't complete.")) << setup->phase().text;
    EXPECT_TRUE(waitUntil(signInAddressIsFree));
    EXPECT_FALSE(model->link);
    runToEnd(setup, [&] { setup->cancel(); });
  }
  // Let go through the listener itself: the engine went on running.
  EXPECT_EQ(daemon->call("core/pid", JSON::object(), 60).value("pid", 0), pid);
}

// The key pasted with its line breaks, as the SFTP guide asks: the connection opens, and
// the engine still reads its configuration when it starts again.
TEST_F(EngineSetupTest, PastedSFTPKeyConnectsAndSurvivesAnEngineRestart) {
  auto key = makeSSHKey();
  auto keys = folder.path() / "authorized_keys";
  writeTextFile(keys, key.authorizedKey);
  ServedFolder server("sftp", {"--authorized-keys", keys.string()});
  writeTextFile(server.folder() / "hello.txt", "hi");
  daemon->call("config/create",
               JSON{{"name", "tk00000000aa"},
                    {"type", "alias"},
                    {"parameters", {{"remote", folder.path().string()}}},
                    {"opt", {{"nonInteractive", true}}}},
               60);

  auto setup = makeSetup("sftp", model);
  setup->setValues({{"host", "127.0.0.1"},
                    {"port", std::to_string(server.port())},
                    {"user", "tester"},
                    {"key_pem", key.privatePEM}});
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->phase().kind, Kind::finished) << setup->phase().text;

  daemon->stop();
  EXPECT_TRUE(remoteExists("tk00000000aa"));
  EXPECT_TRUE(remoteExists(setup->remoteID()));
  auto listed =
      daemon->call("operations/list", JSON{{"fs", setup->remoteID() + ":"}, {"remote", ""}}, 60);
  ASSERT_EQ(listed["list"].size(), 1u);
  EXPECT_EQ(listed["list"][0]["Name"], "hello.txt");
}

// Any other value with a line break is refused before it reaches the engine, and the form
// says which field holds it.
TEST_F(EngineSetupTest, OtherValuesWithLineBreaksNeverReachTheEngine) {
  std::string label;
  for (const auto& option : presetNamed("sftp").formOptions(capturedBackends().at("sftp"), false))
    if (option.name == "user") label = option.label();
  for (const std::string user : {"ann\nroot", "ann\r\nroot", "ann\rroot"}) {
    auto setup = makeSetup("sftp", model);
    setup->setValues({{"host", "127.0.0.1"}, {"user", user}, {"pass", "secret"}});
    runToEnd(setup, [&] { setup->connect(); });
    ASSERT_EQ(setup->phase().kind, Kind::failed);
    EXPECT_EQ(setup->phase().text,
              "“" + label + "” must be on one line. Remove the line breaks, then try again.");
    EXPECT_EQ(setup->fieldToFix(), std::optional<std::string>("user"));
    EXPECT_FALSE(remoteExists(setup->remoteID()));
  }
}

TEST_F(EngineSetupTest, CancelledBrowserSignInEndsWithoutStoppingTheEngine) {
  SignInListenerTurn turn;
  std::mutex mutex;
  std::condition_variable linked;
  daemon->setOnAuthURL([&](const platform::URL& url) {
    std::lock_guard lock(mutex);
    model->link = url;
    linked.notify_all();
  });
  auto pid = daemon->call("core/pid", JSON::object(), 60).value("pid", 0);
  auto setup = makeSetup("drive", model);
  serveMainQueueWhile([&] {
    platform::MainQueue::shared().sync([&] { setup->connect(); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          linked.wait_for(lock, tarnwick::testing::patience(), [&] { return model->link.has_value(); }));
    }
    platform::MainQueue::shared().sync([&] {
      EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
      setup->cancel();
    });
    setup->waitForSteps();
  });
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
  EXPECT_FALSE(model->link);
  EXPECT_EQ(daemon->call("core/pid", JSON::object(), 60).value("pid", 0), pid);
  EXPECT_FALSE(remoteExists(setup->remoteID()));
}

}  // namespace

// The public addresses of a bucket store's buckets, without a toolkit.

#include <gtest/gtest.h>

#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/MainWindow/PublicAddressModel.h"

namespace tarnwick {
namespace {

using namespace testing;

// Slashes only separate: leading and repeated ones are skipped, so "//photos//2024" still gives
// "photos". A root with nothing but slashes must give nullopt, not an empty bucket name.
TEST(PublicAddressBuckets, TheRootPathsFirstComponentIsTheBucket) {
  struct Case {
    std::string root;
    std::optional<std::string> bucket;
  };
  for (const auto& [root, bucket] : std::vector<Case>{{"", std::nullopt},
                                                      {"/", std::nullopt},
                                                      {"//", std::nullopt},
                                                      {"photos", "photos"},
                                                      {"photos/", "photos"},
                                                      {"/photos/2024/may", "photos"},
                                                      {"//photos//2024", "photos"}})
    EXPECT_EQ(PublicAddressSectionModel::bucketOfRoot(root), bucket) << root;
}

class PublicAddressTest : public ScreenTest {
 protected:
  // The engine's listing of an account's top level: two buckets and a stray file.
  std::unique_ptr<ScriptedEngine> accountEngine(int listingStatus = 200) {
    // The file sits between the two folders, so a filter that drops it must also keep the order of
    // the rest.
    JSON entries = JSON::array({{{"Path", "photos"}, {"Name", "photos"}, {"IsDir", true}},
                                {{"Path", "notes.txt"}, {"Name", "notes.txt"}, {"IsDir", false}},
                                {{"Path", "backups"}, {"Name", "backups"}, {"IsDir", true}}});
    // Any status but 200 swaps the list for an error body. The config/get answer stays the same
    // either way.
    return scriptedEngine(
        {{"operations/list", ScriptedEngine::reply(listingStatus == 200 ? JSON{{"list", entries}}
                                                                        : JSON{{"error", "denied"}},
                                                   listingStatus)},
         {"config/get",
          ScriptedEngine::reply({{"type", "s3"}, {"provider", "AWS"}, {"region", "eu-west-1"}})}});
  }
  // Counts by command name in what the engine has recorded, so a test can show that no listing was
  // asked for.
  int listings(ScriptedEngine& engine) {
    auto commands = engine.commands();
    return static_cast<int>(std::count(commands.begin(), commands.end(), "operations/list"));
  }

  // Tests copy this before they give it a root or an address of its own.
  Connection bucketStore =
      makeConnection("tk0000000001", "Bucket", true, 1'700'000'000, "s3", "s3");
};

// With "media/2024/" the bucket is read from the root itself, so the list is there as soon as
// appear() returns, without waiting for the engine.
TEST_F(PublicAddressTest, ARootWithABucketNeedsNoListing) {
  auto engine = accountEngine();
  auto limited = bucketStore;
  limited.rootPath = "media/2024/";
  auto model = modelWith(*engine, {limited});
  PublicAddressSectionModel section(*model, limited);
  EXPECT_FALSE(section.buckets());  // not known before it comes on screen
  section.appear();
  ASSERT_TRUE(section.buckets());
  EXPECT_EQ(*section.buckets(), std::vector<std::string>{"media"});
  // Settling first gives a listing started in the background time to be recorded; a count taken
  // straight after appear() could miss it.
  settle();
  EXPECT_EQ(listings(*engine), 0);
}

// Both "" and "/" name no bucket, so the section has to ask the engine. Until the answer arrives
// buckets() stays empty, which is different from holding an empty list.
TEST_F(PublicAddressTest, AWholeAccountListsItsTopLevelFolders) {
  for (const char* root : {"", "/"}) {
    auto engine = accountEngine();
    auto account = bucketStore;
    account.rootPath = root;
    auto model = modelWith(*engine, {account});
    PublicAddressSectionModel section(*model, account);
    section.appear();
    EXPECT_FALSE(section.buckets());  // the spinner while it lists
    settle();
    ASSERT_TRUE(section.buckets());
    // Only entries with IsDir set become buckets, in the engine's order, so notes.txt is dropped.
    EXPECT_EQ(*section.buckets(), (std::vector<std::string>{"photos", "backups"}));
    EXPECT_FALSE(section.showsNoBuckets());
    // Takes the last request as the listing, so this relies on nothing else being sent after it.
    // The remote name ends at the colon, which asks for the account's top level.
    auto body = platform::parseJSON(engine->requests().back().body).value();
    EXPECT_EQ(body["fs"], "tk0000000001:");
  }
}

// A failure must end in a known result. If buckets() stayed nullopt, the section would look as if
// it were still listing.
TEST_F(PublicAddressTest, AFailedListingShowsNoBuckets) {
  auto engine = accountEngine(500);
  auto model = modelWith(*engine, {bucketStore});
  PublicAddressSectionModel section(*model, bucketStore);
  section.appear();
  settle();
  ASSERT_TRUE(section.buckets());
  EXPECT_TRUE(section.showsNoBuckets());
}

// The model holds no connections here and the section never appears, so the footer has to come
// from the connection passed in. The two connections share their last argument, "s3", and differ
// in the one before it.
TEST_F(PublicAddressTest, CloudflareGetsItsOwnHint) {
  auto engine = accountEngine();
  auto model = modelWith(*engine, {});
  auto r2 = makeConnection("tk0000000002", "R2", true, 1'700'000'000, "s3-Cloudflare", "s3");
  EXPECT_NE(PublicAddressSectionModel(*model, r2).footer().find("Cloudflare (R2 › bucket"),
            std::string::npos);
  auto other = PublicAddressSectionModel(*model, bucketStore).footer();
  EXPECT_EQ(other.find("Cloudflare"), std::string::npos);
  EXPECT_NE(other.find("Leave a bucket empty"), std::string::npos);
}

TEST_F(PublicAddressTest, CommitSavesOnlyAChangedTextTrimmedAndBlankRemoves) {
  auto engine = accountEngine();
  auto stored = bucketStore;
  stored.publicURLs = {{"photos", "https://cdn.example.org"}};
  auto model = modelWith(*engine, {stored});
  int saves = 0;
  // Each announcement of the connections property counts as a save, which is how a step that
  // should change nothing is told apart from one that rewrites the same address.
  model->subscribe([&](AppModel::Property property) {
    if (property == AppModel::Property::connections) ++saves;
  });
  auto current = [&] { return model->connections()[0].publicURLs; };

  // The steps run in order on one model, each starting from what the last one left. The third
  // trims its spaces and newline before storing. The fourth trims to nothing, so the "photos"
  // entry is erased rather than kept blank. The fifth then finds no address, so an empty text is
  // no change and saves nothing.
  struct Step {
    std::string typed;
    bool viaReturn;
    std::map<std::string, std::string> after;
    bool saved;
  };
  // Each step is a field made from the connection as the model then holds it.
  for (const auto& step : std::vector<Step>{
           {"https://cdn.example.org", true, {{"photos", "https://cdn.example.org"}}, false},
           {"https://cdn.example.org", false, {{"photos", "https://cdn.example.org"}}, false},
           {"  https://media.example.org \n",
            true,
            {{"photos", "https://media.example.org"}},
            true},
           {" \t ", false, {}, true},
           {"", true, {}, false},
       }) {
    // The counter runs on through all the steps, so each one is compared with its own starting
    // value.
    int before = saves;
    {
      PublicAddressFieldModel field(*model, model->connections()[0], "photos");
      field.appear();
      EXPECT_EQ(field.text(), current().contains("photos") ? current().at("photos") : "");
      field.setText(step.typed);
      if (step.viaReturn) {
        field.commit();
        // Checked before settle(): a commit must show in the model by the time it returns.
        EXPECT_EQ(current(), step.after) << step.typed;
      }
      // After Return the stored address may have moved on, so the field gets the current
      // connection before disappear() commits a second time.
      field.setConnection(model->connections()[0]);
      field.disappear();  // leaving the screen commits too
    }
    settle();
    EXPECT_EQ(current(), step.after) << step.typed;
    EXPECT_EQ(saves > before, step.saved) << step.typed;
  }
  // Read back from storage rather than from the model, to show that the removal was written out.
  // The connection itself must outlive its last address for saved[0] to exist.
  auto saved = Connection::readAll().connections;
  EXPECT_TRUE(saved[0].publicURLs.empty());
}

TEST_F(PublicAddressTest, AFieldOfARemovedConnectionSavesNothing) {
  auto engine = accountEngine();
  auto other = makeConnection("tk0000000002", "Other");
  auto model = modelWith(*engine, {bucketStore, other});
  {
    PublicAddressFieldModel field(*model, bucketStore, "photos");
    field.appear();
    field.setText("https://edited.example.org");
    // The connection goes while the field still holds an unsaved edit. disappear() isn't called,
    // so the end of the block is what takes the field away.
    onWorker([&] { model->deleteConnection(bucketStore); });
    // Goes away with its pane, still showing: leaving commits, but there is nothing to save to.
  }
  settle();
  // The late commit must neither bring the deleted connection back nor land on the other one,
  // which has now moved to index 0.
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_TRUE(model->connections()[0].publicURLs.empty());
}

// The address is built from the bucket and the region in the config/get answer: "photos" and
// "eu-west-1" give the host photos.s3.eu-west-1.amazonaws.com. Until that answer is in, the
// example is shown.
TEST_F(PublicAddressTest, PlaceholderIsTheServicesOwnAddressElseAnExample) {
  auto engine = accountEngine();
  auto model = modelWith(*engine, {bucketStore});
  PublicAddressFieldModel field(*model, bucketStore, "photos");
  EXPECT_EQ(field.placeholder(), PublicAddressFieldModel::exampleAddress);
  field.appear();
  settle();
  EXPECT_EQ(field.placeholder(), "https://photos.s3.eu-west-1.amazonaws.com");

  // The engine's configuration can't be read: the example stands in.
  auto broken = scriptedEngine({{"config/get", ScriptedEngine::reply({{"error", "x"}}, 500)}});
  auto other = modelWith(*broken, {bucketStore});
  PublicAddressFieldModel unknown(*other, bucketStore, "photos");
  unknown.appear();
  settle();
  // own() stays empty after the failed read, and that is what makes the placeholder fall back.
  EXPECT_FALSE(unknown.own());
  EXPECT_EQ(unknown.placeholder(), PublicAddressFieldModel::exampleAddress);
}

}  // namespace
}  // namespace tarnwick

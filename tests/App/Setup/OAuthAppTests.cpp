/*
 * Checks how sign-in credentials get from the main bundle's information keys into the built-in
 * presets. Each test first installs a bundle through InfoKeys, because infoPlistString and the
 * OAuthApp functions read whatever bundle is main at that moment. The resulting sets are then
 * passed to Preset::makeBuiltIn, and the tests look at the fixed values of the presets it returns.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "App/Setup/OAuthApp.h"
#include "App/Setup/Preset.h"
#include "Platform/Foundation/Bundle.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

// Installs a main bundle with the given information keys for the test's lifetime.
class InfoKeys {
 public:
  // The bundle is process-wide state, so the object must outlive every lookup that depends on its
  // keys.
  explicit InfoKeys(JSON info) {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier, folder_.path(), std::move(info)));
  }
  // Runs before folder_ is destroyed, so the main bundle is cleared while its directory still
  // exists. It resets to null and does not restore an earlier bundle, so these objects must not be
  // nested.
  ~InfoKeys() { platform::Bundle::setMain(nullptr); }

 private:
  testing::TemporaryDirectory folder_;
};

// The result refers into the vector passed in, which therefore has to outlive it; a temporary
// would not do.
const Preset& preset(const std::vector<Preset>& presets, const std::string& id) {
  auto found = std::find_if(presets.begin(), presets.end(),
                            [&](const Preset& preset) { return preset.id == id; });
  EXPECT_NE(found, presets.end()) << id;
  return *found;
}

// A usable value is a non-empty string, returned with its blanks. "$(NAME)" is a build setting
// that was never filled in and counts as absent, while a dollar sign alone is ordinary text.
TEST(OAuthAppTests, InfoStringsOnlyWhenUsable) {
  InfoKeys keys({{"Set", " with blanks "},
                 {"Unsubstituted", "$(TARNWICK_BOX_SECRET)"},
                 {"DollarOnly", "$TARNWICK"},
                 {"Empty", ""},
                 {"Number", 42},
                 {"Flag", true},
                 {"Object", {{"a", "b"}}}});
  EXPECT_EQ(infoPlistString("Set"), " with blanks ");
  EXPECT_EQ(infoPlistString("DollarOnly"), "$TARNWICK");
  for (const char* key : {"Unsubstituted", "Empty", "Number", "Flag", "Object", "Missing"})
    EXPECT_EQ(infoPlistString(key), std::nullopt) << key;
}

// A set is all or nothing: if either half is absent or unusable, the result is empty, not a map
// with one entry.
TEST(OAuthAppTests, ASetNeedsBothItsIdentifierAndItsSecret) {
  InfoKeys keys({{OAuthApp::boxClientIDKey, "box-id"},
                 {OAuthApp::boxClientSecretKey, " box secret "},
                 // An identifier alone, a secret alone, and an unsubstituted secret.
                 {OAuthApp::dropboxClientIDKey, "dropbox-id"},
                 {OAuthApp::googleClientSecretKey, "google-secret"},
                 {OAuthApp::microsoftClientIDKey, "microsoft-id"},
                 {OAuthApp::microsoftClientSecretKey, "$(MICROSOFT_SECRET)"}});
  EXPECT_EQ(OAuthApp::box(),
            (OAuthApp::CredentialSet{{"client_id", "box-id"}, {"client_secret", " box secret "}}));
  EXPECT_TRUE(OAuthApp::dropbox().empty());
  EXPECT_TRUE(OAuthApp::google().empty());
  EXPECT_TRUE(OAuthApp::microsoft().empty());

  auto presets = Preset::makeBuiltIn(OAuthApp::dropbox(), OAuthApp::google(), OAuthApp::microsoft(),
                                     OAuthApp::box());
  EXPECT_EQ(preset(presets, "box").fixed, OAuthApp::box());
  for (const char* id : {"dropbox", "drive", "sharepoint"})
    EXPECT_TRUE(preset(presets, id).fixed.empty()) << id;
  // This value is the preset's own and does not depend on credentials, so it is present even when
  // the Microsoft set is empty.
  EXPECT_EQ(preset(presets, "onedrive").fixed,
            (Preset::Values{{"disable_site_permission", "true"}}));
}

// Each provider has different values because makeBuiltIn takes its four sets by position: two
// swapped arguments would compile and show up only here.
TEST(OAuthAppTests, EverySignInPresetCarriesItsOwnSet) {
  InfoKeys keys({{OAuthApp::dropboxClientIDKey, "d-id"},
                 {OAuthApp::dropboxClientSecretKey, "d-secret"},
                 {OAuthApp::googleClientIDKey, "g-id"},
                 {OAuthApp::googleClientSecretKey, "g-secret"},
                 {OAuthApp::microsoftClientIDKey, "m-id"},
                 {OAuthApp::microsoftClientSecretKey, "m-secret"},
                 {OAuthApp::boxClientIDKey, "b-id"},
                 {OAuthApp::boxClientSecretKey, "b-secret"}});
  auto presets = Preset::makeBuiltIn(OAuthApp::dropbox(), OAuthApp::google(), OAuthApp::microsoft(),
                                     OAuthApp::box());
  auto set = [](const char* id, const char* secret) {
    return Preset::Values{{"client_id", id}, {"client_secret", secret}};
  };
  EXPECT_EQ(preset(presets, "dropbox").fixed, set("d-id", "d-secret"));
  EXPECT_EQ(preset(presets, "drive").fixed, set("g-id", "g-secret"));
  EXPECT_EQ(preset(presets, "sharepoint").fixed, set("m-id", "m-secret"));
  auto onedrive = set("m-id", "m-secret");
  // The credentials are added to the preset's own fixed value and do not replace it.
  onedrive["disable_site_permission"] = "true";
  EXPECT_EQ(preset(presets, "onedrive").fixed, onedrive);
  EXPECT_EQ(preset(presets, "box").fixed, set("b-id", "b-secret"));
}

}  // namespace
}  // namespace tarnwick

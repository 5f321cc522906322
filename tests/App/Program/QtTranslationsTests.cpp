// Qt's own texts follow the language set for the application.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>

#include "App/Program/QtTranslations.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Support/QtTestSupport.h"

namespace tarnwick {
namespace {

class QtTranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtApplication(); }
  void TearDown() override {
    if (translator_) {
      QCoreApplication::removeTranslator(translator_);
      delete translator_;
    }
    platform::UserDefaults::standard()->remove("AppleLanguages");
  }
  QTranslator* install(const std::string& code) {
    if (translator_) {
      QCoreApplication::removeTranslator(translator_);
      delete translator_;
    }
    platform::UserDefaults::standard()->set("AppleLanguages", JSON::array({code}));
    translator_ = installQtTranslations(testing::qtApplication());
    return translator_;
  }
  QTranslator* translator_ = nullptr;
};

TEST_F(QtTranslationsTest, StandardButtonsAndFieldMenusSpeakTheChosenLanguage) {
  ASSERT_TRUE(install("de"));
  QDialogButtonBox buttons(QDialogButtonBox::Cancel);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "Abbrechen");
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Copy"), "&Kopieren");

  ASSERT_TRUE(install("ja"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "キャンセル");
}

TEST_F(QtTranslationsTest, EveryLanguageOfTheApplicationHasQtsTranslation) {
  for (const auto& language : appLanguages()) {
    if (language.code == "en") continue;
    auto* translator = install(language.code);
    ASSERT_TRUE(translator) << language.code << ": Qt's translation is missing";
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel") << language.code;
  }
  EXPECT_EQ(install("en"), nullptr);
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

}  // namespace
}  // namespace tarnwick

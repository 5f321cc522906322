/*
 * Checks how a storage region's value and help text become a short label and a flag. shortLabel
 * cuts the help text down to one readable line, countryCode looks for a known place and then for
 * hints in the value, and flag turns the code into an emoji; regionLabel gives label and flag
 * together. Each step is tested with small tables, and the last test runs regionLabel over the S3
 * regions in the engine's saved provider listing.
 */
#include <gtest/gtest.h>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/RegionLabels.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick {
namespace {

// Three different globes: this one means that nothing was recognised, the next stands for "GLOBAL"
// and the last for "ASIA".
const std::string globe = "\U0001F310";
const std::string globeEurope = "\U0001F30D";
const std::string globeAsia = "\U0001F30F";

// Builds expected flags with the function under test, so these tables check only which country is
// chosen. The emoji themselves are compared with literal code points in CountryCodesAndFlags.
std::string flagOf(const char* code) {
  return flag(std::string(code));
}

TEST(RegionLabelsTests, ShortLabels) {
  struct Case {
    const char* value;
    const char* help;
    const char* label;
  };
  // The first line that is not blank is used, trimmed, unless it speaks of the default and another
  // line follows. One full stop, the word "Region" and a vendor prefix are then dropped, and an
  // empty result falls back to the value. Each prefix is tried once, Linode before Akamai: "Akamai
  // Linode Chicago" loses only "Akamai", since Linode's turn has passed, while "Linode Akamai
  // Chicago" loses both.
  const Case cases[] = {
      {"us-east-1",
       "The default endpoint - a good choice if you are unsure.\nUS East (N. Virginia)",
       "US East (N. Virginia)"},
      {"x", "THE DEFAULT one\n  second line  \nthird", "second line"},
      {"x", "The default endpoint", "The default endpoint"},
      {"x", "\n \t\n  Paris, France\t\nmore", "Paris, France"},
      {"eu-central-1", "", "eu-central-1"},
      {"eu-central-1", " \n\t", "eu-central-1"},
      {"x", "EU Region.", "EU"},
      {"x", "EU Region", "EU"},
      {"x", "EU region", "EU region"},  // only the capitalised word goes
      {"x", "Frankfurt.", "Frankfurt"},
      {"x", "Frankfurt..", "Frankfurt."},
      {"x", "Wasabi Region.", "x"},  // nothing left
      {"s3.eu-central-1.wasabisys.com", "Wasabi EU Central 1 (Amsterdam)",
       "EU Central 1 (Amsterdam)"},
      {"x", "Akamai Linode Chicago", "Linode Chicago"},  // prefixes are removed in table order
      {"x", "Linode Akamai Chicago", "Chicago"},
      {"x", "DigitalOcean Spaces Frankfurt", "Frankfurt"},
      {"x", "Hetzner", "Hetzner"},  // a prefix ends in a blank
  };
  for (const auto& test : cases)
    EXPECT_EQ(shortLabel(test.value, test.help), test.label) << test.help;
}

TEST(RegionLabelsTests, Flags) {
  struct Case {
    const char* value;
    const char* help;
    std::string flag;
  };
  // A place name is the strongest hint, then come codes in the value or text, then wide areas such
  // as Europe or Asia, and last the plain globe. The text is matched without regard to case. In
  // the last row the help is empty, so the country can only come from the value.
  const Case cases[] = {
      {"eu-central-1", "Frankfurt", flagOf("DE")},  // the place wins over the value
      {"us-west-2", "US West (Oregon)", flagOf("US")},
      {"us-west-9", "Somewhere", flagOf("US")},
      {"x", "Frankfurt, Europe", flagOf("DE")},
      {"x", "Central Europe", flagOf("EU")},
      {"eu-1", "Somewhere", flagOf("EU")},
      {"s3.eu-2.example.com", "Somewhere", flagOf("EU")},
      {"x", "Global Accelerate", globeEurope},
      {"x", "GLOBAL endpoint", globeEurope},
      {"x", "Transfer acceleration: ACCELERATE", globeEurope},
      {"ap-east-9", "Somewhere", globeAsia},
      {"x", "Asia Pacific", globeAsia},
      {"x", "Somewhere", globe},
      {"tw-1", "Somewhere", flagOf("TW")},
      {"x", "Region tw north", flagOf("TW")},
      {"au-1", "Somewhere", flagOf("AU")},
      {"jp-1", "Somewhere", flagOf("JP")},
      {"uk-1", "Somewhere", flagOf("GB")},
      {"ru-1", "Somewhere", flagOf("RU")},
      {"s3.ru-1.example", "Somewhere", flagOf("RU")},
      {"x", "São Paulo", flagOf("BR")},
      {"x", "SAO PAULO", flagOf("BR")},
      {"x", "Storage (BR)", flagOf("BR")},
      {"x", "Causa region", flagOf("US")},   // "usa" also inside a word
      {"x", "Status page", globe},           // but " us " only as a word
      {"x", "Status region", flagOf("US")},  // and "us region" anywhere
      {"x", "Ohio", flagOf("US")},
      {"x", "the us region", flagOf("US")},
      {"x", "US", flagOf("US")},  // the blanks around the search text
      {"mexico-1", "", flagOf("MX")},
  };
  for (const auto& test : cases) {
    auto result = regionLabel(test.value, test.help);
    // Prints both inputs, because many rows share the value "x" or the help "Somewhere".
    EXPECT_EQ(result.flag, test.flag) << test.value << " / " << test.help;
  }
  // With nothing recognised, the label still comes from the help text; the value "zz-9" would be
  // used only if no text were left.
  auto unknown = regionLabel("zz-9", "Nowhere known");
  EXPECT_EQ(unknown.flag, globe);
  EXPECT_EQ(unknown.label, "Nowhere known");
}

TEST(RegionLabelsTests, CountryCodesAndFlags) {
  // No code at all gives the plain globe, whereas an empty code, checked below, gives an empty
  // string.
  EXPECT_EQ(flag(std::nullopt), globe);
  // "GLOBAL" and "ASIA" are whole words with a globe of their own and must not be converted letter
  // by letter.
  EXPECT_EQ(flag(std::string("GLOBAL")), globeEurope);
  EXPECT_EQ(flag(std::string("ASIA")), globeAsia);
  // Each letter is shifted by 0x1F1A5 to its regional indicator: D is 0x44 and becomes 0x1F1E9, E
  // is 0x45 and becomes 0x1F1EA. A pair of these is displayed as one flag.
  EXPECT_EQ(flag(std::string("DE")), "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(flag(std::string("EU")), "\U0001F1EA\U0001F1FA");
  EXPECT_EQ(flag(std::string("")), "");
  // Shifts past the last scalar are left out.
  EXPECT_EQ(flag(std::string("A\U000FFFFF")), "\U0001F1E6");

  // Every place keyword of the table, in its table order; each one alone names its country.
  const std::pair<const char*, const char*> places[] = {
      {"amsterdam", "NL"},      {"frankfurt", "DE"},     {"berlin", "DE"},
      {"falkenstein", "DE"},    {"nuremberg", "DE"},     {"munich", "DE"},
      {"london", "GB"},         {"dublin", "IE"},        {"ireland", "IE"},
      {"paris", "FR"},          {"milan", "IT"},         {"madrid", "ES"},
      {"logrono", "ES"},        {"zurich", "CH"},        {"stockholm", "SE"},
      {"helsinki", "FI"},       {"warsaw", "PL"},        {"oslo", "NO"},
      {"copenhagen", "DK"},     {"vienna", "AT"},        {"brussels", "BE"},
      {"prague", "CZ"},         {"lisbon", "PT"},        {"istanbul", "TR"},
      {"moscow", "RU"},         {"virginia", "US"},      {"ohio", "US"},
      {"oregon", "US"},         {"california", "US"},    {"texas", "US"},
      {"san francisco", "US"},  {"new york", "US"},      {"lenexa", "US"},
      {"dallas", "US"},         {"chicago", "US"},       {"atlanta", "US"},
      {"seattle", "US"},        {"ashburn", "US"},       {"los angeles", "US"},
      {"miami", "US"},          {"newark", "US"},        {"fremont", "US"},
      {"phoenix", "US"},        {"toronto", "CA"},       {"montreal", "CA"},
      {"canada", "CA"},         {"são paulo", "BR"},     {"sao paulo", "BR"},
      {"brazil", "BR"},         {"mexico", "MX"},        {"santiago", "CL"},
      {"tokyo", "JP"},          {"osaka", "JP"},         {"seoul", "KR"},
      {"singapore", "SG"},      {"sydney", "AU"},        {"melbourne", "AU"},
      {"mumbai", "IN"},         {"hyderabad", "IN"},     {"bangalore", "IN"},
      {"chennai", "IN"},        {"hong kong", "HK"},     {"taiwan", "TW"},
      {"hangzhou", "CN"},       {"shanghai", "CN"},      {"qingdao", "CN"},
      {"beijing", "CN"},        {"shenzhen", "CN"},      {"zhangjiakou", "CN"},
      {"huhehaote", "CN"},      {"hohhot", "CN"},        {"chengdu", "CN"},
      {"guangzhou", "CN"},      {"wulanchabu", "CN"},    {"heyuan", "CN"},
      {"jakarta", "ID"},        {"kuala lumpur", "MY"},  {"bangkok", "TH"},
      {"manila", "PH"},         {"dubai", "AE"},         {"abu dhabi", "AE"},
      {"bahrain", "BH"},        {"tel aviv", "IL"},      {"riyadh", "SA"},
      {"cape town", "ZA"},      {"johannesburg", "ZA"},  {"tehran", "IR"},
      {"auckland", "NZ"},       {"vancouver", "CA"},     {"fortaleza", "BR"},
      {"silicon valley", "US"}, {"north america", "US"}, {"petersburg", "RU"},
      {"ulaanbaatar", "MN"},    {"mongolia", "MN"},      {"bishkek", "KG"},
      {"kyrgyzstan", "KG"},     {"almaty", "KZ"},        {"kazakhstan", "KZ"},
      {"tashkent", "UZ"},       {"uzbekistan", "UZ"},    {"nanjing", "CN"},
      {"chongqing", "CN"},      {"guiyang", "CN"},       {"hongkong", "HK"},
      {"lagos", "NG"},          {"nigeria", "NG"},       {"ho chi minh", "VN"},
      {"vietnam", "VN"},        {"hanoi", "VN"},         {"ha noi", "VN"},
      {"buenos aires", "AR"},   {"lima", "PE"},          {"san jose", "US"},
      {"karachi", "PK"},        {"pakistan", "PK"},      {"(br)", "BR"},
      {"netherlands", "NL"},    {"germany", "DE"},       {"united kingdom", "GB"},
      {"france", "FR"},         {"italy", "IT"},         {"spain", "ES"},
      {"switzerland", "CH"},    {"sweden", "SE"},        {"finland", "FI"},
      {"poland", "PL"},         {"norway", "NO"},        {"japan", "JP"},
      {"korea", "KR"},          {"australia", "AU"},     {"india", "IN"},
      {"china", "CN"},          {"indonesia", "ID"},     {"malaysia", "MY"},
      {"israel", "IL"},         {"south africa", "ZA"},  {"saudi", "SA"},
      {"iran", "IR"},           {"usa", "US"},           {"united states", "US"},
  };
  // Counts the rows of this local table, so a row lost or added by accident is noticed; change the
  // number together with the table.
  EXPECT_EQ(std::size(places), 141u);
  // The keyword is passed in lower case with a blank on either side, the form in which countryCode
  // expects its text. The empty value makes sure that only the keyword can decide.
  for (const auto& [keyword, code] : places)
    EXPECT_EQ(countryCode(std::string(" ") + keyword + " ", ""), code) << keyword;
  // Order matters where one keyword holds another or a text names two places.
  EXPECT_EQ(countryCode(" frankfurt, europe ", ""), "DE");
  EXPECT_EQ(countryCode(" vancouver, canada ", ""), "CA");
  EXPECT_EQ(countryCode(" new south wales, australia ", ""), "AU");
  // Both "hong kong" and "china" are keywords, and the earlier entry wins. Moving "china" ahead of
  // the cities would turn this into CN.
  EXPECT_EQ(countryCode(" hong kong, china ", ""), "HK");
  // A place in the text beats the value, which alone would give EU.
  EXPECT_EQ(countryCode(" lima ", "eu-1"), "PE");
  // Without a place in the text, the prefix of the value decides.
  EXPECT_EQ(countryCode(" somewhere ", "tw-1"), "TW");
}

TEST(RegionLabelsTests, TheEnginesRegionsAllGetALabel) {
  auto text =
      platform::readFile(std::string(TARNWICK_TEST_DATA) + "/config-providers-rclone-1.60.1.json");
  // Fatal, unlike the checks further down, because the text is dereferenced below.
  ASSERT_TRUE(text);
  // Counts all region examples and those left with the plain globe. The final comparison
  // multiplies instead of dividing, so nothing is rounded: with 100 examples, 19 globes pass and
  // 20 fail.
  int examples = 0, globes = 0;
  auto reply = platform::parseJSON(*text).value_or(JSON::object());
  for (const auto& item : reply.value("providers", JSON::array())) {
    BackendInfo backend(item);
    if (backend.name != "s3") continue;
    for (const auto& option : backend.options) {
      if (option.name != "region") continue;
      for (const auto& example : option.examples) {
        auto result = regionLabel(example.value, example.help);
        EXPECT_FALSE(result.label.empty()) << example.value;
        // The help texts can have several lines, but a label must fit on one.
        EXPECT_EQ(result.label.find('\n'), std::string::npos) << example.value;
        ++examples;
        // The Europe and Asia globes are not counted, since those regions were at least placed
        // roughly.
        if (result.flag == globe) ++globes;
      }
    }
  }
  // Keeps the test from passing without having checked anything, for instance if the listing no
  // longer had an S3 option named "region".
  EXPECT_GT(examples, 50);
  // Most regions of the engine's providers are placed.
  EXPECT_LT(globes * 5, examples);

  auto frankfurt = regionLabel("eu-central-1",
                               "EU (Frankfurt) Region.\nNeeds location constraint eu-central-1.");
  // Only the first help line counts; without its full stop and "Region" it leaves "EU
  // (Frankfurt)". The city then decides the flag, although both the text and the value also
  // mention the EU.
  EXPECT_EQ(frankfurt.label, "EU (Frankfurt)");
  EXPECT_EQ(frankfurt.flag, flagOf("DE"));
}

}  // namespace
}  // namespace tarnwick

/*
 * Holds the setup guides for the services and picks one for a preset. makeGuides() builds them
 * keyed by preset id, byPresetID() keeps one such table per language, and guide() copies an entry
 * out or falls back to otherS3() or generic(). The overload with a backend then removes steps
 * whose field the form lacks. pages() splits a guide's steps for the stepped layout, so filtering
 * has to come before paging. A step's field must match an option name exactly, or be "name" or
 * "rootPath", to survive the filter.
 */
#include "App/Setup/SetupGuide.h"

#include <memory>
#include <mutex>
#include <set>

#include "App/Setup/Preset.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

using Link = GuideStep::Link;

const char* const nameStep =
    "Give the connection a name. It's how it appears in the file manager's sidebar.";

// Shorthand for the tables below, since GuideStep's constructor is explicit. A step without a
// field only instructs.
GuideStep step(std::string text, std::optional<std::string> field = std::nullopt,
               std::optional<Link> link = std::nullopt) {
  return GuideStep(std::move(text), std::move(field), std::move(link));
}

// Appends the shared folder step as the last one. It is a copy of the single folderOrBucket()
// object and keeps its id, so the guides built this way end in steps with the same id. A guide
// with a "rootPath" step of its own must not pass through here, or it would ask for the folder
// twice.
SetupGuide withFolderStep(SetupGuide guide) {
  guide.steps.push_back(GuideStep::folderOrBucket());
  return guide;
}

// The vendor's page where a company's admin approves the application for Microsoft sign-in.
std::string adminApprovalAddress() {
  return websiteURL("/microsoft-admin").string();
}

// The same page as text for a sentence: host and path without the scheme, which only the link
// needs.
std::string adminApprovalPageName() {
  return websiteURL("/microsoft-admin").host() + "/microsoft-admin";
}

// Builds the whole table in the language chosen at the time of the call: localized() fills in some
// texts right here, while the others stay plain English keys. A preset id without an entry here
// gets one of the fallbacks in guide().
std::map<std::string, SetupGuide> makeGuides() {
  std::map<std::string, SetupGuide> guides;

  guides["dropbox"] = SetupGuide::browserSignIn("Dropbox", "dropbox", {});
  guides["box"] = SetupGuide::browserSignIn(
      "Box", "box",
      {step("At work? Some Box accounts only allow apps an admin has approved; if Box says so, "
            "ask your Box admin.")});
  guides["drive"] = SetupGuide::browserSignIn(
      "Google", "google-drive",
      {step("If Google says **“Google hasn't verified this app”**, click **Advanced**, then **Go "
            "to Tarnwick**. Google is still reviewing Tarnwick.")});
  // The page's name is filled into this sentence, so it goes through localized() while it still
  // has its placeholder; the finished text could not serve as a translation key.
  guides["onedrive"] = SetupGuide::browserSignIn(
      "Microsoft", "onedrive-sharepoint",
      {step(localized("If the sign-in page says **Need admin approval**, your company's IT "
                      "admin can approve Tarnwick once at %@.",
                      adminApprovalPageName()),
            std::nullopt, Link{"Admin approval page", adminApprovalAddress()})});
  guides["sharepoint"] = SetupGuide::browserSignIn(
      "Microsoft", "onedrive-sharepoint",
      {step("After signing in, Tarnwick asks for the **name of the SharePoint site** (for "
            "example “Marketing”), then which document library to show.")});

  // The field names are those of the backend's options, not the words the user reads: the app
  // password goes into "pass" and the WebDAV address into "url".
  guides["nextcloud"] = {
      .intro =
          "Tarnwick signs in with an app password, which also works when your account uses "
          "two-factor sign-in.",
      .steps = {step("In Nextcloud, open **Settings › Security** and create an **app password** "
                     "under **Devices & sessions**."),
                step("Enter the **username** shown with the new app password.", "user"),
                step("Paste the **app password**.", "pass"),
                step("In **Files › Files settings** (bottom left), copy the **WebDAV** address "
                     "and paste it here.",
                     "url")},
      .helpSlug = "nextcloud",
  };
  guides["owncloud"] = {
      .intro = "Tarnwick signs in with an app password, not with your account password.",
      .steps = {step("In ownCloud, open **Settings › Security** and create an **app password** "
                     "named “Tarnwick”."),
                step("Enter your ownCloud **username**.", "user"),
                step("Paste the **app password**.", "pass"),
                step("In **Files › Settings** (bottom left), copy the **WebDAV** address and "
                     "paste it here.",
                     "url")},
      .helpSlug = "nextcloud",
  };

  // pages() cuts a guide wherever the steps change between instructing and filling a field. Here
  // three steps instruct, then three fill access_key_id, secret_access_key and region, and the
  // added folder step fills rootPath: two pages, of three and four steps. An instructing step put
  // between the fields would split the second page.
  guides["s3"] = withFolderStep({
      .intro = "Tarnwick connects with an access key belonging to an IAM user. Takes about 3 "
               "minutes.",
      .steps = {step("Open the **AWS IAM console** and choose **Users › Create user**. Name it "
                     "“tarnwick”; it doesn't need console access.",
                     std::nullopt,
                     Link{"Open AWS IAM", "https://console.aws.amazon.com/iam/home#/users"}),
                step("Give it S3 access: **Attach policies directly › AmazonS3FullAccess**, or "
                     "the bucket-only policy from our full guide."),
                step("Open the user › **Security credentials › Create access key** › choose "
                     "**Application running outside AWS**."),
                step("Copy the **Access key ID** here.", "access_key_id"),
                step("Copy the **Secret access key**. AWS shows it only once.",
                     "secret_access_key"),
                step("Choose the **region** your buckets are in.", "region")},
      .helpSlug = "amazon-s3",
      .stepped = true,
  });
  // Has a rootPath step of its own, which says when the bucket is required, so withFolderStep() is
  // left out. Two instructing steps and four with fields make two pages; the facts take no part in
  // paging or filtering.
  guides["s3-Cloudflare"] = {
      .intro = "Tarnwick connects with an R2 API token. Takes about 2 minutes.",
      .steps = {step("In the Cloudflare dashboard, open **R2 › Manage API tokens**.", std::nullopt,
                     Link{"Open Cloudflare R2",
                          "https://dash.cloudflare.com/?to=/:account/r2/api-tokens"}),
                step("Choose **Create Account API token**, give it **Admin Read & Write** "
                     "permission and create it."),
                step("Copy the **Access Key ID** here.", "access_key_id"),
                step("Copy the **Secret Access Key**. The token value shown above it is not "
                     "needed.",
                     "secret_access_key"),
                step("Paste your account's **S3 endpoint**. Use the EU one only for buckets in "
                     "the EU jurisdiction.",
                     "endpoint"),
                step("Optional: under **Folder or bucket**, enter one bucket. It's required when "
                     "the token only allows **Object Read & Write**.",
                     "rootPath")},
      .helpSlug = "cloudflare-r2",
      .facts = {{"Token type", "Account API token"},
                {"Permission", "Admin Read & Write"},
                {"Not needed", "Token value"}},
      .stepped = true,
  };
  // Fills "endpoint" where the Amazon guide fills "region". If the preset's form did not show that
  // option, the filter in guide() would take the step out. The pages hold one and four steps.
  guides["s3-Wasabi"] = withFolderStep({
      .intro = "Tarnwick connects with a Wasabi access key. Takes about 2 minutes.",
      .steps = {step("In the Wasabi console, open **Access Keys** and choose **Create Access "
                     "Key**.",
                     std::nullopt,
                     Link{"Open Wasabi console", "https://console.wasabisys.com/access_keys"}),
                step("Copy the **Access Key** here.", "access_key_id"),
                step("Copy the **Secret Key**, or take it from the keys file you downloaded.",
                     "secret_access_key"),
                step("Choose the **endpoint** of your bucket's region, for example "
                     "s3.eu-central-1.wasabisys.com.",
                     "endpoint")},
      .helpSlug = "wasabi",
      .stepped = true,
  });
  // The two halves of the key go into "account" and "key", not into the S3 option names. The pages
  // hold two and three steps, the folder step included.
  guides["b2"] = withFolderStep({
      .intro = "Tarnwick connects with a Backblaze application key. Takes about 2 minutes.",
      .steps = {step("In your Backblaze account, open **Application Keys** and choose **Add a New "
                     "Application Key**.",
                     std::nullopt,
                     Link{"Open Backblaze keys", "https://secure.backblaze.com/app_keys.htm"}),
                step("Allow **Read and Write** access, then click **Create New Key**."),
                step("Copy the **keyID** here.", "account"),
                step("Copy the **applicationKey**. Backblaze shows it only once.", "key")},
      .helpSlug = "backblaze-b2",
      .stepped = true,
  });
  guides["s3-Alibaba"] = withFolderStep({
      .intro = "Tarnwick connects with an AccessKey that you create in the RAM console.",
      .steps = {step("In the RAM console, create a user with **OpenAPI access** and give it the "
                     "**AliyunOSSFullAccess** policy.",
                     std::nullopt,
                     Link{"Open RAM console", "https://ram.console.aliyun.com/users"}),
                step("Copy the **AccessKey ID** here.", "access_key_id"),
                step("Copy the **AccessKey Secret**.", "secret_access_key"),
                step("Choose the **endpoint** of your region, for example "
                     "oss-eu-central-1.aliyuncs.com.",
                     "endpoint")},
      .helpSlug = "alibaba-oss",
  });
  guides["s3-Synology"] = withFolderStep({
      .intro = "Tarnwick connects with a C2 Object Storage access key.",
      .steps = {step("In **C2 Object Storage**, open **Access keys** and create a new key.",
                     std::nullopt, Link{"Open Synology C2", "https://c2.synology.com/"}),
                step("Copy the **Access key ID** here.", "access_key_id"),
                step("Copy the **Secret key**.", "secret_access_key"),
                step("Choose your **region**, for example eu-001.", "region")},
      .helpSlug = "synology-c2",
  });
  guides["s3-DigitalOcean"] = withFolderStep({
      .intro = "Tarnwick connects with a Spaces access key.",
      .steps = {step(
                    "In DigitalOcean, open **Spaces Object Storage › Access Keys** and generate "
                    "a new key.",
                    std::nullopt,
                    Link{"Open DigitalOcean", "https://cloud.digitalocean.com/spaces/access_keys"}),
                step("Copy the **Access Key** here.", "access_key_id"),
                step("Copy the **Secret**. DigitalOcean shows it only once.", "secret_access_key"),
                step("Choose the **endpoint** of your region, for example "
                     "fra1.digitaloceanspaces.com.",
                     "endpoint")},
      .helpSlug = "digitalocean-spaces",
  });
  guides["gcs"] = withFolderStep({
      .intro = "You sign in with Google, then tell Tarnwick which project holds your buckets.",
      .steps = {step("In the Google Cloud console, copy the **Project number** from your "
                     "project's dashboard.",
                     std::nullopt,
                     Link{"Open Google Cloud", "https://console.cloud.google.com/home/dashboard"}),
                step("Paste it here.", "project_number"),
                step("Click **Connect** and sign in with Google in your browser.")},
      .helpSlug = "getting-started",
  });
  // Here "account" is the storage account's name and "key" its access key, while the b2 guide uses
  // the same two names for a key's id and the key itself.
  guides["azureblob"] = withFolderStep({
      .intro = "Tarnwick needs your storage account's name and one of its access keys.",
      .steps = {step("In the Azure portal, open your **storage account**.", std::nullopt,
                     Link{"Open Azure portal",
                          "https://portal.azure.com/#browse/Microsoft.Storage%2FStorageAccounts"}),
                step("Enter the **storage account name**.", "account"),
                step("Under **Security + networking › Access keys**, copy **key1** and paste it "
                     "here.",
                     "key")},
      .helpSlug = "getting-started",
  });
  // Password and private key have a step each, so the filter can drop one and leave the other if
  // the form shows just one of them.
  guides["sftp"] = withFolderStep({
      .intro = "Use the same details as in a terminal or any other SFTP program.",
      .steps = {step("Enter the **server address**. You can also paste user@server:port, and "
                     "Tarnwick splits it up.",
                     "host"),
                step("Enter your **username**.", "user"),
                step("Enter your **password**, or leave it empty if you sign in with a key.",
                     "pass"),
                step("To sign in with a key, open your private key file (for example "
                     "~/.ssh/id_ed25519) in a text editor, copy all of it and paste it under "
                     "**Private key**.",
                     "key_pem")},
      .helpSlug = "sftp",
  });
  // A function and not a shared list, so that each guide gets steps with ids of their own; copies
  // of one list would repeat the ids.
  auto ftpSteps = [] {
    return std::vector<GuideStep>{step("Enter the **server address**.", "host"),
                                  step("Enter your **username**.", "user"),
                                  step("Enter your **password**.", "pass")};
  };
  guides["ftp"] = withFolderStep({
      .intro = "Plain FTP sends your password unencrypted. Use FTP-SSL if your server supports "
               "it.",
      .steps = ftpSteps(),
      .helpSlug = "ftp",
  });
  // Members left out of the braces keep the struct's defaults, so this guide has no intro.
  guides["ftps"] = withFolderStep({.steps = ftpSteps(), .helpSlug = "ftp"});
  auto webdavSteps = [] {
    return std::vector<GuideStep>{
        step("Enter the full **WebDAV address** your provider gives you.", "url"),
        step("Enter your **username**.", "user"), step("Enter your **password**.", "pass")};
  };
  guides["webdav-https"] = {.steps = webdavSteps(), .helpSlug = "webdav"};
  guides["webdav-http"] = {
      .intro = "The connection is not encrypted: use it only on your own network.",
      .steps = webdavSteps(),
      .helpSlug = "webdav",
  };
  // The last step fills rootPath in words that suit file shares, so withFolderStep() is not used.
  guides["smb"] = {
      .intro = "For NAS drives and Windows shared folders.",
      .steps = {step("Enter the NAS or PC's **name or IP address** (as you would to connect to "
                     "it from the file manager).",
                     "host"),
                step("Enter your **username** on that device.", "user"),
                step("Enter your **password**.", "pass"),
                step("Leave **Workgroup** as WORKGROUP unless your network uses a Windows "
                     "domain.",
                     "domain"),
                step("Optional: under **Folder or bucket**, enter one shared folder's name.",
                     "rootPath")},
      .helpSlug = "smb",
  };
  guides["rclone-iclouddrive"] = {
      .intro = "iCloud Drive needs two of your Apple Account's settings in place first.",
      .steps = {step("In your iCloud settings, turn on **Access iCloud Data on the Web**."),
                step("Make sure **Advanced Data Protection** is off."),
                step("Enter your **Apple Account email**.", "apple_id"),
                step("Enter your **password**.", "password"),
                step("Click **Connect** and type the code Apple sends to your devices.")},
      .helpSlug = "getting-started",
  };
  return guides;
}

}  // namespace

// Each step built here gets a new id. Copying a step does not run this constructor, so the copies
// that guide() hands out keep the ids of the table's steps.
GuideStep::GuideStep(std::string text, std::optional<std::string> field, std::optional<Link> link)
    : id(platform::makeUUID()),
      text(std::move(text)),
      field(std::move(field)),
      link(std::move(link)) {}

// One object for the whole program, built at the first call. Its text is a plain key with nothing
// filled in, so it does not depend on the language.
const GuideStep& GuideStep::folderOrBucket() {
  static const GuideStep folder(
      "Optional: under **Folder or bucket**, enter one bucket or folder to show just that in the "
      "file manager.",
      "rootPath");
  return folder;
}

// Steps with the fields none, none, user, pass, none give pages of two, two and one steps. A guide
// without steps has no pages, and no page is empty, as a new one gets its first step at once.
std::vector<SetupGuide::Page> SetupGuide::pages() const {
  std::vector<Page> result;
  for (const auto& each : steps) {
    // The check for an empty result must come first, since back() needs an element. Only whether a
    // step has a field counts, not which one.
    if (result.empty() || result.back().back().field.has_value() != each.field.has_value())
      result.emplace_back();
    result.back().push_back(each);
  }
  return result;
}

// An entry for the preset's id wins over the check of its backend. An id such as "s3-Example" is
// not in the table: with the backend "s3" it gets otherS3(), with another one generic(). The
// result is a copy, so a caller can change it without touching the table.
SetupGuide SetupGuide::guide(const Preset& preset) {
  const auto& guides = byPresetID();
  if (auto found = guides.find(preset.id); found != guides.end()) return found->second;
  if (preset.backend == "s3") return otherS3();
  return generic(preset);
}

SetupGuide SetupGuide::guide(const Preset& preset, const BackendInfo& backend) {
  auto made = guide(preset);
  // These two belong to the setup itself, so the loop over the backend's options need not supply
  // them. Without them here the name and folder steps could be lost.
  std::set<std::string> shown{"name", "rootPath"};
  // Basic and advanced options both count, so a step for an advanced field stays.
  for (bool advanced : {false, true})
    for (const auto& option : preset.formOptions(backend, advanced)) shown.insert(option.name);
  // Steps without a field stay. If the form has no region, the Amazon guide loses that step and
  // keeps its three instructing ones. Removing a step can join two runs, so pages() belongs on the
  // result.
  std::erase_if(made.steps,
                [&](const GuideStep& step) { return step.field && !shown.contains(*step.field); });
  return made;
}

// The reference stays valid after the lock is released: a finished table is const, sits behind its
// own pointer and is never replaced or removed. A language asked for later only adds an entry to
// the outer map.
const std::map<std::string, SetupGuide>& SetupGuide::byPresetID() {
  // Some texts name a service inside a sentence and are translated as they are made: one
  // table per language, made when first asked for and kept for the program's life.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const std::map<std::string, SetupGuide>>> tables;
  // Held while makeGuides() runs, so two threads asking for the same language make one table. The
  // mutex is not recursive: makeGuides() must not call back into this method.
  std::lock_guard lock(mutex);
  // A new language gets a null pointer here, which the next line fills. If making the table
  // throws, the pointer stays null and the next call tries again.
  auto& table = tables[chosenLanguage()];
  if (!table) table = std::make_unique<const std::map<std::string, SetupGuide>>(makeGuides());
  return *table;
}

// Built once for every language, unlike the tables above, because nothing is filled into its
// texts. The last step speaks of region and endpoint but is tied to "endpoint" alone, so the
// filter keeps or drops it by that field.
const SetupGuide& SetupGuide::otherS3() {
  static const SetupGuide guide = withFolderStep({
      .intro =
          "Works like Amazon S3: you need an access key and secret from your provider's dashboard.",
      .steps = {step("In your provider's dashboard, find **Access keys**, **API keys** or **S3 "
                     "credentials** and create a new key with read and write access."),
                step("Paste the **access key ID**.", "access_key_id"),
                step("Paste the **secret key**. It's usually shown only once.",
                     "secret_access_key"),
                step("Choose your **region** if asked, and the **endpoint** (server address) "
                     "from your provider's documentation.",
                     "endpoint")},
      .helpSlug = "other-s3",
  });
  return guide;
}

// The order follows the sign-in: name, opening the browser, the service's extra steps, allowing
// access, the finished drive. An extra step therefore reads as something met on the service's own
// pages or just after them.
SetupGuide SetupGuide::browserSignIn(const std::string& service, const std::string& helpSlug,
                                     std::vector<GuideStep> extra) {
  // The service's name goes in through localized(), which ties the result to the current language.
  // The placeholder %1$@ is numbered because one argument fills both places in the sentence.
  SetupGuide guide{
      .intro = localized(
          "No keys needed: you sign in on %@'s own page, and Tarnwick never sees your password.",
          service),
      .steps = {step(nameStep, "name"),
                step(localized("Click **Sign in with %1$@**. Your browser opens %1$@'s sign-in "
                               "page.",
                               service))},
      .helpSlug = helpSlug,
  };
  for (auto& each : extra) guide.steps.push_back(std::move(each));
  guide.steps.push_back(
      step("Sign in and click **Allow**. You'll see “You're signed in”, and "
           "Tarnwick comes back to the front."));
  guide.steps.push_back(step("Your drive appears in the file manager's sidebar."));
  return guide;
}

// For a preset with neither an entry in the table nor the s3 backend. The middle step names no
// field, as the form's options are not known here, so the filter keeps it whatever the backend
// offers.
SetupGuide SetupGuide::generic(const Preset& preset) {
  return {
      .steps = {step(nameStep, "name"),
                step(localized("Fill in your **%1$@** account details. You'll find them in "
                               "your account or developer settings on %1$@'s website.",
                               preset.title)),
                step("Click **Connect**. Tarnwick checks the details before saving, so you'll "
                     "know straight away if something is wrong.")},
      .helpSlug = "getting-started",
  };
}

}  // namespace tarnwick

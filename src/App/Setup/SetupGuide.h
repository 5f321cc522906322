#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct BackendInfo;

struct Preset;

// One step of a setup guide. The texts are English and are also the keys of their
// translations; only bold (**…**) is used in them.
struct GuideStep {
  struct Link {
    std::string title;
    std::string url;  // absolute
    bool operator==(const Link&) const = default;
  };

  std::string id;  // new for every step made
  std::string text;
  // The field the step fills: an engine option of the preset's backend, or the setup's own
  // "name" or "rootPath". None for a step that only instructs.
  std::optional<std::string> field;
  std::optional<Link> link;

  explicit GuideStep(std::string text, std::optional<std::string> field = std::nullopt,
                     std::optional<Link> link = std::nullopt);

  // The optional step that limits the drive to one folder or bucket, shared by many guides.
  static const GuideStep& folderOrBucket();
};

// What the setup screens show beside (or, when stepped, instead of) a service's form.
struct SetupGuide {
  struct Fact {
    std::string label;
    std::string value;
    bool operator==(const Fact&) const = default;
  };
  using Page = std::vector<GuideStep>;

  std::optional<std::string> intro{};
  std::vector<GuideStep> steps{};
  // The full guide is websiteURL("/help/" + slug).
  std::optional<std::string> helpSlug{};
  std::vector<Fact> facts{};
  // Shown one page at a time, each field under the step that asks for it.
  bool stepped = false;

  // Runs of consecutive steps that all fill a field or all only instruct, in order.
  std::vector<Page> pages() const;

  // The preset's own guide, else the S3-compatible one for an S3 preset, else a generic one.
  static SetupGuide guide(const Preset& preset);
  // The same, keeping only the steps whose field the preset's form shows with this backend:
  // a step that names a field the form lacks could never be done.
  static SetupGuide guide(const Preset& preset, const BackendInfo& backend);

  static const std::map<std::string, SetupGuide>& byPresetID();
  static const SetupGuide& otherS3();
  static SetupGuide browserSignIn(const std::string& service, const std::string& helpSlug,
                                  std::vector<GuideStep> extra);
  // Made anew, with new step ids, on every call.
  static SetupGuide generic(const Preset& preset);
};

}  // namespace tarnwick

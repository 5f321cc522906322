#include "App/Import/ImportLedger.h"

#include <algorithm>
#include <mutex>

#include "App/Model/AppModel.h"
#include "App/Model/ModelSupport.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/MainQueue.h"

namespace tarnwick {

namespace {

struct Registered {
  std::weak_ptr<AppModel> model;
  std::shared_ptr<ImportLedger> ledger;
};

// Main queue. Kept to the end of the process on purpose: a run still waiting for the engine
// while the program ends must not be joined from a static destructor.
std::vector<Registered>& registry() {
  static auto* entries = new std::vector<Registered>;
  return *entries;
}

}  // namespace

void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
  secret.shrink_to_fit();
}

std::shared_ptr<ImportLedger> ImportLedger::of(AppModel& model) {
  auto& entries = registry();
  // A model that is gone takes its ledger with it; another may live at its address now.
  std::erase_if(entries, [](const Registered& entry) { return entry.model.expired(); });
  for (const auto& entry : entries)
    if (entry.model.lock().get() == &model) return entry.ledger;
  auto ledger = std::make_shared<ImportLedger>(model.weak_from_this());
  entries.push_back({model.weak_from_this(), ledger});
  return ledger;
}

ImportLedger::ImportLedger(std::weak_ptr<AppModel> model) : model_(std::move(model)) {}

ImportLedger::~ImportLedger() = default;

std::string ImportLedger::keyOf(const ImportSource& source, const ImportCandidate& candidate) {
  // Keyed with a secret of this process, so the key says nothing about a password.
  static const std::string processKey = platform::randomBytes(32);
  JSON fields{{"source", source.title()},
              {"name", candidate.name},
              {"summary", candidate.summary},
              {"presetID", candidate.presetID ? JSON(*candidate.presetID) : JSON()},
              {"backend", candidate.backend},
              {"rootPath", candidate.rootPath},
              {"parameters", candidate.parameters},
              {"secretName", candidate.secretName ? JSON(*candidate.secretName) : JSON()},
              {"secretLabel", candidate.secretLabel},
              {"secret", candidate.secret},
              {"alreadyObscured", candidate.alreadyObscured}};
  auto text = fields.dump(-1, ' ', false, JSON::error_handler_t::replace);
  auto key = platform::hexEncoded(platform::hmacSHA256(processKey, text));
  wipe(text);
  return key;
}

std::optional<std::string> ImportLedger::failure(const std::string& key) const {
  auto found = failures_.find(key);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

bool ImportLedger::start(std::vector<Entry> entries) {
  if (running_) return false;
  running_ = true;
  // The last run has ended (it cleared running_ as its last step), so this join is short.
  worker_.reset();
  worker_ = std::make_unique<BackgroundTask>(
      [model = model_, ledger = weak_from_this(), entries = std::move(entries)](
          std::stop_token stop) mutable { run(model, ledger, std::move(entries), stop); });
  observers_.notify();
  return true;
}

void ImportLedger::run(std::weak_ptr<AppModel> model, std::weak_ptr<ImportLedger> ledger,
                       std::vector<Entry> entries, std::stop_token stop) {
  auto update = [ledger](auto change) {
    platform::MainQueue::shared().post([ledger, change = std::move(change)]() mutable {
      if (auto self = ledger.lock()) {
        change(*self);
        self->observers_.notify();
      }
    });
  };
  for (auto& entry : entries) {
    auto strong = model.lock();
    if (!strong || stop.stop_requested()) break;
    update([key = entry.key](ImportLedger& self) { self.failures_.erase(key); });
    try {
      strong->importConnection(entry.candidate, entry.secret);
      update([key = entry.key](ImportLedger& self) { self.imported_.insert(key); });
    } catch (const std::exception& error) {
      update([key = entry.key, text = describeError(error)](ImportLedger& self) {
        self.failures_[key] = text;
      });
    } catch (...) {
      update([key = entry.key](ImportLedger& self) { self.failures_[key] = "Unknown error"; });
    }
    wipe(entry.secret);
    wipe(entry.candidate.secret);
  }
  for (auto& entry : entries) wipe(entry.secret);
  update([](ImportLedger& self) { self.running_ = false; });
}

}  // namespace tarnwick

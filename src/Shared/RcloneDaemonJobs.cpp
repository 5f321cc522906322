// The job layer of the engine client: long commands run as engine jobs and are followed by
// polling, with their figures going to a progress object and to the transfer log.
#include <algorithm>
#include <cmath>
#include <thread>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"

namespace tarnwick {

namespace {

constexpr double requestTimeout = 60;
constexpr std::chrono::nanoseconds firstWait{40'000'000};
constexpr std::chrono::nanoseconds longestWait{500'000'000};

// A refusal of the machinery around a job (the bandwidth update, the submission, a status
// poll) says nothing about the item the job works on, so it must never read as "not found".
[[noreturn]] void rethrowAsJobMachinery() {
  try {
    throw;
  } catch (const RcloneError& error) {
    if (error.origin() == RcloneError::Origin::jobMachinery) throw;
    throw RcloneError(error.status(), error.rawMessage(), RcloneError::Origin::jobMachinery);
  }
}

}  // namespace

void RcloneDaemon::applyBandwidth(std::stop_token stop) {
  auto rate = bandwidthLimit();
  if (appliedBandwidth() == rate) return;
  // Not under the lock: two jobs starting together after a change may both send the same
  // rate, which is harmless.
  call("core/bwlimit", JSON{{"rate", rate}}, requestTimeout, stop);
  setAppliedBandwidth(rate);
}

void RcloneDaemon::stopJob(std::weak_ptr<RcloneDaemon> daemon, long long jobID, uint64_t launch) {
  // Cancellation handlers run on whatever thread cancels; the request must not hold it up.
  std::thread([daemon = std::move(daemon), jobID, launch] {
    auto self = daemon.lock();
    if (!self) return;
    try {
      JSON parameters{{"jobid", jobID}};
      if (launch)
        self->callOnLaunch("job/stop", parameters, requestTimeout, launch, {});
      else
        self->call("job/stop", parameters, requestTimeout);
    } catch (...) {
      // The job may be over already; the poller learns the outcome either way.
    }
  }).detach();
}

JSON RcloneDaemon::callAsync(const std::string& command, const JSON& parameters,
                             std::shared_ptr<platform::Progress> progress,
                             std::optional<std::string> transfer, std::stop_token stop) {
  JSON submitted;
  LaunchNumber launch = 0;
  try {
    applyBandwidth(stop);
    ensureStarted(stop);
    platform::checkCancellation(stop);
    JSON asyncParameters = parameters.is_object() ? parameters : JSON::object();
    asyncParameters["_async"] = true;
    // A stop must not cut the submission short: the engine may have taken the job before its
    // reply, the only thing that names it, arrived, and a job without a number can't be
    // stopped. The engine answers a submission at once.
    submitted = call(command, asyncParameters, requestTimeout, {}, &launch);
  } catch (const RcloneError&) {
    rethrowAsJobMachinery();
  }

  const JSON* jobValue = platform::member(submitted, "jobid");
  if (!jobValue || !jobValue->is_number_integer()) return submitted;
  long long jobID = jobValue->is_number_unsigned()
                        ? static_cast<long long>(jobValue->get<unsigned long long>())
                        : jobValue->get<long long>();

  if (progress)
    progress->setCancellationHandler(
        [weak = weak_from_this(), jobID, launch] { stopJob(weak, jobID, launch); });

  const JSON jobParameters{{"jobid", jobID}};
  const JSON statsParameters{{"group", "job/" + std::to_string(jobID)}};
  auto wait = firstWait;
  try {
    platform::checkCancellation(stop);
    pollClock_->sleep(wait, stop);
    while (true) {
      auto nextWait = std::min(wait * 2, longestWait);

      JSON status;
      try {
        status = callOnLaunch("job/status", jobParameters, requestTimeout, launch, stop);
      } catch (const RcloneError&) {
        rethrowAsJobMachinery();
      }

      if (progress || transfer) {
        JSON stats;
        try {
          stats = callOnLaunch("core/stats", statsParameters, requestTimeout, launch, stop);
        } catch (const platform::CancellationError&) {
          throw;
        } catch (...) {
          // Figures are a nicety; this poll simply reports none.
        }
        if (auto bytes = platform::clampedIntegerMember(stats, "bytes")) {
          if (progress) {
            auto total = progress->totalUnitCount();
            if (total > 0) progress->setCompletedUnitCount(std::min(total, *bytes));
          }
          if (transfer)
            TransferLog::shared().update(
                *transfer, *bytes, platform::clampedIntegerMember(stats, "totalBytes").value_or(0),
                platform::numberMember(stats, "speed").value_or(0));
        }
      }

      if (transfer && TransferLog::isCancelRequested(*transfer)) {
        try {
          callOnLaunch("job/stop", jobParameters, requestTimeout, launch, stop);
        } catch (const platform::CancellationError&) {
          throw;
        } catch (...) {
          // Asked again at the next poll while the marker stays.
        }
      }

      if (platform::boolMember(status, "finished") == true) {
        if (platform::boolMember(status, "success") == true) {
          const JSON* output = platform::member(status, "output");
          return output && output->is_object() ? *output : JSON::object();
        }
        if (progress && progress->isCancelled())
          throw platform::CocoaError(platform::CocoaError::userCancelled,
                                     localized("The operation was cancelled."));
        auto message =
            platform::stringMember(status, "error").value_or(localized("The operation failed."));
        message = RcloneError::withoutErrorPrefix(message);
        int code = platform::caseInsensitiveContains(message, "not found") ? 404 : 500;
        throw RcloneError(code, message, RcloneError::Origin::command);
      }

      wait = nextWait;
      pollClock_->sleep(wait, stop);
    }
  } catch (const platform::CancellationError&) {
    if (!stop.stop_requested()) throw;
  }
  if (auto output = stopAndAwaitJob(jobID, launch)) return *output;
  throw platform::CancellationError();
}

std::optional<JSON> RcloneDaemon::stopAndAwaitJob(long long jobID, LaunchNumber launch) {
  // The caller gives up on the work once this returns, and may promise that nothing more
  // reaches the remote (a removed connection): the job must have ended by then, not merely
  // been asked to. The engine ends a stopped job as soon as its transfers see the stop, so the
  // wait is as long as that, or as the life of the engine that runs it.
  const JSON jobParameters{{"jobid", jobID}};
  try {
    callOnLaunch("job/stop", jobParameters, requestTimeout, launch, {});
  } catch (const RcloneError&) {
    // Already over and forgotten ("job not found"), or its engine went and took it along.
    return std::nullopt;
  } catch (const platform::URLError&) {
    return std::nullopt;
  }
  auto wait = firstWait;
  while (true) {
    JSON status;
    try {
      status = callOnLaunch("job/status", jobParameters, requestTimeout, launch, {});
    } catch (const RcloneError&) {
      return std::nullopt;
    } catch (const platform::URLError&) {
      return std::nullopt;
    }
    if (platform::boolMember(status, "finished") == true) {
      // Done before the stop reached it: the work happened, and the caller learns so.
      if (platform::boolMember(status, "success") != true) return std::nullopt;
      const JSON* output = platform::member(status, "output");
      return output && output->is_object() ? *output : JSON::object();
    }
    pollClock_->sleep(wait, {});
    wait = std::min(wait * 2, longestWait);
  }
}

}  // namespace tarnwick

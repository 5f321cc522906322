/*
 * Runs callAsync against a scripted engine, whose handler receives each command with its JSON body
 * and returns the reply. A call submits the command, takes the job's number from the reply, then
 * pauses and polls job/status until the job has finished, asking for statistics on the way if a
 * progress or transfer wants them. The tests judge it by its result or exception and by the
 * recorded commands and pauses. What a handler captures by reference is declared before the
 * engine, so it outlives the server that calls it. The transfer log and the shared defaults belong
 * to the whole process and carry over between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneError.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using tarnwick::testing::ScriptedEngine;
using Response = tarnwick::testing::StubHTTPServer::Response;

namespace {

// Keeps repeats, so the size of the result is the number of times the command was sent.
std::vector<std::string> only(const std::vector<std::string>& commands, const std::string& name) {
  std::vector<std::string> kept;
  for (const auto& command : commands)
    if (command == name) kept.push_back(command);
  return kept;
}

// Pauses in seconds, one before each of seven polls. They double up to 0.32; the next would be
// 0.64 and is held at 0.5.
const std::vector<double> longSchedule{0.04, 0.08, 0.16, 0.32, 0.5, 0.5, 0.5};

}  // namespace

// Only a numeric "jobid" makes a reply a job. Here it is the string "7", so the reply itself is
// returned and nothing is polled.
TEST(RcloneJob, ReplyWithoutJobIsTheResult) {
  ScriptedEngine engine([](const std::string&, const JSON&) {
    return ScriptedEngine::reply({{"ok", 1}, {"jobid", "7"}});
  });
  // A progress and a transfer are passed although they stay unused: even with them, a reply
  // without a job must not lead to a request for statistics.
  auto progress = platform::Progress::make(10);
  auto result = engine.daemon->callAsync("operations/copyfile", JSON{{"_async", false}, {"a", 1}},
                                         progress, "T1");
  EXPECT_EQ(result, (JSON{{"ok", 1}, {"jobid", "7"}}));
  auto requests = engine.requests();
  // Stops the test here if nothing was sent, since requests[0] would then be out of bounds.
  ASSERT_EQ(requests.size(), 1u);
  // The caller's "_async" is replaced, everything else goes as given.
  EXPECT_EQ(requests[0].body, R"({"_async":true,"a":1})");
  EXPECT_TRUE(engine.pollClock->sleeps().empty());
}

TEST(RcloneJob, PollScheduleAndResult) {
  struct Case {
    // Counts the finishing poll too: with 7, polls 1 to 6 say the job is running and the seventh
    // ends it.
    int pollsUntilFinished;
    JSON finalStatus;
    // An output that is absent or no object, such as the array [1, 2], comes back as an empty
    // object.
    JSON expected;
    std::vector<double> sleeps;
  } cases[] = {
      {1, {{"finished", true}, {"success", true}}, JSON::object(), {0.04}},
      {1, {{"finished", true}, {"success", true}, {"output", {1, 2}}}, JSON::object(), {0.04}},
      {7,
       {{"finished", true}, {"success", true}, {"output", {{"copied", 3}}}},
       {{"copied", 3}},
       longSchedule},
  };
  for (const auto& c : cases) {
    std::atomic<int> polls = 0;
    ScriptedEngine engine([&](const std::string& command, const JSON& body) {
      if (command == "operations/purge") return ScriptedEngine::reply({{"jobid", 42}});
      EXPECT_EQ(command, "job/status");
      EXPECT_EQ(body, (JSON{{"jobid", 42}}));
      // "finished" must be the Boolean true; a 1 is still running.
      if (++polls < c.pollsUntilFinished)
        return ScriptedEngine::reply({{"finished", 1}, {"success", true}});
      return ScriptedEngine::reply(c.finalStatus);
    });
    EXPECT_EQ(engine.daemon->callAsync("operations/purge", JSON{{"fs", "x:"}}), c.expected);
    EXPECT_EQ(engine.pollClock->sleeps(), c.sleeps);
    // Without progress or transfer no statistics are asked for.
    EXPECT_EQ(engine.commands().size(), size_t(1 + c.pollsUntilFinished));
  }
}

// The handler picks its figures by the number of polls so far. A failed statistics request and one
// without "bytes" must both leave the job running and the call intact.
TEST(RcloneJob, StatisticsFeedProgressAndTransferLog) {
  int polls = 0;
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    if (command == "operations/copyfile") return ScriptedEngine::reply({{"jobid", 9}});
    if (command == "core/stats") {
      EXPECT_EQ(body, (JSON{{"group", "job/9"}}));
      if (polls == 1) return ScriptedEngine::reply({{"error", "stats broke"}}, 500);
      if (polls == 2) return ScriptedEngine::reply({{"speed", 9.0}});  // no "bytes": untouched
      return ScriptedEngine::reply({{"bytes", 7000}, {"totalBytes", 9000.0}, {"speed", 12.5}});
    }
    ++polls;
    return ScriptedEngine::reply({{"finished", polls == 3}, {"success", true}});
  });
  auto id = TransferLog::shared().start("a.bin", "Drive", true);
  // The total is deliberately below the 7000 bytes reported. The progress stops at its total of
  // 5000, while the log keeps the engine's own 7000 of 9000.
  auto capped = platform::Progress::make(5000);
  engine.daemon->callAsync("operations/copyfile", JSON::object(), capped, id);
  EXPECT_EQ(capped->completedUnitCount(), 5000);
  auto transfers = TransferLog::shared().transfers();
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers.back().bytes, 7000);
  EXPECT_EQ(transfers.back().total, 9000);
  EXPECT_EQ(transfers.back().speed, 12.5);

  // The second job needs its own three polls. Left at 3, the counter would go on to 4, "finished"
  // would never be true and the call would not return.
  polls = 0;
  // A total of 0 stands for an unknown size, and the reported bytes must not push the count past
  // it.
  auto unknownSize = platform::Progress::make(0);
  engine.daemon->callAsync("operations/copyfile", JSON::object(), unknownSize);
  EXPECT_EQ(unknownSize->completedUnitCount(), 0);
}

// A cancel through the log is a marker that callAsync finds again at each poll. Unlike a cancelled
// progress, it leaves the job's own error as the outcome, so the caller gets an RcloneError with
// the engine's text, less its prefix.
TEST(RcloneJob, CancelMarkerStopsTheJobAtEveryPoll) {
  struct Case {
    std::string error;
    // The reply about a failed job carries no status of its own, so one is derived from the text:
    // 404 if it says "not found" in either letter case used here, else 500.
    int status;
    std::string message;
  } cases[] = {
      {"error in copyfile: context canceled", 500, "context canceled"},
      {"object Not Found", 404, "object Not Found"},
  };
  for (const auto& c : cases) {
    auto id = TransferLog::shared().start("b.bin", "Drive", false);
    int polls = 0;
    ScriptedEngine engine([&](const std::string& command, const JSON& body) {
      if (command == "operations/copyfile") return ScriptedEngine::reply({{"jobid", 5}});
      if (command == "job/stop") {
        EXPECT_EQ(body, (JSON{{"jobid", 5}}));
        return ScriptedEngine::reply({{"error", "job not running"}}, 500);  // ignored
      }
      if (command == "core/stats") return ScriptedEngine::reply({{"bytes", 1}});
      // Set while poll 2 is still being answered, so the marker is there when the caller gets that
      // reply. Poll 1 came too early for it.
      if (++polls == 2) TransferLog::requestCancel(id);
      if (polls < 4) return ScriptedEngine::reply({{"finished", false}});
      return ScriptedEngine::reply({{"finished", true}, {"success", false}, {"error", c.error}});
    });
    try {
      engine.daemon->callAsync("operations/copyfile", JSON::object(), platform::Progress::make(9),
                               id);
      ADD_FAILURE();
    } catch (const RcloneError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.origin(), RcloneError::Origin::command);
    }
    // Polls 2, 3 and the finishing poll 4 each ask for the stop.
    EXPECT_EQ(only(engine.commands(), "job/stop").size(), 3u);
    auto commands = engine.commands();
    // The stop is sent even though poll 4 reported the end, so the marker is looked at before the
    // call finishes.
    EXPECT_EQ(commands.back(), "job/stop");
  }
}

// The handler ends the job only once the stop has arrived, so the call can return only if
// cancelling the progress really reaches the engine. The caller then gets userCancelled, whatever
// error the job ended with.
TEST(RcloneJob, CancelledProgressStopsOnceAndFailsAsUserCancelled) {
  auto progress = platform::Progress::make(100);
  std::atomic<bool> stopped = false;
  std::atomic<int> polls = 0;
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command == "operations/movefile") return ScriptedEngine::reply({{"jobid", 3}});
    if (command == "job/stop") {
      stopped = true;
      return ScriptedEngine::reply(JSON::object());
    }
    if (command == "core/stats") return ScriptedEngine::reply(JSON::object());
    if (++polls == 2) progress->cancel();
    // Pauses on the test clock take no time, so without the short sleep the polls would race ahead
    // of the stop.
    if (!stopped) {
      std::this_thread::sleep_for(5ms);  // the stop arrives from a thread of its own
      return ScriptedEngine::reply({{"finished", false}});
    }
    // This text alone would become a 404. The cancellation has to win over it.
    return ScriptedEngine::reply(
        {{"finished", true}, {"success", false}, {"error", "file not found"}});
  });
  try {
    engine.daemon->callAsync("operations/movefile", JSON::object(), progress);
    ADD_FAILURE();
  } catch (const platform::CocoaError& error) {
    EXPECT_EQ(error.code(), platform::CocoaError::userCancelled);
  }
  EXPECT_EQ(only(engine.commands(), "job/stop").size(), 1u);
}

// A failure inside a finished job belongs to the command. A submission or status request that is
// itself refused belongs to the job machinery, and then "not found" says nothing about the item.
TEST(RcloneJob, Failures) {
  struct Case {
    std::string name;
    Response submission;
    // Success must be the Boolean true: "yes" counts as a failure, and without an error text it
    // gets status 500 and a general message.
    Response status;
    int expectedStatus;
    std::string message;
    RcloneError::Origin origin;
    bool notFound;
  } cases[] = {
      {"failed job without a message", ScriptedEngine::reply({{"jobid", 1}}),
       ScriptedEngine::reply({{"finished", true}, {"success", "yes"}}), 500,
       "The operation failed.", RcloneError::Origin::command, false},
      {"the command's own missing item", ScriptedEngine::reply({{"jobid", 1}}),
       ScriptedEngine::reply({{"finished", true},
                              {"success", false},
                              {"error", "error in copyfile: object not found"}}),
       404, "object not found", RcloneError::Origin::command, true},
      // After an engine restart the new engine knows no such job: nothing was done, so it
      // must not read as "the item is gone".
      {"job lost with its engine", ScriptedEngine::reply({{"jobid", 1}}),
       ScriptedEngine::reply({{"error", "job not found"}}, 500), 500, "job not found",
       RcloneError::Origin::jobMachinery, false},
      {"unknown command", ScriptedEngine::reply({{"error", "couldn't find method \"x/y\""}}, 404),
       ScriptedEngine::reply(JSON::object()), 404, "couldn't find method \"x/y\"",
       RcloneError::Origin::jobMachinery, false},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine([&](const std::string& command, const JSON&) {
      return command == "job/status" ? c.status : c.submission;
    });
    try {
      engine.daemon->callAsync("operations/deletefile", JSON::object());
      ADD_FAILURE() << c.name;
    } catch (const RcloneError& error) {
      EXPECT_EQ(error.status(), c.expectedStatus) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
      EXPECT_EQ(error.origin(), c.origin) << c.name;
      EXPECT_EQ(error.isNotFound(), c.notFound) << c.name;
    }
    // Each of these jobs has ended, is unknown or never began, so there is nothing to stop.
    EXPECT_TRUE(only(engine.commands(), "job/stop").empty()) << c.name;
  }
}

// The limit is compared with the one last applied before a job is submitted, and is sent only if
// they differ.
TEST(RcloneJob, BandwidthIsSentOnceAfterAChangeAndItsFailureStopsTheJob) {
  bool refuse = false;
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    if (command == "core/bwlimit") {
      EXPECT_EQ(body, (JSON{{"rate", "100Ki:off"}}));
      return refuse ? ScriptedEngine::reply({{"error", "bad rate"}}, 500)
                    : ScriptedEngine::reply({{"rate", "100Ki:off"}});
    }
    if (command == "job/status")
      return ScriptedEngine::reply({{"finished", true}, {"success", true}});
    return ScriptedEngine::reply({{"jobid", 1}});
  });
  engine.daemon->callAsync("sync/move", JSON::object());
  EXPECT_TRUE(only(engine.commands(), "core/bwlimit").empty());

  // An upload limit of 100 with no download limit is sent as "100Ki:off".
  sharedDefaults().set("bandwidth.upload", 100);
  refuse = true;
  try {
    engine.daemon->callAsync("sync/move", JSON::object());
    ADD_FAILURE();
  } catch (const RcloneError& error) {
    EXPECT_EQ(error.message(), "bad rate");
  }
  auto commands = engine.commands();
  EXPECT_EQ(commands.back(), "core/bwlimit");  // not submitted

  // A refused rate must not count as applied. The first of these calls therefore sends it again,
  // and the second finds it unchanged and sends nothing.
  refuse = false;
  engine.daemon->callAsync("sync/move", JSON::object());
  engine.daemon->callAsync("sync/move", JSON::object());
  commands = engine.commands();
  EXPECT_EQ(only(commands, "core/bwlimit").size(), 2u);  // the refused one and one more
  EXPECT_EQ(engine.daemon->appliedBandwidth(), "100Ki:off");
  // The defaults outlive this test. If the key stayed, other tests' engines would receive a
  // core/bwlimit they don't expect.
  sharedDefaults().remove("bandwidth.upload");
}

// Whoever stops the work, its job is stopped in the engine that took it and followed to its
// end before the caller hears of it: nothing the job does comes after. A stop during the
// submission, whose reply alone names the job, must not leave it running either.
TEST(RcloneJob, StoppedTaskStopsItsJobAndWaitsForItsEnd) {
  struct Case {
    std::string name;
    std::string stopDuring;  // the command whose reply comes after the stop
    JSON end;                // the job's status once it has ended
    // When false, the job's output is returned as if no stop had been asked for.
    bool cancelled;          // else the job was done before the stop reached it
  } cases[] = {
      {"during a status poll",
       "job/status",
       {{"finished", true}, {"success", false}, {"error", "context canceled"}},
       true},
      {"during the figures",
       "core/stats",
       {{"finished", true}, {"success", false}, {"error", "context canceled"}},
       true},
      {"during the submission",
       "operations/copyfile",
       {{"finished", true}, {"success", false}, {"error", "context canceled"}},
       true},
      {"too late",
       "job/status",
       {{"finished", true}, {"success", true}, {"output", {{"copied", 1}}}},
       false},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    std::atomic<int> polls = 0, pollsAfterStop = 0;
    std::atomic<bool> stopped = false;
    ScriptedEngine engine([&](const std::string& command, const JSON& body) {
      // The counter moves only in cases that stop during job/status, where the second poll
      // triggers the stop. Other commands trigger it on arrival, before their reply is sent, so
      // during the submission the caller doesn't yet know the job's number. Repeated requests have
      // no further effect.
      if (command == c.stopDuring && (command != "job/status" || ++polls == 2)) stop.request_stop();
      if (command == "operations/copyfile") return ScriptedEngine::reply({{"jobid", 4}});
      if (command == "core/stats") return ScriptedEngine::reply({{"bytes", 1}});
      if (command == "job/stop") {
        EXPECT_EQ(body, (JSON{{"jobid", 4}})) << c.name;
        stopped = true;
        return ScriptedEngine::reply(JSON::object());
      }
      // The engine takes a moment to wind the job down after the stop.
      if (!stopped || ++pollsAfterStop < 2) return ScriptedEngine::reply({{"finished", false}});
      return ScriptedEngine::reply(c.end);
    });
    try {
      // The progress is needed for core/stats to be asked at all; without it the case that stops
      // during the figures would never stop.
      auto output =
          engine.daemon->callAsync("operations/copyfile", JSON::object(),
                                   platform::Progress::make(10), std::nullopt, stop.get_token());
      EXPECT_FALSE(c.cancelled) << c.name;
      EXPECT_EQ(output, (JSON{{"copied", 1}})) << c.name;
    } catch (const platform::CancellationError&) {
      EXPECT_TRUE(c.cancelled) << c.name;
    }
    auto commands = engine.commands();
    EXPECT_EQ(only(commands, "job/stop").size(), 1u) << c.name;
    // One poll still finds the job running and the next sees its end. A count of 1 would mean the
    // caller left early, 3 that it polled on after the end.
    EXPECT_EQ(pollsAfterStop, 2) << c.name;
    ASSERT_FALSE(commands.empty());
    // Once the end is known nothing more is sent, neither another stop nor a request for figures.
    EXPECT_EQ(commands.back(), "job/status") << c.name;
  }
}

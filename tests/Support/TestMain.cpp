#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Support/TestEnvironment.h"

// Every test binary runs inside its own temporary home: the container, the defaults and the
// application-data folder never reach the user's own files.
int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  tarnwick::testing::IsolatedHome home;
  // An engine started by a test, or by a program a test starts, may take as long to start as
  // anything else a test waits for.
  auto patience = std::chrono::duration<double>(tarnwick::testing::patience()).count();
  setenv("TARNWICK_ENGINE_START_TIMEOUT", std::to_string(patience).c_str(), 0);
  return RUN_ALL_TESTS();
}

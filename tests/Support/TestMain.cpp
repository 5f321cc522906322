#include <gmock/gmock.h>

#include "Support/TestEnvironment.h"

// Every test binary runs inside its own temporary home: the container, the defaults and the
// application-data folder never reach the user's own files.
int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  tarnwick::testing::IsolatedHome home;
  return RUN_ALL_TESTS();
}

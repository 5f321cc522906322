/*
 * Builds errors from a status, a text and at times an origin, then checks what they show and how
 * they are classified. Each test walks a table of cases. The shown text may be a replacement, but
 * the raw text is kept, and the classifiers must still find their keywords in it. So a change to
 * the wording shown must not change how an error is classified.
 */
#include <gtest/gtest.h>

#include "Shared/RcloneError.h"

using tarnwick::RcloneError;

namespace {
// Compared word for word with what message() returns, so new wording in the product has to be
// copied here.
constexpr const char* somethingWrong = "Something went wrong inside Tarnwick. Please try again.";
constexpr const char* driveMissing =
    "Tarnwick couldn't find your drive. Remove this connection and add it again.";
}  // namespace

// The engine's name triggers the replacement in whatever letter case it is written. The drive text
// is picked only if "drive_id" appears as well; otherwise the general text is shown.
TEST(RcloneError, MessagesThatNameTheEngineAreReplacedButKept) {
  struct Case {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"permission denied", "permission denied"},
      {"rclone returned 404", somethingWrong},
      {"couldn't find drive_id: RCLONE config", driveMissing},
      {"Drive_ID missing in Rclone", somethingWrong},  // "drive_id" is matched exactly
      {"", ""},
  };
  for (const auto& c : cases) {
    RcloneError error(500, c.raw);
    EXPECT_EQ(error.message(), c.shown) << c.raw;
    EXPECT_EQ(error.description(), c.shown);
    EXPECT_EQ(error.rawMessage(), c.raw);
    EXPECT_EQ(error.status(), 500);
  }
}

// The prefix goes only from the very start, in lower case, and with a plain command name:
// "operations/list" has a slash and keeps it.
TEST(RcloneError, ErrorPrefixRemoval) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"error in mkdir: permission denied", "permission denied"},
      {"Error in mkdir: permission denied", "Error in mkdir: permission denied"},
      {"error in operations/list: x", "error in operations/list: x"},
      {"oops: error in mkdir: x", "oops: error in mkdir: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RcloneError::withoutErrorPrefix(c.in), c.out) << c.in;
}

// Status 401 is enough for an expired sign-in, but 400 with "token expired" is not. A bucket
// denial needs "ListBuckets" in exactly this case plus a sign of refusal, so "listbuckets:
// AccessDenied 403" fails even with status 403.
TEST(RcloneError, Classifiers) {
  struct Case {
    int status;
    std::string message;
    bool authExpired;
    bool listBucketsDenied;
  } cases[] = {
      {401, "Unauthorized", true, false},
      {500, "oauth2: cannot fetch token: INVALID_GRANT", true, false},
      {400, "token expired", false, false},
      {500, "Error 401: Login Required", true, false},
      {500, "InvalidAuthenticationToken: expired", true, false},
      // The engine's own advice names the engine: the shown text is replaced, yet the
      // sign-in is still recognised as expired.
      {500,
       "couldn't fetch token - maybe it has expired? - refresh with \"rclone config reconnect\"",
       true, false},
      {403, "ListBuckets: AccessDenied: Access Denied", false, true},
      {500, "ListBuckets failed: accessdenied", false, true},
      {500, "ListBuckets: status code: 403", false, true},
      {403, "listbuckets: AccessDenied 403", false, false},
      {500, "ListBuckets: rclone failed with 403", false, true},
  };
  for (const auto& c : cases) {
    RcloneError error(c.status, c.message);
    EXPECT_EQ(error.isAuthExpired(), c.authExpired) << c.message;
    EXPECT_EQ(error.isListBucketsDenied(), c.listBucketsDenied) << c.message;
  }
}

// The two answers are independent: 404 with "access denied" gives true for both, so a caller's
// order of asking matters. Status 402 counts as denied only when the text asks for a login.
TEST(RcloneError, NotFoundAndAccessDenied) {
  using Origin = RcloneError::Origin;
  struct Case {
    int status;
    std::string message;
    // With jobMachinery even a 404 must not read as a missing item.
    Origin origin;
    bool notFound;
    bool accessDenied;
  } cases[] = {
      {404, "whatever", Origin::command, true, false},
      {500, "object doesn't exist", Origin::command, true, false},
      {500, "directory NOT FOUND", Origin::command, true, false},
      {401, "", Origin::command, false, true},
      {403, "Forbidden", Origin::command, false, true},
      {402, "payment required", Origin::command, false, false},
      {402, "please login again", Origin::command, false, true},
      {500, "Permission Denied", Origin::command, false, true},
      {500, "invalid_grant", Origin::command, false, true},
      {404, "access denied", Origin::command, true, true},
      // Errors that name the engine are shown replaced; the classifiers still see the text.
      {500, "rclone: object not found", Origin::command, true, false},
      // A job the engine no longer knows says nothing about the item.
      {500, "job not found", Origin::jobMachinery, false, false},
      {404, "job not found", Origin::jobMachinery, false, false},
  };
  for (const auto& c : cases) {
    RcloneError error(c.status, c.message, c.origin);
    EXPECT_EQ(error.isNotFound(), c.notFound) << c.status << " " << c.message;
    EXPECT_EQ(error.isAccessDenied(), c.accessDenied) << c.status << " " << c.message;
  }
}

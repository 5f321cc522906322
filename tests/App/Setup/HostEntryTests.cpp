/*
 * Checks how an address entered in the host field is split into host, user, password and port. One
 * test edits whole value maps in place with normaliseHost. Another calls normaliseHostPaste, which
 * compares the new text with the previous one and returns changed values only when the difference
 * looks like a paste. The rules passed to both name the option that takes a password and say
 * whether a path stays in the host; the last test derives them from the engine's own provider
 * list.
 */
#include <gtest/gtest.h>

#include "App/Setup/HostEntry.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick {
namespace {

using Values = std::map<std::string, std::string>;

// With these rules a password found in the address goes to "pass", and a path after the host is
// cut off.
const HostEntryRules sftp{.passwordOption = "pass"};

// Whole maps are compared, so an entry that should not have been added fails a case just as a
// wrong value does. A port must be plain digits from 1 to 65535: "host:0022" gives port "22",
// while "host:65536" stays in the host field unchanged, colon included.
TEST(HostEntryTests, TakesAnAddressApart) {
  struct Case {
    const char* name;
    Values before;
    Values after;
    // Rows that leave this out use the sftp rules; the others state their own.
    HostEntryRules rules = sftp;
  };
  const Case cases[] = {
      {"whole address",
       {{"host", "sftp://alice@files.example.com:2222/home/alice"}},
       {{"host", "files.example.com"}, {"user", "alice"}, {"port", "2222"}}},
      {"user already given",
       {{"host", "sftp://alice@files.example.com:2222/x"}, {"user", "bob"}},
       {{"host", "files.example.com"}, {"user", "bob"}, {"port", "2222"}}},
      {"empty user is filled",
       {{"host", "alice@h"}, {"user", ""}},
       {{"host", "h"}, {"user", "alice"}}},
      {"last @ splits",
       {{"host", "a@b@host.example"}},
       {{"host", "host.example"}, {"user", "a@b"}}},
      {"empty user part", {{"host", "@host"}}, {{"host", "host"}, {"user", ""}}},
      {"password goes to the password field",
       {{"host", "ftp://alice:s3cr:et@ftp.example.com:21"}},
       {{"host", "ftp.example.com"}, {"user", "alice"}, {"pass", "s3cr:et"}, {"port", "21"}}},
      {"typed password stays",
       {{"host", "alice:pasted@h"}, {"pass", "typed"}},
       {{"host", "h"}, {"user", "alice"}, {"pass", "typed"}}},
      {"no password option: the password is dropped",
       {{"host", "alice:pw@h"}},
       {{"host", "h"}, {"user", "alice"}},
       HostEntryRules{}},
      {"unbracketed IPv6 stays whole", {{"host", "fe80::1"}}, {{"host", "fe80::1"}}},
      {"bracketed IPv6 keeps its brackets, the port goes",
       {{"host", "sftp://[2001:db8::1]:2222/"}},
       {{"host", "[2001:db8::1]"}, {"port", "2222"}}},
      {"bracketed IPv6 without port", {{"host", "[::1]"}}, {{"host", "[::1]"}}},
      {"bracketed IPv6 with a bad port", {{"host", "[::1]:http"}}, {{"host", "[::1]:http"}}},
      {"port that is no number", {{"host", "host:ssh"}}, {{"host", "host:ssh"}}},
      {"colon at the end", {{"host", "host:"}}, {{"host", "host:"}}},
      {"leading zeros", {{"host", "host:0022"}}, {{"host", "host"}, {"port", "22"}}},
      {"signs are no port", {{"host", "host:+22"}}, {{"host", "host:+22"}}},
      {"negative", {{"host", "host:-1"}}, {{"host", "host:-1"}}},
      {"port 0", {{"host", "host:0"}}, {{"host", "host:0"}}},
      {"highest port", {{"host", "host:65535"}}, {{"host", "host"}, {"port", "65535"}}},
      {"beyond the ports", {{"host", "host:65536"}}, {{"host", "host:65536"}}},
      {"huge number",
       {{"host", "host:99999999999999999999"}},
       {{"host", "host:99999999999999999999"}}},
      {"blanks around", {{"host", " \t host.example \n"}}, {{"host", "host.example"}}},
      {"blanks only", {{"host", "  \n"}}, {{"host", "  \n"}}},
      {"no host", {{"user", "a"}}, {{"user", "a"}}},
      {"path kept where it names folders",
       {{"host", "https://group-nsu.akamaihd.net/123456/content"}},
       {{"host", "group-nsu.akamaihd.net/123456/content"}},
       HostEntryRules{.passwordOption = std::nullopt, .keepsPath = true}},
      // The password may hold what ends an address elsewhere; it never reaches the host.
      {"password with a slash",
       {{"host", "sftp://alice:Tr0ub4dor/3@files.example.com:2222"}},
       {{"host", "files.example.com"},
        {"user", "alice"},
        {"pass", "Tr0ub4dor/3"},
        {"port", "2222"}}},
      {"password with a slash, then a path",
       {{"host", "sftp://alice:a/b@c@files.example.com/home/alice"}},
       {{"host", "files.example.com"}, {"user", "alice"}, {"pass", "a/b@c"}}},
      {"password holding a scheme's separator",
       {{"host", "alice:pw://x@h"}},
       {{"host", "h"}, {"user", "alice"}, {"pass", "pw://x"}}},
      {"password that begins like a port before a slash",
       {{"host", "alice:2024/Summer!@host"}},
       {{"host", "host"}, {"user", "alice"}, {"pass", "2024/Summer!"}}},
      {"@ in the path after a password",
       {{"host", "sftp://alice:pw@host/home/alice@corp"}},
       {{"host", "host"}, {"user", "alice"}, {"pass", "pw"}}},
      {"password with an @ and a colon",
       {{"host", "alice:p@ss:word@files.example.com:22"}},
       {{"host", "files.example.com"}, {"user", "alice"}, {"pass", "p@ss:word"}, {"port", "22"}}},
      {"user name that is an e-mail address",
       {{"host", "bob@corp.example:pw@host"}},
       {{"host", "host"}, {"user", "bob@corp.example"}, {"pass", "pw"}}},
      {"@ and a bracket in the password, a bracket in the path",
       {{"host", "alice:x@[ab@host/]"}},
       {{"host", "host"}, {"user", "alice"}, {"pass", "x@[ab"}}},
      {"user before a bracketed address",
       {{"host", "alice@[2001:db8::1]:2222/home"}},
       {{"host", "[2001:db8::1]"}, {"user", "alice"}, {"port", "2222"}}},
      // Only a known scheme is one.
      {"unknown scheme is a user",
       {{"host", "alice://secret@host"}},
       {{"host", "host"}, {"user", "alice"}, {"pass", "//secret"}}},
      {"known scheme in capitals",
       {{"host", "SFTP://alice@host"}},
       {{"host", "host"}, {"user", "alice"}}},
      // ":" and "@" are found whatever marks a password puts around them.
      {"combining mark after the password's colon",
       {{"host", "alice:\u0301pw-secret@h"}},
       {{"host", "h"}, {"user", "alice"}, {"pass", "\u0301pw-secret"}}},
      {"prepended mark before the @",
       {{"host", "alice:pw\u0600@h"}},
       {{"host", "h"}, {"user", "alice"}, {"pass", "pw\u0600"}}},
      {"@ with a combining mark", {{"host", "a@\u0301b"}}, {{"host", "\u0301b"}, {"user", "a"}}},
      // Without a password before it, a "/" begins the path, "@" in it or not.
      {"@ in the path",
       {{"host", "sftp://files.example.com/home/a@b"}},
       {{"host", "files.example.com"}}},
      {"@ in the path after a port",
       {{"host", "ftp://ftp.example.com:21/users/me@example.com"}},
       {{"host", "ftp.example.com"}, {"port", "21"}}},
      {"@ in the path after a user",
       {{"host", "alice@files.example.com:22/x@y"}},
       {{"host", "files.example.com"}, {"user", "alice"}, {"port", "22"}}},
      {"path after a slash with a combining mark",
       {{"host", "files.example.com/\u0301home"}},
       {{"host", "files.example.com"}}},
      // Characters as the user sees them: a port's colon with a combining mark is a letter.
      {": with a combining mark", {{"host", "host:\u03082222"}}, {{"host", "host:\u03082222"}}},
      {"digit with a combining mark", {{"host", "host:22\u0301"}}, {{"host", "host:22\u0301"}}},
      {"emoji user",
       {{"host", "\U0001F468\u200D\U0001F469\u200D\U0001F467@h\u00E9te.example:2022"}},
       {{"host", "h\u00E9te.example"},
        {"user", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"port", "2022"}}},
  };
  for (const auto& test : cases) {
    // The function edits its argument, and the cases are const, so each one works on a copy.
    auto values = test.before;
    normaliseHost(values, test.rules);
    EXPECT_EQ(values, test.after) << test.name;
  }
}

// The hook sees only the text before and after a change, so it tells a paste from typing by how
// many characters the text grew.
TEST(HostEntryTests, OnlyAPasteIsTakenApart) {
  // A paste into an empty form.
  Values pasted{{"host", "sftp://alice@files.example.com:2222/home"}, {"user", ""}};
  // The previous text is empty, so the whole address counts as new. The empty user is then filled
  // with "alice", and the path is dropped.
  auto changed = normaliseHostPaste(pasted, "", sftp);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Values{{"host", "files.example.com"}, {"user", "alice"}, {"port", "2222"}}));
  // Assigning the result runs the hook again, which leaves it alone.
  EXPECT_EQ(normaliseHostPaste(*changed, pasted.at("host"), sftp), std::nullopt);

  // Typing the same address one character at a time never splits it.
  std::string typed;
  // Every step adds one character, so even "alice@h", which a paste would split, stays as typed.
  // Otherwise the host field would be rewritten under the user's cursor.
  for (char c : std::string("alice@files.example.com:2222")) {
    auto previous = typed;
    typed += c;
    EXPECT_EQ(normaliseHostPaste({{"host", typed}}, previous, sftp), std::nullopt) << typed;
  }

  struct Case {
    const char* name;
    std::string previous;
    std::string host;
    bool changes;
  };
  // Growth is counted in characters as the user sees them, and two are enough. "h" to "h:22" adds
  // three and is split; "h:2" to "h:22" adds one and is not. Replacing "bob@hostname" (12) with
  // "al@host:22" (10) makes the text shorter, so it is left alone although it holds a user and a
  // port.
  const Case cases[] = {
      {"two characters at once", "h", "h:22", true},
      {"one character", "h:2", "h:22", false},
      {"deleting", "alice@host", "alice@hos", false},
      {"replaced by a text of similar length", "bob@hostname", "al@host:22", false},
      // One emoji of many code points is one character; two are two.
      {"one long emoji", "a@h", "a@h\U0001F468\u200D\U0001F469\u200D\U0001F467", false},
      {"two emoji", "a@h", "a@h\U0001F600\U0001F600", true},
      {"a letter with two combining marks", "a@h", "a@he\u0301\u0308", false},
      {"plain host needs no change", "", "files.example.com", false},
      {"blanks only", "", "     ", false},
  };
  // The last two rows grow by enough to be a paste, but normalising them changes nothing, and that
  // too is reported as no value.
  for (const auto& test : cases)
    EXPECT_EQ(normaliseHostPaste({{"host", test.host}}, test.previous, sftp).has_value(),
              test.changes)
        << test.name;
  // Only the host entry is examined; an address in another field is ignored.
  EXPECT_EQ(normaliseHostPaste({{"user", "alice@host:22"}}, "", sftp), std::nullopt);
}

TEST(HostEntryTests, RulesOfTheEnginesBackends) {
  // A missing file ends the test at the assertion below, before the text is read.
  auto text =
      platform::readFile(std::string(TARNWICK_TEST_DATA) + "/config-providers-rclone-1.60.1.json");
  ASSERT_TRUE(text);
  std::map<std::string, HostEntryRules> rules;
  // Text that cannot be parsed becomes an empty object, so the loop runs zero times and the
  // expectations below report the failure.
  auto reply = platform::parseJSON(*text).value_or(JSON::object());
  for (const auto& item : reply.value("providers", JSON::array())) {
    BackendInfo backend(item);
    rules[backend.name] = HostEntryRules::forBackend(backend);
  }
  // Indexing creates default rules for a backend that was not in the file. Those have no password
  // option, so the first expectation also catches a missing backend.
  for (const char* name : {"ftp", "sftp", "smb"}) {
    EXPECT_EQ(rules[name].passwordOption, "pass") << name;
    EXPECT_FALSE(rules[name].keepsPath) << name;
  }
  // NetStorage's secret is a key, not the password of a user in an address.
  EXPECT_EQ(rules["netstorage"].passwordOption, std::nullopt);
  EXPECT_TRUE(rules["netstorage"].keepsPath);
  // The option's name comes from the backend and is not the same everywhere: here it is
  // "password", not "pass".
  EXPECT_EQ(rules["koofr"].passwordOption, "password");
}

}  // namespace
}  // namespace tarnwick

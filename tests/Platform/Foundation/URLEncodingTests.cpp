#include <gtest/gtest.h>

#include "Platform/Foundation/URL.h"

using tarnwick::platform::addingPercentEncoding;
using tarnwick::platform::URL;
using tarnwick::platform::URLCharacterSet;

TEST(URLEncoding, PathAndQuerySets) {
  struct Case {
    const char* text;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"a b.jpg", "a%20b.jpg", "a%20b.jpg"},
      {"photos/x", "photos/x", "photos/x"},
      {"semi;colon?q#f", "semi%3Bcolon%3Fq%23f", "semi;colon?q%23f"},
      {"100%", "100%25", "100%25"},
      {"keep!$&'()*+,-.:=@_~", "keep!$&'()*+,-.:=@_~", "keep!$&'()*+,-.:=@_~"},
      {"[x]\"<>\\^`{|}", "%5Bx%5D%22%3C%3E%5C%5E%60%7B%7C%7D",
       "%5Bx%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"Café", "Caf%C3%A9", "Caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addingPercentEncoding(c.text, URLCharacterSet::pathAllowed), c.path) << c.text;
    EXPECT_EQ(addingPercentEncoding(c.text, URLCharacterSet::queryAllowed), c.query) << c.text;
  }
}

TEST(URLEncoding, InvalidUTF8CannotBeEncoded) {
  for (const char* text : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(addingPercentEncoding(text, URLCharacterSet::pathAllowed)) << text;
  EXPECT_TRUE(addingPercentEncoding("\xf0\x9f\x98\x80", URLCharacterSet::pathAllowed));
}

TEST(URLEncoding, AbsoluteAddresses) {
  for (const char* good : {"https://www.example.com/home/a%20b", "https://h/open?id=x",
                           "s3://bucket/key", "mailto:someone@example.com"})
    EXPECT_TRUE(URL::parseAbsolute(good)) << good;
  for (const char* bad :
       {"", "/relative/path", "https:///nohost", "https://h/a b", "https://h/%zz", "1http://h"})
    EXPECT_FALSE(URL::parseAbsolute(bad)) << bad;
}

// Replies of S3, SQS and EventBridge, read as the AWS client reads them, and the masking of
// session tokens in error texts.
#include <string>

#include "App/S3Events/AWSClient.h"
#include "App/S3Events/AWSError.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tarnwick::decodedUTF8(textOf(data, size));
  tarnwick::regexCaptures("<Bucket>.*?<Name>(.*?)</Name>", text);
  tarnwick::regexCaptures("<Code>(.*?)</Code>", text);
  if (auto reply = tarnwick::platform::parseJSON(text)) {
    tarnwick::platform::stringMember(*reply, "__type");
    tarnwick::platform::integerMember(*reply, "FailedEntryCount");
    tarnwick::jsonText(*reply);
  }
  constexpr std::string_view planted = "FwoPLANTEDtoken";
  if (text.find(planted) == std::string::npos) {
    auto masked = tarnwick::AWSError::masked(text + " x-amz-security-token: \"" +
                                             std::string(planted) + "\"");
    FUZZ_CHECK(masked.find(planted) == std::string::npos);
  }
  return 0;
}

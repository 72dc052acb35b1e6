#include "util/client.h"

#include "common/credential.h"
#include "common/profile/profile.h"

namespace kavrel::util {
namespace {

std::string ReplaceAll(std::string text, std::string_view word, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    text.replace(pos, word.size(), with);
    pos += with.size();
  }
  return text;
}

const std::string& Pick(const std::string& override_value, const std::string& configured) {
  return override_value.empty() ? configured : override_value;
}

}  // namespace

platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewClient(Config& config,
                                                                      const std::string& region) {
  if (config.Base.Endpoint.find("region") != std::string::npos) {
    config.Base.Endpoint = ReplaceAll(config.Base.Endpoint, "region", region);
  }
  const ParamRecord& param = Param();
  auto credential = std::make_shared<common::Credential>(
      Pick(param.SecretId, config.Base.SecretID), Pick(param.SecretKey, config.Base.SecretKey),
      Pick(param.SessionToken, config.Base.SessionToken));
  auto profile = common::profile::NewClientProfile();
  profile->HttpProfile->Endpoint = config.Base.Endpoint;
  profile->HttpProfile->Scheme = config.Base.Scheme;
  return kavra::v20220519::NewClient(std::move(credential), region, std::move(profile));
}

}  // namespace kavrel::util

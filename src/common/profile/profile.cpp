#include "common/profile/profile.h"

#include <cstdint>

namespace kavrel::common::profile {

std::chrono::nanoseconds ExponentialBackoff(int index) {
  if (index < 0) return std::chrono::nanoseconds(0);
  // Beyond 2^33 s the span no longer fits in nanoseconds; saturate there.
  if (index > 33) index = 33;
  return std::chrono::seconds(std::int64_t{1} << index);
}

std::shared_ptr<HttpProfile> NewHttpProfile() { return std::make_shared<HttpProfile>(); }

std::shared_ptr<ClientProfile> NewClientProfile() {
  auto p = std::make_shared<ClientProfile>();
  p->http_profile = NewHttpProfile();
  return p;
}

}  // namespace kavrel::common::profile

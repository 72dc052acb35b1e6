// Hosts of the object storage service and the endpoint patterns composed from
// them. The domains are build-time settings (cmake/BuildSettings.cmake); at
// run time KAVREL_ZUB_DOMAIN replaces the primary domain (it may carry
// ":port") and KAVREL_ZUB_SCHEME ("http" or "https", default "https") picks
// the scheme of bucket endpoints.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>

#include "platform/result.h"

namespace kavrel::zub {

struct Domains {
  std::string primary;       // bucket endpoints: <bucket>.zub.<region>.<primary>
  std::string alternative;   // the switch target and internal-network hosts
  std::string accelerate;    // accelerated endpoints: never switched
  std::string fourth_label;  // fourth service label of the endpoint patterns
};

// The settings with the environment as it is now applied. An unusable
// KAVREL_ZUB_DOMAIN leaves the built-in domain (checkZubEnvironment reports
// it).
Domains CurrentDomains();

// Reports an unusable KAVREL_ZUB_DOMAIN or KAVREL_ZUB_SCHEME.
platform::Status CheckZubEnvironment();
// "https" unless KAVREL_ZUB_SCHEME says "http"; another value is an error.
platform::Result<std::string> BucketScheme();

// The patterns, built from domains() and rebuilt when the environment changes
// them.

// A label group and a storage domain anywhere in the URL text.
std::shared_ptr<const RE2> HostSuffix();
// A well-formed service endpoint at the start of the URL text.
std::shared_ptr<const RE2> HostPrefix();
// A bucket host on the primary domain, optionally with a port.
std::shared_ptr<const RE2> SwitchHost();
// A host of the internal network on the alternative domain.
std::shared_ptr<const RE2> InternalHost();

}  // namespace kavrel::zub

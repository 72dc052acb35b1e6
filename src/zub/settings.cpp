/*
 * Works out the service's domains and scheme from build settings and the environment, and builds
 * the host patterns from them. The environment is read again on each call, so a changed
 * KAVREL_ZUB_DOMAIN gives a different pattern text, which Compiled then looks up or compiles. A
 * bad domain is passed over silently while loading; CheckZubEnvironment is where it surfaces as an
 * error.
 */
#include "zub/settings.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "kavrel/build_settings.h"

namespace kavrel::zub {
namespace {

// A host name (letters, digits, "-", ".") with an optional ":port".
bool ValidDomain(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  auto colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    if (!(std::isalnum(b) || c == '-' || c == '.')) return false;
  }
  // Only the first colon splits the text, so in "a:1:2" the port is "1:2" and fails the digit
  // test.
  if (colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset.
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

Domains Load() {
  Domains d{build::kZubDomain, build::kZubAltDomain, build::kZubAccelerateSuffix,
            build::kZubFourthLabel};
  if (const char* domain = Env("KAVREL_ZUB_DOMAIN"); domain != nullptr && ValidDomain(domain)) {
    d.primary = domain;
  }
  return d;
}

std::string LabelGroup(const Domains& d) {
  return "(?:(?:zub|zub-internal|zub-website|" + RE2::QuoteMeta(d.fourth_label) +
         ")\\.[a-z1-]+|file)";
}

std::string StorageDomain(const Domains& d) {
  // The group keeps "|" from splitting the whole pattern, and QuoteMeta makes a dot in a domain
  // match only a dot.
  return "(?:" + RE2::QuoteMeta(d.primary) + "|" + RE2::QuoteMeta(d.alternative) + ")";
}

// One compiled pattern per distinct pattern text; the few texts a process
// sees are kept.
std::shared_ptr<const RE2> Compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const RE2>> cache;
  std::lock_guard lock(mu);
  // A new key yields an empty slot that is filled while the lock is held, so threads asking for
  // the same text share one pattern.
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_shared<const RE2>(pattern);
  return slot;
}

}  // namespace

Domains CurrentDomains() { return Load(); }

platform::Status CheckZubEnvironment() {
  if (const char* domain = Env("KAVREL_ZUB_DOMAIN"); domain != nullptr && !ValidDomain(domain)) {
    return platform::Error("KAVREL_ZUB_DOMAIN must be a host name with an optional :port, not \"" +
                           std::string(domain).substr(0, 256) + "\"");
  }
  // Reached only when the domain is unset or usable, so if both variables are bad, just the domain
  // is reported.
  return BucketScheme().ok() ? platform::Status::Ok() : platform::Status(BucketScheme().error());
}

platform::Result<std::string> BucketScheme() {
  const char* scheme = Env("KAVREL_ZUB_SCHEME");
  if (scheme == nullptr) return std::string("https");
  std::string_view value(scheme);
  if (value == "http" || value == "https") return std::string(value);
  return platform::Error("KAVREL_ZUB_SCHEME must be \"http\" or \"https\", not \"" +
                         std::string(value).substr(0, 64) + "\"");
}

std::shared_ptr<const RE2> HostSuffix() {
  Domains d = CurrentDomains();
  return Compiled(LabelGroup(d) + "\\." + StorageDomain(d));
}

std::shared_ptr<const RE2> HostPrefix() {
  Domains d = CurrentDomains();
  return Compiled("^(?:https?://)?(?:[a-z0-9-]+-[0-9]+\\.)?" + LabelGroup(d) + "\\." +
                  StorageDomain(d));
}

std::shared_ptr<const RE2> SwitchHost() {
  return Compiled("[a-z0-9-]+-[0-9]+\\.zub\\.[a-z1-]+\\." +
                  RE2::QuoteMeta(CurrentDomains().primary) + "(?::[0-9]+)?$");
}

std::shared_ptr<const RE2> InternalHost() {
  return Compiled("^.*zub-internal\\.[a-z1-]+\\." + RE2::QuoteMeta(CurrentDomains().alternative) +
                  "$");
}

}  // namespace kavrel::zub

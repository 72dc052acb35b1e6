/*
 * Decides whether a recorded HTTP request would be accepted by the emulated service, and with
 * which error code and message it is refused if not. VerifyRequest runs the checks one after
 * another and returns the first refusal; nullopt means the request passed them all. The order
 * matters, because later steps dereference header values, the parsed authorization and the key
 * that earlier steps have proved to be there. No state is kept between calls: the accepted hosts,
 * keys, clock, service and version come from the VerifyContext.
 */
#include "emulator/verifier.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kavrel::emulator {
namespace {

// Each of these must be present and not empty. X-QX-Region, X-QX-Token and X-QX-Content-SHA256 are
// missing here because they are optional; they appear only in the list below, which limits them to
// one value.
constexpr const char* kRequiredHeaders[] = {
    "Host",         "Content-Type",   "Authorization",      "X-QX-Action",
    "X-QX-Version", "X-QX-Timestamp", "X-QX-RequestClient", "X-QX-Language",
};
// Headers whose single value the signature or the dispatch depends on.
constexpr const char* kSingleValued[] = {
    "Host",         "Content-Type",   "Authorization",       "X-QX-Action",
    "X-QX-Version", "X-QX-Timestamp", "X-QX-RequestClient",  "X-QX-Language",
    "X-QX-Region",  "X-QX-Token",     "X-QX-Content-SHA256",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 0x7f.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips spaces and tabs at both ends without copying. The result points into the caller's buffer,
// so that buffer must outlive it; a blank-only input gives an empty view.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Constant-time, so the emulator does not teach a bad habit to whoever copies it.
bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides and
  // would run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "/?a=1" gives "/". Without a '?', find returns npos and substr keeps the whole target.
std::string PathOf(std::string_view target) {
  const std::size_t q = target.find('?');
  return std::string(target.substr(0, q));
}

Refusal Refuse(std::string code, std::string message) {
  return Refusal{std::move(code), std::move(message)};
}

// The method, path, headers, media type and host of `request`.
std::optional<Refusal> CheckRequestHeaders(const RecordedRequest& request,
                                           const VerifyContext& context) {
  if (request.method != "POST") {
    return Refuse("UnsupportedOperation",
                  "The request method " + request.method + " is not supported; use POST.");
  }
  if (PathOf(request.target) != "/") {
    return Refuse("InvalidParameter", "The request path must be /, got " + request.target + ".");
  }
  // Repeats are refused before any of these headers is read, so each later HeaderValue call has at
  // most one value to choose from.
  for (const char* name : kSingleValued) {
    if (request.HeaderCount(name) > 1) {
      return Refuse("InvalidParameter",
                    std::string("The header ") + name + " is sent more than once.");
    }
  }
  // Once this loop has passed, the required headers can be dereferenced without a test, here and
  // in the later checks. A header added to those dereferences must also be added to
  // kRequiredHeaders.
  for (const char* name : kRequiredHeaders) {
    const auto value = request.HeaderValue(name);
    if (!value || value->empty()) {
      return Refuse("MissingParameter", std::string("The header ") + name + " is missing.");
    }
  }
  const std::string content_type = *request.HeaderValue("Content-Type");
  // Parameters are cut off at the first ';' and case is ignored: "Application/JSON ;
  // charset=utf-8" becomes "application/json". Only this comparison uses the normalized form; the
  // signature is computed over the header as sent.
  const std::string media_type =
      Lower(TrimView(std::string_view(content_type).substr(0, content_type.find(';'))));
  if (media_type != "application/json") {
    return Refuse("InvalidParameter",
                  "The Content-Type " + content_type + " is not supported; use application/json.");
  }
  const std::string host = *request.HeaderValue("Host");
  // An exact match, so letter case and a port, when present, must agree with an entry of
  // context.hosts.
  if (std::find(context.hosts.begin(), context.hosts.end(), host) == context.hosts.end()) {
    return Refuse("AuthFailure.InvalidHost", "The Host " + host + " is not served here.");
  }
  return std::nullopt;
}

// Whether `timestamp` (seconds since 1970) is within the allowed skew of the server time.
std::optional<Refusal> CheckClockSkew(const std::string& timestamp, const VerifyContext& context) {
  std::int64_t seconds = 0;
  // The result is not examined: VerifyRequest comes here only after UtcDateOfTimestamp has
  // accepted the same text. If nothing could be parsed, seconds would stay 0.
  std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  const auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  // The absolute value treats a client clock that is ahead like one that is behind. The cast drops
  // fractions of a second, and a skew equal to the limit passes: with a limit of 300 s, 300.9 s
  // counts as 300 and is accepted, 301 s is refused.
  const auto skew =
      std::chrono::abs(std::chrono::duration_cast<std::chrono::seconds>(context.now - sent));
  if (skew > context.max_clock_skew) {
    const auto now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(context.now.time_since_epoch()).count();
    return Refuse("AuthFailure.SignatureExpire",
                  "The signature expired: X-QX-Timestamp " + timestamp + " is " +
                      std::to_string(skew.count()) + " seconds away from the server time " +
                      std::to_string(now_seconds) + ".");
  }
  return std::nullopt;
}

// The algorithm, signed headers, scope and date of the Authorization header.
std::optional<Refusal> CheckAuthorization(const std::optional<Qx3Authorization>& auth,
                                          const std::string& timestamp_date,
                                          const VerifyContext& context) {
  // Must stay the first test, since all the others dereference auth, as does VerifyRequest after
  // this function returns nullopt.
  if (!auth) {
    return Refuse("AuthFailure.InvalidAuthorization", "The Authorization header is malformed.");
  }
  if (auth->algorithm != kQx3Algorithm) {
    return Refuse("AuthFailure.InvalidAuthorization",
                  "The signature algorithm " + auth->algorithm + " is not supported.");
  }
  if (auth->signed_headers != kQx3SignedHeaders) {
    return Refuse(
        "AuthFailure.InvalidAuthorization",
        "The signed headers must be content-type;host, got " + auth->signed_headers + ".");
  }
  if (auth->terminator != kQx3Terminator || auth->service != context.service) {
    return Refuse("AuthFailure.InvalidAuthorization",
                  "The credential scope must end in /" + context.service + "/qx3_request.");
  }
  // The day is taken in UTC: timestamp 86399 still belongs to the first day of 1970, 86400 to the
  // second, whatever the client's local date.
  if (auth->date != timestamp_date) {
    return Refuse("AuthFailure.InvalidAuthorization",
                  "The credential date " + auth->date + " is not the UTC date of X-QX-Timestamp (" +
                      timestamp_date + ").");
  }
  return std::nullopt;
}

// Whether the signature of `request` is the one `secret_key` gives.
std::optional<Refusal> CheckSignature(const RecordedRequest& request, const Qx3Authorization& auth,
                                      const std::string& secret_key, const std::string& timestamp) {
  const std::string content_type = *request.HeaderValue("Content-Type");
  const std::string host = *request.HeaderValue("Host");
  // By default the signature covers the hash of the body. When X-QX-Content-SHA256 holds
  // kUnsignedPayload, the hash of that marker takes its place; any other value of the header is
  // refused, even a correct hash of the body.
  std::string hashed_payload = Sha256Hex(request.body);
  if (const auto content_sha = request.HeaderValue("X-QX-Content-SHA256")) {
    if (*content_sha != kUnsignedPayload) {
      return Refuse("InvalidParameter",
                    "The X-QX-Content-SHA256 " + *content_sha + " is not supported.");
    }
    hashed_payload = Sha256Hex(kUnsignedPayload);
  }
  const std::string canonical =
      Qx3CanonicalRequest(request.method, "", content_type, host, hashed_payload);
  const std::string to_sign =
      Qx3StringToSign(timestamp, Qx3CredentialScope(auth.date, auth.service), canonical);
  // The signing key is derived again from the secret, date and service, the latter two already
  // matched against the timestamp and the context by CheckAuthorization.
  const std::string expected =
      Qx3Signature(Qx3SigningKey(secret_key, auth.date, auth.service), to_sign);
  if (!SameSecret(expected, auth.signature)) {
    return Refuse("AuthFailure.SignatureFailure",
                  "The provided credentials could not be validated: the signature does not match.");
  }
  return std::nullopt;
}

// Whether the token sent matches the one the key needs, if any.
std::optional<Refusal> CheckToken(const RecordedRequest& request, const Key& key) {
  const auto token = request.HeaderValue("X-QX-Token");
  // A key without a token refuses any X-QX-Token header, even an empty one; a key with a token
  // needs exactly that value.
  if (key.token.empty()) {
    if (token) {
      return Refuse("AuthFailure.TokenFailure", "A token is sent for a key that has none.");
    }
  } else if (!token || !SameSecret(*token, key.token)) {
    return Refuse("AuthFailure.TokenFailure",
                  token ? "The token is invalid." : "The key needs a token (X-QX-Token).");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> VerifyRequest(const RecordedRequest& request, const VerifyContext& context) {
  if (auto refusal = CheckRequestHeaders(request, context)) return refusal;

  const std::string timestamp = *request.HeaderValue("X-QX-Timestamp");
  const auto timestamp_date = UtcDateOfTimestamp(timestamp);
  if (!timestamp_date) {
    return Refuse("InvalidParameter", "The X-QX-Timestamp " + timestamp +
                                          " is not a number of seconds since 1970-01-01 UTC.");
  }
  if (auto refusal = CheckClockSkew(timestamp, context)) return refusal;

  const auto auth = ParseQx3Authorization(*request.HeaderValue("Authorization"));
  if (auto refusal = CheckAuthorization(auth, *timestamp_date, context)) return refusal;
  // The first key with this secret_id is used, so a later duplicate in context.keys has no effect.
  const auto key = std::find_if(context.keys.begin(), context.keys.end(),
                                [&](const Key& k) { return k.secret_id == auth->secret_id; });
  if (key == context.keys.end()) {
    return Refuse("AuthFailure.SecretIdNotFound",
                  "The SecretId " + auth->secret_id + " is not found.");
  }

  if (auto refusal = CheckSignature(request, *auth, key->secret_key, timestamp)) return refusal;
  if (auto refusal = CheckToken(request, *key)) return refusal;

  // Version and action are judged only after the signature and token, so a request that fails
  // authentication gets that error even if its action is unknown too.
  const std::string version = *request.HeaderValue("X-QX-Version");
  if (version != context.version) {
    return Refuse("NoSuchVersion", "The API version " + version + " does not exist.");
  }
  const std::string action = *request.HeaderValue("X-QX-Action");
  // Names are compared with their letter case. A new action has to be added here, or it is refused
  // before it can be dispatched.
  if (action != "CreateDataRepositoryTask" && action != "DescribeDataRepositoryTaskStatus") {
    return Refuse("InvalidAction", "The action " + action + " does not exist.");
  }
  return std::nullopt;
}

}  // namespace kavrel::emulator

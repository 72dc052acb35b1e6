// The service side of the "QX3-HMAC-SHA256" header signature: every step is a
// pure function so tests can pin each intermediate text. Written on its own,
// without the client's signer, so a mistake in one is not mirrored in the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::emulator {

inline constexpr std::string_view kQx3Algorithm = "QX3-HMAC-SHA256";
inline constexpr std::string_view kQx3SignedHeaders = "content-type;host";
inline constexpr std::string_view kQx3Terminator = "qx3_request";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view message);
std::string HexEncode(std::string_view bytes);

// The UTC date ("YYYY-MM-DD") of a decimal seconds-since-epoch text; nullopt
// when the text is not a plain non-negative decimal number.
std::optional<std::string> UtcDateOfTimestamp(std::string_view timestamp);

// Canonical request of a request whose second line is always "/".
std::string Qx3CanonicalRequest(std::string_view method, std::string_view canonical_query,
                                std::string_view content_type, std::string_view host,
                                std::string_view hashed_payload);
// "<date>/<service>/qx3_request".
std::string Qx3CredentialScope(std::string_view date, std::string_view service);
std::string Qx3StringToSign(std::string_view timestamp, std::string_view credential_scope,
                            std::string_view canonical_request);
// Raw signing key: HMAC chain "QX3"+secret -> date -> service -> "qx3_request".
std::string Qx3SigningKey(std::string_view secret_key, std::string_view date,
                          std::string_view service);
// Lower-case hex signature of `string_to_sign`.
std::string Qx3Signature(std::string_view signing_key, std::string_view string_to_sign);

// The fields of an "Authorization" value of the form
// "QX3-HMAC-SHA256 Credential=<id>/<date>/<service>/qx3_request, SignedHeaders=..., Signature=...".
struct Qx3Authorization {
  std::string algorithm;
  std::string secret_id;
  std::string date;
  std::string service;
  std::string terminator;
  std::string signed_headers;
  std::string signature;
};
// nullopt when the value does not have that shape (missing parts, extra
// spaces, a credential without its four "/"-separated parts).
std::optional<Qx3Authorization> ParseQx3Authorization(std::string_view value);

// Everything needed to sign a POST the way a client must; used by tests and
// by tools that want to talk to the emulator without the real client.
struct Qx3SignInput {
  std::string method = "POST";
  std::string content_type = "application/json";
  std::string host;
  std::string body;
  std::string timestamp;  // decimal seconds
  std::string service = "kavra";
  std::string secret_id;
  std::string secret_key;
  bool unsigned_payload = false;
};
// The full "Authorization" value for `in`.
std::string Qx3AuthorizationValue(const Qx3SignInput& in);

}  // namespace kavrel::emulator

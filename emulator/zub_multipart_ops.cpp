// Multipart operations of the storage side: start, part upload, completion,
// part listing and abort of one upload.
#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "emulator/zub_ops.h"

namespace kavrel::emulator::internal {
namespace {

// Carries a multipart upload from its start to completion or abort, and lists its parts.
// InitiateUpload returns the id under which the store knows the upload, and the later requests
// bring it back in op.upload_id. PutPart checks that the id is there; completion, part listing and
// abort dereference it unchecked and so depend on their route rows, which demand it. Handlers that
// read a body do so before they call the store, and a store error is returned unchanged.
bool ParsePartNumber(std::string_view text, int& number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text has to be consumed, so "12" passes while "12a" and "" fail. The range of the
  // number is not checked here.
  return ec == std::errc() && end == text.data() + text.size();
}

// The (number, ETag) pairs of a "CompleteMultipartUpload" document.
std::optional<ZubError> ParseCompletion(const std::string& body,
                                        std::vector<std::pair<int, std::string>>& parts) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(body.data(), body.size());
  const auto root = doc.child("CompleteMultipartUpload");
  // A document that does not parse and one with a different root element get the same error.
  if (!parsed || !root)
    return ZubError{400, "MalformedXML", "The XML you provided was not well-formed."};
  for (const auto& part : root.children("Part")) {
    const std::string n = part.child_value("PartNumber");
    int number = 0;
    // A missing PartNumber reads as an empty string. The ETag element must exist but may be empty.
    if (n.empty() || !ParsePartNumber(n, number) || !part.child("ETag")) {
      return ZubError{400, "MalformedXML", "Each part needs a PartNumber and an ETag."};
    }
    // Pairs keep the document's order, including repeated numbers, and the ETag is passed on as
    // sent, with quotes if it had them.
    parts.emplace_back(number, part.child_value("ETag"));
  }
  return std::nullopt;
}

void WriteListPartsResult(const ZubOperation& op, const std::vector<ZubPartMeta>& all,
                          std::size_t marker, std::size_t max_parts, std::string& x) {
  x = kXmlDeclaration;
  x += "<ListPartsResult>";
  AppendElement(x, "Bucket", op.target.bucket);
  if (op.encode_url) AppendElement(x, "Encoding-type", "url");
  AppendElement(x, "Key", op.Encode(op.target.key));
  AppendElement(x, "UploadId", *op.upload_id);
  AppendElement(x, "StorageClass", "STANDARD");
  AppendElement(x, "PartNumberMarker", std::to_string(marker));
  // The parts are collected apart because the truncation elements come before them in the reply,
  // yet are known only after the loop.
  std::string parts_xml;
  std::size_t count = 0;
  bool truncated = false;
  int last = 0;
  for (const auto& part : all) {
    // The marker itself is excluded, and paging depends on the list being in ascending order. The
    // cast fits because ParseCount takes at most nine digits.
    if (part.number <= static_cast<int>(marker)) continue;
    // Tested only when a further part turns up, so a page that is exactly filled is not truncated.
    // With parts 1, 2, 3, 5, marker 1 and a maximum of 2, parts 2 and 3 are written, part 5 sets
    // the flag, and the next marker is 3.
    if (count == max_parts) {
      truncated = true;
      break;
    }
    parts_xml += "<Part>";
    AppendElement(parts_xml, "PartNumber", std::to_string(part.number));
    AppendElement(parts_xml, "LastModified", IsoTime(part.mtime));
    AppendElement(parts_xml, "ETag", "\"" + part.etag + "\"");
    AppendElement(parts_xml, "Size", std::to_string(part.size));
    parts_xml += "</Part>";
    last = part.number;
    ++count;
  }
  if (truncated) AppendElement(x, "NextPartNumberMarker", std::to_string(last));
  AppendElement(x, "MaxParts", std::to_string(max_parts));
  AppendElement(x, "IsTruncated", truncated ? "true" : "false");
  x += parts_xml;
  x += "</ListPartsResult>";
}

}  // namespace

std::optional<ZubError> InitiateUpload(ZubOperation& op, ZubReply& reply) {
  // The content is not used, but reading it applies the size limit and the Content-MD5 check.
  if (auto error = op.ReadBody(kMaxXmlBody)) return error;
  auto result =
      op.store.Initiate(op.target.bucket, op.target.key, op.ex.Header("Content-Type").value_or(""),
                        op.ex.Header("x-zub-acl").value_or(""), op.now);
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  std::string& x = reply.body;
  x = kXmlDeclaration;
  x += "<InitiateMultipartUploadResult>";
  AppendElement(x, "Bucket", op.target.bucket);
  AppendElement(x, "Key", op.target.key);
  AppendElement(x, "UploadId", std::get<std::string>(result));
  x += "</InitiateMultipartUploadResult>";
  reply.Header("Content-Type", "application/xml");
  return std::nullopt;
}

std::optional<ZubError> PutPart(ZubOperation& op, ZubReply& reply) {
  int number = 0;
  // The route row for part uploads also takes a PUT with only one of the two parameters, so the
  // missing one is caught here, before the body is read.
  if (!op.upload_id ||
      !ParsePartNumber(QueryValue(op.target.query, "partNumber").value_or(""), number)) {
    return ZubError{400, "InvalidArgument", "A part upload needs partNumber and uploadId."};
  }
  if (auto error = op.ReadBody(op.options.zub_max_body)) return error;
  auto result = op.store.PutPart(op.target.bucket, op.target.key, *op.upload_id, number,
                                 std::move(op.body), op.now);
  // A moved-from string has an unspecified value. Clearing it makes sure the request record, which
  // keeps what is left in the body, finds it empty.
  op.body.clear();
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  const auto& m = std::get<ZubPartMeta>(result);
  reply.Header("ETag", "\"" + m.etag + "\"");
  reply.has_crc = true;
  reply.crc = m.crc64;
  return std::nullopt;
}

std::optional<ZubError> CompleteUpload(ZubOperation& op, ZubReply& reply) {
  if (auto error = op.ReadBody(kMaxXmlBody)) return error;
  std::vector<std::pair<int, std::string>> parts;
  // Parsed in full before the store is called, so a malformed document leaves the upload as it
  // was.
  if (auto error = ParseCompletion(op.body, parts)) return error;
  auto result = op.store.Complete(op.target.bucket, op.target.key, *op.upload_id, parts, op.now);
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  const auto& m = std::get<ZubObjectMeta>(result);
  std::string& x = reply.body;
  x = kXmlDeclaration;
  x += "<CompleteMultipartUploadResult>";
  // Uses the path as it was sent, not the decoded one, so percent-encoded characters stay encoded
  // in the URL.
  AppendElement(x, "Location", "http://" + op.target.host + op.target.raw_path);
  AppendElement(x, "Bucket", op.target.bucket);
  AppendElement(x, "Key", op.target.key);
  AppendElement(x, "ETag", "\"" + m.etag.str() + "\"");
  x += "</CompleteMultipartUploadResult>";
  reply.Header("Content-Type", "application/xml");
  reply.has_crc = true;
  reply.crc = m.crc64;
  return std::nullopt;
}

std::optional<ZubError> ListParts(ZubOperation& op, ZubReply& reply) {
  const auto max = ParseCount(QueryValue(op.target.query, "max-parts"), 1000);
  // An absent marker counts as 0, which starts the listing at part 1.
  const auto marker = ParseCount(QueryValue(op.target.query, "part-number-marker"), 0);
  if (!max || !marker) {
    return ZubError{400, "InvalidArgument", "max-parts and part-number-marker must be numbers."};
  }
  auto result = op.store.ListParts(op.target.bucket, op.target.key, *op.upload_id);
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  WriteListPartsResult(op, std::get<std::vector<ZubPartMeta>>(result), *marker,
                       std::min<std::size_t>(*max, 1000), reply.body);
  reply.Header("Content-Type", "application/xml");
  return std::nullopt;
}

std::optional<ZubError> AbortUpload(ZubOperation& op, ZubReply& reply) {
  if (auto error = op.store.Abort(op.target.bucket, op.target.key, *op.upload_id)) return error;
  // Success has no body, hence 204 in place of the default 200.
  reply.status = 204;
  return std::nullopt;
}

}  // namespace kavrel::emulator::internal

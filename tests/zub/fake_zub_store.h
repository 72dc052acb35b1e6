// A small in-memory stand-in for the storage service's multipart and put
// requests, answering requests a FakeTransport records: it keeps parts per
// upload id, answers with ETags and CRC-64 headers, and stores whole objects.
// A hook may answer a request in its place (faults, odd replies). Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crc64.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "support/fake_transport.h"

namespace kavrel::testing {

// Holds the storage state behind a FakeTransport, which does the recording. Attach installs a
// handler that tries the hook and then calls Serve, where a start request creates an id, part
// requests fill its entry in parts_, and completion moves the joined bytes to objects_. Tests
// reach the same maps through Object and AddPart, under the same mutex. A store can be attached to
// more than one transport, and those then share its uploads and objects.
class FakeZubStore {
 public:
  using Hook = std::function<std::optional<platform::HttpResponse>(const SeenRequest&)>;

  // A handler for `transport`: the hook first, then the store. Requests of a
  // done context are refused as a real transport would.
  static void Attach(const std::shared_ptr<FakeZubStore>& store, FakeTransport& transport,
                     Hook hook = {}) {
    transport.RefuseWhenCancelled();
    transport.SetHandler(
        [store, hook = std::move(hook)](const SeenRequest& seen,
                                        const platform::CallOptions&) -> FakeTransport::Answer {
          if (hook) {
            // No store lock is held here, so a hook may call Object() or AddPart(). Returning
            // nullopt passes the request on to the store, which lets a hook fail one request and
            // leave the others alone.
            if (auto reply = hook(seen)) return *reply;
          }
          return store->Serve(seen);
        });
  }

  // Stored objects by URL path.
  std::optional<std::string> Object(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // Parts held for an upload (for resumption tests).
  void AddPart(const std::string& uploadId, int number, std::string data) {
    std::lock_guard lock(mu_);
    // Prepares an upload that was never started through a request. Completion and the part list
    // find it, while the list of uploads does not, because that one reads uploads_.
    parts_[uploadId][number] = std::move(data);
  }

  // A reply as the service sends it, with its request id.
  static platform::HttpResponse Reply(int code, std::string body = "",
                                      platform::HttpHeaders headers = {}) {
    headers.Set("X-Zub-Request-Id", "req-1");
    return FakeTransport::Reply(code, std::move(body), std::move(headers));
  }
  static std::string ETagOf(const std::string& data) {
    // The double quotes are part of the value, in the header as well as in the part list.
    return "\"" + platform::HexEncode(platform::Md5(data)) + "\"";
  }
  static std::string PathOf(const std::string& url) {
    auto start = url.find('/', url.find("://") + 3);
    auto end = url.find('?', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

 private:
  platform::HttpResponse Serve(const SeenRequest& seen) {
    // Held for the whole request, so each one sees and leaves the maps consistent even when parts
    // arrive from several threads. Reply, ETagOf and PathOf take no lock and can be called from
    // here.
    std::lock_guard lock(mu_);
    const platform::HttpRequest& r = seen.request;
    const std::string path = PathOf(r.url);
    platform::HttpHeaders h;
    if (r.method == "POST" && seen.HasQuery("uploads")) {
      std::string id = "up" + std::to_string(++next_id_);
      // Registers the id with no parts yet; without this entry the first part would be answered
      // with NoSuchUpload.
      parts_[id];
      uploads_[id] = path;
      return Reply(200, "<InitiateMultipartUploadResult><Bucket>b-1</Bucket><Key>" +
                            path.substr(1) + "</Key><UploadId>" + id +
                            "</UploadId></InitiateMultipartUploadResult>");
    }
    // Has to stand before the plain PUT branch below, which would otherwise store the part as the
    // object itself.
    if (r.method == "PUT" && seen.HasQuery("partNumber")) {
      auto it = parts_.find(seen.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      it->second[std::stoi(seen.Query("partNumber"))] = seen.body;
      h.Set("ETag", ETagOf(seen.body));
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, seen.body)));
      return Reply(200, "", h);
    }
    if (r.method == "POST" && seen.HasQuery("uploadId")) {
      auto it = parts_.find(seen.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      std::string data;
      std::regex part("<PartNumber>([0-9]+)</PartNumber>");
      for (std::sregex_iterator m(seen.body.begin(), seen.body.end(), part), e; m != e; ++m) {
        // Follows the order of the part numbers in the request body. A number that was never
        // stored yields an empty string and adds no bytes.
        data += it->second[std::stoi((*m)[1].str())];
      }
      objects_[path] = data;
      // Erase here first: the key is read through the iterator that the next line invalidates.
      uploads_.erase(it->first);
      parts_.erase(it);
      // Covers the joined object from a start value of 0, so a client can compare it with a
      // checksum over its whole source.
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, data)));
      return Reply(200,
                   "<CompleteMultipartUploadResult><Location>loc</Location><Bucket>b-1</Bucket>"
                   "<Key>" +
                       path.substr(1) +
                       "</Key><ETag>\"whole-etag\"</ETag>"
                       "</CompleteMultipartUploadResult>",
                   h);
    }
    if (r.method == "GET" && seen.HasQuery("uploads")) {
      std::string body = "<ListMultipartUploadsResult><Bucket>b-1</Bucket>";
      // The map sorts ids as text, so "up10" is listed before "up2".
      for (const auto& [id, p] : uploads_) {
        body += "<Upload><Key>" + p.substr(1) + "</Key><UploadId>" + id + "</UploadId></Upload>";
      }
      return Reply(200, body + "</ListMultipartUploadsResult>");
    }
    if (r.method == "GET" && seen.HasQuery("uploadId")) {
      auto it = parts_.find(seen.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      // IsTruncated is false because all parts go into one reply, in ascending number; a client
      // has no second page to ask for.
      std::string body = "<ListPartsResult><Bucket>b-1</Bucket><IsTruncated>false</IsTruncated>";
      for (const auto& [n, data] : it->second) {
        body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + ETagOf(data) +
                "</ETag><Size>" + std::to_string(data.size()) + "</Size></Part>";
      }
      return Reply(200, body + "</ListPartsResult>");
    }
    if (r.method == "PUT") {
      objects_[path] = seen.body;
      h.Set("ETag", ETagOf(seen.body));
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, seen.body)));
      return Reply(200, "", h);
    }
    // Requests that match no branch, such as DELETE with an uploadId, get a 400 and change
    // nothing.
    return Reply(400, "<Error><Code>BadRequest</Code></Error>");
  }

  std::mutex mu_;
  int next_id_ = 0;
  std::map<std::string, std::map<int, std::string>> parts_;  // upload id -> parts
  // Filled by start requests and emptied by completion, so it holds the uploads still open.
  std::map<std::string, std::string> uploads_;               // upload id -> path
  std::map<std::string, std::string> objects_;
};

}  // namespace kavrel::testing

// A small in-memory stand-in for the storage service's multipart and put
// requests, for unit tests of the upload without a network: it reads request
// bodies as a transport would, keeps parts per upload id, answers with ETags
// and CRC-64 headers, and records every request. A hook may answer a request
// in its place (faults, odd replies). Thread-safe.
#pragma once

#include <functional>
#include <map>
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

namespace kavrel::testing {

// Lets upload code run against maps in memory. RoundTrip turns each request into a SeenRequest
// with its full body, records it, offers it to the hook and otherwise passes it to Serve. There a
// multipart upload moves through three steps: the start creates an id, part requests fill that
// id's entry in parts_, and completion joins the parts into objects_ and forgets the id. One mutex
// guards all of this state, but the hook runs without it.
struct SeenRequest {
  std::string method;
  std::string url;
  platform::HttpHeaders headers;
  std::string body;

  // The value of a query parameter of the URL ("" when absent).
  // Plain string scanning: std::regex compiles through a locale cache that
  // ThreadSanitizer reports when workers compile patterns at the same time.
  std::string Query(const std::string& name) const {
    const auto value = Find(name);
    return value ? *value : "";
  }
  bool HasQuery(const std::string& name) const { return Find(name).has_value(); }

 private:
  // Compares whole parameter names, so "uploads" does not match "uploadId". Returns nullopt when
  // the name is absent and an empty string for a bare name, which is how HasQuery tells "?uploads"
  // from no parameter. Values are returned as they stand in the URL, without percent-decoding.
  std::optional<std::string> Find(const std::string& name) const {
    const auto q = url.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::size_t pos = q + 1;
    // The bound is inclusive so that an empty last pair is still looked at; after the last pair
    // pos becomes size + 1 and the loop ends.
    while (pos <= url.size()) {
      auto end = url.find('&', pos);
      if (end == std::string::npos) end = url.size();
      const std::string_view pair(url.data() + pos, end - pos);
      const auto eq = pair.find('=');
      if (pair.substr(0, eq) == name) {
        return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
      }
      pos = end + 1;
    }
    return std::nullopt;
  }
};

class FakeZub final : public platform::HttpTransport {
 public:
  using Hook = std::function<std::optional<platform::HttpResponse>(const SeenRequest&)>;

  platform::Result<platform::HttpResponse> RoundTrip(
      const platform::HttpRequest& request, const platform::CallOptions& options) override {
    SeenRequest seen{request.method, request.url, request.headers, request.body};
    // A streamed body is read to its end before anything is answered, so hooks and Serve see all
    // the bytes. A read error is returned at once, and that request is not recorded.
    if (request.body_source) {
      char buf[65536];
      for (;;) {
        auto n = request.body_source->Read(buf, sizeof buf);
        if (!n.ok()) return n.error();
        if (*n == 0) break;
        seen.body.append(buf, *n);
      }
    }
    // Checked after the body is read, so a context cancelled during the read is noticed too. Such
    // a request reaches neither the record nor the hook.
    if (options.context.Done()) {
      return platform::Error::Make<platform::TransportError>(
          platform::TransportErrorKind::kCancelled, "context canceled");
    }
    Hook hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
      // The hook is copied under the lock and called after it is released. A hook may therefore
      // call Requests(), AddPart() or SetHook(), which would deadlock on this non-recursive mutex
      // otherwise. The current request is already recorded by then.
      hook = hook_;
    }
    if (hook) {
      if (auto reply = hook(seen)) return *reply;
    }
    return Serve(seen);
  }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests whose URL contains `part` and whose method is `method`.
  std::vector<SeenRequest> Matching(const std::string& method, const std::string& part) {
    std::vector<SeenRequest> out;
    // Works on the copy that Requests() returns; taking mu_ here as well would deadlock.
    for (auto& r : Requests()) {
      if (r.method == method && r.url.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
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
    // Creates the upload id if it is new, but adds nothing to uploads_. Such an upload can be
    // completed and its parts listed, yet it does not appear in the list of uploads.
    parts_[uploadId][number] = std::move(data);
  }

  static platform::HttpResponse Reply(int code, std::string body = "",
                                      platform::HttpHeaders headers = {}) {
    platform::HttpResponse r;
    r.status_code = code;
    r.status = std::to_string(code);
    r.proto = "HTTP/1.1";
    r.headers = std::move(headers);
    r.headers.Set("X-Zub-Request-Id", "req-1");
    r.body = std::move(body);
    return r;
  }
  static std::string ETagOf(const std::string& data) {
    return "\"" + platform::HexEncode(platform::Md5(data)) + "\"";
  }
  static std::string PathOf(const std::string& url) {
    auto start = url.find('/', url.find("://") + 3);
    auto end = url.find('?', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

 private:
  // The order of the branches matters: a part is also a PUT, so it must be caught before the plain
  // PUT at the end, or it would be stored as a whole object.
  platform::HttpResponse Serve(const SeenRequest& r) {
    std::lock_guard lock(mu_);
    const std::string path = PathOf(r.url);
    platform::HttpHeaders h;
    if (r.method == "POST" && r.HasQuery("uploads")) {
      std::string id = "up" + std::to_string(++next_id_);
      // The bare index expression creates an empty entry, which later part requests need in order
      // to find the id.
      parts_[id];
      uploads_[id] = path;
      return Reply(200, "<InitiateMultipartUploadResult><Bucket>b-1</Bucket><Key>" +
                            path.substr(1) + "</Key><UploadId>" + id +
                            "</UploadId></InitiateMultipartUploadResult>");
    }
    if (r.method == "PUT" && r.HasQuery("partNumber")) {
      auto it = parts_.find(r.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      // Sending a part number again replaces the earlier bytes, as a retried part needs.
      it->second[std::stoi(r.Query("partNumber"))] = r.body;
      h.Set("ETag", ETagOf(r.body));
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, r.body)));
      return Reply(200, "", h);
    }
    if (r.method == "POST" && r.HasQuery("uploadId")) {
      auto it = parts_.find(r.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      std::string data;
      std::regex part("<PartNumber>([0-9]+)</PartNumber>");
      // Joins parts in the order the request body names them, not by number: with 1 = "ab" and 2 =
      // "c", a body naming 1 then 2 stores "abc". The ETags in the body are not compared.
      for (std::sregex_iterator m(r.body.begin(), r.body.end(), part), e; m != e; ++m) {
        data += it->second[std::stoi((*m)[1].str())];
      }
      objects_[path] = data;
      // Must come before parts_ is erased, since it->first lives in that entry. Once both are
      // gone, a second completion of the same id gets a 404.
      uploads_.erase(it->first);
      parts_.erase(it);
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, data)));
      return Reply(200,
                   "<CompleteMultipartUploadResult><Location>loc</Location><Bucket>b-1</Bucket>"
                   "<Key>" +
                       path.substr(1) +
                       "</Key><ETag>\"whole-etag\"</ETag>"
                       "</CompleteMultipartUploadResult>",
                   h);
    }
    if (r.method == "GET" && r.HasQuery("uploads")) {
      std::string body = "<ListMultipartUploadsResult><Bucket>b-1</Bucket>";
      for (const auto& [id, p] : uploads_) {
        body += "<Upload><Key>" + p.substr(1) + "</Key><UploadId>" + id + "</UploadId></Upload>";
      }
      return Reply(200, body + "</ListMultipartUploadsResult>");
    }
    if (r.method == "GET" && r.HasQuery("uploadId")) {
      auto it = parts_.find(r.Query("uploadId"));
      if (it == parts_.end()) return Reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      std::string body = "<ListPartsResult><Bucket>b-1</Bucket><IsTruncated>false</IsTruncated>";
      for (const auto& [n, data] : it->second) {
        body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + ETagOf(data) +
                "</ETag><Size>" + std::to_string(data.size()) + "</Size></Part>";
      }
      return Reply(200, body + "</ListPartsResult>");
    }
    if (r.method == "PUT") {
      objects_[path] = r.body;
      h.Set("ETag", ETagOf(r.body));
      h.Set("x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, r.body)));
      return Reply(200, "", h);
    }
    // Whatever no branch took ends here, for example HEAD, DELETE or a GET of an object.
    return Reply(400, "<Error><Code>BadRequest</Code></Error>");
  }

  std::mutex mu_;
  std::vector<SeenRequest> requests_;
  Hook hook_;
  // Incremented before use, so the first upload is "up1".
  int next_id_ = 0;
  std::map<std::string, std::map<int, std::string>> parts_;  // upload id -> parts
  std::map<std::string, std::string> uploads_;               // upload id -> path
  std::map<std::string, std::string> objects_;
};

}  // namespace kavrel::testing

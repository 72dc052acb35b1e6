/*
 * Keeps the emulator's buckets, objects and multipart uploads in maps guarded by the reader-writer
 * lock mu_. Object bytes are held in memory as shared pieces, written to one file per object, or
 * dropped, depending on the store's mode; the metadata stays in the maps in each case. Open
 * rebuilds the maps from disk. Put, PutStreamed and AddObjects check the bucket, compute digests
 * and write files without the lock, then take it, check the bucket again and publish the metadata.
 * An upload goes through Initiate, PutPart and then Complete or Abort, and Complete derives the
 * object's digests from those of its parts.
 */
#include "emulator/zub_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "emulator/regular_file.h"
#include "emulator/signature.h"
#include "platform/crc64.h"

namespace kavrel::emulator::internal {
namespace {

namespace fs = std::filesystem;

// The trailing newline is part of the magic: ParseObjectHead searches for the blank line from that
// newline on and takes the fields from just after it.
constexpr std::string_view kObjectMagic = "kavrel-zub-object 1\n";
constexpr std::string_view kBucketFile = ".bucket";

std::string Unquote(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Reverses HexEncode for the keys, types and ACLs in object heads and for part ETags. An odd
// length or a non-hex digit gives nullopt; "4b31" gives "K1".
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Returns two characters per byte, for temporary file names and upload ids. If the random source
// fails, a process-wide counter fills the first bytes instead. Callers ask for 8 or 16 bytes, so
// the whole counter fits and the results still differ within one process.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    static std::atomic<std::uint64_t> counter{1};
    const std::uint64_t n = counter.fetch_add(1);
    std::memcpy(raw.data(), &n, std::min(bytes, sizeof n));
  }
  return HexEncode(raw);
}

// Leaves body unset. Get and Delete dereference body, so each caller has to attach one before the
// metadata goes into a bucket.
ZubObjectMeta MetaOf(std::string_view data, std::int64_t now) {
  ZubObjectMeta m;
  m.size = data.size();
  m.etag = ZubEtag(ZubMd5Hex(data));
  m.crc64 = platform::Crc64(0, data);
  m.mtime = now;
  return m;
}

// The first key that does not begin with `prefix`'s successor range, as a
// string every key with that prefix sorts below; empty when there is none.
std::optional<std::string> PrefixSuccessor(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // An empty or all-0xff prefix has no successor. '/' is 0x2f, so "a/" gives "a0", while "a\xff"
  // loses its last byte and gives "b".
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Writes head and pieces to a temporary file in the target's own directory and renames it over the
// target, so path shows either the old or the full new content. The shared directory keeps the
// rename within one file system, and the ".tmp-" start lets LoadBucket remove leftovers.
platform::Status WriteFileAtomically(const fs::path& path, std::string_view head,
                                     const std::vector<ZubPiece>& pieces = {}) {
  const fs::path tmp = path.parent_path() / (".tmp-" + RandomHex(8));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return platform::Error("cannot write " + tmp.string());
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (const auto& piece : pieces) out.write(piece->data(), static_cast<std::streamsize>(piece->size()));
    // Flushing before the check brings out write errors that buffering would otherwise hide until
    // the stream closes, after which nothing looks at its state.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return platform::Error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return platform::Error("cannot rename into " + path.string() + ": " + ec.message());
  }
  return platform::Status::Ok();
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `fixed_width`: size and CRC-64 zero-padded to 20 digits, so that a head
// written before the data is known can be rewritten in place at the same
// length once it is.
std::string ObjectHead(const std::string& key, const ZubObjectMeta& m,
                       std::string_view content_type, std::string_view acl,
                       bool fixed_width = false) {
  auto number = [&](std::uint64_t n) {
    std::string text = std::to_string(n);
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so padded numbers all
    // have one length; 1234 becomes 00000000000000001234.
    if (fixed_width && text.size() < 20) text.insert(0, 20 - text.size(), '0');
    return text;
  };
  // Key, type and ACL are free text and go in as hex, so no newline in them can end a line or the
  // head early. A blank line closes the head and the data follows it directly.
  std::string head(kObjectMagic);
  head += "key=" + HexEncode(key) + "\n";
  head += "size=" + number(m.size) + "\n";
  head += "etag=" + m.etag.str() + "\n";
  head += "crc64=" + number(m.crc64) + "\n";
  head += "mtime=" + std::to_string(m.mtime) + "\n";
  head += "type=" + HexEncode(content_type) + "\n";
  head += "acl=" + HexEncode(acl) + "\n\n";
  return head;
}

// Parses the head of an object file; `offset` receives where the data starts.
std::optional<std::pair<std::string, ZubObjectMeta>> ParseObjectHead(std::string_view text,
                                                                     std::size_t* offset) {
  if (!StartsWith(text, kObjectMagic)) return std::nullopt;
  // Starts at the magic's own newline, so a head without fields still matches "\n\n" and fails
  // later for want of a key.
  const std::size_t end = text.find("\n\n", kObjectMagic.size() - 1);
  if (end == std::string_view::npos) return std::nullopt;
  *offset = end + 2;
  std::string_view lines = text.substr(kObjectMagic.size(), end + 1 - kObjectMagic.size());
  std::string key;
  ZubObjectMeta m;
  auto body = std::make_shared<ZubObjectBody>();
  bool have_key = false;
  while (!lines.empty()) {
    const std::size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    auto number = [&](auto& out) {
      // A value that is not a number leaves the field's default in place. Zero-padded numbers from
      // a fixed-width head read the same as plain ones.
      std::from_chars(value.data(), value.data() + value.size(), out);
    };
    if (name == "key") {
      auto k = HexDecode(value);
      if (!k) return std::nullopt;
      key = std::move(*k);
      have_key = true;
    } else if (name == "size") {
      number(m.size);
    } else if (name == "etag") {
      m.etag = ZubEtag(value);
    } else if (name == "crc64") {
      number(m.crc64);
    } else if (name == "mtime") {
      number(m.mtime);
    } else if (name == "type") {
      body->content_type = HexDecode(value).value_or("");
    } else if (name == "acl") {
      body->acl = HexDecode(value).value_or("");
    }
  }
  if (!have_key) return std::nullopt;
  m.body = std::move(body);
  return std::make_pair(std::move(key), std::move(m));
}

// Walks the keys of a bucket in order for List: the objects of its map, or
// the numbered keys of a synthetic bucket.
class MapCursor {
 public:
  using Map = std::map<std::string, ZubObjectMeta, std::less<>>;
  // Starts at the end, so it is not Valid until Seek. It holds only a reference and an iterator
  // into the map, so List keeps the lock for the cursor's whole life.
  explicit MapCursor(const Map& objects) : objects_(objects), it_(objects.end()) {}
  // To the first key not below `text` (above it when `after`).
  void Seek(const std::string& text, bool after) {
    it_ = after ? objects_.upper_bound(text) : objects_.lower_bound(text);
  }
  void SeekEnd() { it_ = objects_.end(); }
  bool Valid() const { return it_ != objects_.end(); }
  const std::string& Key() const { return it_->first; }
  const ZubObjectMeta& Meta() const { return it_->second; }
  void Next() { ++it_; }

 private:
  const Map& objects_;
  Map::const_iterator it_;
};

// Offers the same calls as MapCursor, so ListSorted works with either, but makes up its keys: it
// holds one number and that number's key text, and all keys share one metadata object. It starts
// at count and so needs a Seek first.
class SyntheticCursor {
 public:
  SyntheticCursor(const ZubSyntheticKeys& keys, const ZubObjectMeta& meta)
      : keys_(keys), meta_(meta), index_(keys.count) {}
  void Seek(const std::string& text, bool after) {
    // Keys grow with their number (fixed width), so a binary search finds it.
    std::uint64_t lo = 0, hi = keys_.count;
    // lo ends at the first number whose key is not below text, or is above it when after is set;
    // count means there is none. For keys "k000" to "k009" and text "k004" that is 4, or 5 with
    // after.
    while (lo < hi) {
      // Adding half the distance avoids lo + hi, which could exceed 64 bits as count may reach
      // 10^19.
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const std::string key = SyntheticKey(keys_, mid);
      if (after ? key <= text : key < text) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    Set(lo);
  }
  void SeekEnd() { Set(keys_.count); }
  bool Valid() const { return index_ < keys_.count; }
  const std::string& Key() const { return key_; }
  const ZubObjectMeta& Meta() const { return meta_; }
  void Next() {
    ++index_;
    // Leaves key_ stale at the end, so Key may be read only while Valid. It also means that a
    // number made of nines is never carried past its width.
    if (!Valid()) return;
    // Add one to the digits in place; the count keeps the number within
    // the width.
    std::size_t pos = keys_.before.size() + static_cast<std::size_t>(keys_.width);
    // Works from the last digit to the left: "k199" first turns both nines to 0, then the 1 to 2,
    // giving "k200". This saves formatting the whole key again for each step.
    while (pos > keys_.before.size()) {
      --pos;
      if (key_[pos] != '9') {
        ++key_[pos];
        break;
      }
      key_[pos] = '0';
    }
  }

 private:
  void Set(std::uint64_t index) {
    index_ = index;
    if (Valid()) key_ = SyntheticKey(keys_, index_);
  }
  const ZubSyntheticKeys& keys_;
  const ZubObjectMeta& meta_;
  std::uint64_t index_;
  std::string key_;
};

// Keys after `marker` that begin with `prefix`, grouped at `delimiter`; at
// most `max_keys` entries, each handed to `visit`.
template <class Cursor>
ZubListing ListSorted(Cursor& cur, const std::string& prefix, const std::string& delimiter,
                      const std::string& marker, std::size_t max_keys, const ZubListVisitor& visit) {
  // For keys a/1, a/2 and b with delimiter "/" and max_keys 1, the first call visits "a/" and
  // returns it as next_marker. The second, with marker "a/", passes over that group and visits b.
  ZubListing out;
  if (marker.empty()) {
    cur.Seek(prefix, false);
  } else {
    cur.Seek(marker, true);
  }
  // A marker that sorts before the prefix range could leave the cursor on a key without the
  // prefix, which would end the loop at once, so the cursor moves up to the range.
  if (cur.Valid() && cur.Key() < prefix) cur.Seek(prefix, false);
  std::size_t count = 0;
  std::string group;
  std::string last;
  bool have_last = false;
  while (cur.Valid() && StartsWith(cur.Key(), prefix)) {
    const std::string& key = cur.Key();
    if (!delimiter.empty()) {
      // The search starts after the prefix, so a delimiter inside the prefix forms no group:
      // prefix "a/" and key "a/b/c" give "a/b/".
      const std::size_t pos = key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        group.assign(key, 0, pos + delimiter.size());
        // A marker "a/" or "a/1" means an earlier page already covered group "a/", although keys
        // such as a/2 still follow. The group is then not visited, but the cursor still has to
        // jump over its keys below.
        if (marker.empty() || group > marker) {
          if (count == max_keys) break;
          // The null metadata pointer tells visit that the entry is a group and not an object.
          visit(group, nullptr);
          last = group;
          have_last = true;
          ++count;
        }
        // One seek passes the whole group, however many keys it holds: after "a/" it goes to the
        // first key not below "a0".
        if (auto next = PrefixSuccessor(group)) {
          cur.Seek(*next, false);
        } else {
          cur.SeekEnd();
        }
        continue;
      }
    }
    // Checked only once another entry is in hand, with the cursor still on it. This lets the test
    // after the loop set truncated just when more remains; exactly max_keys entries give a
    // complete listing.
    if (count == max_keys) break;
    visit(key, &cur.Meta());
    last = key;
    have_last = true;
    ++count;
    cur.Next();
  }
  out.truncated = cur.Valid() && StartsWith(cur.Key(), prefix);
  if (out.truncated && have_last) out.next_marker = std::move(last);
  return out;
}

// The file of an object in its bucket's directory.
std::string ObjectFileName(const std::string& key) {
  // Hashing gives a key of any length and with any characters, '/' included, a flat name of 64 hex
  // digits plus ".obj". The key cannot be read back from the name, which is why the head carries
  // it.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + ".obj";
}

ZubError ReadOnlyBucket() {
  return ZubError{403, "AccessDenied", "The bucket is synthetic and read-only."};
}

ZubError NoSuchBucket() { return ZubError{404, "NoSuchBucket", "The specified bucket does not exist."}; }
ZubError NoSuchUpload() {
  return ZubError{404, "NoSuchUpload", "The specified multipart upload does not exist."};
}

}  // namespace

std::uint64_t Crc64Combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  // The register after len2 more zero bytes is a linear map of the register
  // before; with the initial value and final XOR both all ones, the CRC of
  // A + B is that map applied to crc1, XOR crc2. The map for 2^k zero bits
  // is built by squaring 64x64 bit matrices over GF(2).
  constexpr std::uint64_t kPoly = 0xC96C5795D7870F42ull;  // ECMA-182, reflected
  // With B empty the map is the identity and crc2 is the CRC of nothing, which is 0, so crc1 is
  // already the answer.
  if (len2 == 0) return crc1;
  auto times = [](const std::uint64_t* mat, std::uint64_t vec) {
    std::uint64_t sum = 0;
    for (; vec != 0; vec >>= 1, ++mat) {
      if (vec & 1) sum ^= *mat;
    }
    return sum;
  };
  auto square = [&](std::uint64_t* out, const std::uint64_t* mat) {
    // Row n of the square is the image of mat[n] under the same map. out must not be mat, as rows
    // already replaced would then be read as input.
    for (int n = 0; n < 64; ++n) out[n] = times(mat, mat[n]);
  };
  std::uint64_t odd[64];
  std::uint64_t even[64];
  odd[0] = kPoly;  // one zero bit
  std::uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    // In the reflected form one zero bit shifts the register right, so bit n moves to bit n - 1.
    // Bit 0 falls out and brings in the polynomial instead, hence odd[0].
    odd[n] = row;
    row <<= 1;
  }
  square(even, odd);  // two zero bits
  square(odd, even);  // four zero bits
  do {
    square(even, odd);  // first pass: one zero byte
    // The loop follows the binary digits of len2. For 5 = 4 + 1 the one-byte map applies in this
    // pass, the two-byte map is skipped, and the four-byte map applies in the next pass.
    if (len2 & 1) crc1 = times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    square(odd, even);
    if (len2 & 1) crc1 = times(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  return crc1 ^ crc2;
}

// The buffer holds the 19 digits CreateSyntheticBucket permits and the closing zero. Number 7 with
// before "k", width 3 and after ".x" gives "k007.x".
std::string SyntheticKey(const ZubSyntheticKeys& keys, std::uint64_t i) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llu", keys.width, static_cast<unsigned long long>(i));
  std::string key;
  key.reserve(keys.before.size() + static_cast<std::size_t>(keys.width) + keys.after.size());
  key += keys.before;
  key += digits;
  key += keys.after;
  return key;
}

// Inverse of SyntheticKey: "k007.x" gives 7, while "k7.x" fails on its length. Head uses it to
// tell which keys of a synthetic bucket exist without storing them.
std::optional<std::uint64_t> SyntheticIndex(const ZubSyntheticKeys& keys, std::string_view key) {
  const std::size_t width = static_cast<std::size_t>(keys.width);
  // Must come first: it makes the later substr offsets valid and keeps before, digits and after
  // from overlapping.
  if (key.size() != keys.before.size() + width + keys.after.size()) return std::nullopt;
  if (!StartsWith(key, keys.before) || key.substr(keys.before.size() + width) != keys.after) {
    return std::nullopt;
  }
  const std::string_view digits = key.substr(keys.before.size(), width);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  // Nineteen digits stay below 2^64. Numbers from count on are well formed but name keys that do
  // not exist.
  if (ec != std::errc() || end != digits.data() + digits.size() || i >= keys.count) return std::nullopt;
  return i;
}

std::string ZubMd5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string ZubMd5Hex(std::string_view data) { return HexEncode(ZubMd5(data)); }

ZubStore::ZubStore(std::string data_dir, bool discard_data)
    : data_dir_(std::move(data_dir)), discard_(discard_data) {}
ZubStore::~ZubStore() = default;

// With only a-z, 0-9 and '-' allowed, a name is one plain path component, which BucketDir and Open
// depend on. A leading '-' is refused and a trailing one accepted; ValidRegion applies the same
// rule to regions.
bool ZubStore::ValidBucketName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string ZubStore::BucketDir(const std::string& bucket) const {
  return (fs::path(data_dir_) / bucket).string();
}

// Each LoadBucket replaces the whole map entry of its bucket, so call this before the store takes
// requests, or changes made to the entry meanwhile are lost.
platform::Status ZubStore::Open() {
  if (!disk()) return platform::Status::Ok();
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (ec) return platform::Error("cannot create " + data_dir_ + ": " + ec.message());
  for (const auto& entry : fs::directory_iterator(data_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !ValidBucketName(name)) continue;
    if (!fs::exists(entry.path() / kBucketFile)) continue;
    KAVREL_RETURN_IF_ERROR(LoadBucket(name));
  }
  if (ec) return platform::Error("cannot read " + data_dir_ + ": " + ec.message());
  return platform::Status::Ok();
}

// Builds the bucket in a local and takes the lock only to install it, so no other call waits while
// files are read. An object file whose head does not parse is passed over instead of failing the
// load.
platform::Status ZubStore::LoadBucket(const std::string& bucket) {
  const fs::path dir = BucketDir(bucket);
  Bucket b;
  // "pns" or "standard", then "region=R" (files written before buckets had
  // a region hold only the kind: the default region).
  KAVREL_ASSIGN_OR_RETURN(auto text, ReadRegularFileIfPresent((dir / kBucketFile).string(), 4096));
  if (text) {
    b.pns = StartsWith(*text, "pns");
    const auto at = text->find("\nregion=");
    if (at != std::string::npos) {
      // 8 is the length of "\nregion=". In "pns\nregion=ab-1\n" at is 3, start is 11, and the
      // region runs to the next newline, or to the end of the text if none follows.
      const auto start = at + 8;
      const std::string region = text->substr(start, text->find('\n', start) - start);
      if (ValidRegion(region)) b.region = region;
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (StartsWith(name, ".tmp-")) {
      // a write that never finished
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
      continue;
    }
    if (name.size() < 5 || name.substr(name.size() - 4) != ".obj") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads only the start of each file: the map needs just the head, and Get reads the data on
    // demand. gcount trims the buffer for shorter files.
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t offset = 0;
    auto parsed = ParseObjectHead(head, &offset);
    if (!parsed) continue;
    // The metadata holds its body as const, so a copy takes the file name. A non-empty file is
    // what makes Get read from disk.
    auto body = std::make_shared<ZubObjectBody>(*parsed->second.body);
    body->file = name;
    parsed->second.body = std::move(body);
    b.objects.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
  }
  if (ec) return platform::Error("cannot read " + dir.string() + ": " + ec.message());
  std::unique_lock lock(mu_);
  buckets_[bucket] = std::move(b);
  return platform::Status::Ok();
}

platform::Status ZubStore::CreateBucket(const std::string& bucket, bool pns,
                                        const std::string& region) {
  if (!ValidBucketName(bucket)) return platform::Error("invalid bucket name: " + bucket);
  if (!ValidRegion(region)) {
    return platform::Error("invalid region " + region +
                           " (lowercase letters, digits and '-', up to 63 characters)");
  }
  if (disk()) {
    std::error_code ec;
    fs::create_directories(BucketDir(bucket), ec);
    if (ec) return platform::Error("cannot create bucket directory: " + ec.message());
    KAVREL_RETURN_IF_ERROR(
        WriteFileAtomically(fs::path(BucketDir(bucket)) / kBucketFile,
                            std::string(pns ? "pns" : "standard") + "\nregion=" + region + "\n"));
  }
  std::unique_lock lock(mu_);
  // try_emplace keeps an existing bucket with its objects; creating it again only updates pns and
  // region.
  auto [it, inserted] = buckets_.try_emplace(bucket);
  it->second.pns = pns;
  it->second.region = region;
  return platform::Status::Ok();
}

bool ZubStore::ValidRegion(std::string_view region) { return ValidBucketName(region); }

std::optional<std::string> ZubStore::BucketRegion(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return std::nullopt;
  return it->second.region;
}

// Writes nothing to disk, so the bucket lasts only as long as this store.
platform::Status ZubStore::CreateSyntheticBucket(const std::string& bucket,
                                                const ZubSyntheticKeys& keys, std::int64_t now) {
  if (!ValidBucketName(bucket)) return platform::Error("invalid bucket name: " + bucket);
  if (keys.width < 1 || keys.width > 19) return platform::Error("key width must be 1 to 19 digits");
  // limit becomes 10^width: width 2 allows 100 keys, "00" to "99". 10^19 still fits in 64 bits,
  // and the division in the loop condition stops before a product could wrap.
  std::uint64_t limit = 1;
  for (int i = 0; i < keys.width && limit <= UINT64_MAX / 10; ++i) limit *= 10;
  if (keys.count > limit) {
    return platform::Error("more keys than " + std::to_string(keys.width) + " digits can number");
  }
  if (keys.before.size() + keys.after.size() > 1000) return platform::Error("key text too long");
  ZubObjectMeta meta = MetaOf("", now);
  meta.body = std::make_shared<const ZubObjectBody>();
  std::unique_lock lock(mu_);
  Bucket& b = buckets_[bucket];
  // Resets an existing bucket of that name, so no earlier objects stay in its map beside the
  // generated keys.
  b = Bucket{};
  b.synthetic = keys;
  b.synthetic_meta = std::move(meta);
  return platform::Status::Ok();
}

// Doubles as the existence test of Put, PutStreamed and AddObjects: nullopt means there is no such
// bucket, whereas a contained false is a bucket that is not pns.
std::optional<bool> ZubStore::BucketPns(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return std::nullopt;
  return it->second.pns;
}

platform::Result<std::string> ZubStore::WriteObjectFile(const std::string& bucket, const std::string& key,
                                                       const ZubObjectMeta& meta,
                                                       const std::vector<ZubPiece>& pieces) const {
  std::string file = ObjectFileName(key);
  // Equal keys hash to the same name, so a new version of an object replaces the old file. The
  // result is the name within the bucket's directory, not a path.
  KAVREL_RETURN_IF_ERROR(WriteFileAtomically(fs::path(BucketDir(bucket)) / file,
                                             ObjectHead(key, meta, meta.content_type(), meta.acl()), pieces));
  return file;
}

// Picks one of three storage forms: a discarded flag, a file name, or pieces in memory. It takes
// no lock, so a large file can be written without blocking the store.
platform::Result<std::shared_ptr<const ZubObjectBody>> ZubStore::MakeBody(
    const std::string& bucket, const std::string& key, const ZubObjectMeta& meta,
    std::vector<ZubPiece> pieces, std::string content_type, std::string acl) const {
  auto body = std::make_shared<ZubObjectBody>();
  body->content_type = std::move(content_type);
  body->acl = std::move(acl);
  if (discard_) {
    body->discarded = true;
  } else if (disk()) {
    // ObjectHead gets type and ACL through the metadata, so the unfinished body has to be attached
    // to a copy before the file is written.
    ZubObjectMeta with_body = meta;
    with_body.body = body;
    KAVREL_ASSIGN_OR_RETURN(body->file, WriteObjectFile(bucket, key, with_body, pieces));
  } else {
    body->data = std::move(pieces);
  }
  return std::shared_ptr<const ZubObjectBody>(std::move(body));
}

ZubOutcome<ZubObjectMeta> ZubStore::Put(const std::string& bucket, const std::string& key,
                                        std::string data, std::string content_type, std::string acl,
                                        std::int64_t now) {
  if (!BucketPns(bucket)) return NoSuchBucket();
  if (IsSynthetic(bucket)) return ReadOnlyBucket();
  // Has to run before data is moved into the piece below.
  ZubObjectMeta meta = MetaOf(data, now);
  auto body = MakeBody(bucket, key, meta, {std::make_shared<const std::string>(std::move(data))},
                       std::move(content_type), std::move(acl));
  if (!body) return ZubError{500, "InternalError", body.error().Message()};
  meta.body = std::move(*body);
  std::unique_lock lock(mu_);
  // The lock was free while the body was made, so the bucket is looked up afresh; the answers from
  // the start of the call may be outdated.
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return NoSuchBucket();
  if (it->second.synthetic) return ReadOnlyBucket();
  it->second.objects.insert_or_assign(key, meta);
  return meta;
}

namespace {

// What streaming an object's bytes gave: their CRC-64 and MD5 digest.
struct StreamedDigests {
  std::uint64_t crc64 = 0;
  std::string md5;  // 16 raw bytes
};

// Reads an object of exactly `size` bytes through `read`, at most 1 MiB at a
// time, digests it and hands every chunk to `sink`, which answers with the
// text of its failure or nothing. Fewer or more bytes than `size` fail.
ZubOutcome<StreamedDigests> StreamChunks(
    const std::string& key, std::uint64_t size, const ZubChunkReader& read,
    const std::function<std::optional<std::string>(std::string_view)>& sink) {
  constexpr std::size_t kChunk = 1u << 20;
  const auto failed = [](const std::string& message) {
    return ZubError{500, "InternalError", message};
  };
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  if (md5 == nullptr || EVP_DigestInit_ex(md5, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(md5);
    return failed("cannot start an MD5 digest");
  }
  StreamedDigests digests;
  std::uint64_t total = 0;
  // A small object gets a buffer of its own size. Size 0 still gets one byte, because a
  // zero-length read could not tell the end of the data from surplus bytes.
  std::string chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(size, 1))),
      '\0');
  std::optional<ZubError> error;
  for (;;) {
    auto n = read(chunk.data(), chunk.size());
    if (!n) {
      error = failed(n.error().Message());
      break;
    }
    // A read of 0 is the end of the data. The loop asks once more even after size bytes have come,
    // which is how surplus bytes are noticed.
    if (*n == 0) break;
    total += *n;
    if (total > size) {
      error = failed("object " + key + " has more than the " + std::to_string(size) +
                     " bytes announced");
      break;
    }
    const std::string_view piece(chunk.data(), *n);
    EVP_DigestUpdate(md5, piece.data(), piece.size());
    // Passing in the previous result continues the CRC over the chunks, starting from 0 for no
    // bytes.
    digests.crc64 = platform::Crc64(digests.crc64, piece);
    // piece views chunk, which the next read overwrites, so sink must write or copy it before
    // returning.
    if (auto why = sink(piece)) {
      error = failed(*why);
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // Runs after a failure too, so the context is freed in one place for each way out of the loop.
  EVP_DigestFinal_ex(md5, digest, &digest_length);
  EVP_MD_CTX_free(md5);
  if (!error && total != size) {
    error = failed("object " + key + " ended after " + std::to_string(total) + " of the " +
                   std::to_string(size) + " bytes announced");
  }
  if (error) return *error;
  digests.md5.assign(reinterpret_cast<const char*>(digest), digest_length);
  return digests;
}

}  // namespace

ZubOutcome<ZubObjectMeta> ZubStore::PutStreamed(const std::string& bucket, const std::string& key,
                                                std::uint64_t size, const ZubChunkReader& read,
                                                std::int64_t now) {
  if (!BucketPns(bucket)) return NoSuchBucket();
  if (IsSynthetic(bucket)) return ReadOnlyBucket();
  const auto failed = [](const std::string& message) {
    return ZubError{500, "InternalError", message};
  };

  // Disk mode: the head goes first with room for the digests, the data
  // follows chunk by chunk, then the head is rewritten with the digests.
  int fd = -1;
  fs::path tmp;
  // An empty name means there is no file to write; the later steps test file or fd instead of the
  // mode.
  const std::string file = disk() && !discard_ ? ObjectFileName(key) : std::string();
  const auto drop_tmp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tmp.empty()) ::unlink(tmp.c_str());
  };
  ZubObjectMeta meta;
  meta.size = size;
  meta.mtime = now;
  // An MD5 in hex has 32 characters, so this placeholder reserves the exact room for the real
  // ETag, as the padding does for the CRC-64.
  meta.etag = ZubEtag(std::string(32, '0'));
  auto body = std::make_shared<ZubObjectBody>();
  std::string head;
  if (!file.empty()) {
    tmp = fs::path(BucketDir(bucket)) / (".tmp-" + RandomHex(8));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      tmp.clear();
      return failed("cannot create a file in bucket " + bucket + ": " + std::strerror(errno));
    }
    head = ObjectHead(key, meta, "", "", true);
    if (!WriteAll(fd, head)) {
      drop_tmp();
      return failed("cannot write object " + key + ": " + std::strerror(errno));
    }
  }

  const auto keep = [&](std::string_view piece) -> std::optional<std::string> {
    if (fd >= 0) {
      if (!WriteAll(fd, piece)) return "cannot write object " + key + ": " + std::strerror(errno);
    } else if (!discard_) {
      // Each chunk becomes a piece of its own, so a large object needs no single contiguous buffer
      // until Get joins the pieces.
      body->data.push_back(std::make_shared<const std::string>(piece));
    }
    return std::nullopt;
  };
  auto streamed = StreamChunks(key, size, read, keep);
  if (auto* error = std::get_if<ZubError>(&streamed)) {
    drop_tmp();
    return *error;
  }
  const StreamedDigests& digests = std::get<StreamedDigests>(streamed);
  meta.crc64 = digests.crc64;
  meta.etag = ZubEtag(HexEncode(digests.md5));
  if (fd >= 0) {
    const std::string final_head = ObjectHead(key, meta, "", "", true);
    // The new head may replace the old one only if the lengths agree; a longer one would overwrite
    // the first data bytes. pwrite works at offset 0 whatever the current position. close counts
    // as part of the write, since it can still report an error.
    if (final_head.size() != head.size() ||
        ::pwrite(fd, final_head.data(), final_head.size(), 0) !=
            static_cast<ssize_t>(final_head.size()) ||
        ::close(fd) != 0) {
      fd = -1;
      drop_tmp();
      return failed("cannot write object " + key);
    }
    fd = -1;
    if (::rename(tmp.c_str(), (fs::path(BucketDir(bucket)) / file).c_str()) != 0) {
      const std::string why = std::strerror(errno);
      drop_tmp();
      return failed("cannot store object " + key + ": " + why);
    }
    body->file = file;
  }
  body->discarded = discard_;
  meta.body = std::move(body);
  std::unique_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return NoSuchBucket();
  if (it->second.synthetic) return ReadOnlyBucket();
  it->second.objects.insert_or_assign(key, meta);
  return meta;
}

platform::Status ZubStore::AddObjects(const std::string& bucket, std::size_t count,
                                      const std::function<ZubObjectSpec(std::size_t)>& generator,
                                      std::int64_t now) {
  if (!BucketPns(bucket)) return platform::Error("no such bucket: " + bucket);
  if (IsSynthetic(bucket)) return platform::Error("bucket " + bucket + " is synthetic and read-only");
  // Objects of equal content share their digests and, in memory, their body;
  // bench buckets hold millions of empty or tiny objects.
  std::string last_data;
  // Starts from empty data, so empty objects share this one body from the first on.
  ZubObjectMeta last_meta = MetaOf(last_data, now);
  last_meta.body = std::make_shared<const ZubObjectBody>();
  std::vector<std::pair<std::string, ZubObjectMeta>> batch;
  batch.reserve(std::min<std::size_t>(count, 1 << 16));
  // Inserts a batch under one hold of the lock, so other calls get their turn between batches of
  // up to 65536 objects.
  auto flush = [&]() -> platform::Status {
    std::unique_lock lock(mu_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return platform::Error("no such bucket: " + bucket);
    if (it->second.synthetic) return platform::Error("bucket " + bucket + " is synthetic and read-only");
    auto& objects = it->second.objects;
    for (auto& [key, meta] : batch) {
      // Keys usually come in order: appending needs no search.
      if (objects.empty() || objects.rbegin()->first < key) {
        objects.emplace_hint(objects.end(), std::move(key), std::move(meta));
        continue;
      }
      auto hint = objects.lower_bound(key);
      // A key already present, from the bucket or from earlier in the batch, takes the newer
      // metadata.
      if (hint != objects.end() && hint->first == key) {
        hint->second = std::move(meta);
      } else {
        objects.emplace_hint(hint, std::move(key), std::move(meta));
      }
    }
    batch.clear();
    return platform::Status::Ok();
  };
  for (std::size_t i = 0; i < count; ++i) {
    ZubObjectSpec spec = generator(i);
    // Only neighbours of equal content share: non-empty contents A, A, B, A are digested three
    // times in this loop.
    if (spec.data != last_data) {
      last_data = spec.data;
      last_meta = MetaOf(last_data, now);
      auto body = std::make_shared<ZubObjectBody>();
      if (discard_) {
        body->discarded = true;
      } else {
        body->data = {std::make_shared<const std::string>(last_data)};
      }
      last_meta.body = std::move(body);
    }
    ZubObjectMeta meta = last_meta;
    // On disk each object has its own file, so the shared body gives way to one that names it.
    // spec.data may be moved now, as last_data holds its own copy.
    if (disk() && !discard_) {
      KAVREL_ASSIGN_OR_RETURN(auto body, MakeBody(bucket, spec.key, meta,
                                                  {std::make_shared<const std::string>(std::move(spec.data))}, "", ""));
      meta.body = std::move(body);
    }
    batch.emplace_back(std::move(spec.key), std::move(meta));
    if (batch.size() >= (1u << 16)) KAVREL_RETURN_IF_ERROR(flush());
  }
  return flush();
}

std::optional<ZubObjectMeta> ZubStore::Head(const std::string& bucket, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  if (b->second.synthetic) {
    if (!SyntheticIndex(*b->second.synthetic, key)) return std::nullopt;
    return b->second.synthetic_meta;
  }
  auto it = b->second.objects.find(key);
  if (it == b->second.objects.end()) return std::nullopt;
  // The copy's body pointer keeps the bytes in memory alive after the lock is released, even if
  // the object is replaced or deleted.
  return it->second;
}

std::optional<std::pair<ZubObjectMeta, std::string>> ZubStore::Get(const std::string& bucket,
                                                                   const std::string& key) const {
  auto m = Head(bucket, key);
  if (!m) return std::nullopt;
  // A discarded body has no pieces, so the caller gets the metadata with its full size and an
  // empty string. Bodies without a file, such as the one synthetic keys share, also take this
  // path.
  if (!disk() || m->body->discarded || m->body->file.empty()) {
    std::string data;
    data.reserve(m->size);
    for (const auto& piece : m->body->data) data += *piece;
    return std::make_pair(*m, std::move(data));
  }
  auto text = ReadWholeFile(fs::path(BucketDir(bucket)) / m->body->file);
  if (!text) return std::nullopt;
  std::size_t offset = 0;
  // Parsing again only serves to find where the data begins; the metadata returned is that of the
  // map.
  if (!ParseObjectHead(*text, &offset)) return std::nullopt;
  return std::make_pair(*m, text->substr(offset));
}

bool ZubStore::Delete(const std::string& bucket, const std::string& key) {
  std::unique_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return false;
  // The generated keys of a synthetic bucket are not in objects, so deleting one answers false.
  auto it = b->second.objects.find(key);
  if (it == b->second.objects.end()) return false;
  if (disk() && !it->second.body->file.empty()) {
    std::error_code ec;
    fs::remove(fs::path(BucketDir(bucket)) / it->second.body->file, ec);
  }
  b->second.objects.erase(it);
  return true;
}

std::size_t ZubStore::Count(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return 0;
  if (b->second.synthetic) return static_cast<std::size_t>(b->second.synthetic->count);
  return b->second.objects.size();
}

ZubOutcome<ZubListing> ZubStore::List(const std::string& bucket, const std::string& prefix,
                                      const std::string& delimiter, const std::string& marker,
                                      std::size_t max_keys, const ZubListVisitor& visit) const {
  // Held for the whole listing, because the cursors refer to the bucket's own data. visit runs
  // under it and must not call back into the store: a call that changes the store would wait for
  // this lock forever.
  std::shared_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return NoSuchBucket();
  if (b->second.synthetic) {
    SyntheticCursor cur(*b->second.synthetic, b->second.synthetic_meta);
    return ListSorted(cur, prefix, delimiter, marker, max_keys, visit);
  }
  MapCursor cur(b->second.objects);
  return ListSorted(cur, prefix, delimiter, marker, max_keys, visit);
}

ZubOutcome<std::string> ZubStore::Initiate(const std::string& bucket, const std::string& key,
                                           std::string content_type, std::string acl,
                                           std::int64_t now) {
  std::unique_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return NoSuchBucket();
  if (b->second.synthetic) return ReadOnlyBucket();
  std::string id = RandomHex(16);
  Upload u;
  u.bucket = bucket;
  u.key = key;
  u.content_type = std::move(content_type);
  u.acl = std::move(acl);
  u.initiated = now;
  // Ids are random, so the serial records the order in which uploads began; ListUploads sorts the
  // uploads of one key by it.
  u.serial = ++upload_serial_;
  // Uploads and their parts exist only in this map, on disk stores too, so a restart drops the
  // unfinished ones.
  uploads_.emplace(id, std::move(u));
  return id;
}

ZubOutcome<ZubPartMeta> ZubStore::PutPart(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id, int number, std::string data,
                                          std::int64_t now) {
  if (number < 1 || number > 10000) {
    return ZubError{400, "InvalidArgument", "Part number must be an integer between 1 and 10000."};
  }
  Part part;
  part.meta.number = number;
  part.meta.size = data.size();
  // The digests are computed before the lock is taken. The part keeps its bare hex MD5 as ETag,
  // which Complete later compares and decodes.
  part.meta.etag = ZubMd5Hex(data);
  part.meta.crc64 = platform::Crc64(0, data);
  part.meta.mtime = now;
  if (!discard_) part.data = std::make_shared<const std::string>(std::move(data));
  std::unique_lock lock(mu_);
  if (buckets_.find(bucket) == buckets_.end()) return NoSuchBucket();
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return NoSuchUpload();
  ZubPartMeta meta = part.meta;
  // Sending a number again replaces the earlier part, and Complete then expects the new ETag.
  it->second.parts[number] = std::move(part);
  return meta;
}

ZubOutcome<ZubObjectMeta> ZubStore::Complete(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id,
                                             const std::vector<std::pair<int, std::string>>& parts,
                                             std::int64_t now) {
  // These outlive the locked block below, so a file can be written without the lock. Pieces are
  // shared pointers, so the parts' bytes stay valid even if the upload is aborted meanwhile.
  std::vector<ZubPiece> pieces;
  std::string digests;
  std::string content_type;
  std::string acl;
  ZubObjectMeta meta;
  {
    std::unique_lock lock(mu_);
    if (buckets_.find(bucket) == buckets_.end()) return NoSuchBucket();
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
      return NoSuchUpload();
    }
    if (parts.empty()) {
      return ZubError{400, "MalformedXML", "The XML you provided did not list any part."};
    }
    const Upload& u = it->second;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Numbers must strictly ascend, so a repeated one fails as well; gaps such as 1, 5, 9 are
      // allowed.
      if (i > 0 && parts[i].first <= parts[i - 1].first) {
        return ZubError{400, "InvalidPartOrder", "The list of parts was not in ascending order."};
      }
      auto p = u.parts.find(parts[i].first);
      if (p == u.parts.end() || Unquote(parts[i].second) != p->second.meta.etag) {
        return ZubError{400, "InvalidPart",
                        "Part " + std::to_string(parts[i].first) + " was not found or its ETag differs."};
      }
    }
    // The object's CRC-64 follows from those of its parts; its bytes stay
    // in the parts' pieces, so nothing is copied.
    std::uint64_t total = 0;
    // 0 is the CRC of no bytes, so the first Crc64Combine returns the first part's own CRC.
    std::uint64_t crc = 0;
    pieces.reserve(parts.size());
    for (const auto& [number, etag] : parts) {
      const Part& p = u.parts.at(number);
      if (!discard_) pieces.push_back(p.data);
      total += p.meta.size;
      crc = Crc64Combine(crc, p.meta.crc64, p.meta.size);
      // Appends the 16 raw bytes, not the 32 characters. The dereference relies on PutPart having
      // stored valid hex.
      digests += *HexDecode(p.meta.etag);
    }
    meta.size = total;
    meta.crc64 = crc;
    content_type = u.content_type;
    acl = u.acl;
  }
  meta.mtime = now;
  // The ETag is the MD5 over the parts' MD5 digests plus their number: two parts give the MD5 of
  // 32 bytes followed by "-2".
  meta.etag = ZubEtag(ZubMd5Hex(digests) + "-" + std::to_string(parts.size()));
  auto body = MakeBody(bucket, key, meta, std::move(pieces), std::move(content_type), std::move(acl));
  if (!body) return ZubError{500, "InternalError", body.error().Message()};
  meta.body = std::move(*body);
  std::unique_lock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return NoSuchBucket();
  // A concurrent completion or abort of the same upload wins; this one fails.
  if (uploads_.erase(upload_id) == 0) return NoSuchUpload();
  b->second.objects.insert_or_assign(key, meta);
  return meta;
}

bool ZubStore::IsSynthetic(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto b = buckets_.find(bucket);
  return b != buckets_.end() && b->second.synthetic.has_value();
}

std::optional<ZubError> ZubStore::Abort(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id) {
  std::unique_lock lock(mu_);
  if (buckets_.find(bucket) == buckets_.end()) return NoSuchBucket();
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return NoSuchUpload();
  // Drops the parts as well. A Complete already past its first locked block has its own pieces,
  // but fails when it finds the upload gone.
  uploads_.erase(it);
  return std::nullopt;
}

ZubOutcome<std::vector<ZubPartMeta>> ZubStore::ListParts(const std::string& bucket,
                                                         const std::string& key,
                                                         const std::string& upload_id) const {
  std::shared_lock lock(mu_);
  if (buckets_.find(bucket) == buckets_.end()) return NoSuchBucket();
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return NoSuchUpload();
  std::vector<ZubPartMeta> out;
  for (const auto& [n, p] : it->second.parts) out.push_back(p.meta);
  return out;
}

ZubOutcome<ZubUploadListing> ZubStore::ListUploads(const std::string& bucket,
                                                   const std::string& prefix,
                                                   const std::string& delimiter,
                                                   const std::string& key_marker,
                                                   const std::string& upload_id_marker,
                                                   std::size_t max_uploads) const {
  std::shared_lock lock(mu_);
  if (buckets_.find(bucket) == buckets_.end()) return NoSuchBucket();
  struct Item {
    std::string key;
    std::uint64_t serial;
    std::string id;
    std::int64_t initiated;
  };
  std::vector<Item> items;
  // Ids carry no order, so the marker upload is turned into its serial. If that upload has ended
  // since the last page, this stays 0 and no upload of the marker key is taken as already listed.
  std::uint64_t marker_serial = 0;
  for (const auto& [id, u] : uploads_) {
    if (u.bucket != bucket || !StartsWith(u.key, prefix)) continue;
    items.push_back(Item{u.key, u.serial, id, u.initiated});
    if (id == upload_id_marker && u.key == key_marker) marker_serial = u.serial;
  }
  // Orders by key, then by start. The marker tests and the grouping below rely on it, since keys
  // of one group then stand next to each other.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.serial < b.serial;
  });
  ZubUploadListing out;
  std::size_t count = 0;
  std::string last_group;
  for (const auto& item : items) {
    if (!key_marker.empty()) {
      if (item.key < key_marker) continue;
      // A key marker without an upload id skips all uploads of that key; with one, only those up
      // to and including that upload.
      if (item.key == key_marker && (upload_id_marker.empty() || item.serial <= marker_serial)) continue;
    }
    if (!delimiter.empty()) {
      const std::size_t pos = item.key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        std::string group = item.key.substr(0, pos + delimiter.size());
        // In sorted order, comparing with the last group is enough to drop repeats. A group at or
        // below the key marker belongs to an earlier page.
        if (group == last_group || (!key_marker.empty() && group <= key_marker)) continue;
        if (count == max_uploads) {
          out.truncated = true;
          break;
        }
        out.prefixes.push_back(group);
        last_group = group;
        out.next_key_marker = group;
        // A group has no upload id, so a page that ends on one hands back only the key marker.
        out.next_upload_id_marker.clear();
        ++count;
        continue;
      }
    }
    if (count == max_uploads) {
      out.truncated = true;
      break;
    }
    out.uploads.push_back(ZubUploadListing::Entry{item.key, item.id, item.initiated});
    out.next_key_marker = item.key;
    out.next_upload_id_marker = item.id;
    ++count;
  }
  // The loop moves the markers along with each entry, so a listing that reached its end has to
  // clear them again.
  if (!out.truncated) {
    out.next_key_marker.clear();
    out.next_upload_id_marker.clear();
  }
  return out;
}

std::vector<ZubUploadInfo> ZubStore::Uploads() const {
  std::shared_lock lock(mu_);
  std::vector<ZubUploadInfo> out;
  for (const auto& [id, u] : uploads_) {
    ZubUploadInfo info{u.bucket, u.key, id, {}};
    for (const auto& [n, p] : u.parts) info.parts.push_back(n);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace kavrel::emulator::internal

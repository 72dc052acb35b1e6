/*
 * Decodes gzip and raw DEFLATE input held whole in memory into a string of limited size, using
 * zlib. Both entry points share one loop and differ in the window bits and in whether decoding
 * goes on after a stream ends. Gzip headers are checked by hand before zlib reads them, for the
 * first member and each later one, which gives bad and cut-off headers separate errors.
 */
#include "platform/compress.h"

#include <zlib.h>

#include <cstring>

namespace kavrel::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Inflates with the given window bits; gzip mode continues across
// concatenated members.
Result<std::string> Inflate(std::string_view data, int window_bits, bool gzip,
                            std::size_t max_size) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, window_bits) != Z_OK) return Error("flate: cannot initialise decoder");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[kChunk];
  const char* prefix = gzip ? "gzip: " : "flate: ";
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof(buf) - zs.avail_out;
    // Tested before the append, so out never outgrows max_size and the subtraction cannot wrap.
    // With a limit of 100 and 90 bytes kept, 10 more pass and 11 fail.
    if (produced > max_size - out.size()) {
      inflateEnd(&zs);
      return Error(std::string(prefix) + "decoded body exceeds the limit of " +
                   std::to_string(max_size) + " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (gzip && zs.avail_in > 0) {
        std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
        if (Status header = CheckGzipHeader(rest); !header.ok()) {
          inflateEnd(&zs);
          return header.error();
        }
        // The reset leaves next_in and avail_in alone, so decoding resumes at the next member's
        // first byte.
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    // Cut-off input ends here: inflate returns Z_OK while it still makes progress, then
    // Z_BUF_ERROR once nothing is left to read.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error("unexpected EOF");
    }
    std::string msg = zs.msg != nullptr ? zs.msg : "corrupt input";
    inflateEnd(&zs);
    return Error(std::string(prefix) + msg);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Status CheckGzipHeader(std::string_view data) {
  if (data.empty()) return Error("EOF");
  if (data.size() < 10) {
    // Too short for a header, but the bytes present must still fit: 1f 8b alone is cut off, 1f 00
    // is invalid.
    if (static_cast<unsigned char>(data[0]) != 0x1f ||
        (data.size() > 1 && static_cast<unsigned char>(data[1]) != 0x8b) ||
        (data.size() > 2 && static_cast<unsigned char>(data[2]) != 8)) {
      return Error("gzip: invalid header");
    }
    return Error("unexpected EOF");
  }
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return Error("gzip: invalid header");
  }
  return Status::Ok();
}

Result<std::string> GunzipAll(std::string_view data, std::size_t max_size) {
  if (Status header = CheckGzipHeader(data); !header.ok()) return header.error();
  return Inflate(data, 16 + MAX_WBITS, /*gzip=*/true, max_size);
}

Result<std::string> InflateRaw(std::string_view data, std::size_t max_size) {
  return Inflate(data, -MAX_WBITS, /*gzip=*/false, max_size);
}

}  // namespace kavrel::platform

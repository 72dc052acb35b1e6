// Compresses test data with zlib: window_bits 16+MAX_WBITS gives gzip,
// -MAX_WBITS raw DEFLATE, MAX_WBITS the zlib wrapper.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>
#include <string_view>

namespace kavrel::testing_support {

inline std::string ZlibCompress(std::string_view data, int window_bits,
                                int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kavrel::testing_support

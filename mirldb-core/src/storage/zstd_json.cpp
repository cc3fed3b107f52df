/*
 * Loads a JSON file that may be plain or zstd-compressed, telling the two apart by the first four
 * bytes and not by the file name. Compressed bytes are inflated fully in memory and replace the
 * originals, so both forms end in the same parse.
 */
#include "mirldb-core/src/storage/zstd_json.h"

#include <zstd.h>

#include <cstdint>
#include <memory>

#include "base/src/file_io.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"

namespace mirldb::storage {

bool starts_with_zstd_frame(std::string_view bytes) {
  // The casts matter where char is signed: 0xB5 would otherwise compare as a negative number and
  // never match.
  return bytes.size() > 3 && static_cast<std::uint8_t>(bytes[0]) == 0x28 &&
         static_cast<std::uint8_t>(bytes[1]) == 0xB5 &&
         static_cast<std::uint8_t>(bytes[2]) == 0x2F &&
         static_cast<std::uint8_t>(bytes[3]) == 0xFD;
}

bool zstd_decompress(std::string_view compressed, std::string& out, std::string& error) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) {
    error = "could not allocate a zstd stream";
    return false;
  }
  ZSTD_initDStream(stream.get());
  out.clear();
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t last = 0;
  // A return of 0 marks a frame fully decoded and flushed; input left after it starts the next
  // frame. Empty input skips both loops and succeeds with empty output, while an error leaves in
  // `out` whatever was decoded before it.
  while (input.pos < input.size) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(last)) {
      error = ZSTD_getErrorName(last);
      return false;
    }
    out.append(chunk.data(), output.pos);
  }
  // Drain whatever the decoder still holds for the last frame.
  while (last != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(last)) {
      error = ZSTD_getErrorName(last);
      return false;
    }
    out.append(chunk.data(), output.pos);
    // No input is left here, so a call that yields nothing yet still wants more means the last
    // frame was cut short.
    if (output.pos == 0 && last != 0) {
      error = "truncated zstd stream";
      return false;
    }
  }
  return true;
}

CoreResult<json::Value> read_maybe_zstd_json(const std::filesystem::path& path,
                                             std::string_view label) {
  std::string bytes;
  if (int err = base::file::read_whole_file(path, bytes); err != 0) {
    return base::fail(corrupt(std::string(label) + " could not be read: " +
                              base::file::errno_text(err)));
  }
  if (starts_with_zstd_frame(bytes)) {
    std::string plain, error;
    if (!zstd_decompress(bytes, plain, error)) {
      return base::fail(corrupt(std::string(label) + " could not be decompressed: " + error));
    }
    bytes = std::move(plain);
  }
  return parse_json_text(bytes, label);
}

}  // namespace mirldb::storage

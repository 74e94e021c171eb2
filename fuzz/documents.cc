// The decoders of the JSON documents peers carry (a record's file document, image documents and
// their lists) and the decryption of stored documents, from one input. Beyond memory safety it
// checks that what the service writes reads back to the same document.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/decrypt.h"
#include "domain/json_codec.h"
#include "domain/models.h"

namespace {

using namespace md::domain;

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "documents: %s\n", what);
  std::abort();
}

std::string FileDataRoundTrip(std::string_view text) {
  RecordFile row;
  row.FileData = std::string(text);
  return ToJson(row.GetFileData());
}

// A document the service wrote reads back to the same document: nothing is lost or changed on the
// way from a peer's document to the one the service passes on. The first pass may still change
// bytes (an invalid UTF-8 byte is written as \ufffd and read back as U+FFFD), later ones may not.
void CheckFileData(std::string_view text) {
  const std::string twice = FileDataRoundTrip(FileDataRoundTrip(text));
  Expect(FileDataRoundTrip(twice) == twice, "a record's file document does not read back");
}

void CheckImageData(std::string_view text) {
  const ImageData decoded = DecodeImageData(text);
  const std::string twice = ToJson(DecodeImageData(ToJson(decoded)));
  Expect(ToJson(DecodeImageData(twice)) == twice, "an image document does not read back");
  if (auto parsed = ParseImageData(text); parsed.ok()) {
    Expect(ToJson(*parsed) == ToJson(decoded), "the two image decoders disagree");
  }
  for (const auto& image : DecodeImageDataList(text)) (void)ToJson(image);
}

void CheckDecrypt(std::string_view text) {
  // The cipher is its own inverse; a key or vector of any other form is refused, never read.
  static constexpr std::string_view kKey = "000102030405060708090a0b0c0d0e0f";
  static constexpr std::string_view kIv = "0f0e0d0c0b0a09080706050403020100";
  auto once = DecryptFile(kKey, kIv, text);
  Expect(once.ok(), "decryption with a valid key failed");
  auto twice = DecryptFile(kKey, kIv, *once);
  Expect(twice.ok() && *twice == text, "decrypting twice does not give the input back");
  const std::size_t cut = text.find(' ');
  if (cut != std::string_view::npos) {
    const std::string_view key = text.substr(0, cut);
    const std::string_view rest = text.substr(cut + 1);
    (void)DecryptFile(key, rest.substr(0, rest.find(' ')), "payload");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = json::Parse(text); value.ok()) {
    std::string out;
    if (value->is_string()) json::AppendString(out, value->as_string());
    if (value->is_double()) json::AppendDouble(out, value->as_double());
  }
  CheckFileData(text);
  CheckImageData(text);
  CheckDecrypt(text);
  return 0;
}

// The speech-to-text formats, from the bytes of a stored document: the recognition document
// converted to the cue list and written as subtitle JSON and WebVTT, subtitle JSON read back and
// stripped of emotions, and the time texts. Beyond memory safety it checks that the subtitle JSON
// the service writes reads back to the same cues.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/subtitles.h"

namespace {

using namespace md::media;

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "subtitles: %s\n", what);
  std::abort();
}

// Written subtitle JSON decodes, and once read back (invalid UTF-8 in a text has become U+FFFD by
// then) it writes the same bytes again.
std::string WriteReadBack(const SubtitlesJSON& cues, EmptyEmotion mode) {
  const std::string json = cues.JsonBytes(mode);
  auto back = DecodeSubtitlesJSON(json);
  Expect(back.ok(), "written subtitle JSON does not decode");
  Expect(StripEmotions(json).ok(), "written subtitle JSON cannot be stripped of emotions");
  return back->JsonBytes(mode);
}

void CheckReadsBack(const SubtitlesJSON& cues) {
  for (const EmptyEmotion mode : {EmptyEmotion::kOmit, EmptyEmotion::kWrite}) {
    const std::string twice = WriteReadBack(cues, mode);
    auto back = DecodeSubtitlesJSON(twice);
    Expect(back.ok() && WriteReadBack(*back, mode) == twice,
           "written subtitle JSON does not read back");
  }
  (void)cues.VttBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)DecodeQuorixJSON(text);
  if (auto cues = convertFromJSONToSubtitlesJSON(text); cues.ok()) CheckReadsBack(*cues);
  if (auto cues = DecodeSubtitlesJSON(text); cues.ok()) CheckReadsBack(*cues);
  (void)StripEmotions(text);
  (void)IsSummaryJSON(text);
  (void)getMillisecondsFromSubs(text.substr(0, 64));
  return 0;
}

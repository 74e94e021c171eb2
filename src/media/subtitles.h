#pragma once
// Speech-to-text formats: the recognition document stored for a record, the service's own cue
// list converted from it, and that list written as subtitle JSON or as WebVTT. Pure functions of
// their input, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/models.h"
#include "util/result.h"

namespace md::media {

// One recognised phrase of the recognition document.
struct QuorixJSONDataEntry {
  std::string Start;                  // "dttm_start": hours:minutes:seconds from the start
  std::string End;                    // "dttm_end"
  std::string Text;                   // "text"
  std::vector<domain::User> UserIDs;  // "speakers"
  std::string EmotionID;              // "emotion_id", empty when none
};

// The recognition document; an absent or null "data" is an empty list.
struct QuorixJSONFormat {
  std::vector<QuorixJSONDataEntry> Data;  // "data"
};

// Keys matched without regard to letter case. A syntax error, a value of the wrong type or a
// speaker identifier that is not a UUID is a decoding error.
Result<QuorixJSONFormat> DecodeQuorixJSON(std::string_view bytes);

// One cue of the service's subtitle list.
struct SubtitleJSON {
  std::int64_t TimeStart = 0;         // "startTime", whole seconds
  std::int64_t TimeEnd = 0;           // "endTime"
  std::string start;                  // the document's start text, for WebVTT; never in JSON
  std::string end;                    // the document's end text
  std::string Text;                   // "text", always written
  std::vector<domain::User> UserIDs;  // "speakers", left out when empty
  std::string EmotionID;              // "emotion_id"
};

// What the subtitle JSON writer does with an empty "emotion_id": the HTTP API leaves the key out,
// the gRPC API writes "".
enum class EmptyEmotion { kOmit, kWrite };

struct SubtitlesJSON {
  std::vector<SubtitleJSON> Cues;

  // A JSON array, one object per cue, no spaces and no trailing newline; "[]" when empty.
  // <, > and & are written as \u003c, \u003e, \u0026.
  std::string JsonBytes(EmptyEmotion empty_emotion) const;
  // "WEBVTT\n", then per cue an empty line, "<start>.000 --> <end>.000" and the text followed by
  // a tab. The text is written unchanged.
  std::string VttBytes() const;
};

// Reads subtitle JSON as JsonBytes writes it (keys matched without regard to letter case).
Result<SubtitlesJSON> DecodeSubtitlesJSON(std::string_view bytes);

// Milliseconds of "hours:minutes:seconds": a field that is not a decimal integer counts 0, fields
// after the third are ignored. Fewer than three fields is an internal failure (Error::Internal).
Result<std::int64_t> getMillisecondsFromSubs(std::string_view text);

// Converts a recognition document to the cue list. A decoding error (plain error: the stored file
// may be encrypted) is returned as is; a time outside what getMillisecondsFromSubs accepts gives
// an internal failure (err.IsInternal()), which callers answer as a server fault.
Result<SubtitlesJSON> convertFromJSONToSubtitlesJSON(std::string_view bytes);

// Subtitle JSON with every "emotion_id" removed; other keys and the cue order stay.
Result<std::string> StripEmotions(std::string_view subtitle_json);

// True when `bytes` is a JSON object: the test that tells a plain summary from an encrypted one.
bool IsSummaryJSON(std::string_view bytes);

}  // namespace md::media

/*
 * Turns recognition JSON into a cue list and writes that list as subtitle JSON or WebVTT. Input is
 * parsed into a short-lived arena, then the Decode helpers walk it with one shared json::Decoder,
 * whose error is checked once after the walk. Conversion gives each cue both whole seconds, which
 * JsonBytes writes, and the original time text, which VttBytes writes. Cues read back by
 * DecodeSubtitlesJSON carry no time text, so VttBytes needs a list that came from
 * convertFromJSONToSubtitlesJSON.
 */
#include "media/subtitles.h"

#include <boost/json/monotonic_resource.hpp>
#include <charconv>

#include <fmt/format.h>

#include "domain/json_codec.h"

namespace md::media {

namespace bj = boost::json;
namespace json = domain::json;

namespace {

// Parses into an arena sized after the input: the documents are read once and thrown away.
class ArenaParse {
 public:
  // The size is only a first guess: a 1000-byte input starts with 3024 bytes, and the resource
  // allocates further blocks if the tree needs more.
  explicit ArenaParse(std::size_t input_size) : mr_(input_size * 2 + 1024) {}
  // The returned value lives in mr_ and does not own it, so this object must outlive the value.
  // Callers declare the parser first, which makes it the last to be destroyed.
  Result<bj::value> operator()(std::string_view text) {
    return json::Parse(text, bj::storage_ptr(&mr_));
  }

 private:
  bj::monotonic_resource mr_;
};

void DecodeUser(json::Decoder& d, const bj::value& v, domain::User& out) {
  const auto* o = d.Object(v, "speakers", "User");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    // The case labels are positions in this name list, so names and labels must be changed
    // together. A key that matches none is ignored.
    switch (json::MatchField(
        kv.key(), {"id", "name", "avatar_http_path", "initials", "organization_id", "domain_id"})) {
      case 0:
        d.UuidText(x, out.ID, "id");
        break;
      case 1:
        d.String(x, out.Name, "name");
        break;
      case 2:
        d.String(x, out.AvatarHttpPath, "avatar_http_path");
        break;
      case 3:
        d.String(x, out.Initials, "initials");
        break;
      case 4:
        d.UuidText(x, out.OrganizationID, "organization_id");
        break;
      case 5:
        d.UuidText(x, out.DomainID, "domain_id");
        break;
      default:
        break;
    }
  }
}

void DecodeUsers(json::Decoder& d, const bj::value& v, std::vector<domain::User>& out) {
  const auto* a = d.Array(v, "speakers", "[]User");
  if (a == nullptr) {
    // Null empties the list, while a value of another wrong type leaves it as it was.
    if (v.is_null()) out.clear();
    return;
  }
  // Replaces whatever an earlier spelling of the same key put here, and gives every element a
  // default user to decode into.
  out.assign(a->size(), domain::User{});
  for (std::size_t i = 0; i < a->size(); ++i) DecodeUser(d, (*a)[i], out[i]);
}

void DecodeEntry(json::Decoder& d, const bj::value& v, QuorixJSONDataEntry& out) {
  const auto* o = d.Object(v, "data", "QuorixJSONDataEntry");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    switch (
        json::MatchField(kv.key(), {"dttm_start", "dttm_end", "text", "speakers", "emotion_id"})) {
      case 0:
        d.String(x, out.Start, "dttm_start");
        break;
      case 1:
        d.String(x, out.End, "dttm_end");
        break;
      case 2:
        d.String(x, out.Text, "text");
        break;
      case 3:
        DecodeUsers(d, x, out.UserIDs);
        break;
      case 4:
        d.String(x, out.EmotionID, "emotion_id");
        break;
      default:
        break;
    }
  }
}

// Fills only what the JSON carries: start and end stay empty.
void DecodeCue(json::Decoder& d, const bj::value& v, SubtitleJSON& out) {
  const auto* o = d.Object(v, "", "SubtitleJSON");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    switch (
        json::MatchField(kv.key(), {"startTime", "endTime", "text", "speakers", "emotion_id"})) {
      case 0:
        d.Int64(x, out.TimeStart, "startTime");
        break;
      case 1:
        d.Int64(x, out.TimeEnd, "endTime");
        break;
      case 2:
        d.String(x, out.Text, "text");
        break;
      case 3:
        DecodeUsers(d, x, out.UserIDs);
        break;
      case 4:
        d.String(x, out.EmotionID, "emotion_id");
        break;
      default:
        break;
    }
  }
}

// A decimal integer with an optional sign, 0 for anything else (out of range included).
std::int64_t FieldValue(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. Without the
  // second test "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer test rejects trailing characters: "12a" parses as 12 but stops at the "a", so
  // it counts 0.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// The three identifiers go between quotes unescaped, which relies on String() giving plain UUID
// text. The free-text fields go through AppendString.
void WriteUser(std::string& out, const domain::User& u) {
  out += "{\"id\":\"";
  out += u.ID.String();
  out += "\",\"name\":";
  json::AppendString(out, u.Name);
  out += ",\"avatar_http_path\":";
  json::AppendString(out, u.AvatarHttpPath);
  out += ",\"initials\":";
  json::AppendString(out, u.Initials);
  out += ",\"organization_id\":\"";
  out += u.OrganizationID.String();
  out += "\",\"domain_id\":\"";
  out += u.DomainID.String();
  out += "\"}";
}

}  // namespace

Result<QuorixJSONFormat> DecodeQuorixJSON(std::string_view bytes) {
  ArenaParse parse(bytes.size());
  auto v = parse(bytes);
  if (!v) return v.error();
  QuorixJSONFormat out;
  json::Decoder d;
  if (const auto* o = d.Object(*v, "", "QuorixJSONFormat")) {
    for (const auto& kv : *o) {
      if (json::MatchField(kv.key(), {"data"}) != 0) continue;
      const auto* a = d.Array(kv.value(), "data", "[]QuorixJSONDataEntry");
      if (a == nullptr) {
        if (kv.value().is_null()) out.Data.clear();
        continue;
      }
      out.Data.assign(a->size(), QuorixJSONDataEntry{});
      for (std::size_t i = 0; i < a->size(); ++i) DecodeEntry(d, (*a)[i], out.Data[i]);
    }
  }
  // The walk carries on past a bad field, so this check must come before the result is handed out;
  // otherwise a half-filled document would pass as good.
  if (d.error()) return *d.error();
  return out;
}

Result<SubtitlesJSON> DecodeSubtitlesJSON(std::string_view bytes) {
  ArenaParse parse(bytes.size());
  auto v = parse(bytes);
  if (!v) return v.error();
  SubtitlesJSON out;
  json::Decoder d;
  if (const auto* a = d.Array(*v, "", "SubtitlesJSON")) {
    out.Cues.assign(a->size(), SubtitleJSON{});
    for (std::size_t i = 0; i < a->size(); ++i) DecodeCue(d, (*a)[i], out.Cues[i]);
  }
  if (d.error()) return *d.error();
  return out;
}

Result<std::int64_t> getMillisecondsFromSubs(std::string_view text) {
  std::string_view fields[3];
  std::size_t n = 0;
  std::size_t pos = 0;
  // Cuts at the colons until three fields are found. In "01:02:03:04" the third field is "03" and
  // the rest is never looked at; "01:30" runs out of colons with n at 2 and is refused below.
  while (n < 3) {
    const std::size_t colon = text.find(':', pos);
    if (colon == std::string_view::npos) {
      fields[n++] = text.substr(pos);
      break;
    }
    fields[n++] = text.substr(pos, colon - pos);
    pos = colon + 1;
  }
  if (n < 3) {
    return Error::Internal(fmt::format("subtitle time \"{}\" is not hours:minutes:seconds", text));
  }
  // Unsigned arithmetic: absurd field values wrap instead of overflowing.
  const auto h = static_cast<std::uint64_t>(FieldValue(fields[0]));
  const auto m = static_cast<std::uint64_t>(FieldValue(fields[1]));
  const auto s = static_cast<std::uint64_t>(FieldValue(fields[2]));
  // "01:02:03" gives 3600000 + 120000 + 3000 = 3723000. Negative fields survive the trip through
  // unsigned: "0:0:-1" comes back as -1000.
  return static_cast<std::int64_t>(h * 3600000u + m * 60000u + s * 1000u);
}

Result<SubtitlesJSON> convertFromJSONToSubtitlesJSON(std::string_view bytes) {
  auto doc = DecodeQuorixJSON(bytes);
  if (!doc) return doc.error();
  SubtitlesJSON out;
  out.Cues.reserve(doc->Data.size());
  for (auto& entry : doc->Data) {
    auto start_ms = getMillisecondsFromSubs(entry.Start);
    // One unusable time fails the whole conversion; no partial list is returned.
    if (!start_ms) return start_ms.error();
    auto end_ms = getMillisecondsFromSubs(entry.End);
    if (!end_ms) return end_ms.error();
    SubtitleJSON cue;
    // "00:01:30" becomes 90000 ms and then 90 seconds.
    cue.TimeStart = *start_ms / 1000;
    cue.TimeEnd = *end_ms / 1000;
    // The strings are moved out of the local document, so this must stay after both times have
    // been read from them.
    cue.start = std::move(entry.Start);
    cue.end = std::move(entry.End);
    cue.Text = std::move(entry.Text);
    cue.UserIDs = std::move(entry.UserIDs);
    cue.EmotionID = std::move(entry.EmotionID);
    out.Cues.push_back(std::move(cue));
  }
  return out;
}

std::string SubtitlesJSON::JsonBytes(EmptyEmotion empty_emotion) const {
  std::string out;
  std::size_t estimate = 2;
  // A rough size to save reallocations; a low guess costs time but does not change the output.
  for (const auto& c : Cues) estimate += 64 + c.Text.size() + c.UserIDs.size() * 200;
  out.reserve(estimate);
  out.push_back('[');
  for (std::size_t i = 0; i < Cues.size(); ++i) {
    const SubtitleJSON& c = Cues[i];
    if (i > 0) out.push_back(',');
    out += "{\"startTime\":";
    json::AppendInt(out, c.TimeStart);
    out += ",\"endTime\":";
    json::AppendInt(out, c.TimeEnd);
    out += ",\"text\":";
    json::AppendString(out, c.Text);
    if (!c.UserIDs.empty()) {
      out += ",\"speakers\":[";
      for (std::size_t j = 0; j < c.UserIDs.size(); ++j) {
        if (j > 0) out.push_back(',');
        WriteUser(out, c.UserIDs[j]);
      }
      out.push_back(']');
    }
    // An emotion that is present is written in either mode; the mode decides only about an empty
    // one.
    if (!c.EmotionID.empty() || empty_emotion == EmptyEmotion::kWrite) {
      out += ",\"emotion_id\":";
      json::AppendString(out, c.EmotionID);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string SubtitlesJSON::VttBytes() const {
  std::string out = "WEBVTT\n";
  std::size_t estimate = out.size();
  // The fixed parts of a cue take 1 + 9 + 5 + 2 = 17 bytes, so 20 covers them and the buffer does
  // not grow in the loop.
  for (const auto& c : Cues) estimate += c.start.size() + c.end.size() + c.Text.size() + 20;
  out.reserve(estimate);
  for (const auto& c : Cues) {
    out += '\n';
    out += c.start;
    // The fraction is appended to the time text as stored: "00:00:05" becomes "00:00:05.000".
    out += ".000 --> ";
    out += c.end;
    out += ".000\n";
    out += c.Text;
    out += "\t\n";
  }
  return out;
}

Result<std::string> StripEmotions(std::string_view subtitle_json) {
  auto subs = DecodeSubtitlesJSON(subtitle_json);
  if (!subs) return subs.error();
  // Clearing works together with kOmit below: with kWrite each key would come back holding "".
  for (auto& c : subs->Cues) c.EmotionID.clear();
  return subs->JsonBytes(EmptyEmotion::kOmit);
}

// Looks only at the outermost type: "{}" passes, while an array, a bare number or bytes that do
// not parse give false.
bool IsSummaryJSON(std::string_view bytes) {
  ArenaParse parse(bytes.size());
  auto v = parse(bytes);
  return v && v->is_object();
}

}  // namespace md::media

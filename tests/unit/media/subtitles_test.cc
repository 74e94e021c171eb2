/*
 * Checks the subtitle converter, which parses a speech-to-text document into cues and writes them
 * as JSON or WebVTT. Times are parsed into milliseconds and kept in the cues as whole seconds,
 * while the WebVTT output reuses the original time text. Failures fall into two classes that
 * callers can tell apart: a document that cannot be decoded gives an ordinary error, and a time
 * without three fields gives an internal one. The emotion key can be left out or written empty by
 * the writer, or stripped later from JSON already written. A summary is merely tested for being a
 * JSON object.
 */
#include "media/subtitles.h"

#include <gtest/gtest.h>

namespace md::media {
namespace {

constexpr std::string_view kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kOrg = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kDomain = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

TEST(SubtitlesTest, MillisecondsFromTimeText) {
  struct Case {
    std::string_view text;
    std::int64_t ms;
  };
  // Each field is parsed on its own, and one that is not an integer counts as 0 without failing
  // the rest. "01:02:03" is 3600000 + 120000 + 3000 = 3723000. Signs are accepted, so "+1:-1:+1"
  // is 3600000 - 60000 + 1000 = 3541000. A leading space or a double sign makes the field 0.
  for (const Case& c : {
           Case{"00:00:00", 0}, Case{"01:02:03", 3723000},
           Case{"1:2:3:4", 3723000},  // fields after the third are ignored
           Case{"00:00:07.5", 0},     // not an integer: counts 0
           Case{"00:01:x", 60000}, Case{"::", 0}, Case{"+1:-1:+1", 3541000}, Case{"+-1:0:0", 0},
           Case{" 1:0:0", 0}, Case{"99999999999999999999:0:1", 1000},  // out of range: counts 0
       }) {
    auto ms = getMillisecondsFromSubs(c.text);
    ASSERT_TRUE(ms) << c.text;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
  // Fewer than three fields separated by colons is the one thing refused here, and it is refused
  // as an internal error.
  for (std::string_view bad : {"", "00:05", "5", "00-00-05"}) {
    auto ms = getMillisecondsFromSubs(bad);
    ASSERT_FALSE(ms) << bad;
    EXPECT_TRUE(ms.error().IsInternal()) << bad;
  }
  // Absurd values wrap rather than overflow.
  EXPECT_TRUE(getMillisecondsFromSubs("9223372036854775807:0:0"));
}

TEST(SubtitlesTest, EmptyDocumentsGiveAnEmptyList) {
  // A missing or null "data" and a null document mean no cues. They are not errors, unlike the
  // empty string and the bare array in DecodingErrorsAreNotInternal.
  for (std::string_view doc : {R"({"data":[]})", "{}", R"({"data":null})", "null", R"({"x":1})"}) {
    auto subs = convertFromJSONToSubtitlesJSON(doc);
    ASSERT_TRUE(subs) << doc << ": " << subs.error().Text();
    EXPECT_TRUE(subs->Cues.empty());
    EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kOmit), "[]");
    EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kWrite), "[]");
    EXPECT_EQ(subs->VttBytes(), "WEBVTT\n");
  }
}

TEST(SubtitlesTest, ConvertsAndWritesBothFormats) {
  // "DATA", "Name" and "Dttm_Start" differ in case from the usual keys and must still match. The
  // unknown key with nested values must be skipped.
  const std::string doc = std::string(R"({"DATA":[)") +
                          R"({"dttm_start":"00:00:01","dttm_end":"00:00:04","text":"Hello",)"
                          R"("speakers":[{"id":")" +
                          std::string(kUser) +
                          R"(","Name":"Ann <A&B>","avatar_http_path":"/a.png","initials":"AA",)"
                          R"("organization_id":")" +
                          std::string(kOrg) + R"(","domain_id":")" + std::string(kDomain) +
                          R"("}],"emotion_id":"joy"},)" +
                          R"({"Dttm_Start":"01:02:03","dttm_end":"00:00:07.5",)"
                          R"("text":"two\nlines","unknown":[1,{}]}]})";
  auto subs = convertFromJSONToSubtitlesJSON(doc);
  ASSERT_TRUE(subs) << subs.error().Text();
  ASSERT_EQ(subs->Cues.size(), 2u);
  // 01:02:03 is 3723000 ms, stored as 3723 seconds.
  EXPECT_EQ(subs->Cues[1].TimeStart, 3723);
  // The seconds field "07.5" is not an integer and counts 0, so this cue ends before it starts.
  // The converter does not compare the two times.
  EXPECT_EQ(subs->Cues[1].TimeEnd, 0);

  const std::string speaker = std::string(R"({"id":")") + std::string(kUser) +
                              R"(","name":"Ann \u003cA\u0026B\u003e","avatar_http_path":"/a.png",)"
                              R"("initials":"AA","organization_id":")" +
                              std::string(kOrg) + R"(","domain_id":")" + std::string(kDomain) +
                              R"("})";
  EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kOmit),
            R"([{"startTime":1,"endTime":4,"text":"Hello","speakers":[)" + speaker +
                R"(],"emotion_id":"joy"},{"startTime":3723,"endTime":0,"text":"two\nlines"}])");
  // The two modes differ just for the second cue, which has no emotion: kWrite adds an empty
  // emotion_id and kOmit leaves the key out.
  EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kWrite),
            R"([{"startTime":1,"endTime":4,"text":"Hello","speakers":[)" + speaker +
                R"(],"emotion_id":"joy"},)"
                R"({"startTime":3723,"endTime":0,"text":"two\nlines","emotion_id":""}])");
  // ".000" is appended to the time text as it came in, which turns "00:00:07.5" into
  // "00:00:07.5.000" even though the JSON gives 0 for that time.
  EXPECT_EQ(subs->VttBytes(),
            "WEBVTT\n"
            "\n00:00:01.000 --> 00:00:04.000\nHello\t\n"
            "\n01:02:03.000 --> 00:00:07.5.000\ntwo\nlines\t\n");

  // The written JSON reads back to the same cues.
  auto back = DecodeSubtitlesJSON(subs->JsonBytes(EmptyEmotion::kOmit));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->Cues.size(), 2u);
  EXPECT_EQ(back->Cues[0].UserIDs.at(0).Name, "Ann <A&B>");
  EXPECT_EQ(back->Cues[0].UserIDs.at(0).DomainID.String(), kDomain);
  // Writing the decoded cues again must give the same bytes, so decoding loses nothing that kOmit
  // writes.
  EXPECT_EQ(back->JsonBytes(EmptyEmotion::kOmit), subs->JsonBytes(EmptyEmotion::kOmit));
}

TEST(SubtitlesTest, EmptyTextIsWrittenAndEmptyListsAreLeftOut) {
  auto subs = convertFromJSONToSubtitlesJSON(
      R"({"data":[{"dttm_start":"0:0:1","dttm_end":"0:0:2","speakers":[],"emotion_id":""}]})");
  ASSERT_TRUE(subs);
  // The input has no "text" at all, yet the key is written empty. The empty speakers list is
  // dropped in both modes, and emotion_id depends on the mode.
  EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kOmit), R"([{"startTime":1,"endTime":2,"text":""}])");
  EXPECT_EQ(subs->JsonBytes(EmptyEmotion::kWrite),
            R"([{"startTime":1,"endTime":2,"text":"","emotion_id":""}])");
}

TEST(SubtitlesTest, DecodingErrorsAreNotInternal) {
  const std::string bad_id = R"({"data":[{"dttm_start":"0:0:1","dttm_end":"0:0:2",)"
                             R"("speakers":[{"id":"not-a-uuid"}]}]})";
  // The row with a numeric organization_id has no times either, and still gives a decoding error.
  // The whole document is therefore decoded before any time is converted.
  for (std::string_view doc : {
           std::string_view("\x8f\x12\xa0garbage"),
           std::string_view(""),
           std::string_view("[]"),
           std::string_view(R"({"data":{}})"),
           std::string_view(R"({"data":[5]})"),
           std::string_view(R"({"data":[{"text":5,"dttm_start":"0:0:1","dttm_end":"0:0:1"}]})"),
           std::string_view(
               R"({"data":[{"speakers":"x","dttm_start":"0:0:1","dttm_end":"0:0:1"}]})"),
           std::string_view(R"({"data":[{"speakers":[{"organization_id":7}]}]})"),
           std::string_view(bad_id),
       }) {
    auto subs = convertFromJSONToSubtitlesJSON(doc);
    ASSERT_FALSE(subs) << doc;
    EXPECT_FALSE(subs.error().IsInternal()) << doc << ": " << subs.error().Text();
  }
}

TEST(SubtitlesTest, MalformedTimeIsAnInternalFailure) {
  // A missing start is treated like an empty one, and "00:05" has two fields. These documents
  // decode well; they fail later, in the time conversion.
  for (std::string_view doc : {
           R"({"data":[{"dttm_end":"0:0:1","text":"no start"}]})",
           R"({"data":[{"dttm_start":"0:0:1","dttm_end":"00:05"}]})",
           R"({"data":[{"dttm_start":"","dttm_end":"0:0:1"}]})",
       }) {
    auto subs = convertFromJSONToSubtitlesJSON(doc);
    ASSERT_FALSE(subs) << doc;
    EXPECT_TRUE(subs.error().IsInternal()) << doc;
  }
}

TEST(SubtitlesTest, StripEmotionsRemovesOnlyTheEmotionKey) {
  // The keys stand in the order in which the writer emits them. StripEmotions decodes and writes
  // again, so another order would break the byte comparison below.
  const std::string with = std::string(R"([{"startTime":1,"endTime":2,"text":"a","speakers":[)") +
                           R"({"id":")" + std::string(kUser) + R"(","name":"n",)" +
                           R"("avatar_http_path":"","initials":"","organization_id":")" +
                           std::string(kOrg) + R"(","domain_id":")" + std::string(kDomain) +
                           R"("}],"emotion_id":"joy"},)" +
                           R"({"startTime":3,"endTime":4,"text":"b","emotion_id":"anger"}])";
  auto stripped = StripEmotions(with);
  ASSERT_TRUE(stripped) << stripped.error().Text();
  std::string expected = with;
  // The comma before the key is erased too, leaving what the writer produces when it omits an
  // emotion.
  for (std::string_view e : {R"(,"emotion_id":"joy")", R"(,"emotion_id":"anger")"}) {
    expected.erase(expected.find(e), e.size());
  }
  EXPECT_EQ(*stripped, expected);

  EXPECT_EQ(*StripEmotions("[]"), "[]");
  // A null list comes back as an empty array, so the result is an array for each input that is
  // accepted.
  EXPECT_EQ(*StripEmotions("null"), "[]");
  EXPECT_FALSE(StripEmotions("{}"));
  EXPECT_FALSE(StripEmotions(R"([{"startTime":"1"}])"));
  EXPECT_FALSE(StripEmotions("not json"));
}

TEST(SubtitlesTest, SummaryIsAJsonObject) {
  EXPECT_TRUE(IsSummaryJSON(R"({"summary":"text","items":[1,2]})"));
  // Whitespace around the object is allowed, and the object may be empty.
  EXPECT_TRUE(IsSummaryJSON(" {} \n"));
  // Valid JSON of another type is refused just like broken input, so a caller cannot tell the two
  // apart from the result.
  for (std::string_view s : {"", "[]", "null", "\"x\"", "{", "\x13\x9a\xff"}) {
    EXPECT_FALSE(IsSummaryJSON(s)) << s;
  }
}

}  // namespace
}  // namespace md::media

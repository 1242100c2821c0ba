/*
 * Tests the readers of the upload service's JSON answers and the payload builders for upload
 * events. Both readers accept an object with members in any order or an array holding the fields
 * by position, and they drop unknown members. Failures are reported as text, and most cases also
 * name a line and column. The payload builders write compact JSON with keys in field order.
 */
#include <gtest/gtest.h>

#include "recording/upload_messages.h"

namespace quorlin::recording {
namespace {

TEST(CreateSessionResponseReader, AcceptsAnyOrderAndDropsOtherMembers) {
  // Trailing whitespace, including CR, LF and tab, is accepted, and the nested unknown member
  // "extra" is skipped without error.
  auto r = read_create_session_response(
      R"({"extra":{"a":[1,{"b":null}]},"partSize":5242880,"uploadId":"u","key":"k","recordingId":"r"} )"
      "\r\n\t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->recording_id, "r");
  EXPECT_EQ(r->key, "k");
  EXPECT_EQ(r->upload_id, "u");
  EXPECT_EQ(r->part_size, 5242880u);
  // The array form maps by position to recordingId, key, uploadId and partSize. A partSize of 0 is
  // accepted here, so the reader itself does not check the range.
  auto array = read_create_session_response(R"(["r","k","u",0])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->part_size, 0u);
}

TEST(CreateSessionResponseReader, Failures) {
  // The column points at the character where the fault is found. In the first case the closing
  // brace of the 44-character object is at column 44, where partSize is found missing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"recordingId":"r","key":"k","uploadId":"u"})", "missing field `partSize` at line 1 column 44"},
      {R"({"key":"k","uploadId":"u"})", "missing field `recordingId` at line 1 column 26"},
      {R"({"recordingId":"r","key":"k","uploadId":"u","partSize":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {R"({"recordingId":"r","key":"k","uploadId":"u","partSize":5242880.0})",
       "invalid type: floating point `5242880.0`, expected u64 at line 1 column 56"},
      {R"({"recordingId":"r","key":"k","uploadId":"u","partSize":5e6})",
       "invalid type: floating point `5000000.0`, expected u64 at line 1 column 56"},
      {R"({"recordingId":"r","key":"k","uploadId":"u","partSize":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 56"},
      {R"({"recordingId":"r","key":null,"uploadId":"u","partSize":1})",
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"recordingId":"r","recordingId":"r","key":"k","uploadId":"u","partSize":1})",
       "duplicate field `recordingId` at line 1 column 20"},
      {R"({"recordingId":"r","key":"k","uploadId":"u","partSize":1} {})", "trailing characters at line 1 column 59"},
      {R"(["r","k"])", "invalid length 2, expected struct CreateSessionResponse with 4 elements at line 1 column 9"},
      {R"("r")", "invalid type: string \"r\", expected struct CreateSessionResponse at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, error] : cases) {
    auto r = read_create_session_response(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), error) << body;
  }
}

TEST(PartUrlReader, Cases) {
  // partNumber reaches the u32 maximum of 4294967295, and one more overflows. The array form is
  // [partNumber, url]. Part number 2 appears twice without being refused by the reader.
  auto ok = read_part_urls(R"([{"partNumber":4294967295,"url":"u"},[2,"v"],{"url":"w","partNumber":2}])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].part_number, 4294967295u);
  EXPECT_EQ((*ok)[1].url, "v");
  EXPECT_EQ((*ok)[2].part_number, 2u);
  auto empty = read_part_urls("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const std::pair<const char*, const char*> cases[] = {
      {R"([{"partNumber":4294967296,"url":"u"}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"partNumber":-1,"url":"u"}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"partNumber":2.5,"url":"u"}])", "invalid type: floating point `2.5`, expected u32"},
      {R"({"partNumber":1,"url":"u"})", "invalid type: map, expected a sequence"},
      {R"([{"partNumber":1,"url":"u"},{"partNumber":2}])", "missing field `url`"},
  };
  for (const auto& [body, error] : cases) {
    auto r = read_part_urls(body);
    ASSERT_FALSE(r.ok()) << body;
    // Only the start of the text is compared, so the line and column part of these errors is left
    // unchecked.
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
  }
}

TEST(UploadPayloads, CompactInFieldOrder) {
  // Quotes and the newline in the message are escaped, and the keys keep their declared order.
  EXPECT_EQ(to_payload(RecordingError{"upload_failed", "a \"b\"\nc"}).dump(),
            R"({"code":"upload_failed","message":"a \"b\"\nc"})");
  EXPECT_EQ(upload_progress_payload("id", 10, 20).dump(), R"({"recordingId":"id","uploadedBytes":10,"totalBytes":20})");
  EXPECT_EQ(upload_complete_payload("id", "api").dump(), R"({"recordingId":"id","apiRecordingId":"api"})");
}

}  // namespace
}  // namespace quorlin::recording

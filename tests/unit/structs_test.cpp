/*
 * Checks the JSON layer for storage event notifications, the helpers that take event names and
 * object keys apart, and the reply envelope. Notification text goes through DecodeMinioParam into
 * plain structs, whose fields are checked directly or written out again by EncodeMinioParam and
 * compared as text. The constants at the top spell out what the encoder writes for empty values,
 * and several tests build their expected output from them. Other tables cover refused input with
 * its error messages, and the edge cases of the string helpers.
 */
#include "structs/decode.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "structs/encode.h"
#include "structs/event_key.h"
#include "structs/return.h"

namespace structs {
namespace {

// Opened in binary mode so that the bytes reach the decoder unchanged. A missing file gives an
// empty string, which the decoder then refuses as unexpected end of input.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(GLIMMERBOX_SOURCE_DIR) + "/tests/fixtures/" + name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr std::string_view kEmptyUserMetadata =
    R"({"X-Amz-Meta-Baby-Id":"","X-Amz-Meta-Group-Company-Id":"","X-Amz-Meta-Photo-Date":"",)"
    R"("X-Amz-Meta-Width":"","X-Amz-Meta-Height":"","X-Amz-Meta-Upload-Id":"",)"
    R"("X-Amz-Meta-User-Mobile":"","X-Amz-Meta-Staff-Id":"","X-Amz-Meta-Staff-Name":"",)"
    R"("X-Amz-Meta-Order-Id":"","X-Amz-Meta-Fc":""})";

// Records is null here because the list was never set. A list that was given but is empty is
// written as [], and the tests keep the two apart.
constexpr std::string_view kEmptyNotification = R"({"EventName":"","Key":"","Records":null})";

// The two braces before responseElements close object and s3; the metadata text brings its own.
// The final two close responseElements and the record.
const std::string kEmptyRecord =
    R"({"eventVersion":"","eventSource":"","awsRegion":"","eventTime":"","eventName":"",)"
    R"("s3":{"s3SchemaVersion":"","configurationId":"","bucket":{"Name":"","Arn":""},)"
    R"("object":{"key":"","size":0,"eTag":"","userMetadata":)" +
    std::string(kEmptyUserMetadata) +
    R"(}},"responseElements":{"content-length":"","x-amz-request-id":"",)"
    R"("x-minio-deployment-id":"","x-minio-origin-endpoint":""}})";

// For input that must decode. On failure it records the error and returns an empty MinioParam, so
// the caller goes on with empty fields; callers therefore assert that Records is set before they
// use it.
MinioParam decode_ok(std::string_view json) {
    auto decoded = DecodeMinioParam(json);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
    return decoded.value_or(MinioParam{});
}

TEST(StructsTest, RoundTripOfMinioPutNotification) {
    const MinioParam p = decode_ok(read_fixture("minio_put.json"));

    EXPECT_EQ(p.EventName, "s3:ObjectCreated:Put");
    ASSERT_TRUE(p.Records.has_value());
    ASSERT_EQ(p.Records->size(), 1U);
    const Records& r = p.Records->front();
    EXPECT_EQ(r.S3.Bucket.Name, "photos");
    EXPECT_EQ(r.S3.Object.Size, 245817);
    EXPECT_EQ(r.ResponseElements.XMinioOriginEndpoint, "http://172.18.0.2:9000");
    EXPECT_EQ(event_kind(p.EventName), "ObjectCreated");
    // The top-level key is the bucket plus the unescaped object key.
    const std::string key = unescaped_key(r.S3.Object.Key);
    // The record holds "2024%2F05%2Fcat+face%2B1.jpg": %2F becomes a slash, the plus a space and
    // %2B a plus.
    EXPECT_EQ(key, "2024/05/cat face+1.jpg");
    EXPECT_EQ(p.Key, r.S3.Bucket.Name + "/" + key);
    EXPECT_EQ(key_extension(key), ".jpg");

    // The whole text is compared, which fixes the order and letter case of the keys. Empty fields
    // such as awsRegion are written, not left out, and the object key inside the record keeps its
    // escaped form while the top-level Key is plain.
    EXPECT_EQ(
        EncodeMinioParam(p),
        R"({"EventName":"s3:ObjectCreated:Put","Key":"photos/2024/05/cat face+1.jpg","Records":[)"
        R"({"eventVersion":"2.0","eventSource":"minio:s3","awsRegion":"",)"
        R"("eventTime":"2024-05-14T08:21:37.512Z","eventName":"s3:ObjectCreated:Put",)"
        R"("s3":{"s3SchemaVersion":"1.0","configurationId":"Config",)"
        R"("bucket":{"Name":"photos","Arn":"arn:aws:s3:::photos"},)"
        R"("object":{"key":"2024%2F05%2Fcat+face%2B1.jpg","size":245817,)"
        R"("eTag":"3b1f6c9a0e4d2b8f7a5c1d9e0f2a4b6c",)"
        R"("userMetadata":{"X-Amz-Meta-Baby-Id":"1042","X-Amz-Meta-Group-Company-Id":"",)"
        R"("X-Amz-Meta-Photo-Date":"","X-Amz-Meta-Width":"1920","X-Amz-Meta-Height":"1080",)"
        R"("X-Amz-Meta-Upload-Id":"","X-Amz-Meta-User-Mobile":"","X-Amz-Meta-Staff-Id":"",)"
        R"("X-Amz-Meta-Staff-Name":"","X-Amz-Meta-Order-Id":"","X-Amz-Meta-Fc":""}}},)"
        R"("responseElements":{"content-length":"0","x-amz-request-id":"17CF0B2C7A3E0A5C",)"
        R"("x-minio-deployment-id":"5b4a8f3e-6c0d-4d58-9a7c-2f1e8b3d9c41",)"
        R"("x-minio-origin-endpoint":"http://172.18.0.2:9000"}}]})");

    // The re-encoded form decodes to the same notification.
    EXPECT_EQ(decode_ok(EncodeMinioParam(p)), p);
}

TEST(StructsTest, MinioDeleteNotificationDecodes) {
    const MinioParam p = decode_ok(read_fixture("minio_delete.json"));
    EXPECT_EQ(event_kind(p.EventName), "ObjectRemoved");
    ASSERT_TRUE(p.Records.has_value());
    ASSERT_EQ(p.Records->size(), 1U);
    const Object& o = p.Records->front().S3.Object;
    // A removal carries no size or ETag, and the fields then keep their empty values, 0 and "".
    EXPECT_EQ(unescaped_key(o.Key), "2024/05/old clip.mp4");
    EXPECT_EQ(o.Size, 0);
    EXPECT_EQ(o.ETag, "");
}

// Decoded and encoded again: the whole output, or a piece of it that must appear.
TEST(StructsTest, DecodeThenEncode) {
    // A row fills in want_whole or want_part. The one left empty is not checked, so a row with
    // both empty would test only that decoding succeeds.
    struct Case {
        std::string_view name;
        std::string_view in;
        std::string want_whole;
        std::string want_part;
    };
    // Repeated keys are decoded over what is already there. A bucket with name "a" and arn "x",
    // then one with only name "b", ends as "b" with "x". A null changes nothing: EventName "a"
    // followed by null stays "a", and an empty Records list followed by null stays empty instead
    // of going back to null.
    const Case kCases[] = {
        {"empty object", "{}", std::string(kEmptyNotification), ""},
        {"top-level null", "null", std::string(kEmptyNotification), ""},
        {"whitespace around", " \r\n\t{ } \n", std::string(kEmptyNotification), ""},
        {"records null", R"({"Records":null})", std::string(kEmptyNotification), ""},
        {"records empty", R"({"Records":[]})", R"({"EventName":"","Key":"","Records":[]})", ""},
        {"empty record", R"({"Records":[{}]})",
         R"({"EventName":"","Key":"","Records":[)" + kEmptyRecord + "]}", ""},
        {"null record element", R"({"Records":[null,{"eventName":"x"}]})", "",
         "[" + kEmptyRecord +
             R"(,{"eventVersion":"","eventSource":"","awsRegion":"",)"
             R"("eventTime":"","eventName":"x",)"},
        {"unknown keys skipped",
         R"({"Extra":{"a":[1,{"b":null}],"c":1e400},"EventName":"e",)"
         R"("Big":123456789012345678901234567890,"Key":"k"})",
         R"({"EventName":"e","Key":"k","Records":null})", ""},
        {"keys in any letter case", R"({"eventname":"e","KEY":"k","records":[]})",
         R"({"EventName":"e","Key":"k","Records":[]})", ""},
        // KELVIN SIGN folds to k, LONG S to s.
        {"unicode folding", R"({"\u212aey":"k","Record\u017f":[]})",
         R"({"EventName":"","Key":"k","Records":[]})", ""},
        {"near miss is not a field", R"({"Key ":"k","EventNam":"e"})",
         std::string(kEmptyNotification), ""},
        {"bucket lower-case keys plus extras",
         R"({"Records":[{"s3":{"bucket":{"name":"b","ownerIdentity":{"principalId":"p"},)"
         R"("arn":"arn:aws:s3:::b","extra":1}}}]})",
         "", R"("bucket":{"Name":"b","Arn":"arn:aws:s3:::b"},"object":)"},
        {"object with extra keys",
         R"({"Records":[{"s3":{"object":{"sequencer":"1","key":"k","contentType":"image/png",)"
         R"("size":7,"versionId":"v","eTag":"e"}}}]})",
         "",
         R"("object":{"key":"k","size":7,"eTag":"e","userMetadata":)" +
             std::string(kEmptyUserMetadata) + "}}"},
        {"metadata keys in lower case",
         R"({"Records":[{"s3":{"object":{"userMetadata":{"x-amz-meta-width":"640",)"
         R"("X-AMZ-META-HEIGHT":"480","content-type":"image/jpeg"}}}}]})",
         "", R"("X-Amz-Meta-Width":"640","X-Amz-Meta-Height":"480","X-Amz-Meta-Upload-Id":"")"},
        {"later duplicate wins", R"({"EventName":"a","EventName":"b"})",
         R"({"EventName":"b","Key":"","Records":null})", ""},
        {"null leaves the field", R"({"EventName":"a","EventName":null,"Key":null})",
         R"({"EventName":"a","Key":"","Records":null})", ""},
        {"null leaves records", R"({"Records":[],"Records":null})",
         R"({"EventName":"","Key":"","Records":[]})", ""},
        {"duplicate nested object merges",
         R"({"Records":[{"s3":{"bucket":{"name":"a","arn":"x"}},"s3":{"bucket":{"name":"b"}}}]})",
         "", R"("bucket":{"Name":"b","Arn":"x"})"},
        {"duplicate records list decodes over the first",
         R"({"Records":[{"eventTime":"t","eventName":"a"},{"eventName":"z"}],)"
         R"("Records":[{"eventName":"b"}]})",
         "", R"("eventTime":"t","eventName":"b","s3")"},
        {"string escapes", R"({"Key":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})",
         R"({"EventName":"","Key":"\"\\/\u0008\u000c\n\r\t)"
         "\xc3\xa9\xf0\x9f\x98\x80"
         R"(\u0000","Records":null})",
         ""},
        {"unpaired surrogate escapes", R"({"Key":"\ud800x\udc00\ud800\u0041\ud800\ud800\udc00"})",
         R"({"EventName":"","Key":")"
         "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
         "A\xef\xbf\xbd\xf0\x90\x80\x80"
         R"(","Records":null})",
         ""},
        {"invalid utf-8 in strings", "{\"Key\":\"a\xff\xe2\x82\\\"\xc0\",\"\xfe\":1}",
         R"({"EventName":"","Key":"a)"
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\xef\xbf\xbd"
         R"(","Records":null})",
         ""},
        {"html-sensitive characters",
         "{\"EventName\":\"<a>&b\xe2\x80\xa8\xe2\x80\xa9\x7f\",\"Key\":\"\\u003c\"}",
         "{\"EventName\":\"\\u003ca\\u003e\\u0026b\\u2028\\u2029\x7f\",\"Key\":\"\\u003c\","
         "\"Records\":null}",
         ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeMinioParam(c.in);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        const std::string out = EncodeMinioParam(*decoded);
        if (!c.want_whole.empty()) {
            EXPECT_EQ(out, c.want_whole);
        }
        if (!c.want_part.empty()) {
            EXPECT_NE(out.find(c.want_part), std::string::npos) << out;
        }
    }
}

TEST(StructsTest, SkipsNestingWithinTheDepthLimit) {
    // The 400 arrays and the enclosing object stay under the limit of 512 levels. EventName comes
    // after them, so reading it also shows that the skip ended at the right place.
    const std::string nested =
        R"({"Extra":)" + std::string(400, '[') + std::string(400, ']') + R"(,"EventName":"e"})";
    EXPECT_EQ(decode_ok(nested).EventName, "e");
}

TEST(StructsTest, DecodesSizesAndDuplicateRecordsIntoFields) {
    // The extremes of a signed 64-bit integer must arrive exactly, which a detour through double
    // could not do for the maximum. In the third record the null leaves the 5 in place.
    MinioParam p = decode_ok(R"({"Records":[{"s3":{"object":{"size":-9223372036854775808}}},)"
                             R"({"s3":{"object":{"size":9223372036854775807}}},)"
                             R"({"s3":{"object":{"size":5,"size":null}}}]})");
    ASSERT_TRUE(p.Records.has_value());
    ASSERT_EQ(p.Records->size(), 3U);
    EXPECT_EQ((*p.Records)[0].S3.Object.Size, INT64_MIN);
    EXPECT_EQ((*p.Records)[1].S3.Object.Size, INT64_MAX);
    EXPECT_EQ((*p.Records)[2].S3.Object.Size, 5);

    // A shorter second list drops the records beyond it.
    p = decode_ok(R"({"Records":[{"eventName":"a"},{"eventName":"z"}],"Records":[{}]})");
    ASSERT_TRUE(p.Records.has_value());
    ASSERT_EQ(p.Records->size(), 1U);
    // The second list holds only {}, which sets no field, so "a" from the first list survives in
    // the record that is left.
    EXPECT_EQ(p.Records->front().EventName, "a");
}

TEST(StructsTest, DecodeFailures) {
    struct Case {
        std::string_view in;
        std::string_view want_error;
    };
    // A thousand arrays exceed the limit of 512. The string needs a name of its own because the
    // table holds views, and a view of a temporary would dangle.
    const std::string deep = R"({"Extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    // Type errors name the struct and the field as the model spells them, not as the input does:
    // "name" is reported as Bucket.Name, and "x-amz-meta-width" as X-Amz-Meta-Width. For Records
    // the wanted type tells the level apart: []Records when the list itself is wrong, Records when
    // one element is. Syntax is checked under unknown keys too, although their values are dropped.
    const Case kCases[] = {
        {"", "unexpected end of JSON input"},
        {"  \n", "unexpected end of JSON input"},
        {"abc", "invalid JSON"},
        {"{} x", "invalid JSON"},
        {"{}{}", "invalid JSON"},
        {"{}}", "invalid JSON"},
        {R"({"Key":"a")", "invalid JSON"},
        {R"({"Key":"a})", "invalid JSON"},
        {R"({"Key":"a",})", "invalid JSON"},
        {"{\"Key\":\"a\x01\"}", "invalid JSON"}, // raw control character
        {R"({"Key":"\x"})", "invalid JSON"},     // unknown escape
        {"{\xff:1}", "invalid JSON"},            // invalid byte outside a string
        {R"({"Unknown":tru})", "invalid JSON"},  // skipped values are still checked
        {R"({"Unknown":01})", "invalid JSON"},
        {R"({"Unknown":[1,]})", "invalid JSON"},
        {deep, "invalid JSON: nested deeper than 512 levels"},
        {"[]", "json: cannot unmarshal array into value of type MinioParam"},
        {R"("x")", "json: cannot unmarshal string into value of type MinioParam"},
        {"5", "json: cannot unmarshal number into value of type MinioParam"},
        {"true", "json: cannot unmarshal bool into value of type MinioParam"},
        {R"({"EventName":5})",
         "json: cannot unmarshal number into field MinioParam.EventName of type string"},
        {R"({"Key":true})", "json: cannot unmarshal bool into field MinioParam.Key of type string"},
        {R"({"Key":{}})", "json: cannot unmarshal object into field MinioParam.Key of type string"},
        {R"({"Key":[]})", "json: cannot unmarshal array into field MinioParam.Key of type string"},
        {R"({"Records":{}})",
         "json: cannot unmarshal object into field MinioParam.Records of type []Records"},
        {R"({"Records":"x"})",
         "json: cannot unmarshal string into field MinioParam.Records of type []Records"},
        {R"({"Records":[{},1]})",
         "json: cannot unmarshal number into field MinioParam.Records of type Records"},
        {R"({"Records":[[]]})",
         "json: cannot unmarshal array into field MinioParam.Records of type Records"},
        {R"({"Records":[{"eventVersion":2}]})",
         "json: cannot unmarshal number into field Records.eventVersion of type string"},
        {R"({"Records":[{"s3":"x"}]})",
         "json: cannot unmarshal string into field Records.s3 of type S3"},
        {R"({"Records":[{"responseElements":[]}]})",
         "json: cannot unmarshal array into field Records.responseElements of type "
         "ResponseElements"},
        {R"({"Records":[{"s3":{"bucket":[]}}]})",
         "json: cannot unmarshal array into field S3.bucket of type Bucket"},
        {R"({"Records":[{"s3":{"bucket":{"name":1}}}]})",
         "json: cannot unmarshal number into field Bucket.Name of type string"},
        {R"({"Records":[{"s3":{"object":{"userMetadata":5}}}]})",
         "json: cannot unmarshal number into field Object.userMetadata of type UserMetadata"},
        {R"({"Records":[{"s3":{"object":{"userMetadata":{"x-amz-meta-width":640}}}}]})",
         "json: cannot unmarshal number into field UserMetadata.X-Amz-Meta-Width of type string"},
    };
    for (const Case& c : kCases) {
        // Cut to 80 bytes because the deeply nested input is over 2000 long. PrintToString escapes
        // the control and invalid bytes that some rows contain.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in.substr(0, 80))));
        auto decoded = DecodeMinioParam(c.in);
        ASSERT_FALSE(decoded.has_value());
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with want_error; anything after that is free.
        EXPECT_EQ(decoded.error().message.rfind(c.want_error, 0), 0U) << decoded.error().message;
    }
}

TEST(StructsTest, SizeTakesOnlyIntegerLiteralsInRange) {
    // The form of the literal decides, not its value: 12.0 and 1e3 are whole numbers and still
    // refused. 9223372036854775808 and -9223372036854775809 each lie one step outside the signed
    // 64-bit range. 1e400 fails here, though it is accepted under an unknown key, where no
    // conversion is needed.
    const std::string_view kBad[] = {
        "12.5",
        "12.0",
        "1e3",
        "1E+2",
        "-0.0",
        R"("12")",
        "true",
        "{}",
        "[]",
        "9223372036854775808",
        "-9223372036854775809",
        "18446744073709551616",
        "123456789012345678901234567890",
        "1e400",
    };
    for (const std::string_view size : kBad) {
        SCOPED_TRACE(std::string(size));
        const std::string json =
            R"({"Records":[{"s3":{"object":{"size":)" + std::string(size) + "}}}]}";
        auto decoded = DecodeMinioParam(json);
        ASSERT_FALSE(decoded.has_value());
        // Looks for the middle of the message, because its start names the kind of value found,
        // and that differs between the rows.
        EXPECT_NE(decoded.error().message.find("into field Object.size of type int64"),
                  std::string::npos)
            << decoded.error().message;
    }
    // -0 is still an integer literal and reads as 0, whereas -0.0 is refused above.
    EXPECT_EQ(
        decode_ok(R"({"Records":[{"s3":{"object":{"size":-0}}}]})").Records->front().S3.Object.Size,
        0);
}

TEST(StructsTest, EncodeEscapesTextValues) {
    MinioParam p;
    p.EventName = "q\" b\\ <>& \n\r\t \x01\x1f \xe2\x80\xa8\xe2\x80\xa9 \xff\xc3";
    // Valid characters of three and four bytes pass through unescaped.
    p.Key = "\xe6\x97\xa5\xf0\x9f\x98\x80";
    // Creates the list with one default record, so the output has an array instead of null.
    p.Records.emplace(1);
    p.Records->front().S3.Object.Size = -42;
    const std::string out = EncodeMinioParam(p);
    EXPECT_EQ(out.rfind(R"({"EventName":"q\" b\\ \u003c\u003e\u0026 \n\r\t \u0001\u001f )"
                        R"(\u2028\u2029 \ufffd\ufffd","Key":")"
                        "\xe6\x97\xa5\xf0\x9f\x98\x80"
                        R"(","Records":[{)",
                        0),
              0U)
        << out;
    EXPECT_NE(out.find(R"("size":-42,)"), std::string::npos);
}

TEST(StructsTest, EventKind) {
    struct Case {
        std::string_view name;
        // No value means that the name has no colon at all. An empty string means that there is a
        // colon but nothing between it and the next one or the end, as in "s3::Put" and "s3:".
        std::optional<std::string> want;
    };
    // The kind is the second part, up to the next colon or the end of the name. What stands before
    // the first colon does not matter, so ":x:y:z" gives "x".
    const Case kCases[] = {
        {"s3:ObjectCreated:Put", "ObjectCreated"},
        {"s3:ObjectRemoved:Delete", "ObjectRemoved"},
        {"s3:ObjectRemoved", "ObjectRemoved"},
        {"s3::Put", ""},
        {"s3:", ""},
        {":x:y:z", "x"},
        {"ObjectCreated", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(event_kind(c.name), c.want);
    }
}

TEST(StructsTest, UnescapedKey) {
    struct Case {
        std::string_view key;
        std::string_view want;
    };
    // One malformed escape empties the whole result, so "bad%2" does not give "bad". A caller
    // cannot tell that from an empty key by the result alone. The %00 row passes a length because
    // a view made from the bare literal would stop at the zero byte and be empty.
    const Case kCases[] = {
        {"a+b%2Fc.jpg", "a b/c.jpg"},
        {"plain/key.png", "plain/key.png"},
        {"%e6%97%a5%E6%97%A5", "\xe6\x97\xa5\xe6\x97\xa5"},
        {"100%25+sure", "100% sure"},
        {"%2B%20", "+ "},
        {"%00", std::string_view("\0", 1)},
        {"", ""},
        {"bad%", ""},
        {"bad%2", ""},
        {"bad%zz.jpg", ""},
        {"bad%g1", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(unescaped_key(c.key), c.want);
    }
}

TEST(StructsTest, KeyExtension) {
    struct Case {
        std::string_view key;
        std::string_view want;
    };
    // The result runs from the last dot to the end, dot included and letter case kept, but only
    // within the last path part. In "dir.old/readme" the dot comes before the separator and does
    // not count, and a backslash separates just as a slash does. After the slash in "x.jpg/"
    // nothing is left, so the result is empty.
    const Case kCases[] = {
        {"a.JPG", ".JPG"},
        {"dir/photo.jpeg", ".jpeg"},
        {"a.tar.gz", ".gz"},
        {"dir.old/readme", ""},
        {"dir.old\\readme", ""},
        {"readme", ""},
        {"", ""},
        {"trailing.", "."},
        {".hidden", ".hidden"},
        {"dir/.png", ".png"},
        {"x.jpg/", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(key_extension(c.key), c.want);
    }
}

// The picture list is matched exactly: the caller lower-cases the extension first.
TEST(StructsTest, PictureExtensionsMatchExactly) {
    for (const char* yes : {".jpg", ".jpeg", ".png"}) {
        EXPECT_TRUE(structs::is_picture_extension(yes)) << yes;
    }
    // ".pn" and ".png " would slip through a comparison by prefix or by substring, and "png" shows
    // that the dot is required.
    for (const char* no : {".PNG", ".pn", ".png ", "png", ".gif", ".mp4", ".", ""}) {
        EXPECT_FALSE(structs::is_picture_extension(no)) << no;
    }
}

TEST(StructsTest, ReturnEnvelope) {
    // Code and Msg are left out here, so their defaults, 200 and "success", appear. Data is
    // written as Base64: the five bytes of "hello" become eight characters, the last one padding.
    EXPECT_EQ(EncodeReturn({.Data = "hello"}), R"({"Code":200,"Msg":"success","Data":"aGVsbG8="})");
    EXPECT_EQ(EncodeReturn({}), R"({"Code":200,"Msg":"success","Data":""})");
    // The reply data of a decoded notification, and of a decoding error.
    EXPECT_EQ(EncodeReturn({.Data = std::string(kEmptyNotification)}),
              R"({"Code":200,"Msg":"success","Data":)"
              R"("eyJFdmVudE5hbWUiOiIiLCJLZXkiOiIiLCJSZWNvcmRzIjpudWxsfQ=="})");
    // The length of 3 keeps the zero byte inside the data. The bytes ff 00 3c split into the
    // six-bit values 63, 48, 0 and 60, which are "/", "w", "A" and "8" in the standard alphabet.
    // Three bytes fill four characters exactly, so there is no padding.
    EXPECT_EQ(EncodeReturn({.Data = std::string("\xff\x00<", 3)}),
              R"({"Code":200,"Msg":"success","Data":"/wA8"})");
}

} // namespace
} // namespace structs

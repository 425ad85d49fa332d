// Decoding and re-encoding a notification: the work the webhook does on every request.
#include <string>

#include <benchmark/benchmark.h>

#include "structs/decode.h"
#include "structs/encode.h"
#include "structs/return.h"

namespace {

// The same notification as tests/fixtures/minio_put.json.
std::string put_notification() {
    // Records must stay the first and last array in this text, because BM_DecodeLargeNotification
    // cuts the record out between the first '[' and the last ']'. The object key is URL-encoded
    // while the top-level Key is plain: "cat+face%2B1.jpg" stands for "cat face+1.jpg".
    return R"JSON({"EventName":"s3:ObjectCreated:Put","Key":"photos/2024/05/cat face+1.jpg","Records":[{"eventVersion":"2.0","eventSource":"minio:s3","awsRegion":"","eventTime":"2024-05-14T08:21:37.512Z","eventName":"s3:ObjectCreated:Put","userIdentity":{"principalId":"minioadmin"},"requestParameters":{"principalId":"minioadmin","region":"","sourceIPAddress":"172.18.0.1"},"responseElements":{"content-length":"0","x-amz-id-2":"dd9025bab4ad464b049177c95eb6ebf374d3b3fd1af9251148b658df7ac2e3e8","x-amz-request-id":"17CF0B2C7A3E0A5C","x-minio-deployment-id":"5b4a8f3e-6c0d-4d58-9a7c-2f1e8b3d9c41","x-minio-origin-endpoint":"http://172.18.0.2:9000"},"s3":{"s3SchemaVersion":"1.0","configurationId":"Config","bucket":{"name":"photos","ownerIdentity":{"principalId":"minioadmin"},"arn":"arn:aws:s3:::photos"},"object":{"key":"2024%2F05%2Fcat+face%2B1.jpg","size":245817,"eTag":"3b1f6c9a0e4d2b8f7a5c1d9e0f2a4b6c","contentType":"image/jpeg","userMetadata":{"X-Amz-Meta-Baby-Id":"1042","X-Amz-Meta-Width":"1920","X-Amz-Meta-Height":"1080","content-type":"image/jpeg"},"sequencer":"17CF0B2C7B1E2F44"}},"source":{"host":"172.18.0.1","port":"","userAgent":"MinIO (linux; amd64) minio-go/v7.0.70 mc/RELEASE.2024-05-09T17-04-24Z"}}]})JSON";
}

void BM_DecodeMinioParam(benchmark::State& state) {
    const std::string body = put_notification();
    for (auto _ : state) {
        auto decoded = structs::DecodeMinioParam(body);
        benchmark::DoNotOptimize(decoded);
    }
    // Iterations times body length lets the report show bytes per second, comparable with the
    // large body below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeMinioParam);

void BM_EncodeReply(benchmark::State& state) {
    // Decoded once, ahead of the loop, so that only encoding is timed.
    const structs::MinioParam param = structs::DecodeMinioParam(put_notification()).value();
    for (auto _ : state) {
        // The notification is encoded first and its result becomes Data of the reply, so each
        // iteration pays for both encoders.
        std::string reply = structs::EncodeReturn({.Data = structs::EncodeMinioParam(param)});
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_EncodeReply);

// A body with many records, near the size the webhook accepts.
void BM_DecodeLargeNotification(benchmark::State& state) {
    const std::string one = put_notification();
    const std::size_t open = one.find('[');
    // The record without its brackets: the length leaves out everything up to and including '['
    // and everything from ']' on.
    const std::string record = one.substr(open + 1, one.rfind(']') - open - 1);
    std::string body = one.substr(0, open + 1);
    for (int i = 0; i < 1500; ++i) {
        // The comma goes before each record but the first, so 1500 records get 1499 commas and the
        // array stays valid JSON.
        body += (i == 0 ? "" : ",") + record;
    }
    // Closes the array and the outer object, both opened by the prefix copied from the single
    // notification.
    body += "]}";
    for (auto _ : state) {
        auto decoded = structs::DecodeMinioParam(body);
        benchmark::DoNotOptimize(decoded);
    }
    // The body is the assembled one, so the rate covers all 1500 records.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeLargeNotification);

} // namespace

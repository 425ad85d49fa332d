// Per-record cost of the origin client: loading the S3 tooling's sources, building the client
// and signing, as the thumbnail and enrichment paths do for every record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/s3/client.h"
#include "platform/s3/digest.h"
#include "platform/s3/signer.h"
#include "service/thumbs/origin_client.h"

namespace {

// The process environment as a deployment would have it: keys in the environment, or only a
// profile in the shared files (which are read for every record either way).
void use_environment_keys(bool keys) {
    static const std::filesystem::path home = [] {
        auto dir = std::filesystem::temp_directory_path() / "gb_s3_bench_home";
        std::filesystem::create_directories(dir / ".aws");
        std::ofstream(dir / ".aws" / "credentials")
            << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n";
        std::ofstream(dir / ".aws" / "config") << "[default]\nregion = eu-central-1\n";
        return dir;
    }();
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("AWS_PROFILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
    ::unsetenv("AWS_CONFIG_FILE");
    if (keys) {
        ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
    } else {
        ::unsetenv("AWS_ACCESS_KEY_ID");
        ::unsetenv("AWS_SECRET_ACCESS_KEY");
    }
}

structs::Records bench_record() {
    structs::Records record;
    record.ResponseElements.XMinioOriginEndpoint = "http://127.0.0.1:9000";
    record.S3.Bucket.Name = "photos";
    record.S3.Object.Key = "2024/05/beach day.jpg";
    return record;
}

// newOriginClient + presignGetUrl: what event enrichment does for each picture record.
void BM_PresignPerRecord(benchmark::State& state) {
    use_environment_keys(state.range(0) == 1);
    const structs::Records record = bench_record();
    for (auto _ : state) {
        auto client = service::newOriginClient({}, record);
        auto url = service::presignGetUrl(*client, "photos", "2024/05/beach day.jpg");
        benchmark::DoNotOptimize(url);
    }
    state.SetLabel(state.range(0) == 1 ? "keys in environment" : "keys in shared file");
}
BENCHMARK(BM_PresignPerRecord)->Arg(1)->Arg(0);

// Header signing of one PutObject of a thumbnail of `range(0)` bytes, credentials loaded as per
// record; the payload hash is part of the cost.
void BM_SignPutObject(benchmark::State& state) {
    use_environment_keys(true);
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    const auto time = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto config = platform::s3::load_config(platform::s3::process_environment());
        auto headers = platform::s3::sign_headers(
            config->credentials, platform::s3::Scope{}, time, "PUT", "127.0.0.1:9000",
            "/photos/2024/05/beach%20day.jpg", {{"x-id", "PutObject"}},
            {{"Content-Type", "image/jpeg"}}, platform::s3::sha256_hex(body));
        benchmark::DoNotOptimize(headers);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignPutObject)->Arg(5)->Arg(64 * 1024);

} // namespace

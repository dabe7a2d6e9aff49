// Installer download from the local update site: throughput and peak memory of this process,
// against a raw transfer and the curl tool side by side, and verification against sha256sum.
//
// Usage: updates_bench [size in MiB, default 256]
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "build_settings.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "test_support.h"
#include "update_site.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace bexlor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = 1024 * 1024;

// Peak resident memory (VmHWM) in MiB; reset_peak() starts a new measurement.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The installer's bytes: one MiB block repeated, so the server never holds the whole file.
const std::string& block() {
    static const std::string bytes = updates::testing::installer_bytes(MIB, 42);
    return bytes;
}

std::string digest_of_repeated_block(std::size_t blocks) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t i = 0; i < blocks; ++i) EVP_DigestUpdate(ctx, block().data(), block().size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

int run_tool(const std::vector<std::string>& argv) {
    platform::ProcessOptions options;
    options.std_out = platform::StdStream::Discard;
    return platform::Process::start(argv, options).wait(std::chrono::minutes(10));
}

struct Row {
    std::string name;
    double seconds;
    double mib;
    double peak;  // MiB, negative: not measured
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    test::TempDir dir;
    updates::testing::UpdateSite site(dir.path());
    const std::string version = "9.9.9";
    const std::string path = "/download/TovaneSetup-" + version + ".exe";
    site.on(path, [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size_mib * MIB, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          const std::size_t at = offset % MIB;
                                          return sink.write(block().data() + at, std::min(length, MIB - at));
                                      });
    });
    auto json = updates::testing::manifest_json(version, size_mib * MIB, digest_of_repeated_block(size_mib));
    const updates::UpdateManifest manifest = updates::parse_manifest(json);
    const fs::path updates_dir = dir / "updates";
    std::vector<Row> rows;
    std::printf("peak RSS after start-up: %.1f MiB\n", peak_rss_mib());

    // Ceiling: the same transfer with every byte thrown away.
    reset_peak();
    platform::HttpRequest raw;
    raw.url = manifest.download_url;
    raw.timeout = std::chrono::minutes(10);
    raw.on_body = [](std::string_view) { return true; };
    const double raw_seconds = seconds_of([&] { platform::http_perform(raw); });
    rows.push_back({"raw transfer (http_perform, discarded)", raw_seconds, double(size_mib), peak_rss_mib()});

    // What the program does: stream to disk, hash while streaming, check, rename.
    std::atomic<bool> cancel{false};
    reset_peak();
    fs::path installer;
    const double download_seconds = seconds_of([&] {
        installer = updates::download_update(manifest, cancel, {}, updates::DOWNLOAD_TIMEOUT, updates_dir);
    });
    rows.push_back({"download_update (disk + SHA-256)", download_seconds, double(size_mib), peak_rss_mib()});

    // The curl tool writing the same file, then sha256sum over it.
    const std::string connect_to = std::string(build::UPDATE_HOST) + ":443:127.0.0.1:" + std::to_string(site.port());
    const fs::path curl_out = dir / "curl.bin";
    const double curl_seconds = seconds_of([&] {
        run_tool({"curl", "-sS", "--fail", "--connect-to", connect_to, "--cacert",
                  site.ca_file().string(), "-o", curl_out.string(), manifest.download_url});
        run_tool({"sha256sum", curl_out.string()});
    });
    rows.push_back({"baseline: curl tool + sha256sum", curl_seconds, double(size_mib), -1});

    reset_peak();
    const double verify_seconds = seconds_of([&] { updates::verify_installer(installer, manifest, updates_dir); });
    rows.push_back({"verify_installer", verify_seconds, double(size_mib), peak_rss_mib()});
    const double sha_seconds = seconds_of([&] { run_tool({"sha256sum", installer.string()}); });
    rows.push_back({"baseline: sha256sum tool", sha_seconds, double(size_mib), -1});

    std::printf("\n| step (%zu MiB) | seconds | MiB/s | peak RSS of this process, MiB |\n|---|---|---|---|\n",
                size_mib);
    for (const auto& row : rows) {
        std::printf("| %s | %.2f | %.0f | %s |\n", row.name.c_str(), row.seconds, row.mib / row.seconds,
                    row.peak < 0 ? "(other process)" : std::to_string(row.peak).substr(0, 5).c_str());
    }
    std::printf("\ndownload_update / raw transfer time: %.2f; download_update / curl+sha256sum: %.2f; "
                "verify_installer / sha256sum: %.2f\n",
                download_seconds / raw_seconds, download_seconds / curl_seconds, verify_seconds / sha_seconds);
    return 0;
}

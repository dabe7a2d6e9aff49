// Store load and save of a large account, one change saved, proxy-line parsing, icon files.
// Each measured operation has a baseline beside it (the bare file write with fsync, the bare
// JSON parse), so results read as ratios that hold across machines.
#include "platform/atomic_file.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/list_file.h"
#include "profiles/profile_identity.h"
#include "profiles/proxy_password.h"
#include "profiles/proxy_utils.h"
#include "profiles/storage.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using bexlor::profiles::Record;
using bexlor::profiles::RecordList;

constexpr int PROFILE_COUNT = 10000;
constexpr int PROXY_COUNT = 2000;

fs::path bench_root;

Record proxy_config(int i) {
    return {{"server", "socks5://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1080"},
            {"username", "user" + std::to_string(i)},
            {"password", "secret-password-" + std::to_string(i)}};
}

RecordList make_proxies() {
    RecordList list;
    for (int i = 0; i < PROXY_COUNT; ++i) {
        list.push_back({{"id", bexlor::profiles::new_id()}, {"name", "Прокси " + std::to_string(i + 1)},
                        {"proxy_type", "SOCKS5"}, {"config", proxy_config(i)}, {"last_external_ip", "203.0.113.7"},
                        {"last_latency_ms", 120}, {"updated_at", 1700000000}});
    }
    return list;
}

RecordList make_profiles(const RecordList& proxies) {
    RecordList list;
    for (int i = 0; i < PROFILE_COUNT; ++i) {
        const bool with_proxy = i % 3 != 0;
        const Record& proxy = proxies[static_cast<std::size_t>(i) % proxies.size()];
        const std::string id = bexlor::profiles::new_id();
        list.push_back({{"id", id},
                        {"name", "Мой профиль " + std::to_string(i)},
                        {"folder_id", ""},
                        {"window_color", "#7C3AED"},
                        {"window_icon_text", "МОЙПРОФИ"},
                        {"proxy", with_proxy ? proxy["config"] : Record(nullptr)},
                        {"proxy_type", with_proxy ? "SOCKS5" : "DIRECT"},
                        {"last_external_ip", with_proxy ? "203.0.113.7" : ""},
                        {"last_proxy_latency_ms", 120},
                        {"proxy_id", with_proxy ? proxy["id"].get<std::string>() : ""},
                        {"selected", false},
                        {"created_at", 1700000000 + i},
                        {"windows_app_id", "Bexlor.Browser.Profile." + id},
                        {"identity_version", 3},
                        {"window_icon", "identity/profile.ico"},
                        {"browser_engine", "Google Chrome"},
                        {"last_proxy_port", 0}});
    }
    return list;
}

struct Account {
    bexlor::profiles::ProfileStore store{bench_root / "data", "bench"};
    RecordList proxies = make_proxies();
    RecordList profiles = make_profiles(proxies);
    Account() {
        store.save_proxies(proxies);
        store.save_profiles(profiles);
    }
};

Account& account() {
    static Account instance;
    return instance;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_LoadAccount(benchmark::State& state) {
    const Account& data = account();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.store.load_profiles());
        benchmark::DoNotOptimize(data.store.load_proxies());
    }
}
BENCHMARK(BM_LoadAccount)->Unit(benchmark::kMillisecond);

void BM_Baseline_ParseAccountJson(benchmark::State& state) {
    const fs::path dir = account().store.account_dir();
    const std::string profiles = file_text(dir / "profiles.json");
    const std::string proxies = file_text(dir / "proxies.json");
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(profiles));
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(proxies));
    }
}
BENCHMARK(BM_Baseline_ParseAccountJson)->Unit(benchmark::kMillisecond);

void BM_SaveAccount(benchmark::State& state) {
    Account& data = account();
    for (auto _ : state) {
        data.store.save_profiles(data.profiles);
        data.store.save_proxies(data.proxies);
    }
}
BENCHMARK(BM_SaveAccount)->Unit(benchmark::kMillisecond);

void BM_SaveOneProfileChange(benchmark::State& state) {
    Account& data = account();
    std::size_t next = 0;
    for (auto _ : state) {
        Record& profile = data.profiles[next++ % data.profiles.size()];
        profile["selected"] = !profile["selected"].get<bool>();
        data.store.save_profiles(data.profiles);
    }
}
BENCHMARK(BM_SaveOneProfileChange)->Unit(benchmark::kMillisecond);

// The text of a save without the file write, passwords sealed as in a save.
void BM_FormatProfilesText(benchmark::State& state) {
    Account& data = account();
    const bexlor::profiles::MemberRewrite sealing{"proxy", "password", bexlor::profiles::protect_password};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = bexlor::profiles::format_records(data.profiles, &sealing);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatProfilesText)->Unit(benchmark::kMillisecond);

// The same text from the library's own dump of the whole array, as a reference.
void BM_Baseline_DumpProfilesArray(benchmark::State& state) {
    Account& data = account();
    const nlohmann::ordered_json whole(data.profiles);
    for (auto _ : state) benchmark::DoNotOptimize(whole.dump(2, ' ', false));
}
BENCHMARK(BM_Baseline_DumpProfilesArray)->Unit(benchmark::kMillisecond);

void BM_Baseline_WriteProfilesFileWithFsync(benchmark::State& state) {
    const fs::path dir = account().store.account_dir();
    const std::string text = file_text(dir / "profiles.json");
    const fs::path target = dir / "baseline.json";
    for (auto _ : state) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Baseline_WriteProfilesFileWithFsync)->Unit(benchmark::kMillisecond);

// The floor of a save: the same bytes through the temporary file, fsync and rename.
void BM_Baseline_AtomicReplaceProfilesFile(benchmark::State& state) {
    const fs::path dir = account().store.account_dir();
    const std::string text = file_text(dir / "profiles.json");
    for (auto _ : state) bexlor::platform::replace_file_atomically(dir / "baseline.json", text);
}
BENCHMARK(BM_Baseline_AtomicReplaceProfilesFile)->Unit(benchmark::kMillisecond);

void BM_ParseProxyLine(benchmark::State& state) {
    const std::string lines[] = {
        "socks5://user:p%40ss@proxy.example.com:1080", "http://[2001:db8::1]:8080",
        "user:pass@10.1.2.3:3128",                     "10.1.2.3:3128:user:pass",
        "user:pass:10.1.2.3:3128",                     "10.1.2.3:3128",
    };
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bexlor::profiles::parse_proxy_line(lines[next++ % std::size(lines)], "SOCKS5"));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseProxyLine);

void BM_GenerateProfileIcon(benchmark::State& state) {
    const bexlor::profiles::QtIconRenderer renderer;
    const fs::path path = bench_root / "icon" / "identity" / "profile.ico";
    for (auto _ : state) {
        bexlor::profiles::generate_profile_icon(path, "#12AB34", "Мой профиль", renderer);
    }
}
BENCHMARK(BM_GenerateProfileIcon)->Unit(benchmark::kMillisecond);

void BM_RenderIconImagesOnly(benchmark::State& state) {
    const bexlor::profiles::QtIconRenderer renderer;
    for (auto _ : state) {
        for (int size : bexlor::profiles::ICON_SIZES) {
            benchmark::DoNotOptimize(renderer.render_png(size, "#12AB34", "МОЙПРОФИ"));
        }
    }
}
BENCHMARK(BM_RenderIconImagesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char root_template[] = "/tmp/bexlor-bench-XXXXXX";
    if (::mkdtemp(root_template) == nullptr) return 1;
    bench_root = root_template;
    ::setenv("BEXLOR_DATA_DIR", (bench_root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (bench_root / "config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    fs::remove_all(bench_root, ignored);
    return 0;
}

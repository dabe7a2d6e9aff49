/*
 * Turns command-line arguments into a ServiceOptions that starts from its default values. A table
 * maps option names to setters that store the value, with a range check for numbers, and a loop
 * looks up each argument other than a help flag. Rules that concern several options together are
 * checked after the loop, so they hold whatever the order of the arguments. Rejected input is
 * thrown as a UsageError.
 */
#include "service_options.h"

#include <charconv>
#include <functional>
#include <map>

#include "client_address.h"
#include "password_hash.h"

namespace bexlor::account_service {

namespace {

// The whole text must be a number: from_chars skips no leading spaces and takes no plus sign, and
// the end test refuses leftovers such as 80x. A value too large for long long is reported through
// ec and gets the same message as one outside the range.
long long parse_number(const std::string& name, const std::string& text, long long min, long long max) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(name + " expects a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    return value;
}

}  // namespace

ServiceOptions parse_options(const std::vector<std::string>& args) {
    ServiceOptions options;
    constexpr long long DAY = 24 * 60 * 60;
    // Makes a setter bound to one int field. The cast loses nothing as long as max fits an int, so
    // keep that true for new entries.
    auto number = [](int& field, long long min, long long max) {
        return [&field, min, max](const std::string& name, const std::string& value) {
            field = static_cast<int>(parse_number(name, value, min, max));
        };
    };
    auto path = [](std::filesystem::path& field) {
        return [&field](const std::string&, const std::string& value) { field = value; };
    };
    // The setters hold references into options, so the table must not be used beyond its lifetime.
    const std::map<std::string, std::function<void(const std::string&, const std::string&)>> setters = {
        {"--host", [&](const std::string&, const std::string& value) { options.host = value; }},
        {"--port", number(options.port, 0, 65535)},
        {"--port-file", path(options.port_file)},
        {"--db", path(options.db)},
        {"--tls-cert", path(options.tls_cert)},
        {"--tls-key", path(options.tls_key)},
        {"--access-ttl", number(options.access_ttl, 1, DAY)},
        {"--refresh-ttl", number(options.refresh_ttl, 1, 365 * DAY)},
        {"--refresh-grace", number(options.refresh_grace, 0, 600)},
        {"--pbkdf2-iterations", number(options.pbkdf2_iterations, PBKDF2_MIN_ITERATIONS, PBKDF2_MAX_ITERATIONS)},
        {"--hash-threads", number(options.hash_threads, 1, MAX_HASH_THREADS)},
        {"--workers", number(options.workers, 1, 256)},
        {"--max-connections", number(options.max_connections, 1, 4096)},
        {"--request-timeout", number(options.request_timeout, 1, 600)},
        {"--login-attempts", number(options.login_attempts, 0, 1'000'000)},
        {"--address-attempts", number(options.address_attempts, 0, 1'000'000)},
        {"--rate-window", number(options.rate_window, 1, DAY)},
        {"--max-body",
         [&](const std::string& name, const std::string& value) {
             // max_body is a size_t, so the helper for int fields cannot bind to it.
             options.max_body = static_cast<std::size_t>(parse_number(name, value, 1024, 16 * 1024 * 1024));
         }},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Parsing goes on after a help flag, so a later unknown argument still throws. In the
        // place of a value, as in --db --help, the flag is taken as that value.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // Cuts at the first equals sign, so --db=a=b gives the value a=b. has_value keeps --port=
        // from swallowing the next argument; its empty value is then refused by parse_number.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        auto setter = setters.find(name);
        if (setter == setters.end()) throw UsageError("unknown argument " + arg);
        if (!has_value) {
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last one wins.
        setter->second(name, value);
    }
    // Returns before the checks below, so --help works without --db.
    if (options.help) return options;
    if (options.db.empty()) throw UsageError("--db is required");
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    // Passwords and tokens must not cross a network in the clear.
    if (options.tls_cert.empty() && !is_loopback_host(options.host)) {
        throw UsageError("--host " + options.host + " is reachable from other machines and needs --tls-cert and --tls-key");
    }
    return options;
}

// The defaults in brackets are plain text and must be kept equal to the initial values in
// ServiceOptions, for example 2592000 for 30 * 24 * 60 * 60.
std::string usage_text() {
    return "usage: bexlor-account-service --db PATH [options]\n"
           "  --host ADDRESS            address to listen on (127.0.0.1)\n"
           "  --port N                  port; 0 picks a free one (8765)\n"
           "  --port-file PATH          write the port here once listening\n"
           "  --db PATH                 SQLite database, created if missing\n"
           "  --tls-cert PEM --tls-key PEM   serve HTTPS instead of HTTP\n"
           "  --access-ttl SECONDS      lifetime of access tokens (900)\n"
           "  --refresh-ttl SECONDS     lifetime of refresh tokens (2592000)\n"
           "  --refresh-grace SECONDS   a just-spent refresh token gets its pair once more (30)\n"
           "  --pbkdf2-iterations N     PBKDF2-HMAC-SHA256 cost of new hashes (600000)\n"
           "  --hash-threads N          password hashes at once (one per core)\n"
           "  --workers N               requests worked on at once (8)\n"
           "  --max-connections N       connections read at once, a thread each (256)\n"
           "  --request-timeout SECONDS time for a request's handshake, head and body (10)\n"
           "  --login-attempts N        failed sign-ins per login and address before growing waits\n"
           "                            (10; 0 = no limit)\n"
           "  --address-attempts N      sign-ins and registrations per address per window (100)\n"
           "  --rate-window SECONDS     rate-limit window and longest sign-in wait (300)\n"
           "  --max-body BYTES          largest request body accepted (16384)\n";
}

}  // namespace bexlor::account_service

// Command line of the service.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlor::account_service {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 8765;                     // 0: any free port
    std::filesystem::path port_file;     // receives the port once listening
    std::filesystem::path db;            // required
    std::filesystem::path tls_cert;      // both or neither
    std::filesystem::path tls_key;
    int access_ttl = 15 * 60;            // seconds
    int refresh_ttl = 30 * 24 * 60 * 60;
    int refresh_grace = 30;              // seconds a spent refresh token may come back once; 0: never
    int pbkdf2_iterations = 600'000;
    int hash_threads = 0;                // 0: one per core
    int workers = 8;                     // requests worked on at once
    int max_connections = 256;           // connections read at once, each on its own thread
    int request_timeout = 10;            // seconds for a request's TLS handshake, head and body
    int login_attempts = 10;             // failed sign-ins per login and address before waits; 0: no limit
    int address_attempts = 100;          // sign-ins and registrations per address and window
    int rate_window = 300;               // seconds; also the longest sign-in wait
    std::size_t max_body = 16 * 1024;
    bool help = false;
};

/// Parses the arguments after the program name; throws UsageError with a one-line reason.
ServiceOptions parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace bexlor::account_service

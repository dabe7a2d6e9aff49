/*
 * Runs the account service as a child process and sends it requests over HTTP. The constructor
 * starts the program, learns its port from a file the service writes, and returns only when
 * requests can be sent to that port. The request helpers all go through post(), which opens a new
 * client for each call and turns the result into a ServiceReply, so a failed connection becomes a
 * reply to be judged and not an exception. stop() ends the process and gives its exit status; the
 * destructor calls it too.
 */
#include "service_process.h"

#include <csignal>
#include <chrono>
#include <stdexcept>

#include "test_support.h"
#include "wait_until.h"

namespace bexlor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ServiceProcess::executable() {
    return fs::path(BEXLOR_BIN_DIR) / "bexlor-account-service";
}

ServiceProcess::ServiceProcess(const fs::path& db, const std::vector<std::string>& extra, const ServiceRun& run) {
    // The service may close a connection while a test still sends (an oversized body): the
    // write must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    fs::path port_file = db;
    port_file += ".port";
    // A file left by an earlier run on the same database would be read at once and give the old
    // port.
    fs::remove(port_file);
    // Port 0 lets the system pick a free one, so the real number has to come back through the
    // file. The low hash cost keeps tests quick.
    std::vector<std::string> argv = {executable().string(), "--port", "0", "--port-file", port_file.string(),
                                     "--db", db.string(), "--pbkdf2-iterations", "1000"};
    // The caller's options go last, after the defaults, and the command prefix goes in front of
    // the program.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), run.command_prefix.begin(), run.command_prefix.end());
    platform::ProcessOptions options;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    if (!run.log.empty()) {
        // The second "sh" fills $0, so "$@" is the whole command. With exec the service takes the
        // shell's place under the same process id, so signals and the exit status are the
        // service's own. Errors join the standard output, which goes to the log.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
        options.std_out_file = run.log;
    }
    process_ = platform::Process::start(argv, options);

    std::optional<int> exit_status;
    // The port is read only once the file has content: it may be seen between create and write.
    const bool started = wait_until(
        [&] {
            if (fs::exists(port_file)) {
                const std::string text = read_file(port_file);
                if (!text.empty()) {
                    port_ = std::stoi(text);
                    return true;
                }
            }
            // Notices a service that died during the start, so the wait ends at once and not after
            // 20 seconds.
            exit_status = process_->poll();
            return exit_status.has_value();
        },
        20s, 20ms);
    if (exit_status) throw std::runtime_error("account service exited with " + std::to_string(*exit_status));
    if (started) return;
    // The destructor does not run when a constructor throws, so the process is ended here.
    stop();
    throw std::runtime_error("account service did not start in time");
}

ServiceProcess::~ServiceProcess() {
    stop();
}

int ServiceProcess::stop() {
    // Stopping twice is allowed: the second call finds no process and gives -1.
    if (!process_) return -1;
    // A process that has already ended keeps its own status, without being sent a signal.
    if (auto status = process_->poll()) {
        process_.reset();
        return *status;
    }
    process_->terminate();
    int status = -1;
    try {
        status = process_->wait(15s);
    } catch (const platform::ProcessTimeout&) {
        // Reached when the service ignores the request to end for 15 seconds; the status is then
        // that of a killed process.
        process_->kill();
        status = process_->wait(5s);
    }
    process_.reset();
    return status;
}

httplib::Client ServiceProcess::client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    client.set_write_timeout(10);
    return client;
}

ServiceReply ServiceProcess::reply_of(const httplib::Result& result) {
    ServiceReply reply;
    if (!result) {
        reply.transport_error = httplib::to_string(result.error());
        return reply;
    }
    reply.status = result->status;
    reply.request_id = result->get_header_value("X-Request-ID");
    reply.retry_after = result->get_header_value("Retry-After");
    reply.content_type = result->get_header_value("Content-Type");
    // Parsing without exceptions: a body that is not JSON becomes a discarded value, which
    // is_object() rejects when the reply is judged.
    reply.body = nlohmann::json::parse(result->body, nullptr, false);
    return reply;
}

ServiceReply ServiceProcess::post(const std::string& path, const std::string& body,
                                  const httplib::Headers& headers) const {
    auto client = this->client();
    return reply_of(client.Post(path, headers, body, "application/json; charset=utf-8"));
}

ServiceReply ServiceProcess::post_json(const std::string& path, const nlohmann::json& body,
                                       const httplib::Headers& headers) const {
    return post(path, body.dump(), headers);
}

ServiceReply ServiceProcess::register_account(const std::string& login, const std::string& password) const {
    return post_json("/api/v1/auth/register", {{"login", login}, {"password", password}});
}

ServiceReply ServiceProcess::sign_in(const std::string& login, const std::string& password) const {
    return post_json("/api/v1/auth/login", {{"login", login}, {"password", password}});
}

ServiceReply ServiceProcess::refresh(const std::string& refresh_token) const {
    return post_json("/api/v1/auth/refresh", {{"refresh_token", refresh_token}});
}

// The access token travels in the header and the refresh token in the body, so a test can pair
// tokens of different sessions.
ServiceReply ServiceProcess::log_out(const std::string& access_token, const std::string& refresh_token) const {
    return post_json("/api/v1/auth/logout", {{"refresh_token", refresh_token}},
                     {{"Authorization", "Bearer " + access_token}});
}

}  // namespace bexlor::test

// The reference account service as a real process on loopback, and how its replies are judged.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sqlite_handles.h"
#include "service_process.h"
#include "test_support.h"

namespace account_service_test {

using bexlor::test::ServiceProcess;
using bexlor::test::ServiceReply;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string REGISTER = "/api/v1/auth/register";
inline const std::string LOGIN = "/api/v1/auth/login";
inline const std::string REFRESH = "/api/v1/auth/refresh";
inline const std::string LOGOUT = "/api/v1/auth/logout";

// Each test gets its own fixture object, and so its own directory and database. Two services
// started in one test share the file from db(), which is how restarts are tested.
class AccountServiceTest : public ::testing::Test {
protected:
    fs::path db() const { return dir_ / "accounts.sqlite3"; }
    // Returns once the service has reported its port; a service that exits first or takes too long
    // makes the ServiceProcess constructor throw. The entries of extra follow the default options
    // on the command line.
    std::unique_ptr<ServiceProcess> start(const std::vector<std::string>& extra = {}) {
        return std::make_unique<ServiceProcess>(db(), extra);
    }

    // Outlives the services that a test body holds in its locals, so they are stopped before this
    // member is destroyed.
    bexlor::test::TempDir dir_;
};

// The body must hold a "data" object: operator[] on a const json may not be given a missing key. A
// "data" without the token gives an empty string.
inline std::string access_of(const ServiceReply& reply) {
    return reply.body["data"].value("access_token", "");
}
inline std::string refresh_of(const ServiceReply& reply) {
    return reply.body["data"].value("refresh_token", "");
}

inline ::testing::AssertionResult is_success(const ServiceReply& reply) {
    // The is_object() test comes before value(), which throws on anything but an object. A request
    // that got no answer leaves the body null and fails here, with transport_error in the message.
    if (reply.status < 200 || reply.status > 299 || !reply.body.is_object() || reply.body.value("ok", false) != true ||
        reply.request_id.empty()) {
        return ::testing::AssertionFailure() << "status " << reply.status << " body " << reply.body.dump() << " "
                                             << reply.transport_error;
    }
    return ::testing::AssertionSuccess();
}

/// The error envelope the client reads: ok false, the code, a message, and the request id twice.
inline ::testing::AssertionResult is_error(const ServiceReply& reply, int status, const std::string& code) {
    // The defaults are picked so that a missing member fails: no "ok" reads as true, no "error" as
    // empty. The header's request id must be non-empty because two missing ids would compare
    // equal. The content type is matched as a prefix, so a charset may follow it.
    bool envelope = reply.body.is_object() && reply.body.value("ok", true) == false &&
                    reply.body.value("code", "") == code && !reply.body.value("error", "").empty() &&
                    !reply.request_id.empty() && reply.body.value("request_id", "") == reply.request_id &&
                    reply.content_type.rfind("application/json", 0) == 0;
    if (reply.status != status || !envelope) {
        return ::testing::AssertionFailure() << "expected " << status << " " << code << ", got status "
                                             << reply.status << " body " << reply.body.dump() << " "
                                             << reply.transport_error;
    }
    return ::testing::AssertionSuccess();
}

// Keeps the order of the reply, so comparing the result also checks the order of the fields.
// Without "field_errors" the list is empty.
inline std::vector<std::pair<std::string, std::string>> fields_of(const ServiceReply& reply) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& item : reply.body.value("field_errors", json::array())) {
        fields.emplace_back(item.value("field", ""), item.value("code", ""));
    }
    return fields;
}

/// Runs one statement on the service's database; returns the first column of the first row.
inline std::string sql(const fs::path& path, const std::string& statement) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open(path.c_str(), &opened);
    // Takes the handle before rc is looked at: sqlite3_open can hand one out even when it fails,
    // and it has to be closed too.
    const bexlor::platform::SqliteConnection db(opened);
    std::string first;
    if (rc == SQLITE_OK) {
        // A running service may hold a lock on the same file; wait up to 5000 ms for it.
        sqlite3_busy_timeout(db.get(), 5000);
        sqlite3_exec(
            db.get(), statement.c_str(),
            [](void* out, int columns, char** values, char**) {
                auto& text = *static_cast<std::string*>(out);
                // Called once per row; the empty() test keeps a later row from replacing the text
                // already found. SQL NULL arrives as a null pointer.
                if (text.empty() && columns > 0 && values[0]) text = values[0];
                return 0;
            },
            &first, nullptr);
    }
    return first;
}

// Each letter is two bytes in UTF-8: cyrillic(65) is 65 characters but 130 bytes, which tells a
// limit in characters from one in bytes.
inline std::string cyrillic(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "я";
    return text;
}

}  // namespace account_service_test

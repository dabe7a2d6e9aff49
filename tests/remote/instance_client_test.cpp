// The plain-socket client of the running instance against a scripted instance: answers that come
// in pieces, answers that never come, and sockets nobody listens on.
#include "remote/instance_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "test_support.h"

namespace bexlor::remote {
namespace {

platform::UniqueFd bound_socket(const std::filesystem::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    return fd;
}

/// Takes one connection, reads the request line, writes `pieces` one by one and closes; with
/// `hold`, waits for the client to leave instead of closing.
class ScriptedInstance {
public:
    ScriptedInstance(const std::filesystem::path& path, std::vector<std::string> pieces, bool hold)
        : listener_(bound_socket(path)) {
        ::listen(listener_.get(), 1);
        thread_ = std::thread([this, pieces = std::move(pieces), hold] {
            platform::UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
            char byte = 0;
            while (::recv(peer.get(), &byte, 1, 0) == 1 && byte != '\n') request_ += byte;
            for (const std::string& piece : pieces) {
                ::send(peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            while (hold && ::recv(peer.get(), &byte, 1, 0) > 0) {
            }
        });
    }
    ~ScriptedInstance() { finish(); }
    /// Waits for the script's end; the request line as received.
    const std::string& finish() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    platform::UniqueFd listener_;
    std::string request_;
    std::thread thread_;
};

TEST(InstanceClientTest, ReadsTheAnswerWhateverWayItComes) {
    test::TempDir temp;
    const std::string answer = encode_outcome({true, STARTED, "", {}});
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool hold;
        bool ok;
        std::string code;
    } cases[] = {
        {"whole", {answer}, false, true, STARTED},
        {"in pieces", {answer.substr(0, 5), answer.substr(5)}, true, true, STARTED},
        {"closed unanswered", {}, false, false, "bad_reply"},
        {"half a line, then closed", {answer.substr(0, 5)}, false, false, "bad_reply"},
        {"never answered", {}, true, false, "timeout"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::filesystem::path socket = temp / ("i" + std::to_string(round++) + ".sock");
        ScriptedInstance instance(socket, c.pieces, c.hold);
        const LaunchOutcome outcome = send_instance_request(socket, {"start", "Работа"}, 500);
        EXPECT_EQ(instance.finish() + "\n", encode_request({"start", "Работа"})) << c.name;
        EXPECT_EQ(outcome.ok, c.ok) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
    }
}

TEST(InstanceClientTest, NoListenerMeansNoInstance) {
    test::TempDir temp;
    EXPECT_FALSE(connect_to_instance(temp / "missing.sock"));
    // A socket file a crashed instance left behind.
    { const platform::UniqueFd left = bound_socket(temp / "left.sock"); }
    EXPECT_TRUE(instance_socket_is_ours(temp / "left.sock"));
    EXPECT_FALSE(connect_to_instance(temp / "left.sock"));
    EXPECT_EQ(send_instance_request(temp / "left.sock", {"stop", "x"}, 500).code, "no_instance");
    // A plain file in its place is not a socket of ours.
    test::write_file(temp / "file.sock", "");
    EXPECT_FALSE(instance_socket_is_ours(temp / "file.sock"));
    EXPECT_EQ(send_instance_request(temp / "file.sock", {"stop", "x"}, 500).code, "foreign_socket");
}

}  // namespace
}  // namespace bexlor::remote

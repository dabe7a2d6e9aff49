/*
 * Shares one browser's DevTools pipe among several clients. A client's command is held until its
 * session is open, then checked for session ownership and written under an id unique on the pipe.
 * A detached reader thread cuts the incoming bytes at NUL and routes them: replies find their
 * client through `pending`, events through `owners`. The lock in Hub guards these tables, and
 * Hub's own methods except close() expect it to be held. The channel object and the reader share
 * the Hub, so it lives until both have let go.
 */
#include "launch/devtools_channel.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_logging.h"
#include "platform/constant_time.h"
#include "platform/thread.h"
#include "profiles/random_ids.h"

namespace bexlor::launch {

namespace {

using Json = nlohmann::json;

constexpr std::size_t SECRET_BYTES = 32;
// Commands a client sends before its browser session is ready wait, up to this many.
constexpr std::size_t MAX_WAITING = 256;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The reader parses whatever the browser nests; a deep message needs stack.
constexpr std::size_t READER_STACK = 4 * 1024 * 1024;

// Invalid UTF-8 is replaced instead of throwing, and a NUL inside a string is written as an
// escape, so it cannot end the message early on the pipe.
std::string text_of(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives an empty string for a missing member, one of another type, or an `object` that is no JSON
// object; callers read empty as "no session".
std::string string_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The type of `sessionId` is checked here because forward() reads it as a string without a further
// test.
bool is_command(const Json& message) {
    if (!message.is_object()) return false;
    const auto id = message.find("id");
    const auto method = message.find("method");
    const auto session = message.find("sessionId");
    return id != message.end() && id->is_number_integer() && method != message.end() && method->is_string() &&
           (session == message.end() || session->is_string());
}

app::Logger& channel_log() { return app::get_logger("bexlor"); }

}  // namespace

struct DevToolsChannel::Hub {
    explicit Hub(platform::ControlChannel channel) : pipe(std::move(channel)) {}

    struct Client {
        std::shared_ptr<DevToolsClient> peer;
        // While this is empty, send() queues commands instead of forwarding them.
        std::string session;  // its browser session, once the browser has opened it
        std::vector<Json> waiting;
    };
    // Decides what answer() does with the reply: pass it to the client, take the client's session
    // from it, or drop it.
    enum class Kind { Command, OpenSession, Ours };
    struct Pending {
        std::uint64_t client = 0;
        Json original_id;
        bool in_own_session = false;  // sent without a session: the answer goes back without one
        Kind kind = Kind::Command;
    };

    platform::ControlChannel pipe;
    mutable std::mutex mutex;
    bool open = true;
    std::vector<std::string> secrets;
    std::map<std::uint64_t, Client> clients;
    std::unordered_map<std::int64_t, Pending> pending;
    std::unordered_map<std::string, std::uint64_t> owners;  // session -> client
    std::int64_t next_message = 1;
    std::uint64_t next_client = 1;

    // Under `mutex`. A browser that has gone shows at the reader, which closes the channel.
    void write(Json message, Pending waiting) {
        // Clients choose their ids independently: two may both send id 1, which go out as, say, 5
        // and 6, and `pending` leads each answer back to its asker.
        const std::int64_t id = next_message++;
        message["id"] = id;
        pending.emplace(id, std::move(waiting));
        try {
            pipe.send_all(text_of(message) + '\0');
        } catch (const std::exception& failure) {
            channel_log().warning("devtools_send_failed error=%s", failure.what());
        }
    }

    void forward(std::uint64_t client_id, Client& client, Json message) {
        // The client's id is copied here, before write() overwrites it in the message.
        Pending waiting{client_id, message["id"], !message.contains("sessionId"), Kind::Command};
        if (waiting.in_own_session) {
            message["sessionId"] = client.session;
        } else if (const auto owner = owners.find(message["sessionId"].get<std::string>());
                   owner == owners.end() || owner->second != client_id) {
            // Another client's session, or none: the browser never sees it.
            Json refusal{{"id", waiting.original_id},
                         {"error", {{"code", -32001}, {"message", "Session with given id not found."}}},
                         {"sessionId", message["sessionId"]}};
            client.peer->deliver(text_of(refusal));
            return;
        }
        write(std::move(message), std::move(waiting));
    }

    void answer(const Json& reply, Json& message) {
        const auto found = pending.find(reply.get<std::int64_t>());
        if (found == pending.end()) return;
        // Taken out of the table before anything else, since forwarding the queued commands below
        // adds new entries to `pending`.
        const Pending waited = std::move(found->second);
        pending.erase(found);
        const auto client = clients.find(waited.client);
        // A client that detached while its command was under way gets no answer.
        if (waited.kind == Kind::Ours || client == clients.end()) return;
        const std::string session = message.contains("result") ? string_member(message["result"], "sessionId") : "";
        if (waited.kind == Kind::OpenSession) {
            if (session.empty()) {
                channel_log().warning("devtools_session_refused reply=%s", text_of(message.value("error", Json())));
                client->second.peer->end();
                clients.erase(client);
                return;
            }
            // The session must be set before the queue is flushed, because forward() puts it into
            // commands that name none. The lock is held throughout, so a new command cannot
            // overtake the queued ones.
            client->second.session = session;
            owners[session] = waited.client;
            std::vector<Json> waiting = std::move(client->second.waiting);
            for (Json& command : waiting) forward(waited.client, client->second, std::move(command));
            return;
        }
        // An attach answers with the session it opened: the asker's.
        if (!session.empty()) owners[session] = waited.client;
        message["id"] = waited.original_id;
        if (waited.in_own_session) message.erase("sessionId");
        client->second.peer->deliver(text_of(message));
    }

    // From the browser, under `mutex`.
    void route(std::string_view text) {
        // With exceptions off, unreadable text gives a discarded value, which fails the object
        // test below.
        Json message = Json::parse(text, nullptr, false);
        if (!message.is_object()) {
            channel_log().warning("devtools_message_unreadable bytes=%s", text.size());
            return;
        }
        // A message with an id is a reply; one without is an event.
        if (const auto id = message.find("id"); id != message.end()) {
            if (id->is_number_integer()) answer(*id, message);
            return;
        }
        // Events of the browser's own connection are nobody's: every client has a session.
        const std::string session = string_member(message, "sessionId");
        const auto owner = owners.find(session);
        if (session.empty() || owner == owners.end()) return;
        const std::uint64_t client_id = owner->second;
        const auto client = clients.find(client_id);
        if (client == clients.end()) return;
        const std::string method = string_member(message, "method");
        if (method == "Target.attachedToTarget" || method == "Target.detachedFromTarget") {
            const std::string child = message.contains("params") ? string_member(message["params"], "sessionId") : "";
            // Recorded before the event is delivered, so the client's first command to the new
            // session already passes the ownership test in forward().
            if (!child.empty() && method == "Target.attachedToTarget") owners[child] = client_id;
            // The client's main session stays in `owners` until detach() or close() removes it.
            if (!child.empty() && method == "Target.detachedFromTarget" && child != client->second.session) {
                owners.erase(child);
            }
        }
        // The client did not name its main session, so events from it arrive without one; those of
        // child sessions keep their id.
        if (session == client->second.session) message.erase("sessionId");
        client->second.peer->deliver(text_of(message));
    }

    void close() {
        // Declared outside the lock so that the clients are released after the mutex is free.
        std::map<std::uint64_t, Client> ended;
        {
            std::lock_guard lock(mutex);
            // The reader, the destructor and close() itself can all get here; the first one does
            // the work.
            if (!open) return;
            open = false;
            secrets.clear();
            pending.clear();
            owners.clear();
            ended.swap(clients);
            for (auto& [id, client] : ended) client.peer->end();
        }
        pipe.shut_down();
    }
};

namespace {

void read_messages(const std::shared_ptr<DevToolsChannel::Hub>& hub) {
    std::string buffer;
    std::vector<char> chunk(READ_CHUNK);
    // Bytes before this offset hold no NUL and are not searched again. After "ab", NUL, "cd"
    // arrives, "ab" is routed, "cd" stays and `scanned` is 2; "e", NUL then completes "cde".
    std::size_t scanned = 0;
    while (const std::size_t got = hub->pipe.receive(chunk.data(), chunk.size())) {
        buffer.append(chunk.data(), got);
        std::size_t start = 0;
        for (std::size_t end = buffer.find('\0', scanned); end != std::string::npos; end = buffer.find('\0', start)) {
            {
                // Locked for each message, so clients can send in between, and `open` is tested
                // again because the channel may close between two messages.
                std::lock_guard lock(hub->mutex);
                if (hub->open) hub->route(std::string_view(buffer).substr(start, end - start));
            }
            start = end + 1;
        }
        buffer.erase(0, start);
        scanned = buffer.size();
    }
    // Reached when receive() returns 0, so the clients end even if nobody calls close().
    hub->close();
}

}  // namespace

DevToolsChannel::DevToolsChannel(platform::ControlChannel pipe) : hub_(std::make_shared<Hub>(std::move(pipe))) {
    // The thread holds its own reference to the Hub, as the destructor closes the channel but does
    // not wait for the reader.
    platform::start_detached_thread("devtools", READER_STACK, [hub = hub_] { read_messages(hub); });
}

DevToolsChannel::~DevToolsChannel() { close(); }

std::string DevToolsChannel::grant() {
    std::string secret = profiles::random_hex(SECRET_BYTES);
    std::lock_guard lock(hub_->mutex);
    if (hub_->open) hub_->secrets.push_back(secret);
    return secret;
}

bool DevToolsChannel::admits(const std::string& secret) const {
    std::lock_guard lock(hub_->mutex);
    bool admitted = false;
    // The comparison stands left of `||` so that it runs for each secret even after a match, and
    // the time does not show which one matched.
    for (const std::string& granted : hub_->secrets) admitted = platform::secrets_equal(granted, secret) || admitted;
    return hub_->open && admitted;
}

bool DevToolsChannel::is_open() const {
    std::lock_guard lock(hub_->mutex);
    return hub_->open;
}

std::uint64_t DevToolsChannel::attach(std::shared_ptr<DevToolsClient> client) {
    std::lock_guard lock(hub_->mutex);
    if (!hub_->open) {
        client->end();
        return 0;
    }
    const std::uint64_t id = hub_->next_client++;
    hub_->clients[id].peer = std::move(client);
    // Sent without a session, on the browser's own connection; the `sessionId` in its result
    // becomes the client's session in answer().
    hub_->write(Json{{"method", "Target.attachToBrowserTarget"}}, {id, nullptr, false, Hub::Kind::OpenSession});
    return id;
}

bool DevToolsChannel::send(std::uint64_t id, std::string_view message) {
    Json command = Json::parse(message, nullptr, false);
    if (!is_command(command)) return false;
    std::lock_guard lock(hub_->mutex);
    const auto client = hub_->clients.find(id);
    if (client == hub_->clients.end()) return true;  // ended meanwhile; its connection is closing
    if (client->second.session.empty()) {
        // With 256 commands held, the next one is refused, and the caller drops the client.
        if (client->second.waiting.size() >= MAX_WAITING) return false;
        client->second.waiting.push_back(std::move(command));
        return true;
    }
    hub_->forward(id, client->second, std::move(command));
    return true;
}

void DevToolsChannel::detach(std::uint64_t id) {
    std::lock_guard lock(hub_->mutex);
    const auto client = hub_->clients.find(id);
    if (client == hub_->clients.end()) return;
    // Its sessions go, so that nothing it set up (pages paused for a debugger) outlives it.
    std::vector<std::string> sessions;
    for (auto owner = hub_->owners.begin(); owner != hub_->owners.end();) {
        if (owner->second == id) {
            if (owner->first != client->second.session) sessions.push_back(owner->first);
            owner = hub_->owners.erase(owner);
        } else {
            ++owner;
        }
    }
    if (!client->second.session.empty()) sessions.push_back(client->second.session);
    // Erased before the detach commands go out, so nothing more is delivered to this client; the
    // replies are dropped as Ours.
    hub_->clients.erase(client);
    for (const std::string& session : sessions) {
        hub_->write(Json{{"method", "Target.detachFromTarget"}, {"params", {{"sessionId", session}}}},
                    {0, nullptr, false, Hub::Kind::Ours});
    }
}

void DevToolsChannel::close() { hub_->close(); }

}  // namespace bexlor::launch

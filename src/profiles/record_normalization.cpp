/*
 * Repairs profile and proxy lists in place and reports whether anything changed.
 * `normalize_records` first settles the kind of each proxy record, then walks the profiles,
 * filling missing members, linking embedded proxy configs to records and copying the linked
 * record's kind. That order matters because a profile's kind is read from its proxy record.
 * `choose_proxy_record` only proposes a record; its caller appends it.
 */
#include "profiles/record_normalization.h"

#include <algorithm>
#include <cctype>

#include "profiles/json_text.h"
#include "profiles/storage.h"

namespace bexlor::profiles {

namespace {

std::string text_member(const Record& record, const char* name) { return json_member_text(record, name); }

// The pointer goes into `records` and is invalid once the list grows, so look up after any append.
const Record* find_by_id(const RecordList& records, const std::string& id) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const Record& record) { return text_member(record, "id") == id; });
    return it == records.end() ? nullptr : &*it;
}

// Sets `record[name]` to `value`; true when that changed it.
template <class T>
bool assign(Record& record, const char* name, const T& value) {
    // Converting first makes the comparison one between JSON values. An equal member is not
    // written, so a list already in order does not report a change.
    const Record wanted = value;
    if (record.contains(name) && record[name] == wanted) {
        return false;
    }
    record[name] = wanted;
    return true;
}

// `profile` must have a `proxy` member, because `operator[]` on a const record does not create a
// missing one; `choose_proxy_record` checks this first.
Record new_proxy_record(const Record& profile, std::size_t proxy_count, std::int64_t now) {
    const Record& config = profile["proxy"];
    Record proxy = Record::object();
    proxy["id"] = new_id();
    proxy["name"] = "Прокси " + std::to_string(proxy_count + 1);
    proxy["proxy_type"] = proxy_kind(config);
    proxy["config"] = config;
    proxy["last_external_ip"] = text_member(profile, "last_external_ip");
    const auto latency = profile.find("last_proxy_latency_ms");
    // A latency that is missing or not a number becomes 0.
    proxy["last_latency_ms"] = latency != profile.end() && latency->is_number() ? *latency : Record(0);
    proxy["updated_at"] = now;
    return proxy;
}

}  // namespace

// An empty `proxy` object counts as no config, so no proxy record is made for it.
bool has_proxy_copy(const Record& profile) {
    const auto it = profile.find("proxy");
    return it != profile.end() && it->is_object() && !it->empty();
}

ProxyChoice choose_proxy_record(const RecordList& proxies, const Record& profile, std::int64_t now) {
    if (!has_proxy_copy(profile)) return {};
    const Record& config = profile["proxy"];
    const auto same = std::find_if(proxies.begin(), proxies.end(), [&](const Record& proxy) {
        const auto existing = proxy.find("config");
        return existing != proxy.end() && same_proxy_config(*existing, config);
    });
    if (same != proxies.end()) return {text_member(*same, "id"), std::nullopt};
    Record created = new_proxy_record(profile, proxies.size(), now);
    // The id is read before `created` is moved into the result, where the caller needs both.
    std::string id = text_member(created, "id");
    return {std::move(id), std::move(created)};
}

bool same_proxy_config(const Record& a, const Record& b) {
    // Plain json keeps members sorted, so member order does not matter.
    return nlohmann::json(a) == nlohmann::json(b);
}

std::string proxy_kind(const Record& config) {
    std::string server = text_member(config, "server");
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return server.starts_with("socks") ? "SOCKS5" : "HTTP";
}

NormalizationResult normalize_records(RecordList& profiles, RecordList& proxies, const IdentityCheck& check_identity,
                                      std::int64_t now) {
    bool changed = false;
    for (Record& proxy : proxies) {
        const Record config = proxy.contains("config") ? proxy["config"] : Record();
        // `|=` does not short-circuit, so `assign` runs for each record even after an earlier
        // change.
        changed |= assign(proxy, "proxy_type", proxy_kind(config));
    }

    for (Record& profile : profiles) {
        if (text_member(profile, "id").empty()) {
            profile["id"] = new_profile_id();
            changed = true;
        }
        if (!profile.contains("folder_id")) {
            profile["folder_id"] = "";
            changed = true;
        }
        if (!profile.contains("selected")) {
            profile["selected"] = false;
            changed = true;
        }

        if (has_proxy_copy(profile) && text_member(profile, "proxy_id").empty()) {
            ProxyChoice choice = choose_proxy_record(proxies, profile, now);
            // Appending at once lets later profiles find this record: two profiles with equal
            // configs and no `proxy_id` end up sharing one new record.
            if (choice.created) proxies.push_back(std::move(*choice.created));
            profile["proxy_id"] = choice.id;
            changed = true;
        }

        const std::string proxy_id = text_member(profile, "proxy_id");
        // Looked up after the possible append above, so a record created for this profile is found
        // and the pointer stays valid while used.
        const Record* linked = proxy_id.empty() ? nullptr : find_by_id(proxies, proxy_id);
        std::string kind = "DIRECT";
        if (linked != nullptr) {
            kind = text_member(*linked, "proxy_type");
            if (kind.empty()) {
                kind = "HTTP";
            }
        }
        changed |= assign(profile, "proxy_type", kind);
        // The id names no existing record; the kind was already set to DIRECT above, and clearing
        // the id makes the two agree.
        if (linked == nullptr && !proxy_id.empty()) {
            profile["proxy_id"] = "";
            changed = true;
        }

        try {
            changed |= check_identity(profile);
        } catch (...) {
            // The callback may have altered the profile before throwing, so the change is
            // reported; the loop then goes on with the next profile.
            changed = true;
        }
    }
    return {changed};
}

}  // namespace bexlor::profiles

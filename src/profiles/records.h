// Named views of the three kinds of stored record. A view reads the record it was made from and
// never copies it, so members it does not know stay in the record for the next save.
#pragma once

#include <optional>
#include <string>

#include "profiles/json_text.h"
#include "profiles/list_file.h"

namespace bexlor::profiles {

/// A proxy config: `server`, `username`, `password`. Anything but an object reads as empty.
class ProxyConfigView {
public:
    ProxyConfigView(const Record& config) : config_(config) {}  // NOLINT: a view converts implicitly

    std::string server() const { return json_member_text(config_, "server"); }
    std::string username() const { return json_member_text(config_, "username"); }
    std::string password() const { return json_member_text(config_, "password"); }
    const Record& json() const { return config_; }

private:
    const Record& config_;
};

/// A profile record.
class Profile {
public:
    Profile(const Record& record) : record_(record) {}  // NOLINT: a view converts implicitly

    std::string id() const { return json_member_text(record_, "id"); }
    bool has_name() const { return record_.contains("name"); }
    std::string name() const { return json_member_text(record_, "name"); }
    std::string folder_id() const { return json_member_text(record_, "folder_id"); }
    std::string proxy_id() const { return json_member_text(record_, "proxy_id"); }
    std::string proxy_type() const { return json_member_text(record_, "proxy_type"); }
    std::string last_external_ip() const { return json_member_text(record_, "last_external_ip"); }
    std::string window_color() const { return json_member_text(record_, "window_color"); }
    std::string window_icon_text() const { return json_member_text(record_, "window_icon_text"); }
    /// Path of the icon file, relative to the profile directory.
    std::string window_icon() const { return json_member_text(record_, "window_icon"); }
    bool selected() const {
        const auto it = record_.find("selected");
        return it != record_.end() && it->is_boolean() && it->get<bool>();
    }
    /// The copy of the proxy config the profile carries (at a launch: its proxy's config); null
    /// when it has none.
    const Record& proxy() const;
    /// Whether it carries a proxy config to start an agent for.
    bool has_proxy() const { return !proxy().is_null() && !proxy().empty(); }
    const Record& json() const { return record_; }

private:
    const Record& record_;
};

/// A proxy record.
class Proxy {
public:
    Proxy(const Record& record) : record_(record) {}  // NOLINT: a view converts implicitly

    std::string id() const { return json_member_text(record_, "id"); }
    bool has_name() const { return record_.contains("name"); }
    std::string name() const { return json_member_text(record_, "name"); }
    bool has_proxy_type() const { return record_.contains("proxy_type"); }
    std::string proxy_type() const { return json_member_text(record_, "proxy_type"); }
    bool has_last_external_ip() const { return record_.contains("last_external_ip"); }
    std::string last_external_ip() const { return json_member_text(record_, "last_external_ip"); }
    /// Milliseconds of the last successful check; none when unknown or zero.
    std::optional<Record> last_latency_ms() const;
    /// The config object; an empty object when the record has none.
    ProxyConfigView config() const;
    const Record& json() const { return record_; }

private:
    const Record& record_;
};

/// A folder record.
class Folder {
public:
    Folder(const Record& record) : record_(record) {}  // NOLINT: a view converts implicitly

    std::string id() const { return json_member_text(record_, "id"); }
    std::string name() const { return json_member_text(record_, "name"); }
    const Record& json() const { return record_; }

private:
    const Record& record_;
};

}  // namespace bexlor::profiles

// Brings profile and proxy records written by older versions to the current form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "profiles/list_file.h"

namespace bexlor::profiles {

/// Same members with the same values, whatever their order in the file.
bool same_proxy_config(const Record& a, const Record& b);

/// "SOCKS5" when the config's server starts with `socks` (any case), else "HTTP".
std::string proxy_kind(const Record& config);

/// True when the profile holds a proxy config of its own under `proxy`.
bool has_proxy_copy(const Record& profile);

/// The proxy record for the `proxy` config that a profile (or a profile dialog's result) holds.
struct ProxyChoice {
    std::string id;                  // empty without a proxy config
    std::optional<Record> created;   // a record to append, when no proxy record had an equal config
};
/// The first proxy record with an equal config; else a new one named "Прокси {n}" (n: the
/// number of proxy records plus one) whose kind follows the config's scheme and whose IP and
/// latency are the profile's.
ProxyChoice choose_proxy_record(const RecordList& proxies, const Record& profile, std::int64_t now);

/// Makes sure the profile's identity and icon are current; true when the record changed.
/// May throw: a failure counts as a change and is otherwise ignored.
using IdentityCheck = std::function<bool(Record& profile)>;

struct NormalizationResult {
    bool changed = false;
};

/// Proxy kinds, missing `id`/`folder_id`/`selected`, proxy copies linked to (possibly new) proxy
/// records, profile kinds, dangling `proxy_id`s, identities. `now` stamps new proxy records.
NormalizationResult normalize_records(RecordList& profiles, RecordList& proxies, const IdentityCheck& check_identity,
                                      std::int64_t now);

}  // namespace bexlor::profiles

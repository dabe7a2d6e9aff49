// Brings profile and proxy records written by older versions to the current form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "profiles/list_file.h"

namespace bexlor::app {

using profiles::Record;
using profiles::RecordList;

/// Same members with the same values, whatever their order in the file.
bool same_proxy_config(const Record& a, const Record& b);

/// "SOCKS5" when the config's server starts with `socks` (any case), else "HTTP".
std::string proxy_kind(const Record& config);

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

}  // namespace bexlor::app

/*
 * Looks up the optional members of stored records; a missing one yields a reference to a
 * function-local static, which outlives the call.
 */
#include "profiles/records.h"

namespace bexlor::profiles {

namespace {

const Record& null_record() {
    static const Record none;
    return none;
}

const Record& empty_object() {
    static const Record none = Record::object();
    return none;
}

}  // namespace

const Record& Profile::proxy() const {
    const auto it = record_.find("proxy");
    return it != record_.end() ? *it : null_record();
}

std::optional<Record> Proxy::last_latency_ms() const {
    const auto it = record_.find("last_latency_ms");
    // The type test guards get<double>, which throws on text; 0 and 0.0 both give nullopt.
    if (it == record_.end() || !it->is_number() || it->get<double>() == 0) return std::nullopt;
    return *it;
}

ProxyConfigView Proxy::config() const {
    const auto it = record_.find("config");
    return it != record_.end() ? *it : empty_object();
}

}  // namespace bexlor::profiles

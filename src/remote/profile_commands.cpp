/*
 * Finds the one profile a person meant by an ID or a name, and explains in the outcome why there
 * is none.
 */
#include "remote/profile_commands.h"

namespace bexlor::remote {

std::optional<std::string> resolve_profile(const std::vector<ProfileSummary>& profiles, const std::string& id_or_name,
                                           LaunchOutcome& failure) {
    // IDs are tried over the whole list first, so a profile named like another's ID cannot take
    // its place.
    for (const ProfileSummary& profile : profiles) {
        if (profile.id == id_or_name) {
            return profile.id;
        }
    }
    std::optional<std::string> found;
    for (const ProfileSummary& profile : profiles) {
        if (profile.name != id_or_name) {
            continue;
        }
        // The scan goes on after a first match because only a second one shows that the name is
        // ambiguous.
        if (found) {
            failure = {false, AMBIGUOUS, "Несколько профилей называются «" + id_or_name + "». Укажите ID профиля.", {}};
            return std::nullopt;
        }
        found = profile.id;
    }
    if (!found) {
        failure = {false, NOT_FOUND, "Профиль не найден: " + id_or_name, {}};
    }
    return found;
}

}  // namespace bexlor::remote

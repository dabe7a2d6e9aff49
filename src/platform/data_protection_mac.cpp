// macOS: secrets live in the keychain as generic passwords; there is no blob sealing.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <type_traits>

#include "build_settings.h"
#include "platform/data_protection.h"

namespace bexlor::platform {

// Constant false, in step with the two functions below: sealing throws and unsealing gives nullopt
// whatever the arguments, so secrets go through the keychain functions instead.
bool sealing_available() { return false; }

std::string seal_for_user(std::string_view, std::string_view) {
    throw DataProtectionError("Sealing is not available on this system; use the keychain.");
}

std::optional<std::string> unseal_for_user(std::string_view, std::string_view) { return std::nullopt; }

namespace keychain {

namespace {

// The null check matters when the deleter is called directly, because CFRelease crashes on null;
// unique_ptr itself skips a null pointer.
struct CfReleaser {
    void operator()(CFTypeRef value) const {
        if (value != nullptr) CFRelease(value);
    }
};
// Core Foundation refs are already pointer types, so the pointer is stripped to give unique_ptr
// its pointee. Wrap just the results of Create or Copy functions: a borrowed ref would be released
// once too often.
template <class Ref>
using CfOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CfReleaser>;

// Copies the bytes by explicit length, so the view needs no terminating zero. The result is null
// when the text is not valid UTF-8, which is why callers test it before building a query.
CfOwned<CFStringRef> make_string(std::string_view text) {
    return CfOwned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                        reinterpret_cast<const UInt8*>(text.data()),
                                                        static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                        false));
}

CfOwned<CFDataRef> make_data(std::string_view bytes) {
    return CfOwned<CFDataRef>(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                           static_cast<CFIndex>(bytes.size())));
}

// Class, service and account together identify one item. The CFType callbacks make the dictionary
// retain its values, and it stays mutable so that callers can add search options or data.
CfOwned<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
    CfOwned<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service);
    CFDictionarySetValue(query.get(), kSecAttrAccount, account);
    return query;
}

/// "Cannot reach the keychain at all" is told apart from "no such item" and other refusals.
Status to_status(OSStatus status) {
    switch (status) {
        case errSecSuccess:
            return Status::Ok;
        case errSecItemNotFound:
            return Status::Missing;
        // These four codes alone turn available() false; a code that falls to the default still
        // counts as a reachable keychain.
        case errSecNotAvailable:
        case errSecNoSuchKeychain:
        case errSecInteractionNotAllowed:
        case errSecMissingEntitlement:
            return Status::Unavailable;
        default:
            return Status::Error;
    }
}

}  // namespace

// Searches for a probe item and looks at nothing but the status. Finding no such item gives
// Missing, which differs from Unavailable, so the answer is true.
bool available() {
    auto service = make_string(std::string(build::REVERSE_DOMAIN_PREFIX) + ".keychain-probe");
    auto account = make_string("probe");
    if (!service || !account) return false;
    auto query = item_query(service.get(), account.get());
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    return to_status(SecItemCopyMatching(query.get(), nullptr)) != Status::Unavailable;
}

// Updates first and adds on "not found", so an existing secret is replaced; adding straight away
// would be refused as a duplicate.
Status set(std::string_view service_name, std::string_view account_name, std::string_view secret) {
    auto service = make_string(service_name);
    auto account = make_string(account_name);
    auto data = make_data(secret);
    if (!service || !account || !data) return Status::Error;
    auto query = item_query(service.get(), account.get());

    // SecItemUpdate takes the search and the new values as separate dictionaries, so the secret
    // stays out of the query at this point.
    CfOwned<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(changes.get(), kSecValueData, data.get());
    OSStatus status = SecItemUpdate(query.get(), changes.get());
    if (status == errSecItemNotFound) {
        // The same query now describes the new item: its class, service and account, plus the
        // secret.
        CFDictionarySetValue(query.get(), kSecValueData, data.get());
        status = SecItemAdd(query.get(), nullptr);
    }
    return to_status(status);
}

// Writes `secret` on Ok alone; on other results the caller's string keeps its old content.
Status get(std::string_view service_name, std::string_view account_name, std::string& secret) {
    auto service = make_string(service_name);
    auto account = make_string(account_name);
    if (!service || !account) return Status::Error;
    auto query = item_query(service.get(), account.get());
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);

    CFTypeRef result = nullptr;
    Status status = to_status(SecItemCopyMatching(query.get(), &result));
    // Owns the copied result before the first return below, so each way out releases it.
    CfOwned<CFTypeRef> owned(result);
    if (status != Status::Ok) return status;
    // The result arrives untyped, so its type is checked before the cast to CFDataRef.
    if (result == nullptr || CFGetTypeID(result) != CFDataGetTypeID()) return Status::Error;
    auto data = static_cast<CFDataRef>(result);
    secret.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
    return Status::Ok;
}

Status remove(std::string_view service_name, std::string_view account_name) {
    auto service = make_string(service_name);
    auto account = make_string(account_name);
    if (!service || !account) return Status::Error;
    // The temporary query lives until the end of the full expression, and so outlasts the delete
    // call.
    return to_status(SecItemDelete(item_query(service.get(), account.get()).get()));
}

}  // namespace keychain

}  // namespace bexlor::platform

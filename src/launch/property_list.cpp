/*
 * Wraps a libplist tree whose top is a dictionary, so that bundle property lists can be read,
 * edited and saved. Reading loads the whole file and accepts it only with a dictionary at the
 * root, which lets the other methods use dictionary calls without checking again. Edits change the
 * tree in memory alone; saving serializes a key-sorted copy and replaces the file atomically.
 */
#include "launch/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "launch/launch_error.h"
#include "profiles/atomic_file.h"

namespace bexlor::launch {

namespace fs = std::filesystem;

// Owns the root of the tree, which frees its children with it. Copying is off because two owners
// would free the same tree twice.
struct PropertyList::Node {
    explicit Node(plist_t value) : plist(value) {}
    ~Node() { plist_free(plist); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    plist_t plist;
};

namespace {

// Holds a tree while it is being built or checked, so an exception on the way frees it.
struct PlistOwner {
    explicit PlistOwner(plist_t value) : plist(value) {}
    ~PlistOwner() {
        if (plist != nullptr) plist_free(plist);
    }
    PlistOwner(const PlistOwner&) = delete;
    PlistOwner& operator=(const PlistOwner&) = delete;
    // Hands the tree to the caller and leaves null behind, so the destructor frees nothing.
    plist_t release() { return std::exchange(plist, nullptr); }
    plist_t plist;
};

std::vector<std::string> dict_keys(plist_t dict) {
    std::vector<std::string> keys;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    while (iter != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        // A null key marks the end of the dictionary; the iterator itself does not become null.
        if (key == nullptr) break;
        keys.emplace_back(key);
        // The library allocates each key for the caller, so it is freed once copied.
        std::free(key);
    }
    std::free(iter);
    return keys;
}

/// A deep copy in which every dictionary holds its keys in sorted order (the library writes
/// them in insertion order).
plist_t sorted_copy(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            PlistOwner copy(plist_new_dict());
            auto keys = dict_keys(node);
            std::sort(keys.begin(), keys.end());
            for (const auto& key : keys) {
                // The new dictionary takes ownership of the copied child, so only the outermost
                // copy needs an owner here.
                plist_dict_set_item(copy.plist, key.c_str(), sorted_copy(plist_dict_get_item(node, key.c_str())));
            }
            return copy.release();
        }
        case PLIST_ARRAY: {
            PlistOwner copy(plist_new_array());
            const uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                plist_array_append_item(copy.plist, sorted_copy(plist_array_get_item(node, i)));
            }
            return copy.release();
        }
        default:
            // Strings, numbers and other leaves have no keys to sort, so the library's own copy
            // will do.
            return plist_copy(node);
    }
}

}  // namespace

PropertyList::PropertyList(std::unique_ptr<Node> root) : root_(std::move(root)) {}
PropertyList::PropertyList(PropertyList&&) noexcept = default;
PropertyList& PropertyList::operator=(PropertyList&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr needs the complete Node to destroy it.
PropertyList::~PropertyList() = default;

PropertyList PropertyList::read(const fs::path& path) {
    const LaunchError invalid("Некорректный Info.plist: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw invalid;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    // The parser takes a 32-bit length, so a larger file is refused before the cast below could
    // cut its size.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) throw invalid;

    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    // Takes ownership before the type check, so a root that is an array or a string is freed when
    // the check throws.
    PlistOwner owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) throw invalid;
    return PropertyList(std::make_unique<Node>(owner.release()));
}

bool PropertyList::contains(std::string_view key) const {
    return plist_dict_get_item(root_->plist, std::string(key).c_str()) != nullptr;
}

std::optional<std::string> PropertyList::string(std::string_view key) const {
    plist_t item = plist_dict_get_item(root_->plist, std::string(key).c_str());
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    // A string item without text still counts as present and gives an empty string, not nullopt.
    if (value == nullptr) return std::string();
    std::string text(value);
    std::free(value);
    return text;
}

void PropertyList::set_string(std::string_view key, std::string_view value) {
    // The dictionary takes over the new string node; a value already under the key is replaced.
    plist_dict_set_item(root_->plist, std::string(key).c_str(), plist_new_string(std::string(value).c_str()));
}

void PropertyList::remove(std::string_view key) {
    const std::string name(key);
    if (plist_dict_get_item(root_->plist, name.c_str()) != nullptr) plist_dict_remove_item(root_->plist, name.c_str());
}

std::string PropertyList::to_xml() const {
    PlistOwner sorted(sorted_copy(root_->plist));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(sorted.plist, &xml, &length);
    if (xml == nullptr) throw LaunchError("Не удалось записать Info.plist.");
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

void PropertyList::write(const fs::path& path) const {
    fs::path temp = path;
    // Info.plist gives Info.tmp in the same directory, which keeps the rename within one file
    // system.
    temp.replace_extension(".tmp");
    profiles::replace_file_atomically(path, to_xml(), temp);
}

}  // namespace bexlor::launch

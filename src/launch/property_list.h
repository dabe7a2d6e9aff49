// Property lists of application bundles: read in XML or binary form, written back as XML with
// sorted keys through a `.tmp` sibling and one rename.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bexlor::launch {

/// A dictionary at the top of a property list.
class PropertyList {
public:
    /// Throws LaunchError "Некорректный Info.plist: {path}" for a file that cannot be read, is not
    /// a property list, or has no dictionary at the top.
    static PropertyList read(const std::filesystem::path& path);

    PropertyList(PropertyList&&) noexcept;
    PropertyList& operator=(PropertyList&&) noexcept;
    ~PropertyList();

    bool contains(std::string_view key) const;
    /// The value of `key` when it is a string.
    std::optional<std::string> string(std::string_view key) const;
    void set_string(std::string_view key, std::string_view value);
    void remove(std::string_view key);

    /// XML with the keys of every dictionary in sorted order.
    std::string to_xml() const;
    /// Writes to_xml() to `<stem>.tmp` beside `path`, then renames it over `path`.
    void write(const std::filesystem::path& path) const;

private:
    struct Node;
    explicit PropertyList(std::unique_ptr<Node> root);
    std::unique_ptr<Node> root_;
};

}  // namespace bexlor::launch

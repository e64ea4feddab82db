#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// A private-profile (INI) file, read and written by the rules of the Windows profile functions
// that the program's files were made for:
//
//  - "[name]" opens a section; "key=value" lines belong to the section above them. Leading
//    blanks before either are ignored, and so is a UTF-8 byte-order mark at the start of the
//    file. Lines that are neither (no '=', no '[') are ignored.
//  - Section and key names match without regard to letter case (ASCII).
//  - The first section of a name is the one searched, and in it the first line of the key;
//    a key that stands only in a later section of the same name is not found.
//  - Blanks around the key and the value are dropped; one pair of matching enclosing quotes
//    ('...' or "...") is removed from the value; the value is cut to 255 bytes, never in the
//    middle of a UTF-8 sequence.
//  - A write creates the file, the section or the key when missing and replaces the value in
//    place otherwise. Every other byte of the file stays as it was, line endings included; new
//    lines take the file's line ending (CRLF when its first line has one, else LF).
//
// The file is never held open: each call opens, reads or rewrites, and closes it. No call
// throws. A rewrite goes through a temporary file in the same folder that replaces the old one
// in one step, so a failure leaves the old file whole.
class ProfileFile {
public:
    static constexpr std::size_t kMaxValueLength = 255;

    explicit ProfileFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    bool exists() const;

    // The value of `key` in `section`; nullopt when the file cannot be read or holds no such
    // section or key. A key present with nothing after '=' gives an empty text. Values are cut
    // to `maxLength` bytes; formats of the same syntax without that limit (desktop entries)
    // pass a larger one.
    std::optional<std::string> read(std::string_view section, std::string_view key,
                                    std::size_t maxLength = kMaxValueLength) const;

    // As read(), with `fallback` in place of a missing value.
    std::string readText(std::string_view section, std::string_view key,
                         std::string_view fallback = {}) const;

    // Stores `value` under `key` in `section`. False when the file cannot be read or written,
    // or when the names or the value cannot be stored on one line (line breaks or NUL bytes,
    // '=' in a key or a key starting with '[', ']' in a section name, blanks around a name, an
    // empty key or section); the file is then unchanged.
    bool write(std::string_view section, std::string_view key, std::string_view value) const;

    // The same rules over text in memory.
    static std::optional<std::string> find(std::string_view content, std::string_view section,
                                           std::string_view key,
                                           std::size_t maxLength = kMaxValueLength);
    // `content` with the value stored; nullopt when the names or the value cannot be stored.
    static std::optional<std::string> withValue(std::string_view content, std::string_view section,
                                                std::string_view key, std::string_view value);

private:
    std::string path_;
};

} // namespace quillet

/*
 * Gathers four independent signs that a PDF reader is installed: a default application, an added
 * association, a desktop entry that lists PDF, and an Acrobat folder in the home directory. run()
 * collects all four whatever the others show and leaves the weighing of them to its caller. The
 * desktop entry search is the costly one, as it walks folder trees and reads files until the first
 * match.
 */
#include "config/PdfReaderProbe.h"

#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <filesystem>
#include <string_view>

namespace quillet {

namespace {

constexpr std::string_view kPdfType = "application/pdf";
constexpr std::size_t kUncut = static_cast<std::size_t>(-1);

// Compares whole items, so a longer type that merely begins with the PDF one does not match. In
// "text/plain; application/pdf;" the first item fails and the second matches once its leading
// space is trimmed.
bool listsPdf(std::string_view mimeTypes) {
    while (!mimeTypes.empty()) {
        const auto semicolon = mimeTypes.find(';');
        // With no semicolon left, the count is npos and substr takes the whole rest as the last
        // item.
        std::string_view item = mimeTypes.substr(0, semicolon);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (equalNoCase(item, kPdfType)) {
            return true;
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        mimeTypes.remove_prefix(semicolon + 1);
    }
    return false;
}

// Any desktop entry, in any applications folder or below it, whose MimeType lists PDF.
bool anyDesktopEntryForPdf(const Environment& env) {
    std::vector<std::string> folders{env.dataHome + "/applications"};
    for (const auto& dir : env.dataDirList()) {
        folders.push_back(dir + "/applications");
    }
    for (const auto& folder : folders) {
        std::error_code error;
        // A folder that does not exist sets the error instead of throwing, and the loop below is
        // then skipped. An error while advancing likewise ends only this folder's walk, and the
        // next folder is still tried.
        std::filesystem::recursive_directory_iterator it(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            std::error_code notAFile; // an entry that cannot be looked at is passed over
            if (path.extension() != ".desktop" || !it->is_regular_file(notAFile)) {
                continue;
            }
            const ProfileFile entry(path.string());
            // Desktop entries have no value limit; a long MimeType list must be read whole.
            const auto mimeTypes = entry.read("Desktop Entry", "MimeType", kUncut);
            if (mimeTypes && listsPdf(*mimeTypes)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

PdfReaderProbe PdfReaderProbe::run(const Environment& env) {
    PdfReaderProbe probe;
    const ProfileFile mimeApps(env.configHome + "/mimeapps.list");
    probe.defaultApplication = mimeApps.readText("Default Applications", kPdfType);
    // Only the key's presence counts here, whereas the default application above is kept as text.
    probe.addedAssociation = mimeApps.read("Added Associations", kPdfType).has_value();
    probe.desktopEntry = anyDesktopEntryForPdf(env);
    probe.acrobatFolder = isDirectory(env.home + "/.adobe/Acrobat");
    return probe;
}

} // namespace quillet

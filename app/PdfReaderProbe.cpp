#include "app/PdfReaderProbe.h"

#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <filesystem>
#include <set>
#include <string_view>

namespace quillet {

namespace {

constexpr std::string_view kPdfType = "application/pdf";
// Converting -1 to size_t gives its largest value, so the read limit can't cut a value.
constexpr std::size_t kUncut = static_cast<std::size_t>(-1);

// Compares whole list items, not substrings: "text/html; application/pdf;" matches on its second
// item once the space is trimmed, while "application/pdfx" does not match.
bool listsPdf(std::string_view mimeTypes) {
    while (!mimeTypes.empty()) {
        const auto semicolon = mimeTypes.find(';');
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
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (semicolon == std::string_view::npos) {
            break;
        }
        mimeTypes.remove_prefix(semicolon + 1);
    }
    return false;
}

// Looks through the applications folders in precedence order. A desktop file id (its path below
// the folder, '/' read as '-') found in an earlier folder hides the same id in later ones, and
// an entry marked Hidden=true removes that id, as the desktop-entry rules say.
bool anyDesktopEntryForPdf(const Environment& env) {
    std::vector<std::string> folders{env.dataHome + "/applications"};
    for (const auto& dir : env.dataDirList()) {
        folders.push_back(dir + "/applications");
    }
    std::set<std::string> seenIds;
    for (const auto& folder : folders) {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error)) {
                continue;
            }
            std::string id = path.lexically_relative(folder).string();
            for (char& c : id) {
                c = c == '/' ? '-' : c;
            }
            if (!seenIds.insert(id).second) {
                continue;
            }
            const ProfileFile entry(path.string());
            if (entry.readText("Desktop Entry", "Hidden") == "true") {
                continue;
            }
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
    probe.addedAssociation = mimeApps.read("Added Associations", kPdfType).has_value();
    probe.desktopEntry = anyDesktopEntryForPdf(env);
    probe.acrobatFolder = isDirectory(env.home + "/.adobe/Acrobat");
    return probe;
}

} // namespace quillet

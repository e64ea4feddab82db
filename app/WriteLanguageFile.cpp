// Writes the English language file: section "Language" with every text of the language table
// at its built-in default, in key order. The build makes the VmQuillet_lng.ini that is
// installed into the program folder with it, so the file and the defaults never differ.
//
//   quillet-write-language-file PATH

#include "config/LanguageTable.h"
#include "platform/ProfileFile.h"

#include <cstdio>
#include <string>

using namespace quillet;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillet-write-language-file PATH\n");
        return 2;
    }
    const std::string path = argv[1];
    // Written afresh, so that no line of an earlier file stays behind.
    std::remove(path.c_str());
    const ProfileFile file(path);
    for (int n = 1; n <= LanguageTable::kEntryCount; ++n) {
        const auto id = static_cast<TextId>(n);
        if (!file.write(LanguageTable::kSection, LanguageTable::key(id),
                        LanguageTable::defaultText(id))) {
            std::fprintf(stderr, "quillet-write-language-file: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

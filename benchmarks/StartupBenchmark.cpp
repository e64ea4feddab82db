// What start-up and the settings cost: loading the 36 texts (one file look-up per key), one
// settings write, one log line, and the PDF-reader probe over a system's desktop entries.

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/PdfReaderProbe.h"
#include "config/SettingsFile.h"
#include "platform/ProfileFile.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace quillet;

using Folder = quillet::test::TempFolder;

// A translated language file with every key, plus the settings sections.
std::string fullLanguageFile() {
    std::string content = "[Language]\r\n";
    for (int n = 1; n <= LanguageTable::kEntryCount; ++n) {
        content += LanguageTable::key(static_cast<TextId>(n)) + " = translated text number " +
                   std::to_string(n) + "\r\n";
    }
    content += "[Default]\r\nMode=0\r\nScannerName=Velmora Virtual Scanner\r\n";
    content += "[UI]\r\nIDC_SaveFile=1\r\nIDC_FileFormat=1\r\nIDC_Path=/home/u/My Scan/Image\r\n";
    return content;
}

void LoadLanguageTable(benchmark::State& state) {
    Folder folder;
    const std::string path = folder.write("VmQuillet_lng.ini", fullLanguageFile());
    for (auto _ : state) {
        LanguageTable texts;
        texts.load(path);
        benchmark::DoNotOptimize(texts.text(TextId::IDC_036).data());
    }
}
BENCHMARK(LoadLanguageTable);

void WriteSetting(benchmark::State& state) {
    Folder folder;
    const SettingsFile settings(folder.write("VmQuillet_lng.ini", fullLanguageFile()));
    int value = 0;
    for (auto _ : state) {
        settings.writeInt("UI", "IDC_FileFormat", value++ % 7);
    }
}
BENCHMARK(WriteSetting);

void WriteLogLine(benchmark::State& state) {
    Folder folder;
    const DiagLog log(folder.path());
    for (auto _ : state) {
        log.write("vmqt_scan.log", "DG_IMAGE, DAT_IMAGEMEMXFER: 0");
    }
}
BENCHMARK(WriteLogLine);

// The probe over as many desktop entries as a full desktop installs, none of them for PDF.
void ProbePdfReader(benchmark::State& state) {
    Folder folder;
    for (int i = 0; i < state.range(0); ++i) {
        folder.write("usr/share/applications/app" + std::to_string(i) + ".desktop",
                     "[Desktop Entry]\nType=Application\nName=App\nExec=app\n"
                     "MimeType=image/png;text/plain;\n");
    }
    const Environment env = Environment::isolatedIn(folder.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(PdfReaderProbe::run(env).found());
    }
}
BENCHMARK(ProbePdfReader)->Arg(200);

} // namespace

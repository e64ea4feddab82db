// The Setup dialog of velmora-sane.ds in a host that runs a QApplication: MSG_ENABLEDSUIONLY
// shows it, OK stores the choice in the INI file (and takes it for the open source) and raises
// MSG_CLOSEDSOK, Cancel changes nothing and raises MSG_CLOSEDSREQ.

#include "twain/SaneTestBackend.h"

#include "platform/ProfileFile.h"
#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

using namespace quillet;

namespace {

// Holds the message of the latest DAT_NULL call, with 0 meaning none yet. Being atomic, it can be
// stored from one thread while the test polls it on another.
std::atomic<TW_UINT16> lastEvent{0};

// Reaches the source as DSM_Entry. It accepts only DG_CONTROL with DAT_NULL, the triplet that
// carries a source's event to the application, and answers failure to the rest.
TW_UINT16 standInManager(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                         TW_MEMREF) {
    if (dg == DG_CONTROL && dat == DAT_NULL) {
        lastEvent = msg;
        return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}

// The handle is the calloc pointer itself, so the test can copy from a container without locking
// it and release it with std::free. A size of 0 gives null.
TW_HANDLE allocate(TW_UINT32 size) {
    return size ? std::calloc(size, 1) : nullptr;
}

} // namespace

class SaneSetupDialogTest : public QObject {
    Q_OBJECT

private slots:
    void storesTheChoice_data();
    void storesTheChoice();
};

// The cancel row expects gray and 100, the values the INI file starts with; the ok row expects
// what the timer callback selects.
void SaneSetupDialogTest::storesTheChoice_data() {
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("pixelType");
    QTest::addColumn<QString>("resolution");
    QTest::newRow("ok stores") << true << int(MSG_CLOSEDSOK) << "rgb"
                               << "200";
    QTest::newRow("cancel keeps") << false << int(MSG_CLOSEDSREQ) << "gray"
                                  << "100";
}

void SaneSetupDialogTest::storesTheChoice() {
    QFETCH(bool, accept);
    QFETCH(int, event);
    QFETCH(QString, pixelType);
    QFETCH(QString, resolution);

    test::SaneTestBackend backend;
    test::TempFolder folder;
    const std::string ds = folder.file("velmora-sane.ds");
    std::filesystem::copy_file(QUILLET_SANE_DS, ds);
    std::filesystem::copy_file(QUILLET_SANE_SETUP, folder.file("velmora-sane-setup.so"));
    const std::string ini = folder.write(
        "velmora-sane.ini", "[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=100\n");

    void* library = dlopen(ds.c_str(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY(library);
    auto entry = reinterpret_cast<DS_ENTRY_PROC>(dlsym(library, DS_ENTRY_NAME));
    QVERIFY(entry);
    TW_IDENTITY app{};
    app.Id = 1;
    std::strcpy(app.ProductName, "Setup test");
    app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2 | DF_DSM2;
    TW_ENTRYPOINT ep{};
    ep.Size = sizeof ep;
    ep.DSM_Entry = standInManager;
    ep.DSM_MemAllocate = allocate;
    // This must come before MSG_OPENDS, so that the source has its manager and allocator when it
    // opens. The other entry points stay null.
    QCOMPARE(entry(&app, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS);
    TW_IDENTITY source{};
    source.Id = 2;
    QCOMPARE(entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);

    // The dialog runs modally inside the call: answer it once it shows.
    bool seen = false;
    // Queued before the enabling call because that call blocks until the dialog closes; the
    // dialog's own event loop fires the timer. With no modal dialog active, nothing is clicked and
    // seen stays false, which fails the check below.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            return;
        }
        seen = true;
        auto* mode = dialog->findChild<QComboBox*>("mode");
        auto* dpi = dialog->findChild<QComboBox*>("resolution");
        if (mode && dpi) {
            // Both rows change the boxes, so the cancel row shows that edited values are dropped,
            // not merely that nothing was touched.
            mode->setCurrentIndex(mode->findText("Colour"));
            dpi->setCurrentText("200");
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    lastEvent = 0;
    TW_USERINTERFACE ui{};
    QCOMPARE(entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_SUCCESS);
    QVERIFY(seen);
    // Keeps processing events while it waits, so the message may also arrive after the enabling
    // call has returned.
    QTRY_COMPARE(int(lastEvent.load()), event);
    QCOMPARE(entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);

    const ProfileFile stored(ini);
    QCOMPARE(QString::fromStdString(stored.readText("Scan", "PixelType")), pixelType);
    QCOMPARE(QString::fromStdString(stored.readText("Scan", "Resolution")), resolution);

    // The open source scans with the choice.
    TW_CAPABILITY c{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    // The source has stayed open since MSG_OPENDS, so this answer shows whether the choice reached
    // it without reopening. The test owns the returned container.
    QCOMPARE(entry(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &c), TWRC_SUCCESS);
    TW_ONEVALUE one{};
    std::memcpy(&one, c.hContainer, sizeof one);
    std::free(c.hContainer);
    QCOMPARE(int(one.Item), accept ? int(TWPT_RGB) : int(TWPT_GRAY));

    // The source is closed while its code is still mapped; entry dangles after dlclose.
    QCOMPARE(entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source), TWRC_SUCCESS);
    dlclose(library);
}

QTEST_MAIN(SaneSetupDialogTest)
#include "SaneSetupDialogTest.moc"

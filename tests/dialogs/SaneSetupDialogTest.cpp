// The Setup dialog of velmora-sane.ds in a host that runs a QApplication: MSG_ENABLEDSUIONLY
// shows it at once with every device SANE finds listed as the listing ends, OK stores the choice
// in the user's INI file (and takes it for the open source) and raises MSG_CLOSEDSOK, Cancel
// changes nothing and raises MSG_CLOSEDSREQ. A choice that cannot be stored is said so; a
// listing that does not end within Timeout is given up, and SANE is not entered again before
// it has ended.

#include "twain/EsclServer.h"
#include "twain/SaneTestBackend.h"

#include "platform/ProfileFile.h"
#include "support/ScratchDisk.h"
#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// velmora-sane.ds with its Setup module in a folder of the test's own, the administrator's
// `ini` beside it, and the user's settings in `configHome` (XDG_CONFIG_HOME; default the
// folder's "config").
class SetupHost {
public:
    SetupHost(const test::TempFolder& folder, const std::string& ini,
              const std::string& configHome = {})
        : configHome_(configHome.empty() ? folder.file("config") : configHome) {
        if (const char* before = std::getenv("XDG_CONFIG_HOME")) {
            configHomeBefore_ = before;
        }
        ::setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        std::filesystem::copy_file(QUILLET_SANE_DS, folder.file("velmora-sane.ds"));
        std::filesystem::copy_file(QUILLET_SANE_SETUP, folder.file("velmora-sane-setup.so"));
        adminIni_ = folder.write("velmora-sane.ini", ini);
        library_ = dlopen(folder.file("velmora-sane.ds").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_) {
            entry_ = reinterpret_cast<DS_ENTRY_PROC>(dlsym(library_, DS_ENTRY_NAME));
        }
        app_.Id = 1;
        std::strcpy(app_.ProductName, "Setup test");
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2 | DF_DSM2;
        source_.Id = 2;
    }
    ~SetupHost() {
        if (library_) {
            dlclose(library_);
        }
        if (configHomeBefore_) {
            ::setenv("XDG_CONFIG_HOME", configHomeBefore_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    SetupHost(const SetupHost&) = delete;
    SetupHost& operator=(const SetupHost&) = delete;

    bool loaded() {
        if (!entry_) {
            return false;
        }
        TW_ENTRYPOINT ep{};
        ep.Size = sizeof ep;
        ep.DSM_Entry = standInManager;
        ep.DSM_MemAllocate = allocate;
        return call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep) == TWRC_SUCCESS;
    }
    TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return entry_(&app_, dg, dat, msg, data);
    }
    TW_UINT16 open() { return call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_); }
    TW_UINT16 close() { return call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_); }
    const TW_IDENTITY& identity() const { return source_; }
    TW_UINT16 condition() {
        TW_STATUS status{};
        call(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    }
    // The current value of a capability of one value (its Item's bits).
    std::optional<TW_UINT32> current(TW_UINT16 capability) {
        TW_CAPABILITY c{capability, TWON_DONTCARE16, nullptr};
        if (call(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &c) != TWRC_SUCCESS) {
            return std::nullopt;
        }
        TW_ONEVALUE one{};
        std::memcpy(&one, c.hContainer, sizeof one);
        std::free(c.hContainer);
        return TW_UINT32{one.Item}; // a copy: the packed field is not aligned
    }
    std::optional<double> physicalWidth() {
        const auto bits = current(ICAP_PHYSICALWIDTH);
        if (!bits) {
            return std::nullopt;
        }
        TW_FIX32 fix{};
        std::memcpy(&fix, &*bits, sizeof fix);
        return fix.Whole + fix.Frac / 65536.0;
    }

    // Setup: `answer` runs once the dialog shows, inside its modal loop, and closes it; a
    // dialog it leaves open after a failed check is cancelled. Answers MSG_ENABLEDSUIONLY's
    // return code; `shown` tells whether a dialog showed.
    TW_UINT16 setup(const std::function<void(QDialog&)>& answer, bool& shown) {
        shown = false;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                return;
            }
            shown = true;
            answer(*dialog);
            if (dialog->isVisible()) {
                dialog->reject();
            }
        });
        lastEvent = 0;
        TW_USERINTERFACE ui{};
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui);
    }
    TW_UINT16 endSetup() {
        TW_USERINTERFACE ui{};
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }

    const std::string& adminIni() const { return adminIni_; }
    std::string userIni() const { return configHome_ + "/VmQuillet/velmora-sane.ini"; }

private:
    std::string configHome_;
    std::optional<std::string> configHomeBefore_;
    std::string adminIni_;
    void* library_ = nullptr;
    DS_ENTRY_PROC entry_ = nullptr;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
};

QTreeWidget* deviceList(QDialog& dialog) {
    return dialog.findChild<QTreeWidget*>("devices");
}

QString statusText(QDialog& dialog) {
    auto* status = dialog.findChild<QLabel*>("devicesStatus");
    return status ? status->text() : QString();
}

void press(QDialog& dialog, QDialogButtonBox::StandardButton which) {
    dialog.findChild<QDialogButtonBox*>()->button(which)->click();
}

// A saned host that takes connections and never answers: a socket on port 6566 (the net
// backend's, which cannot be changed) of a loopback address of its own, listening and never
// accepting.
class SilentSaned {
public:
    SilentSaned() {
        for (int attempt = 0; attempt < 50 && address_.empty(); ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(6566);
            const std::string address = "127.77." + std::to_string((::getpid() + attempt) % 250) +
                                        "." + std::to_string(attempt + 2);
            ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                ::listen(fd, 16) == 0) {
                fd_ = fd;
                address_ = address;
            } else {
                ::close(fd);
            }
        }
    }
    ~SilentSaned() { stop(); }
    SilentSaned(const SilentSaned&) = delete;
    SilentSaned& operator=(const SilentSaned&) = delete;

    const std::string& address() const { return address_; }
    // Closing the listening socket resets the connections it holds: the backend's wait ends.
    void stop() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    std::string address_;
};

} // namespace

class SaneSetupDialogTest : public QObject {
    Q_OBJECT

private slots:
    void storesTheChoice_data();
    void storesTheChoice();
    void listsLocalAndNetworkDevices_data();
    void listsLocalAndNetworkDevices();
    void unwritableSettingsAreSaidSo();
    void listingThatNeverEndsIsGivenUp();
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
    const std::string adminIni = "[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=100\n";
    SetupHost host(folder, adminIni);
    QVERIFY(host.loaded());
    QCOMPARE(host.open(), TWRC_SUCCESS);

    bool shown = false;
    QCOMPARE(host.setup(
                 [&](QDialog& dialog) {
                     auto* mode = dialog.findChild<QComboBox*>("mode");
                     auto* dpi = dialog.findChild<QComboBox*>("resolution");
                     if (mode && dpi) {
                         mode->setCurrentIndex(mode->findText("Colour"));
                         dpi->setCurrentText("200");
                     }
                     press(dialog, accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
                 },
                 shown),
             TWRC_SUCCESS);
    QVERIFY(shown);
    QTRY_COMPARE(int(lastEvent.load()), event);
    QCOMPARE(host.endSetup(), TWRC_SUCCESS);

    // The user's file holds the choice over the administrator's, which stays as it was.
    const ProfileFile stored(accept ? host.userIni() : host.adminIni());
    QCOMPARE(QString::fromStdString(stored.readText("Scan", "PixelType")), pixelType);
    QCOMPARE(QString::fromStdString(stored.readText("Scan", "Resolution")), resolution);
    QCOMPARE(std::filesystem::exists(host.userIni()), accept);
    QCOMPARE(QString::fromStdString(test::readFile(host.adminIni())),
             QString::fromStdString(adminIni));

    // The open source scans with the choice, and so does the source opened again.
    const TW_UINT32 chosenType = accept ? TWPT_RGB : TWPT_GRAY;
    QCOMPARE(host.current(ICAP_PIXELTYPE), std::optional(chosenType));
    QCOMPARE(host.close(), TWRC_SUCCESS);
    QCOMPARE(host.open(), TWRC_SUCCESS);
    QCOMPARE(host.current(ICAP_PIXELTYPE), std::optional(chosenType));
    QCOMPARE(host.close(), TWRC_SUCCESS);
}

void SaneSetupDialogTest::listsLocalAndNetworkDevices_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("opens");
    QTest::newRow("an eSCL scanner chosen is opened") << "airscan:e0:Loopback" << true;
    QTest::newRow("a scanner that never answers is given up") << "airscan:e1:Silent" << false;
}

// The test backend's two devices, attached to this machine, and two eSCL scanners on the
// loopback network through SANE's airscan backend: one that serves pages, one that never
// answers (SANE lists it from the configuration without asking it).
void SaneSetupDialogTest::listsLocalAndNetworkDevices() {
    QFETCH(QString, chosen);
    QFETCH(bool, opens);
    if (const char* why = test::whySaneScansAreSkipped()) {
        QSKIP(why);
    }
    test::SaneTestBackend backend;
    test::TempFolder folder;
    test::EsclServer scanner(folder, false);
    test::EsclServer silent(folder, true);
    QVERIFY2(!scanner.port().empty() && !silent.port().empty(), "the eSCL servers did not start");
    std::ofstream(backend.path() + "/airscan.conf")
        << "[devices]\n"
        << scanner.airscanLine("Loopback") << silent.airscanLine("Silent")
        << "[options]\ndiscovery = disable\n";
    std::ofstream(backend.path() + "/dll.conf") << "test\nairscan\n";

    const std::string adminIni = "[Device]\nName=test:0\nTimeout=2\n";
    SetupHost host(folder, adminIni);
    QVERIFY(host.loaded());
    QCOMPARE(host.open(), TWRC_SUCCESS);

    QStringList rows;
    QString current;
    bool shown = false;
    QCOMPARE(host.setup(
                 [&](QDialog& dialog) {
                     QTreeWidget* list = deviceList(dialog);
                     QVERIFY(list);
                     QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 4, 30000);
                     for (int i = 0; i < list->topLevelItemCount(); ++i) {
                         const QTreeWidgetItem* item = list->topLevelItem(i);
                         rows << QStringList{item->text(0), item->text(1), item->text(2),
                                             item->text(3)}
                                     .join('|');
                         if (item->text(2) == chosen) {
                             list->setCurrentItem(list->topLevelItem(i));
                         }
                     }
                     current = list->currentItem() ? list->currentItem()->text(2) : QString();
                     press(dialog, QDialogButtonBox::Ok);
                 },
                 shown),
             TWRC_SUCCESS);
    QVERIFY(shown);
    QCOMPARE(rows, (QStringList{"Noname|frontend-tester|test:0|Local",
                                "Noname|frontend-tester|test:1|Local",
                                "eSCL|Loopback|airscan:e0:Loopback|Network",
                                "eSCL|Silent|airscan:e1:Silent|Network"}));
    QCOMPARE(current, chosen);
    QTRY_COMPARE(int(lastEvent.load()), int(MSG_CLOSEDSOK));
    QCOMPARE(host.endSetup(), TWRC_SUCCESS);
    QCOMPARE(host.close(), TWRC_SUCCESS);

    QCOMPARE(QString::fromStdString(ProfileFile(host.userIni()).readText("Device", "Name")),
             chosen);
    QCOMPARE(QString::fromStdString(test::readFile(host.adminIni())),
             QString::fromStdString(adminIni));

    // The source opens the device chosen: the eSCL page is 8 pixels at 100 dpi wide; the
    // silent one is given up after Timeout, and the source stays closed.
    if (opens) {
        QCOMPARE(host.open(), TWRC_SUCCESS);
        QCOMPARE(QString(host.identity().ProductName), QString("eSCL Loopback"));
        const auto width = host.physicalWidth();
        QVERIFY(width);
        QVERIFY2(std::abs(*width - 0.08) < 0.005, qPrintable(QString::number(*width)));
        QCOMPARE(host.close(), TWRC_SUCCESS);
    } else {
        QCOMPARE(host.open(), TWRC_FAILURE);
        QCOMPARE(host.condition(), TW_UINT16(TWCC_OPERATIONERROR));
    }
    std::ofstream(backend.path() + "/dll.conf") << "test\n";
}

// The user's settings folder is read-only: OK says so and keeps the dialog open, nothing is
// written, and the open source keeps its settings.
void SaneSetupDialogTest::unwritableSettingsAreSaidSo() {
    test::SaneTestBackend backend;
    test::TempFolder folder;
    std::optional<test::ScratchDisk> disk;
    std::string configHome;
    if (::geteuid() == 0) {
        // Root writes into a folder of mode 0555: a file system mounted read-only instead.
        disk.emplace(test::ScratchDisk::tmpfs(1));
        if (!disk->ready()) {
            QSKIP(disk->why().c_str());
        }
        std::filesystem::create_directory(disk->path() + "/VmQuillet");
        if (::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            QSKIP("the tmpfs cannot be made read-only here");
        }
        configHome = disk->path();
    } else {
        configHome = folder.makeFolder("config");
        ::chmod(folder.makeFolder("config/VmQuillet").c_str(), 0555);
    }
    const std::string adminIni = "[Device]\nName=test:0\n[Scan]\nPixelType=gray\n";
    SetupHost host(folder, adminIni, configHome);
    QVERIFY(host.loaded());
    QCOMPARE(host.open(), TWRC_SUCCESS);

    QString message;
    bool openAfterOk = false;
    bool shown = false;
    QCOMPARE(host.setup(
                 [&](QDialog& dialog) {
                     QTRY_VERIFY(deviceList(dialog)->topLevelItemCount() > 0);
                     dialog.findChild<QComboBox*>("mode")->setCurrentText("Colour");
                     QTimer::singleShot(0, [&] {
                         if (auto* box =
                                 qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                             message = box->text();
                             box->accept();
                         }
                     });
                     press(dialog, QDialogButtonBox::Ok);
                     openAfterOk = dialog.isVisible();
                     press(dialog, QDialogButtonBox::Cancel);
                 },
                 shown),
             TWRC_SUCCESS);
    QVERIFY(shown);
    QVERIFY2(message.contains(QString::fromStdString(host.userIni())), qPrintable(message));
    QVERIFY(openAfterOk);
    QTRY_COMPARE(int(lastEvent.load()), int(MSG_CLOSEDSREQ));
    QCOMPARE(host.endSetup(), TWRC_SUCCESS);
    QVERIFY(!std::filesystem::exists(host.userIni()));

    QCOMPARE(host.current(ICAP_PIXELTYPE), std::optional(TW_UINT32(TWPT_GRAY)));
    QCOMPARE(host.close(), TWRC_SUCCESS);
    if (::geteuid() != 0) {
        ::chmod((configHome + "/VmQuillet").c_str(), 0755);
    }
}

// A saned host on the network that never answers holds SANE's listing of the network's devices
// (the net backend): the dialog shows at once, says after Timeout that SANE did not answer and
// closes. The listing keeps the open source's SANE session until it ends; until then the source
// does not enter SANE again (MSG_OPENDS fails after its Timeout), and afterwards it does.
void SaneSetupDialogTest::listingThatNeverEndsIsGivenUp() {
    if (const char* why = test::whySaneScansAreSkipped()) {
        QSKIP(why);
    }
    test::SaneTestBackend backend;
    SilentSaned saned;
    QVERIFY2(!saned.address().empty(), "no loopback address for the silent saned");
    std::ofstream(backend.path() + "/net.conf") << "connect_timeout = 5\n"
                                                << saned.address() << "\n";
    std::ofstream(backend.path() + "/dll.conf") << "test\nnet\n";
    test::TempFolder folder;
    SetupHost host(folder, "[Device]\nName=test:0\nTimeout=1\n");
    QVERIFY(host.loaded());
    QCOMPARE(host.open(), TWRC_SUCCESS); // the attached device is found without the network

    QString looking, givenUp;
    bool shown = false;
    QCOMPARE(host.setup(
                 [&](QDialog& dialog) {
                     looking = statusText(dialog);
                     QTRY_VERIFY_WITH_TIMEOUT(statusText(dialog) != looking, 30000);
                     givenUp = statusText(dialog);
                     QCOMPARE(deviceList(dialog)->topLevelItemCount(), 0);
                     dialog.findChild<QComboBox*>("mode")->setCurrentText("Colour");
                     press(dialog, QDialogButtonBox::Ok);
                 },
                 shown),
             TWRC_SUCCESS);
    QVERIFY(shown);
    QCOMPARE(looking, QString("Looking for scanners\u2026"));
    QCOMPARE(givenUp, QString("SANE did not list the scanners within 1 seconds."));
    QTRY_COMPARE(int(lastEvent.load()), int(MSG_CLOSEDSOK));
    QCOMPARE(QString::fromStdString(ProfileFile(host.userIni()).readText("Scan", "PixelType")),
             QString("rgb"));
    QVERIFY(!ProfileFile(host.userIni()).read("Device", "Name")); // no device was chosen
    QCOMPARE(host.endSetup(), TWRC_SUCCESS);

    // The session went with the listing: the source cannot scan, and closes.
    TW_USERINTERFACE ui{};
    QCOMPARE(host.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
    QCOMPARE(host.condition(), TW_UINT16(TWCC_OPERATIONERROR));
    QCOMPARE(host.close(), TWRC_SUCCESS);
    QCOMPARE(host.open(), TWRC_FAILURE);
    QCOMPARE(host.condition(), TW_UINT16(TWCC_OPERATIONERROR));

    saned.stop();
    QCOMPARE(host.open(), TWRC_SUCCESS); // once the listing has left SANE
    QCOMPARE(host.close(), TWRC_SUCCESS);
    std::ofstream(backend.path() + "/dll.conf") << "test\n";
}

QTEST_MAIN(SaneSetupDialogTest)
#include "SaneSetupDialogTest.moc"

/*
 * Drives the wizard's file selection page through its own widgets and checks which paths lead on
 * to the next page and which keep the user there, with or without a message box. initTestCase
 * fills one temporary directory with files, a folder, a pipe and a socket that the tests share.
 * Around each data row, init opens a new wizard, starts a message box watcher and clicks on to the
 * file page, and cleanup removes both, so no row sees the text or boxes of another. The browse
 * test drives the file dialog from a timer, because the click that opens the dialog returns only
 * once it has closed.
 */
#include "app/main.h"
#include "firmware/firmwarefile.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <memory>

#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
using Page = TSDIAppForm::Page;
const QString rejectedText =
        u"Die ausgewählte Datei ist keineFirmware Datei!\n    Bitte korrigieren Sie die Auswahl."_qs;

// Root reads any file regardless of its mode; to have a file that root cannot open, this thread
// gives up the capabilities that bypass permission checks (from its effective set only).
bool dropFileReadOverride()
{
    // An ordinary user is held to the file mode anyway, so there is nothing to give up.
    if (geteuid() != 0)
        return true;
    // This is a working copy of the capability state: edits to it count only after cap_set_proc,
    // and it must be released with cap_free.
    cap_t caps = cap_get_proc();
    if (!caps)
        return false;
    // Either capability alone still lets a process read a file whose mode forbids it, so both have
    // to go.
    const cap_value_t dropped[] = { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH };
    // The 2 is the length of the array above and has to follow it. If the flags cannot be cleared,
    // the unchanged state is not written back.
    const bool ok = cap_set_flag(caps, CAP_EFFECTIVE, 2, dropped, CAP_CLEAR) == 0
            && cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}
} // namespace

// Qt Test runs the private slots by name: initTestCase once, init and cleanup around each data
// row, and a slot ending in _data before the test whose rows it supplies.
class TestFilePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void next_data();
    void next();
    void hasFirmwareMagic_data();
    void hasFirmwareMagic();
    void enterInFirmwareFileRunsTheCheck();
    void retryAfterRejection();
    void browse_data();
    void browse();

private:
    // Builds a path without looking at the disk, so it also serves for names that must not exist,
    // such as missing.fw.
    QString fixture(const QString &name) const { return m_dir.filePath(name); }
    void write(const QString &name, const QByteArray &content);
    void goToFilePage();

    QTemporaryDir m_dir;
    std::unique_ptr<TSDIAppForm> m_form;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

void TestFilePage::write(const QString &name, const QByteArray &content)
{
    // A failure here marks the running test as failed but leaves only this helper; the caller goes
    // on.
    QVERIFY(writeFile(fixture(name), content));
}

void TestFilePage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    write(u"empty.fw"_qs, {});
    write(u"one.fw"_qs, "k");
    write(u"two.fw"_qs, "kv");
    write(u"three.fw"_qs, "kvr");
    write(u"exact.fw"_qs, "kvr1");
    write(u"upper.fw"_qs, "KVR1 image");
    // The length is given because a plain C string would end at the zero byte: it would store the
    // 3 bytes "kvr", the same case as three.fw, instead of these 10.
    write(u"nul.fw"_qs, QByteArray("kvr\0 image", 10));
    write(u"other.fw"_qs, "1rvk image");
    write(u"no-extension"_qs, "kvr1 image");
    write(u"Übersicht für Größe.fw"_qs, "kvr1 image");
    write(u" leading blank.fw"_qs, "kvr1 image");
    write(u"unreadable.fw"_qs, "kvr1 image");
    // An empty permission set is mode 000. The content written before is valid, so a rejection of
    // this file can come only from the failure to open it.
    QVERIFY(QFile::setPermissions(fixture(u"unreadable.fw"_qs), {}));
    QVERIFY2(dropFileReadOverride(), "could not give up the permission override of root");
    {
        // A large sparse file: only its first bytes exist on disk.
        QFile big(fixture(u"large.fw"_qs));
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.write("kvr1");
        // 6 shifted left by 30 is 6442450944 bytes, which needs the 64-bit cast and lies beyond
        // what a 32-bit size can hold.
        QVERIFY(big.resize(qint64(6) << 30));
    }
    QVERIFY(QDir().mkdir(fixture(u"folder.fw"_qs)));
    // Opening a pipe for reading normally blocks until a writer appears, so a check that simply
    // opened this path would hang the page.
    QCOMPARE(::mkfifo(QFile::encodeName(fixture(u"pipe.fw"_qs)).constData(), 0600), 0);

    // Binding a local socket leaves an entry in the file system that stays after the descriptor is
    // closed. It exists as a path but cannot be opened like a file.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(sock >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(fixture(u"socket.fw"_qs));
    // sun_path is a fixed array, 108 bytes on Linux. Being strictly smaller leaves at least one
    // byte of the zero-initialised structure as the terminator, so the longest path there is 107
    // bytes.
    QVERIFY(size_t(socketPath.size()) < sizeof(address.sun_path));
    std::copy(socketPath.cbegin(), socketPath.cend(), address.sun_path);
    QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(sock);
}

void TestFilePage::init()
{
    m_form = openLocalWizard();
    QVERIFY(m_form);
    // The watcher has to exist before the first click, or a box raised on the way would go
    // unnoticed.
    m_boxes = std::make_unique<MessageBoxWatcher>();
    goToFilePage();
}

void TestFilePage::cleanup()
{
    m_boxes.reset();
    m_form.reset();
}

void TestFilePage::goToFilePage()
{
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
}

void TestFilePage::next_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    // Kept apart from "accepted" because a refusal has two forms: a path that exists but is no
    // firmware brings the message, while a folder, a missing file or empty text keeps the page
    // without a word.
    QTest::addColumn<bool>("message");

    const auto row = [this](const char *tag, const QString &path, bool accepted, bool message) {
        QTest::newRow(tag) << path << accepted << message;
    };
    row("0 bytes", fixture(u"empty.fw"_qs), false, true);
    row("1 byte", fixture(u"one.fw"_qs), false, true);
    row("2 bytes", fixture(u"two.fw"_qs), false, true);
    row("3 bytes of the magic", fixture(u"three.fw"_qs), false, true);
    row("exactly the magic", fixture(u"exact.fw"_qs), true, false);
    row("large sparse file", fixture(u"large.fw"_qs), true, false);
    row("upper case", fixture(u"upper.fw"_qs), false, true);
    row("kvr and a zero byte", fixture(u"nul.fw"_qs), false, true);
    row("other bytes", fixture(u"other.fw"_qs), false, true);
    row("no .fw extension", fixture(u"no-extension"_qs), true, false);
    row("umlauts in the path", fixture(u"Übersicht für Größe.fw"_qs), true, false);
    row("file named with a leading blank", fixture(u" leading blank.fw"_qs), true, false);
    row("unreadable file", fixture(u"unreadable.fw"_qs), false, true);
    row("named pipe without writer", fixture(u"pipe.fw"_qs), false, true);
    row("socket", fixture(u"socket.fw"_qs), false, true);
    row("device", u"/dev/zero"_qs, false, true);
    row("folder", fixture(u"folder.fw"_qs), false, false);
    row("missing file", fixture(u"missing.fw"_qs), false, false);
    row("empty text", QString(), false, false);
    // The path is taken literally. If the page trimmed blanks, this row and the next would find
    // exact.fw and be accepted.
    row("leading blank before a real path", u" "_qs + fixture(u"exact.fw"_qs), false, false);
    row("trailing blank after a real path", fixture(u"exact.fw"_qs) + u" "_qs, false, false);
}

void TestFilePage::next()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    QFETCH(bool, message);

    m_form->FirmwareFile->setText(path);
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);

    QCOMPARE(m_form->PageIndex, accepted ? Page::Empfangsbereitschaft : Page::Dateiauswahl);
    QCOMPARE(m_form->Empfangsbereitschaft->isVisible(), accepted);
    QCOMPARE(m_form->Dateiauswahl->isVisible(), !accepted);
    // The text must survive a rejection unchanged, blanks included, so the user can correct it.
    QCOMPARE(m_form->FirmwareFile->text(), path);
    QCOMPARE(m_boxes->seen().size(), message ? 1 : 0);
    if (message) {
        const MessageBoxWatcher::Seen &box = m_boxes->seen().constFirst();
        QCOMPARE(box.text, rejectedText);
        QVERIFY(box.title.isEmpty());
        QCOMPARE(box.icon, int(QMessageBox::NoIcon));
        QVERIFY(box.okButtonOnly);
        QVERIFY(box.applicationModal);
    }
    if (accepted)
        QVERIFY(m_form->BackBtn->isVisible());
}

// The content test on its own, for what the page cannot tell apart.
void TestFilePage::hasFirmwareMagic_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");
    QTest::newRow("exact") << u"exact.fw"_qs << true;
    QTest::newRow("3 bytes") << u"three.fw"_qs << false;
    // On the page a folder and a missing file end without a message, so it takes a direct call to
    // show that the function answers false for them.
    QTest::newRow("folder") << u"folder.fw"_qs << false;
    QTest::newRow("pipe") << u"pipe.fw"_qs << false;
    QTest::newRow("missing") << u"missing.fw"_qs << false;
}

void TestFilePage::hasFirmwareMagic()
{
    QFETCH(QString, name);
    QFETCH(bool, expected);
    QCOMPARE(HasFirmwareMagic(fixture(name)), expected);
}

void TestFilePage::enterInFirmwareFileRunsTheCheck()
{
    m_form->FirmwareFile->setFocus();
    QTest::keyClicks(m_form->FirmwareFile, fixture(u"upper.fw"_qs));
    // Return and the keypad's Enter are different key codes in Qt; this test uses one for the
    // rejected file and the other for the accepted one.
    QTest::keyClick(m_form->FirmwareFile, Qt::Key_Return);
    QCOMPARE(m_boxes->texts(), QStringList{ rejectedText });
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);

    // Without the selection the second path would be appended to the first instead of replacing
    // it.
    m_form->FirmwareFile->selectAll();
    QTest::keyClicks(m_form->FirmwareFile, fixture(u"exact.fw"_qs));
    QTest::keyClick(m_form->FirmwareFile, Qt::Key_Enter);
    QCOMPARE(m_form->PageIndex, Page::Empfangsbereitschaft);
}

// The file is tested afresh on every Next, in its state at that moment.
void TestFilePage::retryAfterRejection()
{
    write(u"changing.fw"_qs, "nope");
    m_form->FirmwareFile->setText(fixture(u"changing.fw"_qs));
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
    write(u"changing.fw"_qs, "kvr1 now");
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, Page::Empfangsbereitschaft);
    // Going back and rewriting the file under the same path shows that an earlier acceptance is
    // not remembered: "kvr" is one byte short of the magic.
    QTest::mouseClick(m_form->BackBtn, Qt::LeftButton);
    write(u"changing.fw"_qs, "kvr");
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
    // One box each for the first and third click; the second was accepted silently.
    QCOMPARE(m_boxes->seen().size(), 2);
}

void TestFilePage::browse_data()
{
    QTest::addColumn<QString>("choice"); // empty: the dialog is cancelled
    QTest::addColumn<QString>("expected");
    // Must equal the text that browse() puts into the edit, since two rows expect it to be still
    // there.
    const QString before = u"typed before"_qs;
    QTest::newRow("cancelled") << QString() << before;
    QTest::newRow("existing file") << fixture(u"exact.fw"_qs) << fixture(u"exact.fw"_qs);
    // Choosing a file does not test its content; that waits for Next, so the path is taken over
    // and no box appears.
    QTest::newRow("existing file, wrong content")
            << fixture(u"upper.fw"_qs) << fixture(u"upper.fw"_qs);
    QTest::newRow("name of no file") << fixture(u"typed-into-dialog.fw"_qs) << before;
}

void TestFilePage::browse()
{
    QFETCH(QString, choice);
    QFETCH(QString, expected);
    m_form->FirmwareFile->setText(u"typed before"_qs);

    bool dialogSeen = false;
    QString filter;
    // Scheduled before the click, because the click blocks in the dialog's own event loop and this
    // has to run inside it. For the same reason the captured locals are still alive when it runs.
    QTimer::singleShot(50, this, [&] {
        QFileDialog &dialog = *m_form->OpenDialog.dialog();
        dialogSeen = dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
        filter = dialog.nameFilters().join(u'|');
        if (choice.isEmpty()) {
            dialog.reject();
        } else {
            // As a user would: the full path typed into the dialog's name field, then Open.
            auto *name = dialog.findChild<QLineEdit *>(u"fileNameEdit"_qs);
            QVERIFY(name);
            name->setText(choice);
            QTest::keyClick(name, Qt::Key_Return);
        }
    });
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QVERIFY(dialogSeen);
    QCOMPARE(filter, u"Firmware Dateien(*.fw)"_qs);
    QCOMPARE(m_form->FirmwareFile->text(), expected);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
    QVERIFY(m_boxes->seen().isEmpty());
}

QTEST_MAIN(TestFilePage)
#include "tst_filepage.moc"

// The file check on Windows: names that reach devices and pipes are refused at once, without
// opening anything that could wait; files on a disk are read as anywhere else. A check that blocked
// would hang this test until CTest's time-out.
#include "app/main.h"
#include "firmware/firmwarefile.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <qt_windows.h>

// The slots share one temporary folder and one pipe. QTest runs initTestCase before it asks
// check_data for its rows, so the rows can already hold the folder's paths and the pipe's name.
class TestWindowsFileCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void check_data();
    void check();
    void pageIgnoresAPipe();

private:
    // QTemporaryDir::filePath joins with forward slashes. This helper turns them into backslashes,
    // so that rows can test both spellings of the same file.
    QString fixture(const QString &name) const
    {
        return QDir::toNativeSeparators(m_dir.filePath(name));
    }
    // Two names of 120 characters and a slash make 241, and each name stays below the usual limit
    // of 255 for one path component. With "/firmware.fw" and the slash after the temporary folder
    // this gives 254, so any folder path of 6 characters or more reaches 260.
    static QString longFolder() { return QString(120, u'a') + u'/' + QString(120, u'b'); }

    QTemporaryDir m_dir;
    QString m_pipeName;
    // CreateNamedPipeW reports failure with INVALID_HANDLE_VALUE and not with null. Starting from
    // the same value lets cleanupTestCase skip the close if the pipe was never created.
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
};

void TestWindowsFileCheck::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(m_dir.filePath(u"firmware.fw"_qs), "kvr1 image"));
    // The name shares its first three letters with CON but is an ordinary file, so a check that
    // compares only the beginning would refuse it wrongly.
    QVERIFY(writeFile(m_dir.filePath(u"console.fw"_qs), "kvr1 image"));
    // The first four bytes differ from "kvr1", which separates the two results: the file exists
    // but has no firmware magic.
    QVERIFY(writeFile(m_dir.filePath(u"other.fw"_qs), "1rvk image"));
    QVERIFY(QDir().mkdir(m_dir.filePath(u"folder.fw"_qs)));
    QVERIFY(writeFile(m_dir.filePath(u"Übertragung für Jürgen – Größe ß.fw"_qs), "kvr1 image"));
    // Beyond MAX_PATH (260 characters), where Windows opens a name only in its \\?\ form.
    QVERIFY(QDir().mkpath(m_dir.filePath(longFolder())));
    QVERIFY(writeFile(m_dir.filePath(longFolder() + u"/firmware.fw"_qs), "kvr1 image"));
    QVERIFY(writeFile(m_dir.filePath(longFolder() + u"/other.fw"_qs), "1rvk image"));
    // Guards the long rows: with a shorter path they would pass without testing anything special.
    QVERIFY(fixture(longFolder() + u"/firmware.fw"_qs).size() >= 260);

    // A pipe that is there and waits for a client that would then wait for data forever.
    m_pipeName = u"\\\\.\\pipe\\kalvora-test-%1"_qs.arg(::GetCurrentProcessId());
    // The server end only writes, and nothing is ever written, so a client that opened the pipe
    // and read from it would block.
    m_pipe = ::CreateNamedPipeW(reinterpret_cast<const wchar_t *>(m_pipeName.utf16()),
                                PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                                nullptr);
    QVERIFY(m_pipe != INVALID_HANDLE_VALUE);
}

void TestWindowsFileCheck::cleanupTestCase()
{
    if (m_pipe != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_pipe);
}

void TestWindowsFileCheck::check_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("magic");

    const auto row = [](const char *tag, const QString &path, bool exists, bool magic) {
        QTest::newRow(tag) << path << exists << magic;
    };
    row("firmware file", fixture(u"firmware.fw"_qs), true, true);
    row("forward slashes", m_dir.filePath(u"firmware.fw"_qs), true, true);
    row("name that begins like a device", fixture(u"console.fw"_qs), true, true);
    row("other content", fixture(u"other.fw"_qs), true, false);
    row("umlauts", fixture(u"Übertragung für Jürgen – Größe ß.fw"_qs), true, true);
    const QString longName = longFolder() + u"/firmware.fw"_qs;
    row("path of 260 characters or more", fixture(longName), true, true);
    row("long path, forward slashes", m_dir.filePath(longName), true, true);
    row("long path, other content", fixture(longFolder() + u"/other.fw"_qs), true, false);
    row("long path with ..",
        fixture(longFolder() + u"/../"_qs + QString(120, u'b') + u"/firmware.fw"_qs), true, true);
    // The folder is on the disk and ends in .fw, yet only a file may count as existing.
    row("folder", fixture(u"folder.fw"_qs), false, false);
    row("missing file", fixture(u"missing.fw"_qs), false, false);
    row("named pipe waiting for a client", m_pipeName, false, false);
    // Works on a copy because replace changes the string in place, and m_pipeName is needed
    // unchanged later.
    row("named pipe, forward slashes", QString(m_pipeName).replace(u'\\', u'/'), false, false);
    row("named pipe that is not there", u"\\\\.\\pipe\\kalvora-test-none"_qs, false, false);
    row("pipe on a host", u"\\\\localhost\\pipe\\kalvora-test-none"_qs, false, false);
    row("device namespace", u"\\\\.\\C:"_qs, false, false);
    row("CON", u"CON"_qs, false, false);
    row("con with an extension", u"con.fw"_qs, false, false);
    row("NUL in a folder", fixture(u"NUL"_qs), false, false);
    row("nul with an extension in a folder", fixture(u"nul.fw"_qs), false, false);
    row("NUL with blanks before the extension", fixture(u"NUL  .fw"_qs), false, false);
    row("COM1", u"COM1"_qs, false, false);
    row("com1 with a colon", u"com1:"_qs, false, false);
    row("COM9 with an extension", u"COM9.fw"_qs, false, false);
    // Without a slash after the colon the path is relative to the drive's current folder, so the
    // device name starts right behind "C:".
    row("LPT1 after a drive", u"C:LPT1.txt"_qs, false, false);
    row("AUX", fixture(u"aux.fw"_qs), false, false);
    row("PRN", u"PRN"_qs, false, false);
    row("CONIN$", u"CONIN$"_qs, false, false);
}

void TestWindowsFileCheck::check()
{
    QFETCH(QString, path);
    QFETCH(bool, exists);
    QFETCH(bool, magic);
    QCOMPARE(FileExists(path), exists);
    QCOMPARE(HasFirmwareMagic(path), magic);
}

// Next on the file page with a pipe's name: the page stays, without a message, and the window
// answers at once.
void TestWindowsFileCheck::pageIgnoresAPipe()
{
    const std::unique_ptr<TSDIAppForm> form = openLocalWizard();
    QVERIFY(form);
    MessageBoxWatcher boxes;
    QVERIFY(goToPage(*form, 1, {}));
    form->FirmwareFile->setText(m_pipeName);
    QTest::mouseClick(form->OKBtn, Qt::LeftButton);
    QCOMPARE(form->PageIndex, TSDIAppForm::Page::Dateiauswahl);
    QVERIFY(boxes.seen().isEmpty());
    // The same window must then accept a real file, which shows that the refused name left the
    // page usable.
    form->FirmwareFile->setText(fixture(u"firmware.fw"_qs));
    QTest::mouseClick(form->OKBtn, Qt::LeftButton);
    QCOMPARE(form->PageIndex, TSDIAppForm::Page::Empfangsbereitschaft);
}

QTEST_MAIN(TestWindowsFileCheck)
#include "tst_windowsfilecheck.moc"

// The one opener of the files the program reads: a regular file opens with its size and content;
// anything else is refused with the reason, at once. An open that blocked would hang this test
// until CTest's time-out.
#include "platform/files/regularfile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#  include <io.h>
#else
#  include <sys/stat.h>
#  include <unistd.h>
#endif

class TestRegularFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void open_data();
    void open();
    void readsWhatIsAsked();
    void writersWhileOpen_data();
    void writersWhileOpen();

private:
    QString fixture(const QString &name) const { return m_dir.filePath(name); }
    static QString longFolder() { return QString(120, u'a') + u'/' + QString(120, u'b'); }
    bool write(const QString &name, const QByteArray &content) const;

    QTemporaryDir m_dir;
};

bool TestRegularFile::write(const QString &name, const QByteArray &content) const
{
    QFile file(fixture(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

void TestRegularFile::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(write(u"firmware.fw"_qs, "kvr1 image"));
    QVERIFY(write(u"empty.fw"_qs, {}));
    QVERIFY(write(u"Übertragung für Jürgen.fw"_qs, "kvr1 image"));
    QVERIFY(QDir().mkdir(fixture(u"folder.fw"_qs)));
    // Beyond MAX_PATH (260 characters), where Windows opens a name only in its \\?\ form.
    QVERIFY(QDir().mkpath(fixture(longFolder())));
    QVERIFY(write(longFolder() + u"/firmware.fw"_qs, "kvr1 image"));
    QVERIFY(fixture(longFolder() + u"/firmware.fw"_qs).size() >= 260);
#ifdef Q_OS_UNIX
    QCOMPARE(::mkfifo(QFile::encodeName(fixture(u"pipe.fw"_qs)).constData(), 0600), 0);
#endif
}

void TestRegularFile::open_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QByteArray>("content");
    // Part of the reason given for a refusal.
    QTest::addColumn<QString>("reason");

    const auto opens = [](const char *tag, const QString &path, const QByteArray &content) {
        QTest::newRow(tag) << path << true << content << QString();
    };
    const auto refused = [](const char *tag, const QString &path, const QString &reason) {
        QTest::newRow(tag) << path << false << QByteArray() << reason;
    };
    opens("regular file", fixture(u"firmware.fw"_qs), "kvr1 image");
    opens("empty file", fixture(u"empty.fw"_qs), {});
    opens("umlauts", fixture(u"Übertragung für Jürgen.fw"_qs), "kvr1 image");
    opens("path of 260 characters or more", fixture(longFolder() + u"/firmware.fw"_qs),
          "kvr1 image");
    opens("long path with ..",
          fixture(longFolder() + u"/../"_qs + QString(120, u'b') + u"/firmware.fw"_qs),
          "kvr1 image");
    refused("folder", fixture(u"folder.fw"_qs), u"a folder"_qs);
    refused("missing file", fixture(u"missing.fw"_qs), u"No such file"_qs);
    refused("missing folder", fixture(u"missing/firmware.fw"_qs), u"No such file"_qs);
#ifdef Q_OS_WIN
    refused("NUL", u"NUL"_qs, u"a device"_qs);
    refused("nul with an extension in a folder", QDir::toNativeSeparators(fixture(u"nul.fw"_qs)),
            u"a device"_qs);
    refused("COM1", u"COM1"_qs, u"a device"_qs);
    // Windows reserves the superscript digits one to three too.
    refused("COM superscript 1", u"COM\u00b9"_qs, u"a device"_qs);
    refused("com superscript 3 with an extension in a folder",
            QDir::toNativeSeparators(fixture(u"com\u00b3.fw"_qs)), u"a device"_qs);
    refused("LPT superscript 2", u"LPT\u00b2"_qs, u"a device"_qs);
    refused("named pipe", u"\\\\.\\pipe\\kalvora-test-none"_qs, u"a device"_qs);
#else
    refused("named pipe without writer", fixture(u"pipe.fw"_qs), u"a named pipe"_qs);
    refused("device", u"/dev/zero"_qs, u"a character device"_qs);
#endif
}

void TestRegularFile::open()
{
    QFETCH(QString, path);
    QFETCH(bool, opens);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    QString why;
    const std::unique_ptr<QFile> file = openRegularFile(path, &why);
    QCOMPARE(bool(file), opens);
    if (!opens) {
        QVERIFY2(why.contains(reason), qPrintable(why));
        return;
    }
    QVERIFY(why.isEmpty());
    QVERIFY(!file->isSequential());
    QCOMPARE(file->size(), content.size());
    QCOMPARE(file->readAll(), content);
    QVERIFY(file->atEnd());
}

// The file check asks for 8 bytes: the system is asked for no more (a buffered read would take
// 16 KiB), which its file position tells.
void TestRegularFile::readsWhatIsAsked()
{
    QVERIFY(write(u"large.fw"_qs, QByteArray(64 * 1024, 'k')));
    const std::unique_ptr<QFile> file = openRegularFile(fixture(u"large.fw"_qs));
    QVERIFY(file);
    char head[8];
    QCOMPARE(file->read(head, sizeof head), qint64(sizeof head));
#ifdef Q_OS_WIN
    QCOMPARE(::_lseeki64(file->handle(), 0, SEEK_CUR), qint64(sizeof head));
#else
    QCOMPARE(qint64(::lseek(file->handle(), 0, SEEK_CUR)), qint64(sizeof head));
#endif
}

void TestRegularFile::writersWhileOpen_data()
{
    QTest::addColumn<FileSharing>("sharing");
    QTest::newRow("writers allowed") << FileSharing::AllowWriters;
    QTest::newRow("writers refused") << FileSharing::RefuseWriters;
}

// Windows keeps writers out of a file opened for an upload; a file another program still writes
// is refused. Elsewhere a writer is not kept out, but the file's stamp tells its writes.
void TestRegularFile::writersWhileOpen()
{
    QFETCH(FileSharing, sharing);
    QVERIFY(write(u"shared.fw"_qs, "kvr1 image"));
    std::unique_ptr<QFile> file = openRegularFile(fixture(u"shared.fw"_qs), nullptr, sharing);
    QVERIFY(file);
    const QByteArray stamp = fileContentStamp(*file);
    QFile writer(fixture(u"shared.fw"_qs));
    const bool writable = writer.open(QIODevice::ReadWrite);
#ifdef Q_OS_WIN
    QCOMPARE(writable, sharing == FileSharing::AllowWriters);
    QVERIFY(stamp.isEmpty());
    // And the other way round: a file another program holds open for writing.
    writer.close();
    file.reset();
    QVERIFY(writer.open(QIODevice::ReadWrite));
    QCOMPARE(bool(openRegularFile(fixture(u"shared.fw"_qs), nullptr, sharing)),
             sharing == FileSharing::AllowWriters);
#else
    QVERIFY(writable);
    QVERIFY(!stamp.isEmpty());
    QCOMPARE(fileContentStamp(*file), stamp);
    // Past the clock's tick that stamped the file's last write, as a later version comes.
    QTest::qSleep(50);
    QVERIFY(writer.write("kvr2") == 4 && writer.flush());
    QVERIFY(fileContentStamp(*file) != stamp);
#endif
}

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regularfile.moc"

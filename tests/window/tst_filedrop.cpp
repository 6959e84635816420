#include "app/main.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSysInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {
using Page = TSDIAppForm::Page;
const QString rejectedText =
        u"Die ausgewählte Datei ist keineFirmware Datei!\n    Bitte korrigieren Sie die Auswahl."_qs;
} // namespace

// Files dropped onto the file page, on every platform (native separators included).
class TestFileDrop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void drop_data();
    void drop();
    void fileLookedAtOnlyAtTheDrop();

private:
    QString fixture(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<TSDIAppForm> m_form;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

void TestFileDrop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(fixture(u"exact.fw"_qs), "kvr1"));
    QVERIFY(writeFile(fixture(u"upper.fw"_qs), "KVR1 image"));
    QVERIFY(writeFile(fixture(u"no-extension"_qs), "kvr1 image"));
    QVERIFY(writeFile(fixture(u"Übersicht für Größe.fw"_qs), "kvr1 image"));
    QVERIFY(QDir().mkdir(fixture(u"folder.fw"_qs)));
}

void TestFileDrop::init()
{
    m_form = openLocalWizard();
    QVERIFY(m_form);
    m_boxes = std::make_unique<MessageBoxWatcher>();
    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
}

void TestFileDrop::cleanup()
{
    m_boxes.reset();
    m_form.reset();
}

namespace {
// What a file manager, a browser or an editor puts into a drag.
struct Dragged
{
    QList<QUrl> urls;
    QString text;
    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
};

// Delivers a drag as Qt does to the control under the mouse: enter, move, and the drop only when
// the control accepted the move. True when it was dropped.
bool dragAndDrop(QWidget *target, const Dragged &dragged)
{
    QMimeData data;
    if (!dragged.urls.isEmpty())
        data.setUrls(dragged.urls);
    if (!dragged.text.isNull())
        data.setText(dragged.text);
    const QPoint at(target->width() - 4, target->height() / 2);
    QDragEnterEvent enter(at, dragged.actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, dragged.actions, &data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(enter.isAccepted());
    QApplication::sendEvent(target, &move);
    if (!enter.isAccepted() || !move.isAccepted())
        return false;
    QDropEvent drop(at, dragged.actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted() && drop.dropAction() != Qt::MoveAction;
}
} // namespace

Q_DECLARE_METATYPE(Dragged)

// One local file dropped onto the page puts its path into the field as if typed there; anything
// else that names files changes nothing; plain text goes into the field as typed. The content is
// tested only by Next.
void TestFileDrop::drop_data()
{
    QTest::addColumn<QString>("target"); // the field, the page itself or its instruction text
    QTest::addColumn<Dragged>("dragged");
    QTest::addColumn<QString>("expected"); // the field afterwards; it held "typed before"
    QTest::addColumn<Page>("afterNext");

    const QString before = u"typed before"_qs;
    const auto file = [this](const QString &name) { return QUrl::fromLocalFile(fixture(name)); };
    const auto path = [this](const QString &name) {
        return QDir::toNativeSeparators(fixture(name));
    };
    const QString field = u"FirmwareFile"_qs, page = u"Dateiauswahl"_qs, memo = u"Memo1"_qs;
    const Page stays = Page::Dateiauswahl, accepted = Page::Empfangsbereitschaft;

    QTest::newRow("one file from a file manager (URI list and text)")
            << field << Dragged{ { file(u"exact.fw"_qs) }, file(u"exact.fw"_qs).toString() }
            << path(u"exact.fw"_qs) << accepted;
    QTest::newRow("one file onto the page")
            << page << Dragged{ { file(u"exact.fw"_qs) }, {} } << path(u"exact.fw"_qs) << accepted;
    QTest::newRow("one file onto the instruction text")
            << memo << Dragged{ { file(u"exact.fw"_qs) }, {} } << path(u"exact.fw"_qs) << accepted;
    QTest::newRow("one file, not firmware: refused only by Next")
            << field << Dragged{ { file(u"upper.fw"_qs) }, {} } << path(u"upper.fw"_qs) << stays;
    QTest::newRow("umlauts and blanks in the name")
            << field << Dragged{ { file(u"Übersicht für Größe.fw"_qs) }, {} }
            << path(u"Übersicht für Größe.fw"_qs) << accepted;
    QTest::newRow("one file offered for moving only")
            << field << Dragged{ { file(u"exact.fw"_qs) }, {}, Qt::MoveAction } << before << stays;
    QTest::newRow("two files") << field
                               << Dragged{ { file(u"exact.fw"_qs), file(u"no-extension"_qs) }, {} }
                               << before << stays;
    QTest::newRow("two files onto the page")
            << page << Dragged{ { file(u"exact.fw"_qs), file(u"no-extension"_qs) }, {} } << before
            << stays;
    QTest::newRow("a folder") << field << Dragged{ { file(u"folder.fw"_qs) }, {} } << before
                              << stays;
    QTest::newRow("a missing file")
            << field << Dragged{ { file(u"missing.fw"_qs) }, {} } << before << stays;
    QTest::newRow("a remote URL") << field
                                  << Dragged{ { QUrl(u"https://firmware.invalid/kalvora.fw"_qs) },
                                              u"https://firmware.invalid/kalvora.fw"_qs }
                                  << before << stays;
    QTest::newRow("plain text") << field << Dragged{ {}, u" and dropped"_qs }
                                << before + u" and dropped"_qs << stays;
    QTest::newRow("plain text onto the page")
            << page << Dragged{ {}, u"dropped"_qs } << before << stays;
    QTest::newRow("a file: URI as text")
            << field << Dragged{ {}, file(u"exact.fw"_qs).toString() + u"\n"_qs }
            << path(u"exact.fw"_qs) << accepted;
    QTest::newRow("a file: URI of a folder as text")
            << field << Dragged{ {}, file(u"folder.fw"_qs).toString() } << before << stays;

#ifndef Q_OS_WIN
    // file://HOST/path names HOST's file. Taken as "//HOST/path" it would be the local
    // /HOST/path: here HOST is the first folder of the fixture's path, so that one exists.
    const auto onHost = [this](const QString &host, const QString &name) {
        QUrl url = QUrl::fromLocalFile(fixture(name));
        if (host.isNull()) {
            const QString local = url.path();
            const qsizetype slash = local.indexOf(u'/', 1);
            url.setHost(local.mid(1, slash - 1));
            url.setPath(local.mid(slash));
        } else {
            url.setHost(host);
        }
        return url;
    };
    QTest::newRow("another computer's file")
            << field << Dragged{ { onHost(QString(), u"exact.fw"_qs) }, {} } << before << stays;
    QTest::newRow("another computer's file, as text")
            << field << Dragged{ {}, onHost(QString(), u"exact.fw"_qs).toString() } << before
            << stays;
    QTest::newRow("localhost") << field
                               << Dragged{ { onHost(u"localhost"_qs, u"exact.fw"_qs) }, {} }
                               << path(u"exact.fw"_qs) << accepted;
    QTest::newRow("this computer by name")
            << field << Dragged{ { onHost(QSysInfo::machineHostName(), u"exact.fw"_qs) }, {} }
            << path(u"exact.fw"_qs) << accepted;
#endif
}

void TestFileDrop::drop()
{
    QFETCH(QString, target);
    QFETCH(Dragged, dragged);
    QFETCH(QString, expected);
    QFETCH(Page, afterNext);
    m_form->FirmwareFile->setText(u"typed before"_qs);
    QSignalSpy edited(m_form->FirmwareFile, &QLineEdit::textEdited);

    QWidget *widget = m_form->findChild<QWidget *>(target);
    QVERIFY(widget);
    if (auto *text = qobject_cast<QPlainTextEdit *>(widget))
        widget = text->viewport();
    const bool dropped = dragAndDrop(widget, dragged);

    const bool changed = expected != u"typed before"_qs;
    QCOMPARE(dropped, changed);
    QCOMPARE(m_form->FirmwareFile->text(), expected);
    QCOMPARE(m_form->PageIndex, Page::Dateiauswahl);
    QVERIFY(m_boxes->seen().isEmpty());
    // The user's own edit: reported as such, and undone by the field's undo.
    QCOMPARE(edited.count(), changed ? 1 : 0);
    if (changed) {
        m_form->FirmwareFile->undo();
        QCOMPARE(m_form->FirmwareFile->text(), u"typed before"_qs);
        m_form->FirmwareFile->redo();
    }

    QTest::mouseClick(m_form->OKBtn, Qt::LeftButton);
    QCOMPARE(m_form->PageIndex, afterNext);
    QCOMPARE(m_boxes->texts(),
             expected.endsWith(u"upper.fw"_qs) ? QStringList{ rejectedText } : QStringList());
}

// While the drag moves, the file is not looked at (on a network share each look may wait on the
// network): a file that is missing then and there at the drop is taken, one that went is not.
void TestFileDrop::fileLookedAtOnlyAtTheDrop()
{
    m_form->FirmwareFile->setText(u"typed before"_qs);
    for (const bool thereAtTheDrop : { true, false }) {
        const QString name = fixture(u"late.fw"_qs);
        QFile::remove(name);
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(name) });
        QWidget *target = m_form->FirmwareFile;
        const QPoint at(4, 4);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QVERIFY(move.isAccepted());
        if (thereAtTheDrop)
            QVERIFY(writeFile(name, "kvr1 late"));
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QCOMPARE(drop.isAccepted(), thereAtTheDrop);
        QCOMPARE(m_form->FirmwareFile->text(),
                 thereAtTheDrop ? QDir::toNativeSeparators(name) : u"typed before"_qs);
        m_form->FirmwareFile->setText(u"typed before"_qs);
    }
}

QTEST_MAIN(TestFileDrop)
#include "tst_filedrop.moc"

/*
 * Checks that the texts Qt itself supplies in the wizard's file dialog and context menus are
 * German. initTestCase installs them once, before the first window is built, and writes a firmware
 * file for goToPage to use on the way to the wanted page. Each data row gets a new wizard from
 * init. The texts are read from the live widgets and compared as whole lists, so a missing,
 * additional or reordered entry fails too.
 */
#include "app/main.h"
#include "platform/widgets/germantexts.h"
#include "tests/guisupport/wizardfixture.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
using Form = TSDIAppForm;

// Separators carry no text and are left out. A shortcut follows its label after a tab, as in
// "&Kopieren\tStrg+C", so its German key name is compared as well.
QStringList actionTexts(QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}
} // namespace

// The texts of Qt's own parts of the window (the file dialog, the context menus) are German
// whatever the system's language; the test runs with an English one.
class TestGermanTexts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileDialog();
    void contextMenus_data();
    void contextMenus();

private:
    std::unique_ptr<Form> m_form;
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestGermanTexts::initTestCase()
{
    // On a German system the texts could be German without the installation, and the test would
    // prove nothing.
    QVERIFY(QLocale::system().language() != QLocale::German);
    QVERIFY(installGermanToolkitTexts());
    QVERIFY(m_dir.isValid());
    m_firmware = m_dir.filePath(u"update.fw"_qs);
    QVERIFY(writeFile(m_firmware, "kvr1 firmware image"));
}

void TestGermanTexts::init()
{
    m_form = openLocalWizard();
    QVERIFY(m_form);
}

void TestGermanTexts::cleanup()
{
    m_form.reset();
}

void TestGermanTexts::fileDialog()
{
#ifdef Q_OS_WIN
    QSKIP("Windows shows its own file dialog, in the language of the system");
#endif
    QVERIFY(goToPage(*m_form, 1, m_firmware));
    QStringList seen;
    // The click below returns only after the dialog has closed, so the texts are collected, and
    // the dialog dismissed, from a timer that fires inside its event loop.
    QTimer::singleShot(50, this, [&] {
        QFileDialog *dialog = m_form->OpenDialog.dialog();
        QVERIFY(dialog && dialog->isVisible());
        seen << dialog->windowTitle();
        // These are the object names inside Qt's own dialog. Their order fixes the order of the
        // expected list.
        for (const char *name : { "lookInLabel", "fileNameLabel", "fileTypeLabel" })
            seen << dialog->findChild<QLabel *>(QLatin1StringView(name))->text();
        const auto *buttons = dialog->findChild<QDialogButtonBox *>(u"buttonBox"_qs);
        seen << buttons->button(QDialogButtonBox::Open)->text()
             << buttons->button(QDialogButtonBox::Cancel)->text();
        dialog->reject();
    });
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    // Caption, "Look in:", "File name:", "Files of type:", Open, Cancel.
    QCOMPARE(seen,
             QStringList({ u"Öffnen"_qs, u"Suchen in:"_qs, u"Datei&name:"_qs,
                           u"Dateien des Typs:"_qs, u"&Öffnen"_qs, u"Abbrechen"_qs }));
}

void TestGermanTexts::contextMenus_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("edit box") << u"FirmwareFile"_qs << 1
                              << QStringList{
                                     u"&Rückgängig\tStrg+Z"_qs,    u"Wieder&herstellen\tStrg+Y"_qs,
                                     u"&Ausschneiden\tStrg+X"_qs,  u"&Kopieren\tStrg+C"_qs,
                                     u"Einf&ügen\tStrg+V"_qs,      u"Löschen"_qs,
                                     u"Alles auswählen\tStrg+A"_qs
                                 };
    // A read-only text offers nothing that would change it, which leaves two of the seven entries
    // of the edit box.
    const QStringList readOnly{ u"&Kopieren\tStrg+C"_qs, u"Alles auswählen\tStrg+A"_qs };
    QTest::newRow("Begruessungstext") << u"Begruessungstext"_qs << 0 << readOnly;
    QTest::newRow("Memo1") << u"Memo1"_qs << 1 << readOnly;
    QTest::newRow("Memo2") << u"Memo2"_qs << 2 << readOnly;
    QTest::newRow("UpdateEndetext") << u"UpdateEndetext"_qs << 3 << readOnly;
}

void TestGermanTexts::contextMenus()
{
    QFETCH(QString, control);
    QFETCH(int, page);
    QFETCH(QStringList, texts);
    QVERIFY(goToPage(*m_form, page, m_firmware));
    QWidget *widget = m_form->findChild<QWidget *>(control);
    // The caller owns the menu that createStandardContextMenu returns, hence the smart pointer.
    std::unique_ptr<QMenu> menu;
    // A control is either a line edit or, in the other branch, a plain text edit; a new row must
    // name one of these two.
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        menu.reset(edit->createStandardContextMenu());
    else
        menu.reset(qobject_cast<QPlainTextEdit *>(widget)->createStandardContextMenu());
    QCOMPARE(actionTexts(menu.get()), texts);
}

QTEST_MAIN(TestGermanTexts)
#include "tst_germantexts.moc"

/*
 * Checks what the wizard tells a screen reader about its controls. The table of control names
 * drives the tests for names, descriptions and duplicates, and a reverse search of the form makes
 * sure that the table itself is complete. Further tests move to a given page and compare button
 * captions and the progress value with what the accessibility interface reports. Each test row
 * works on a newly opened wizard, while the firmware file is written once and shared.
 */
#include "app/main.h"
#include "tests/guisupport/wizardfixture.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QLabel>
#include <QHash>
#include <QTest>

#include <memory>

namespace {
using Form = TSDIAppForm;

// Every control of the window definition, page by page, then the button bar.
const QStringList controls = {
    u"Image1"_qs,         u"Begruessung"_qs,
    u"Label1"_qs,         u"Begruessungstext"_qs,
    u"Dateiauswahl"_qs,   u"Label2"_qs,
    u"Memo1"_qs,          u"FirmwareFile"_qs,
    u"Button1"_qs,        u"Empfangsbereitschaft"_qs,
    u"Label3"_qs,         u"Memo2"_qs,
    u"Update"_qs,         u"Label4"_qs,
    u"Label5"_qs,         u"Fortschritt"_qs,
    u"UpdateEndetext"_qs, u"EndeXfer"_qs,
    u"OKBtn"_qs,          u"BackBtn"_qs,
    u"CancelBtn"_qs,
};

// Qt keeps ownership of the returned interface, so callers must not delete it.
QAccessibleInterface *accessible(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    // QVERIFY cannot be used in a function that returns a value, so a missing interface ends the
    // whole run.
    if (!iface)
        qFatal("no accessible interface for %s", qPrintable(object->objectName()));
    return iface;
}
} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyControlIsAnnounced_data();
    void everyControlIsAnnounced();
    void noControlIsLeftOut();
    void announcementsAreDistinct();
    void buttonsAnnounceTheirCaption_data();
    void buttonsAnnounceTheirCaption();
    void progressIsExposedAsValue_data();
    void progressIsExposedAsValue();

private:
    // The leading :: reaches the fixture's function; without it the name would find this method. A
    // failed check returns only from here, so the calling test still runs on.
    void goToPage(int page) { QVERIFY(::goToPage(*m_form, page, m_firmware)); }

    std::unique_ptr<Form> m_form;
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestAccessibility::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The content starts with lower-case kvr1; the drop tests show Next refusing a file that
    // starts with KVR1.
    m_firmware = m_dir.filePath(u"update.fw"_qs);
    QVERIFY(writeFile(m_firmware, "kvr1 firmware image"));
}

void TestAccessibility::init()
{
    // Runs before each data row, so a page or progress value set by one row does not reach the
    // next.
    m_form = openLocalWizard();
    QVERIFY(m_form);
}

void TestAccessibility::cleanup()
{
    m_form.reset();
}

void TestAccessibility::everyControlIsAnnounced_data()
{
    QTest::addColumn<QString>("control");
    for (const QString &control : controls)
        QTest::newRow(qPrintable(control)) << control;
}

void TestAccessibility::everyControlIsAnnounced()
{
    QFETCH(QString, control);
    auto *widget = m_form->findChild<QWidget *>(control);
    QVERIFY(widget);
    QAccessibleInterface *iface = accessible(widget);
    const QString name = iface->text(QAccessible::Name);
    QVERIFY2(!name.trimmed().isEmpty(), "no accessible name");
    QVERIFY2(!iface->text(QAccessible::Description).trimmed().isEmpty(),
             "no accessible description");

    // A button or label is announced by what it shows, so the announcement follows its caption.
    QString shown;
    // Other kinds of control, and buttons or labels without text, leave this empty and need only a
    // name and description that are not blank.
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        shown = button->text();
    else if (auto *label = qobject_cast<QLabel *>(widget))
        shown = label->text();
    if (!shown.isEmpty()) {
        // An explicit accessible name would replace the caption and go stale when it changes:
        // OKBtn reads "Weiter >" on page 0 but "Start" on page 3. Left empty, Qt derives the name
        // from the text.
        QCOMPARE(widget->accessibleName(), QString());
        QCOMPARE(name, shown);
    }
}

// The opposite direction to everyControlIsAnnounced: it starts from the form, so a newly added
// control fails here until it is entered in the table.
void TestAccessibility::noControlIsLeftOut()
{
    for (QWidget *widget : m_form->findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        // Leaves out widgets in windows of their own, unnamed ones, and the children that Qt
        // creates itself and names with the prefix qt_.
        if (widget->window() != m_form.get() || name.isEmpty() || name.startsWith(u"qt_"_qs))
            continue;
        QVERIFY2(controls.contains(name), qPrintable(name + u" is missing from the table"_qs));
    }
}

void TestAccessibility::announcementsAreDistinct()
{
    // Both maps lead from an announcement to the control that used it first, so a failure can name
    // the two controls that clash.
    QHash<QString, QString> names;
    QHash<QString, QString> descriptions;
    for (const QString &control : controls) {
        // No page change comes first, so changing captions are compared as they stand when the
        // wizard opens.
        QAccessibleInterface *iface = accessible(m_form->findChild<QWidget *>(control));
        const QString name = iface->text(QAccessible::Name);
        const QString description = iface->text(QAccessible::Description);
        QVERIFY2(!names.contains(name),
                 qPrintable(control + u" and "_qs + names.value(name) + u" share a name"_qs));
        QVERIFY2(!descriptions.contains(description),
                 qPrintable(control + u" and "_qs + descriptions.value(description)
                            + u" share a description"_qs));
        names.insert(name, control);
        descriptions.insert(description, control);
    }
}

void TestAccessibility::buttonsAnnounceTheirCaption_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("caption");
    // The page matters because the same button changes its caption: OKBtn appears here for page 0
    // and again for page 3.
    QTest::newRow("Weiter") << 0 << u"OKBtn"_qs << u"Weiter >"_qs;
    QTest::newRow("Start") << 3 << u"OKBtn"_qs << u"Start"_qs;
    QTest::newRow("Zurück") << 1 << u"BackBtn"_qs << u"< Zurück"_qs;
    QTest::newRow("Abbrechen") << 2 << u"CancelBtn"_qs << u"Abbrechen"_qs;
    QTest::newRow("Durchsuchen") << 1 << u"Button1"_qs << u"Durchsuchen"_qs;
}

void TestAccessibility::buttonsAnnounceTheirCaption()
{
    QFETCH(int, page);
    QFETCH(QString, button);
    QFETCH(QString, caption);
    goToPage(page);
    auto *widget = m_form->findChild<QAbstractButton *>(button);
    QVERIFY(widget);
    // Checks the visible caption first, so a wrong text on the button is told apart from a wrong
    // announcement.
    QCOMPARE(widget->text(), caption);
    QAccessibleInterface *iface = accessible(widget);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), caption);
    // Confirms that the page really shows the button; a hidden one could still report the right
    // name.
    QVERIFY(!iface->state().invisible);
}

void TestAccessibility::progressIsExposedAsValue_data()
{
    QTest::addColumn<int>("percent");
    QTest::newRow("nothing sent") << 0;
    QTest::newRow("first packet") << 1;
    QTest::newRow("partly") << 37;
    QTest::newRow("all sent") << 100;
}

void TestAccessibility::progressIsExposedAsValue()
{
    QFETCH(int, percent);
    goToPage(3);
    QAccessibleInterface *iface = accessible(m_form->Fortschritt);
    QCOMPARE(iface->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface *value = iface->valueInterface();
    // Null for a control that exposes no value; a screen reader could then not read out the
    // progress.
    QVERIFY(value);
    // Set directly, without a transfer, so only the path from the bar to its accessible value is
    // tested.
    m_form->Fortschritt->setValue(percent);
    QCOMPARE(value->currentValue().toInt(), percent);
    // With a range of 0 to 100 the raw value is already the percentage: 37 is announced as 37 %.
    QCOMPARE(value->minimumValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 100);
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"

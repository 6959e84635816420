/*
 * Drives the firmware wizard with simulated mouse and keyboard input and compares its pages,
 * buttons, focus, texts and layout with fixed expectations. A new window is opened before each
 * test function or data row and destroyed after it, so the cases share just the small firmware
 * file written once at the start. Most checks are table-driven: a data function lists the rows,
 * and the function of the same name fetches and tests one row at a time. The navigation test
 * replays strings of input codes while a timer answers message boxes. The last test runs the
 * application's real event loop to show that closing the window ends it.
 */
#include "app/main.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
using Form = TSDIAppForm;

// Returns the first visible page in the order listed, or null if there is none. It would not
// notice a second visible page, so the tests use it together with visiblePageCount. The casts give
// the list one common element type.
QWidget *visiblePage(Form &form)
{
    for (QWidget *page :
         { static_cast<QWidget *>(form.Begruessung), static_cast<QWidget *>(form.Dateiauswahl),
           static_cast<QWidget *>(form.Empfangsbereitschaft),
           static_cast<QWidget *>(form.Update) }) {
        if (page->isVisible())
            return page;
    }
    return nullptr;
}

// Adds up booleans, so 1 is the expected result. isVisible is also false for a child of a hidden
// window, so a closed form counts 0.
int visiblePageCount(Form &form)
{
    return form.Begruessung->isVisible() + form.Dateiauswahl->isVisible()
            + form.Empfangsbereitschaft->isVisible() + form.Update->isVisible();
}
} // namespace

class TestWizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialState();
    void navigation_data();
    void navigation();
    void enterAndEscapeFollowButtonState_data();
    void enterAndEscapeFollowButtonState();
    void enterOnFocusedButtonActivatesIt();
    void tabCycle_data();
    void tabCycle();
    void readOnlyTexts_data();
    void readOnlyTexts();
    void definitionTexts_data();
    void definitionTexts();
    void definitionGeometry_data();
    void definitionGeometry();
    void desktopCloseEndsProgram();

private:
    // The member hides the free function of the same name, so the leading :: is needed to reach
    // it. QVERIFY returns only from this helper: a failure is recorded, but the calling test runs
    // on.
    void goToPage(int page) { QVERIFY(::goToPage(*m_form, page, m_firmware)); }

    std::unique_ptr<Form> m_form;
    // Deletes its folder when the test object goes, so the path in m_firmware stays valid for
    // every test.
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestWizard::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_firmware = m_dir.filePath(u"update.fw"_qs);
    QVERIFY(writeFile(m_firmware, "kvr1 firmware image"));
}

void TestWizard::init()
{
    // QTest calls init before each data row as well, and skips the test function if the check
    // below fails. The tests can therefore use m_form without checking it again.
    m_form = openLocalWizard();
    QVERIFY(m_form);
}

void TestWizard::cleanup()
{
    m_form.reset();
    QVERIFY2(QApplication::topLevelWidgets().isEmpty()
                     || std::none_of(QApplication::topLevelWidgets().cbegin(),
                                     QApplication::topLevelWidgets().cend(),
                                     [](QWidget *w) { return w->isVisible(); }),
             "a window was left open");
}

void TestWizard::initialState()
{
    Form &form = *m_form;
    QCOMPARE(form.windowTitle(), u"Kalvora Firmware Update  V1.0.1"_qs);
    QCOMPARE(form.AppTitle, u"Kalvora Firmware Update  "_qs);
    QCOMPARE(form.AppVersion, u"V1.0.1"_qs);
    // A temporary form is built just to read the address that a newly constructed form holds. It
    // is destroyed at the end of the statement.
    QCOMPARE(Form().DeviceAddress, u"192.168.99.100"_qs);
    QCOMPARE(form.PageIndex, Form::Page::Begruessung);
    QCOMPARE(form.TransferState, Form::TransferStates::Idle);
    QCOMPARE(form.transferPhase(), Form::TransferPhase::Ready);

    QCOMPARE(visiblePageCount(form), 1);
    QCOMPARE(visiblePage(form), form.Begruessung);
    QVERIFY(!form.BackBtn->isVisible());
    QCOMPARE(form.OKBtn->text(), u"Weiter >"_qs);
    QCOMPARE(form.CancelBtn->text(), u"Abbrechen"_qs);
    QCOMPARE(QApplication::focusWidget(), form.OKBtn);
    QVERIFY(form.OKBtn->isDefault());
    QCOMPARE(form.cancelButton(), form.CancelBtn);

    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(form.size(), QSize(499, 352));
    QCOMPARE(form.minimumSize(), QSize(499, 352));
    QCOMPARE(form.maximumSize(), QSize(499, 352));
    // CustomizeWindowHint switches off the default title bar hints, so what is left is a title
    // without a system menu or buttons. The window is then left through Cancel, Esc or the
    // desktop's close command.
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    const QRect screen = form.screen()->availableGeometry();
    // Centers are rounded to whole pixels, so a difference of one pixel is allowed.
    QVERIFY(qAbs(form.frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(form.frameGeometry().center().y() - screen.center().y()) <= 1);

    QVERIFY(!form.EndeXfer->isVisibleTo(&form));
    QCOMPARE(form.Fortschritt->value(), 0);
    // Smooth drawing is off at first; the navigation test expects it to be on once page 3 is
    // shown.
    QVERIFY(!form.Fortschritt->smooth());
    QVERIFY(form.FirmwareFile->text().isEmpty());
}

// Each row is a sequence of inputs: N/B/C = click Next/Back/Cancel, n/c = Enter/Esc on the window,
// e = Enter where the keyboard focus is, t = Tab, m = Enter on the message box that the window shows.
void TestWizard::navigation_data()
{
    QTest::addColumn<QString>("inputs");
    QTest::addColumn<int>("page"); // -1: the window has closed
    QTest::addColumn<bool>("backVisible");
    QTest::addColumn<QString>("okText");
    QTest::addColumn<int>("messages"); // message boxes seen (failed connection attempts)

    const QString next = u"Weiter >"_qs, start = u"Start"_qs;
    QTest::newRow("next to page 1") << u"N"_qs << 1 << true << next << 0;
    QTest::newRow("enter to page 1") << u"n"_qs << 1 << true << next << 0;
    QTest::newRow("back from page 1") << u"NB"_qs << 0 << false << next << 0;
    QTest::newRow("accepted file shows page 2") << u"NN"_qs << 2 << true << next << 0;
    QTest::newRow("enter through to page 3") << u"nnn"_qs << 3 << true << start << 0;
    QTest::newRow("back from page 2") << u"NNB"_qs << 1 << true << next << 0;
    QTest::newRow("back from page 3") << u"NNNB"_qs << 2 << true << next << 0;
    // Goes through pages 1, 2, 3, 2 and 3, so page 3 must be set up correctly on a second visit
    // too.
    QTest::newRow("page 3 again") << u"NNNBN"_qs << 3 << true << start << 0;
    QTest::newRow("back to the start") << u"NNNBBB"_qs << 0 << false << next << 0;
    // For rows with page -1 the navigation test returns before it looks at the Back button or the
    // text of Next, so those two columns are only fillers.
    QTest::newRow("cancel on page 0") << u"C"_qs << -1 << false << next << 0;
    QTest::newRow("esc on page 0") << u"c"_qs << -1 << false << next << 0;
    QTest::newRow("cancel on page 1") << u"NC"_qs << -1 << false << next << 0;
    QTest::newRow("esc on page 2") << u"NNc"_qs << -1 << false << next << 0;
    QTest::newRow("cancel on page 3") << u"NNNC"_qs << -1 << false << next << 0;
    QTest::newRow("esc on page 3") << u"NNNc"_qs << -1 << false << next << 0;
    // A button that is hidden or disabled while it has the focus leaves it to the window, so that
    // the next Enter goes to the default button and not to the button after it (Cancel).
    QTest::newRow("enter on back, then enter again") << u"Ntee"_qs << 1 << true << next << 0;
    // On page 3, e presses the focused Start button, m waits for the failure message, and c sends
    // Esc. Here Esc must leave the window open on page 3, while in the row "esc on page 3",
    // without a failed start, it closes the window. The second "emc" shows that a new attempt is
    // possible, hence two messages.
    QTest::newRow("failed start, message, esc, enter tries again")
            << u"NNNemcemc"_qs << 3 << true << start << 2;
}

void TestWizard::navigation()
{
    QFETCH(QString, inputs);
    QFETCH(int, page);
    QFETCH(bool, backVisible);
    QFETCH(QString, okText);
    QFETCH(int, messages);
    Form &form = *m_form;
    // Set before the first input, so that Next on page 1 finds an accepted file in every row that
    // gets that far.
    form.FirmwareFile->setText(m_firmware);

    // The message box runs its own event loop: answer it from a timer, with Enter, as a user would.
    int boxesAnswered = 0;
    // The timer's handler refers to boxesAnswered. The timer is declared after the counter and so
    // is destroyed before it, also when a QVERIFY leaves the function early.
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, this, [&] {
        // The cast gives null when no modal window is open or when it is not a message box; such a
        // tick does nothing.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // A slow machine may tick again before the answered box has gone: count each box once.
        if (!box || !box->isVisible() || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        ++boxesAnswered;
        QTest::keyClick(box, Qt::Key_Return);
    });
    answerer.start(20);

    for (const QChar input : inputs) {
        switch (input.unicode()) {
        case 'N':
            QTest::mouseClick(form.OKBtn, Qt::LeftButton);
            break;
        case 'B':
            QTest::mouseClick(form.BackBtn, Qt::LeftButton);
            break;
        case 'C':
            QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
            break;
        // Lower-case n and c send the key to the window itself and not to the focused control, so
        // they test the window's own handling of Enter and Esc.
        case 'n':
            QTest::keyClick(&form, Qt::Key_Return);
            break;
        case 'c':
            QTest::keyClick(&form, Qt::Key_Escape);
            break;
        case 'e':
        case 't':
            // When a message box has closed, the desktop makes the window active again.
            if (!form.isActiveWindow()) {
                form.activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&form));
            }
            // The application has a focus widget only while one of its windows is active, which is
            // why the window is activated first.
            QVERIFY(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(),
                            input == u'e' ? Qt::Key_Return : Qt::Key_Tab);
            break;
        case 'm': {
            // The count is taken when m is reached, so the box must be answered during this wait
            // and not before it. The wait processes events, which lets the connection attempt
            // fail, the box open and the timer tick. It gives up after 10 seconds.
            const int before = boxesAnswered;
            QTRY_VERIFY_WITH_TIMEOUT(boxesAnswered > before, 10000);
            break;
        }
        }
    }
    answerer.stop();
    // Also catches a message that no m was waiting for: a row that expects 0 fails if any box was
    // answered.
    QCOMPARE(boxesAnswered, messages);

    // The window has closed, so the checks of pages and buttons below would have no meaning.
    if (page < 0) {
        QVERIFY(!form.isVisible());
        return;
    }
    QVERIFY(form.isVisible());
    QCOMPARE(form.PageIndex, Form::Page(page));
    QCOMPARE(visiblePageCount(form), 1);
    // Indexed by the page number from the row, so the order must match the numbers of Form::Page.
    const QWidget *pages[] = { form.Begruessung, form.Dateiauswahl, form.Empfangsbereitschaft,
                               form.Update };
    QCOMPARE(visiblePage(form), pages[page]);
    QCOMPARE(form.BackBtn->isVisible(), backVisible);
    QCOMPARE(form.OKBtn->text(), okText);
    // This also covers the row with failed attempts: after each failure the form must be back in
    // its resting state.
    QCOMPARE(form.TransferState, Form::TransferStates::Idle);
    QCOMPARE(form.transferPhase(), Form::TransferPhase::Ready);
    QCOMPARE(form.size(), QSize(499, 352));
    // Before a transfer, page 3 shows the starting instructions, hides the closing text and has an
    // empty progress bar from 0 to 100.
    if (page == 3) {
        QVERIFY(form.UpdateEndetext->isVisible());
        QVERIFY(!form.EndeXfer->isVisible());
        QCOMPARE(form.Fortschritt->value(), 0);
        QCOMPARE(form.Fortschritt->minimum(), 0);
        QCOMPARE(form.Fortschritt->maximum(), 100);
        QVERIFY(form.Fortschritt->smooth());
    }
}

void TestWizard::enterAndEscapeFollowButtonState_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("state");
    QTest::newRow("next hidden") << u"OKBtn"_qs << u"hidden"_qs;
    QTest::newRow("next disabled") << u"OKBtn"_qs << u"disabled"_qs;
    QTest::newRow("cancel hidden") << u"CancelBtn"_qs << u"hidden"_qs;
    QTest::newRow("cancel disabled") << u"CancelBtn"_qs << u"disabled"_qs;
}

// A hidden or disabled button is never activated, neither by its key nor by the mouse.
void TestWizard::enterAndEscapeFollowButtonState()
{
    QFETCH(QString, button);
    QFETCH(QString, state);
    Form &form = *m_form;
    auto *target = form.findChild<QPushButton *>(button);
    // Counts clicked signals from before the state changes, so an activation caused by hiding or
    // disabling the button would be seen as well.
    QSignalSpy clicks(target, &QPushButton::clicked);
    if (state == u"hidden"_qs)
        target->hide();
    else
        target->setEnabled(false);
    // Takes the focus off the buttons, so that the key can act only through the window's handling
    // of its default and cancel buttons.
    form.setFocus();

    QTest::keyClick(&form, button == u"OKBtn"_qs ? Qt::Key_Return : Qt::Key_Escape);
    if (state == u"disabled"_qs) // a hidden button cannot be reached by the mouse at all
        QTest::mouseClick(target, Qt::LeftButton);
    QCOMPARE(clicks.count(), 0);
    // The signal count alone would miss a key handler that acts without clicking the button. An
    // open window shows that Cancel did not act, and page 0 shows that Next did not.
    QVERIFY(form.isVisible());
    QCOMPARE(form.PageIndex, Form::Page::Begruessung);
}

void TestWizard::enterOnFocusedButtonActivatesIt()
{
    Form &form = *m_form;
    goToPage(1);
    form.FirmwareFile->setText(m_firmware);
    form.FirmwareFile->setFocus();
    QTest::keyClick(form.FirmwareFile, Qt::Key_Return); // Enter in the edit acts as Next
    QCOMPARE(form.PageIndex, Form::Page::Empfangsbereitschaft);
    // Returns from page 2 to page 1, so that Enter on Back below must lead to page 0. If Enter
    // went to the default button instead, page 2 would appear.
    QTest::mouseClick(form.BackBtn, Qt::LeftButton);

    form.BackBtn->setFocus();
    QTest::keyClick(form.BackBtn, Qt::Key_Return);
    QCOMPARE(form.PageIndex, Form::Page::Begruessung);

    // Next is the default button on page 0, yet Enter must follow the focus and close the window
    // through Cancel.
    form.CancelBtn->setFocus();
    QTest::keyClick(form.CancelBtn, Qt::Key_Return);
    QVERIFY(!form.isVisible());
}

void TestWizard::tabCycle_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("cycle");
    // Back is missing because it is hidden on page 0. The welcome text is missing because it takes
    // the focus by a click but not by Tab.
    QTest::newRow("page 0") << 0 << QStringList{ u"OKBtn"_qs, u"CancelBtn"_qs };
    QTest::newRow("page 1") << 1
                            << QStringList{ u"OKBtn"_qs, u"BackBtn"_qs, u"CancelBtn"_qs,
                                            u"FirmwareFile"_qs, u"Button1"_qs };
    QTest::newRow("page 2") << 2 << QStringList{ u"OKBtn"_qs, u"BackBtn"_qs, u"CancelBtn"_qs };
    // UpdateEndetext is a Tab stop, unlike the texts of the other pages. EndeXfer has the same
    // focus policy but is hidden before a transfer, so Tab passes over it.
    QTest::newRow("page 3") << 3
                            << QStringList{ u"OKBtn"_qs, u"BackBtn"_qs, u"CancelBtn"_qs,
                                            u"UpdateEndetext"_qs };
}

void TestWizard::tabCycle()
{
    QFETCH(int, page);
    QFETCH(QStringList, cycle);
    goToPage(page);
    m_form->OKBtn->setFocus();
    QStringList seen;
    // Two rounds show that the focus wraps around and then repeats the same order. On page 0 the
    // two names give four steps: OKBtn, CancelBtn, OKBtn, CancelBtn.
    for (qsizetype i = 0; i < cycle.size() * 2; ++i) {
        seen << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(seen, cycle + cycle);
}

void TestWizard::readOnlyTexts_data()
{
    QTest::addColumn<QString>("memo");
    QTest::addColumn<int>("page");
    QTest::newRow("Begruessungstext") << u"Begruessungstext"_qs << 0;
    QTest::newRow("Memo1") << u"Memo1"_qs << 1;
    QTest::newRow("Memo2") << u"Memo2"_qs << 2;
    QTest::newRow("UpdateEndetext") << u"UpdateEndetext"_qs << 3;
}

// The user may place the caret, select and copy, but never change the text.
void TestWizard::readOnlyTexts()
{
    QFETCH(QString, memo);
    QFETCH(int, page);
    goToPage(page);
    auto *edit = m_form->findChild<QPlainTextEdit *>(memo);
    const QString before = edit->toPlainText();
    // Gives Ctrl+V something to insert, so that a writable text would visibly change. It also
    // makes sure that the last comparison can pass only if Ctrl+C really replaced the clipboard.
    QApplication::clipboard()->setText(u"pasted"_qs);

    // A scrolling text widget receives mouse events through its viewport, so the click goes there,
    // while the focus is expected on the widget itself.
    QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
    QCOMPARE(QApplication::focusWidget(), edit);
    QTest::keyClicks(edit, u"xyz"_qs);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    // With everything selected, Delete would empty a writable text. The selection must survive
    // this, because Ctrl+C below copies it and has to yield the whole text.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->toPlainText(), before);

    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), before);
}

void TestWizard::definitionTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // Joins the lines with a newline, which is how toPlainText separates paragraphs. Line breaks
    // made by word wrap do not appear there. Blanks at the end of a line count in the comparison,
    // so they must be kept in the rows.
    const auto lines = [](std::initializer_list<const char16_t *> list) {
        QStringList result;
        for (const char16_t *line : list)
            result << QString::fromUtf16(line);
        return result.join(u'\n');
    };
    QTest::newRow("Label1") << u"Label1"_qs << u"Willkommen"_qs;
    QTest::newRow("Label2") << u"Label2"_qs << u"Dateiauswahl"_qs;
    QTest::newRow("Label3") << u"Label3"_qs << u"Empfangsbereitschaft"_qs;
    QTest::newRow("Label4") << u"Label4"_qs << u"Update durchführen"_qs;
    QTest::newRow("Label5") << u"Label5"_qs << u"Fortschritt"_qs;
    QTest::newRow("OKBtn") << u"OKBtn"_qs << u"Weiter >"_qs;
    QTest::newRow("CancelBtn") << u"CancelBtn"_qs << u"Abbrechen"_qs;
    QTest::newRow("BackBtn") << u"BackBtn"_qs << u"< Zurück"_qs;
    QTest::newRow("Button1") << u"Button1"_qs << u"Durchsuchen"_qs;
    QTest::newRow("Begruessungstext")
            << u"Begruessungstext"_qs
            << lines({ u"Mit dieser Software können Sie eine neue Firmware",
                       u"in Ihre Kalvora laden.", u"Die neueste Firmware finden Sie im Internet ",
                       u"unter der Adresse www.kalvora.example/firmware" });
    QTest::newRow("Memo1") << u"Memo1"_qs
                           << lines({ u"Bitte wählen Sie die Firmwaredatei aus.",
                                      u"Diese hat immer die Endung (*.fw)." });
    QTest::newRow("Memo2") << u"Memo2"_qs
                           << lines({ u"Sie müssen die Kalvora nun in die Empfangs-",
                                      u"bereitschaft setzen.",
                                      u"1. Ziehen Sie dazu das Steckernetzteil aus der",
                                      u"   Steckdose und stecken es wieder ein.",
                                      u"   Die LEDs der Kalvora blinken nun gleich-",
                                      u"   zeitig für ca. 5 Sekunden.",
                                      u"2. Heben Sie innerhalb dieser Zeit den Hörer eines",
                                      u"   analogen Telefons der Kalvora ab und legen",
                                      u"   in wieder auf.",
                                      u"   Die LEDs hören auf zu blinken, die Übertragung",
                                      u"   der neuen Firmware kann jetzt gestartet werden.",
                                      u"3. Klicken Sie auf \"Weiter\"" });
    QTest::newRow("UpdateEndetext")
            << u"UpdateEndetext"_qs
            << lines({ u"Starten Sie nun die Übtertragung der Firmware",
                       u"in dem Sie auf \"Start\" klicken. Der Verlauf der ",
                       u"Übertragung wird Ihnen mit dem Fortschrits-", u"balken angezeigt." });
    QTest::newRow("EndeXfer") << u"EndeXfer"_qs
                              << lines({ u"Die Firmware wurde erfolgreich übertragen. ",
                                         u"Ziehen Sie nun das 230V-Netzteil der Kalvora ",
                                         u"für mindestens 15 Sekunden aus der ",
                                         u"Steckdose und stecken Sie es wieder ein. Die ",
                                         u"Kalvora startet jetzt mit der neuen ", u"Firmware." });
    QTest::newRow("FirmwareFile") << u"FirmwareFile"_qs << QString();
}

void TestWizard::definitionTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QObject *control = m_form->findChild<QObject *>(name);
    QVERIFY(control);
    // The row does not say what kind of control it names, so the casts pick the checks. Memos and
    // buttons are also checked for font, and memos for their behaviour as plain read-only text.
    if (auto *memo = qobject_cast<QPlainTextEdit *>(control)) {
        QCOMPARE(memo->toPlainText(), text);
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->frameShape(), QFrame::NoFrame);
        // Just the two memos of page 3 can be reached by Tab; the others take the focus by a
        // click. The rows of tabCycle depend on this.
        const bool tabStop = name == u"UpdateEndetext"_qs || name == u"EndeXfer"_qs;
        QCOMPARE(memo->focusPolicy(), tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        QCOMPARE(memo->font().family(), u"Arial"_qs);
        QCOMPARE(memo->font().pixelSize(), 13);
    } else if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), text);
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->font().family(), u"Tahoma"_qs);
        QCOMPARE(button->font().pixelSize(), 11);
    } else {
        // Reads the text through Qt's property system, so the control's class need not be known
        // here. The row for FirmwareFile, which expects an empty text, ends up in this branch.
        QCOMPARE(control->property("text").toString(), text);
    }
}

void TestWizard::definitionGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    // Controls of each container in creation order: later ones lie above earlier ones.
    const struct
    {
        // Positions are relative to the parent, so the controls on a page count from the page's
        // corner. Some areas overlap: Image1 covers columns 0 to 144 and the pages start at 144,
        // and BackBtn ends at 328, where OKBtn begins. The stacking order therefore decides what
        // is seen there.
        const char16_t *name, *parent;
        int x, y, w, h;
    } rows[] = {
        { u"Image1", u"SDIAppForm", 0, 0, 145, 297 },
        { u"Update", u"SDIAppForm", 144, 0, 353, 297 },
        { u"Dateiauswahl", u"SDIAppForm", 144, 0, 353, 297 },
        { u"Empfangsbereitschaft", u"SDIAppForm", 144, 0, 353, 297 },
        { u"Begruessung", u"SDIAppForm", 144, 0, 353, 297 },
        { u"OKBtn", u"SDIAppForm", 328, 316, 73, 25 },
        { u"CancelBtn", u"SDIAppForm", 414, 316, 75, 25 },
        { u"BackBtn", u"SDIAppForm", 256, 316, 73, 25 },
        { u"Begruessungstext", u"Begruessung", 24, 80, 313, 185 },
        { u"Memo1", u"Dateiauswahl", 24, 72, 241, 41 },
        { u"FirmwareFile", u"Dateiauswahl", 28, 136, 277, 24 },
        { u"Button1", u"Dateiauswahl", 120, 176, 99, 25 },
        { u"Memo2", u"Empfangsbereitschaft", 24, 80, 313, 193 },
        { u"Fortschritt", u"Update", 32, 96, 265, 16 },
        { u"UpdateEndetext", u"Update", 24, 144, 289, 73 },
        { u"EndeXfer", u"Update", 24, 168, 289, 105 },
    };
    for (const auto &row : rows) {
        // The temporary UTF-8 string lives until the end of the statement, and newRow copies the
        // tag, so the pointer is not used after that.
        QTest::newRow(QString::fromUtf16(row.name).toUtf8().constData())
                << QString::fromUtf16(row.name) << QString::fromUtf16(row.parent)
                << QRect(row.x, row.y, row.w, row.h);
    }
}

void TestWizard::definitionGeometry()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    // The search includes children of children, so controls on the pages are found as well. The
    // direct parent is therefore compared separately.
    auto *control = m_form->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);

    // Must list the window's controls in the same order as the rows of definitionGeometry_data.
    static const QStringList windowOrder{ u"Image1"_qs,       u"Update"_qs,
                                          u"Dateiauswahl"_qs, u"Empfangsbereitschaft"_qs,
                                          u"Begruessung"_qs,  u"OKBtn"_qs,
                                          u"CancelBtn"_qs,    u"BackBtn"_qs };
    if (parent == u"SDIAppForm"_qs) {
        QStringList stacking;
        // Qt keeps children in stacking order and moves a widget within the list when it is raised
        // or lowered. This finds a wrong creation order as well as a later raise. Children with
        // names not in the list are ignored.
        for (QObject *child : m_form->children()) {
            if (child->isWidgetType() && windowOrder.contains(child->objectName()))
                stacking << child->objectName();
        }
        QCOMPARE(stacking, windowOrder);
    }
}

// The desktop's close command (Alt+F4) ends the event loop like Cancel does, on any page.
void TestWizard::desktopCloseEndsProgram()
{
    goToPage(2);
    // The timer fires only once exec below is running, so the close happens inside the event loop
    // that it has to end.
    QTimer::singleShot(0, m_form.get(), [this] { QVERIFY(m_form->close()); });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    // If closing does not end the loop, this ends it after 10 seconds with code 1, so that the
    // comparison with 0 fails and the test does not hang.
    connect(&failsafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    failsafe.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!m_form->isVisible());
}

QTEST_MAIN(TestWizard)
#include "tst_wizard.moc"

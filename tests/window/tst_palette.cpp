/*
 * Opens the wizard under three colour themes and checks on each of its four pages that the visible
 * texts contrast enough with what lies behind them. textsStandOut sets the application palette,
 * builds a window under it, goes to the page and walks the child widgets, taking text and
 * background from the palette roles that suit the widget's kind. The palette is shared by the
 * whole application, so cleanup puts the standard one back after each row.
 */
#include "app/main.h"
#include "tests/guisupport/wizardfixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <cmath>
#include <memory>

namespace {
using Form = TSDIAppForm;

// Relative luminance, from 0 for black to 1 for white. The three weights add up to 1, so a grey
// has the luminance of its single channel value.
double luminance(const QColor &c)
{
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Contrast ratio as the web accessibility guidelines define it: 1 (none) to 21 (black on white).
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Example: the
    // dark theme's text 0xee has luminance 0.855 and its base 0x2a has 0.023, giving 0.905 /
    // 0.073, about 12.4.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a widget's own background shows: its own when it fills it, else its parents'.
QColor backgroundBehind(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        // A widget that does not fill its background lets its parent show through; the search ends
        // at the window at the latest.
        if (w->autoFillBackground() || w->isWindow())
            return w->palette().color(w->backgroundRole());
    }
    return {};
}

QPalette themePalette(const QString &theme)
{
    // "light" matches neither branch below and is therefore the style's standard palette
    // unchanged.
    QPalette p = QApplication::style()->standardPalette();
    const auto set = [&p](QPalette::ColorRole role, const QColor &c) {
        // The disabled group keeps its standard colours.
        for (auto group : { QPalette::Active, QPalette::Inactive })
            p.setColor(group, role, c);
    };
    if (theme == u"dark"_qs) {
        set(QPalette::Window, QColor(0x35, 0x35, 0x35));
        set(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        set(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
        set(QPalette::Text, QColor(0xee, 0xee, 0xee));
        set(QPalette::Button, QColor(0x45, 0x45, 0x45));
        set(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    } else if (theme == u"high contrast"_qs) {
        set(QPalette::Window, Qt::black);
        set(QPalette::WindowText, Qt::white);
        set(QPalette::Base, Qt::black);
        set(QPalette::Text, Qt::yellow);
        set(QPalette::Button, Qt::black);
        set(QPalette::ButtonText, Qt::white);
        set(QPalette::Highlight, Qt::cyan);
        set(QPalette::HighlightedText, Qt::black);
    }
    return p;
}
} // namespace

// Whatever the desktop's colours, every text of every page stands out from what lies behind it.
class TestPalette : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void textsStandOut_data();
    void textsStandOut();

private:
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestPalette::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_firmware = m_dir.filePath(u"update.fw"_qs);
    QVERIFY(writeFile(m_firmware, "kvr1 firmware image"));
}

void TestPalette::cleanup()
{
    QApplication::setPalette(QApplication::style()->standardPalette());
}

void TestPalette::textsStandOut_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("page");
    for (const QString &theme : { u"light"_qs, u"dark"_qs, u"high contrast"_qs }) {
        for (int page = 0; page <= 3; ++page)
            QTest::addRow("%s, page %d", qPrintable(theme), page) << theme << page;
    }
}

void TestPalette::textsStandOut()
{
    QFETCH(QString, theme);
    QFETCH(int, page);
    // Set before the window is built, so that the window is created under the theme rather than
    // switched to it.
    QApplication::setPalette(themePalette(theme));
    const std::unique_ptr<Form> form = openLocalWizard();
    QVERIFY(form);
    QVERIFY(goToPage(*form, page, m_firmware));
    if (page == 3)
        form->EndeXfer->show(); // the completion text shares the page

    int checked = 0;
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        // Widgets on the pages not shown count as invisible, which limits the check to the current
        // page.
        if (!widget->isVisible())
            continue;
        QColor text, behind;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->palette().color(label->foregroundRole());
            behind = backgroundBehind(label);
        } else if (qobject_cast<QPlainTextEdit *>(widget) || qobject_cast<QLineEdit *>(widget)) {
            text = widget->palette().color(QPalette::Text);
            behind = widget->palette().color(QPalette::Base);
        } else if (qobject_cast<QPushButton *>(widget)) {
            text = widget->palette().color(QPalette::ButtonText);
            behind = widget->palette().color(QPalette::Button);
        } else {
            // Containers and the inner parts of the text widgets have no text of their own to
            // judge.
            continue;
        }
        ++checked;
        // 4.5 is the guidelines' minimum for text of normal size.
        QVERIFY2(contrast(text, behind) >= 4.5,
                 qPrintable(u"%1: text %2 on %3"_qs.arg(widget->objectName(), text.name(),
                                                        behind.name())));
        // The white panels are as on a light desktop: black text on white.
        if (widget->parentWidget() != form.get() && !qobject_cast<QPushButton *>(widget)) {
            QCOMPARE(behind, QColor(Qt::white));
            QCOMPARE(text, QColor(Qt::black));
        }
    }
    // Guards against a loop that found nothing to check and would pass for that reason.
    QVERIFY(checked >= 4); // heading, text and the two buttons at least
}

QTEST_MAIN(TestPalette)
#include "tst_palette.moc"

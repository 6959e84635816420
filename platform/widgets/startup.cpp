#include "startup.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>

const char NoDisplayMessage[] =
        "Keine grafische Anzeige gefunden: Starten Sie das Programm in einer Desktop-Sitzung "
        "oder mit xvfb-run.";

namespace {
struct HeldMessage
{
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};

QList<HeldMessage> &heldMessages()
{
    static QList<HeldMessage> messages;
    return messages;
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        // Qt gives up only when it has no platform to show windows on.
        std::fprintf(stderr, "%s\n", NoDisplayMessage);
        std::fflush(stderr);
        std::_Exit(1);
    }
    heldMessages().append(
            { type, context.file, context.function, context.category, context.line, text });
}
} // namespace

std::unique_ptr<QApplication> createApplication(const char *programName)
{
    // QApplication keeps references to both for its whole life.
    static int argc = 1;
    static char *argv[] = { const_cast<char *>(programName), nullptr };

    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage &m : std::as_const(heldMessages())) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(),
                                         m.category.constData());
        if (previous)
            previous(m.type, context, m.text);
        else
            qt_message_output(m.type, context, m.text);
    }
    heldMessages().clear();
    return application;
}

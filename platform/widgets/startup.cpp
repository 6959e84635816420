#include "startup.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_LINUX
#  include <sys/stat.h>
#  include <unistd.h>
#endif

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

#ifdef Q_OS_LINUX
// Where no session bus runs, libdbus would have one started for Qt (dbus-launch --autolaunch, where
// dbus-x11 is installed): a daemon that outlives the program and files in the user's home. The
// program needs no bus, and Qt's users of it do without one. A bus is found as libdbus finds it: the
// address in the environment, or this user's socket in the runtime folder.
void doWithoutStartedBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    struct stat bus = {};
    if (!runtimeDir.isEmpty() && ::stat(QByteArray(runtimeDir + "/bus").constData(), &bus) == 0
        && S_ISSOCK(bus.st_mode) && bus.st_uid == ::getuid())
        return;
    // libdbus's address for "no bus": a connection to it fails at once, nothing is started.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}
#endif
} // namespace

std::unique_ptr<QApplication> createApplication(const char *programName)
{
#ifdef Q_OS_LINUX
    doWithoutStartedBus();
#endif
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

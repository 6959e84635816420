#include "app/filedrop.h"

#include "firmware/firmwarefile.h"

#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSysInfo>
#include <QUrl>

namespace {
// A file manager that offers no URI list may still put a file: URI into the text.
std::optional<QUrl> fileUriText(const QMimeData &data)
{
    if (!data.hasText())
        return std::nullopt;
    const QString text = data.text().trimmed();
    if (text.contains(u'\n') || !text.startsWith(u"file:"_qs, Qt::CaseInsensitive))
        return std::nullopt;
    const QUrl url(text);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

bool namesFiles(const QMimeData &data)
{
    return data.hasUrls() || fileUriText(data);
}

#ifndef Q_OS_WIN
// A file: URI may name its computer; only this one's files are files here.
bool namesThisComputer(const QString &host)
{
    if (host.isEmpty() || host.compare(u"localhost"_qs, Qt::CaseInsensitive) == 0)
        return true;
    const QString self = QSysInfo::machineHostName();
    return !self.isEmpty()
            && (host.compare(self, Qt::CaseInsensitive) == 0
                || host.compare(self.section(u'.', 0, 0), Qt::CaseInsensitive) == 0);
}
#endif

// The path the data names, from its form alone; nothing is asked of the file system.
std::optional<QString> namedPath(const QMimeData &data)
{
    QList<QUrl> urls = data.urls();
    if (!data.hasUrls()) {
        if (const auto url = fileUriText(data))
            urls = { *url };
    }
    if (urls.size() != 1 || !urls.constFirst().isLocalFile())
        return std::nullopt;
    QUrl url = urls.constFirst();
#ifdef Q_OS_WIN
    // file://server/share/… is the network share \\server\share\…, as the file dialog takes it.
#else
    // Here "//host/path" would be the local /host/path.
    if (!namesThisComputer(url.host()))
        return std::nullopt;
    url.setHost(QString());
#endif
    const QString path = url.toLocalFile();
    if (path.isEmpty())
        return std::nullopt;
    return QDir::toNativeSeparators(path);
}
} // namespace

std::optional<QString> droppedLocalFile(const QMimeData &data)
{
    const std::optional<QString> path = namedPath(data);
    if (!path || !FileExists(*path))
        return std::nullopt;
    return path;
}

FileDropTarget::FileDropTarget(QWidget *area, QLineEdit *field) : QObject(area), m_field(field)
{
    area->setAcceptDrops(true);
    area->installEventFilter(this);
    for (QWidget *child : area->findChildren<QWidget *>())
        child->installEventFilter(this);
}

bool FileDropTarget::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // QDragEnterEvent and QDragMoveEvent are drop events too.
    auto *drop = static_cast<QDropEvent *>(event);
    const QMimeData *data = drop->mimeData();
    if (!data || !namesFiles(*data)) {
        if (watched == m_field)
            return false;
        drop->ignore();
        return true;
    }
    // Only ever copy: a source that is offered a move may delete its file after the drop. While
    // the drag moves, only the form of what it names is looked at; the file itself once, at the
    // drop (on a network share, each look may wait on the network).
    const std::optional<QString> path =
            type == QEvent::Drop ? droppedLocalFile(*data) : namedPath(*data);
    if (!path || !(drop->possibleActions() & Qt::CopyAction)) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop) {
        m_field->selectAll();
        m_field->insert(*path);
    }
    return true;
}

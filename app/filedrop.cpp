#include "app/filedrop.h"

#include "firmware/firmwarefile.h"

#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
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
} // namespace

std::optional<QString> droppedLocalFile(const QMimeData &data)
{
    QList<QUrl> urls = data.urls();
    if (!data.hasUrls()) {
        if (const auto url = fileUriText(data))
            urls = { *url };
    }
    if (urls.size() != 1 || !urls.constFirst().isLocalFile())
        return std::nullopt;
    const QString path = urls.constFirst().toLocalFile();
    if (!FileExists(path))
        return std::nullopt;
    return QDir::toNativeSeparators(path);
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
    // Only ever copy: a source that is offered a move may delete its file after the drop.
    const std::optional<QString> path = droppedLocalFile(*data);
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

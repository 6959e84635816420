#include "picturebox.h"

#include "jpegpicture.h"

#include <QFile>
#include <QPainter>

namespace {

QImage decode(const QString &path)
{
    QFile file(path);
    JpegPicture jpeg;
    if (file.open(QIODevice::ReadOnly) && jpeg.loadFromData(file.readAll()))
        return jpeg.image();
    return QImage();
}

// Qt's naming for high-resolution twins: "name@2x.ext" beside "name.ext".
QString twinPath(const QString &path)
{
    const QString suffix = u"@2x"_qs;
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot <= path.lastIndexOf(u'/'))
        return path + suffix;
    return path.left(dot) + suffix + path.mid(dot);
}

} // namespace

PictureBox::PictureBox(QWidget *parent) : QWidget(parent) { }

void PictureBox::setPictureResource(const QString &path)
{
    m_pictureResource = path;
    m_picture = QImage();
    m_picture2x = QImage();
    m_decoded = false;
    m_decoded2x = false;
    update();
}

QImage PictureBox::picture(qreal devicePixelRatio) const
{
    if (devicePixelRatio > 1) {
        if (!m_decoded2x) {
            m_decoded2x = true;
            m_picture2x = decode(twinPath(m_pictureResource));
            m_picture2x.setDevicePixelRatio(2);
        }
        if (!m_picture2x.isNull())
            return m_picture2x;
    }
    if (!m_decoded) {
        m_decoded = true;
        m_picture = decode(m_pictureResource);
    }
    return m_picture;
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Device pixels per logical pixel: the screen's scaling, or that of the image render() paints in.
    const qreal ratio = painter.deviceTransform().mapRect(QRectF(0, 0, 1, 1)).width();
    const QImage image = picture(ratio);
    if (image.isNull())
        return;
    // At 150 % the twin is scaled down; without smoothing its lines would break up.
    if (image.devicePixelRatio() != ratio)
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(0, 0, image);
}

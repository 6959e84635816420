#include "jpegpicture.h"

#include <QIODevice>
#include <QImageReader>

#include <cstring>

namespace {

// The JPEG decoder asks for more data only before it has met the end-of-image marker; when the
// data has run out by then it makes up the rest of the picture. A read at the end of the data
// therefore means the file was cut short. (A plain device: the reader takes a QBuffer's bytes
// directly, bypassing its reads.)
class EndWatchingDevice : public QIODevice
{
public:
    explicit EndWatchingDevice(const QByteArray &data) : m_data(data) { }
    bool ranOut() const { return m_ranOut; }
    qint64 size() const override { return m_data.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, m_data.size() - pos());
        if (count <= 0) {
            m_ranOut = m_ranOut || maxSize > 0;
            return count < 0 ? -1 : 0;
        }
        std::memcpy(data, m_data.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_data;
    bool m_ranOut = false;
};

} // namespace

bool JpegPicture::loadFromData(const QByteArray &data)
{
    m_image = QImage();
    EndWatchingDevice device(data);
    if (!device.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    QImageReader reader(&device, "jpeg");
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (size.isEmpty() || size.width() > MaxSide || size.height() > MaxSide
        || qint64(size.width()) * size.height() > MaxPixels)
        return false;
    const QImage decoded = reader.read();
    if (decoded.isNull() || device.ranOut() || decoded.size() != size)
        return false;
    m_image = decoded.convertToFormat(QImage::Format_RGB888);
    return !m_image.isNull();
}

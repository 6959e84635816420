#include "jpegpicture.h"

#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// A damaged progressive file can announce thousands of tiny scans; real pictures have about ten.
constexpr int MaxScans = 1000;

struct ErrorManager
{
    jpeg_error_mgr base;
    jmp_buf jump;
};

[[noreturn]] void failDecoding(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level)
{
    // Level -1 is a warning about corrupt or missing data, after which libjpeg would carry on
    // with made-up pixels.
    if (level < 0)
        failDecoding(cinfo);
}

void outputMessage(j_common_ptr) { }

void limitScans(j_common_ptr cinfo)
{
    auto *dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_scan_number > MaxScans)
        failDecoding(cinfo);
}

// Everything that can end in a longjmp happens in here. It owns no object with a destructor, so
// the jump skips none; the image it fills is not an automatic object of the function that called
// setjmp.
bool decode(j_decompress_ptr cinfo, const QByteArray &data, QImage &out)
{
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char *>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    if (cinfo->image_width == 0 || cinfo->image_height == 0
        || cinfo->image_width > JpegPicture::MaxSide || cinfo->image_height > JpegPicture::MaxSide
        || qint64(cinfo->image_width) * cinfo->image_height > JpegPicture::MaxPixels)
        return false;
    if (cinfo->jpeg_color_space == JCS_GRAYSCALE)
        cinfo->out_color_space = JCS_RGB;
    if (cinfo->out_color_space != JCS_RGB)
        return false;

    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != 3)
        return false;
    out = QImage(int(cinfo->output_width), int(cinfo->output_height), QImage::Format_RGB888);
    if (out.isNull())
        return false;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = out.scanLine(int(cinfo->output_scanline));
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

} // namespace

bool JpegPicture::loadFromData(const QByteArray &data)
{
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    jpeg_progress_mgr progress;

    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = failDecoding;
    errors.base.emit_message = emitMessage;
    errors.base.output_message = outputMessage;
    progress.progress_monitor = limitScans;

    volatile bool ok = false;
    if (setjmp(errors.jump) == 0) {
        jpeg_create_decompress(&cinfo);
        cinfo.progress = &progress;
        ok = decode(&cinfo, data, m_image);
    }
    jpeg_destroy_decompress(&cinfo);

    if (!ok)
        m_image = QImage();
    return ok;
}

#pragma once

#include <QLoggingCategory>

// The FTP client's support log: QT_LOGGING_RULES="kalvora.ftp.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcFtp)

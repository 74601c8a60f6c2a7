/*
 * Walks a fixed preference list against the fonts the system reports and makes the first match the
 * application font, so the list's order alone decides between several installed families.
 */
#include "ui/theme/interface_font.h"

#include "utils/logging.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace interface_font {

const QStringList &families()
{
    static const QStringList list = {QStringLiteral("PingFang SC"),      QStringLiteral("Source Han Sans CN"),
                                     QStringLiteral("Microsoft YaHei"),  QStringLiteral("Noto Sans CJK SC"),
                                     QStringLiteral("Noto Sans SC"),     QStringLiteral("SimHei"),
                                     QStringLiteral("Arial")};
    return list;
}

QString installed_family()
{
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : families()) {
        // The spelling from families() is returned, not the database's: an installed "simhei"
        // yields "SimHei".
        if (installed.contains(family, Qt::CaseInsensitive))
            return family;
    }
    return {};
}

QString apply(QApplication &app, int point_size)
{
    const QString family = installed_family();
    if (family.isEmpty()) {
        // Starts from the current application font so that only the size changes; the empty result
        // tells the caller that no listed family was found.
        QFont fallback = QApplication::font();
        fallback.setPointSize(point_size);
        app.setFont(fallback);
        qCWarning(lcMain).noquote() << QStringLiteral("未找到指定字体，使用系统默认字体");
        return {};
    }
    app.setFont(QFont(family, point_size));
    qCInfo(lcMain).noquote() << QStringLiteral("使用字体: ") + family;
    return family;
}

} // namespace interface_font

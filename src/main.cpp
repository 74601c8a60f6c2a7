// Entry point: the start-up sequence.
#include "utils/app_info.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QTranslator>

#include <exception>
#include <memory>

namespace {

void choose_font(QApplication &app)
{
    const QStringList families = {QStringLiteral("PingFang SC"), QStringLiteral("Source Han Sans CN"),
                                  QStringLiteral("Microsoft YaHei"), QStringLiteral("SimHei"),
                                  QStringLiteral("Arial")};
    for (const QString &family : families) {
        QFont font(family, 12);
        if (QFontInfo(font).exactMatch()) {
            app.setFont(font);
            qCInfo(lcMain).noquote() << QStringLiteral("使用字体: ") + family;
            return;
        }
    }
    QFont fallback = QApplication::font();
    fallback.setPointSize(12);
    app.setFont(fallback);
    qCWarning(lcMain).noquote() << QStringLiteral("未找到指定字体，使用系统默认字体");
}

int run(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setAttribute(Qt::AA_DontShowIconsInMenus, false);

    QApplication::setApplicationName(app_info::get_app_name());
    QApplication::setApplicationVersion(app_info::get_version());
    QApplication::setOrganizationName(app_info::get_organization());
    jsonutil::register_metatype();

    choose_font(app);
    QApplication::setWindowIcon(QIcon(paths::get_logo_path()));


    qCInfo(lcMain).noquote() << QStringLiteral("应用程序启动成功");
    const QFont font = QApplication::font();
    qCInfo(lcMain).noquote() << QStringLiteral("当前字体: %1 %2pt").arg(font.family()).arg(font.pointSize());

    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    logging::install();
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        qCCritical(lcMain).noquote() << QStringLiteral("应用程序启动失败: ") + QString::fromUtf8(e.what());
        return 1;
    }
}

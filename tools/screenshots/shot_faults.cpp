// What start-up tells the nurse after it set a damaged file aside.
#include "shot_registry.h"

#include "ui/startup.h"

#include <QMessageBox>

REGISTER_SHOT(startup_notice, [](ShotContext &) -> QWidget * {
    return startup::notice_box(
        nullptr, {QStringLiteral("历史数据库已损坏，已另存为 dashboard.db.damaged-20251204-083005，并已新建历史数据库。"),
                  QStringLiteral("配置文件无法读取，已另存为 config.json.broken-20251204-083005，本次使用默认设置。")});
})

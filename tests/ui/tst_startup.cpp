// Start-up steps that stop the program before any window opens.
#include "db/migration_manager.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/startup.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>
#include <QAbstractButton>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QtTest>

#include <SQLiteCpp/SQLiteCpp.h>

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void random_bytes_database_stops_start_up()
    {
        TempEnv env;
        const QString db = paths::get_db_path();
        QFile file(db);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray junk(64 * 1024, '\0');
        QRandomGenerator gen(42);
        for (char &c : junk)
            c = static_cast<char>(gen.bounded(256));
        file.write(junk);
        file.close();
        logging::install(env.path(QStringLiteral("dashboard.log")));

        QVERIFY(startup::install_qt_translation());
        QString title;
        QString text;
        QString button;
        // The box is modal: read it and close it from the event loop it runs.
        when_shown<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                button = ok->text();
            box->accept();
        });
        QVERIFY(!startup::migrate_database(db));
        logging::uninstall();

        QCOMPARE(title, QStringLiteral("数据库错误"));
        QVERIFY2(text.startsWith(QStringLiteral("数据库迁移失败：")), qPrintable(text));
        // Qt's own button text in Chinese, not "OK".
        QCOMPARE(button, QStringLiteral("确定"));
        QFile log(env.path(QStringLiteral("dashboard.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains(QStringLiteral(" - main - ERROR - 数据库迁移失败: ")));
        // Nothing was written over the unreadable file.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), junk);
    }

    void new_database_is_migrated()
    {
        TempEnv env;
        const QString db = paths::get_db_path();
        QVERIFY(startup::migrate_database(db));
        SQLite::Database check(db.toStdString());
        QCOMPARE(db::get_user_version(check), 101);
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"

// Start-up steps that stop the program before any window opens.
#include "db/damaged_database.h"
#include "db/migration_manager.h"
#include "support/fake_clock.h"
#include "support/file_mode.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/startup.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QLockFile>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

#include <SQLiteCpp/SQLiteCpp.h>

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // A file that is no database at all would stop every start: it is set
    // aside whole, a new history begins and the nurse is told where it went.
    void damaged_database_is_set_aside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QByteArray junk(64 * 1024, '\0');
        QRandomGenerator gen(42);
        for (char &c : junk)
            c = static_cast<char>(gen.bounded(256));
        QTest::newRow("random bytes") << junk;
        QTest::newRow("a text file") << QByteArray("not a database\n").repeated(100);
        // The right header and nothing behind it.
        QTest::newRow("header only") << QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\x01');
    }

    void damaged_database_is_set_aside()
    {
        QFETCH(QByteArray, content);
        TempEnv env;
        FakeClock clock(static_cast<double>(QDateTime(QDate(2025, 12, 4), QTime(8, 30, 5)).toSecsSinceEpoch()));
        const QString db = paths::get_db_path();
        QFile file(db);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QVERIFY(db::is_damaged(db));
        logging::install(env.path(QStringLiteral("dashboard.log")));

        QString notice;
        // No box may stop the start; one that did would be closed here and counted.
        bool boxed = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, &closer, [&boxed] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                boxed = true;
                modal->close();
            }
        });
        closer.start(20);
        const bool started = startup::migrate_database(db, 101, &notice);
        closer.stop();
        logging::uninstall();

        QVERIFY(started);
        QVERIFY(!boxed);
        const QString aside = db + QStringLiteral(".damaged-20251204-083005");
        QFile kept(aside);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        QCOMPARE(file_mode(aside), 0600);
        QVERIFY2(notice.contains(QStringLiteral("dashboard.db.damaged-20251204-083005")), qPrintable(notice));
        SQLite::Database check(db.toStdString());
        QCOMPARE(db::get_user_version(check), 101);
        QFile log(env.path(QStringLiteral("dashboard.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains(QStringLiteral("损坏的数据库已另存为: ") + aside));
    }

    // A valid database whose migration fails still stops start-up with the
    // box, and nothing is set aside or written over.
    void failing_migration_of_a_valid_database_stops_start_up()
    {
        TempEnv env;
        const QString db = paths::get_db_path();
        {
            // A view where a table belongs: the schema's indexes cannot be made on it.
            SQLite::Database valid(db.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            valid.exec("CREATE VIEW device_data AS SELECT 'aa' AS mac_address, 1.0 AS timestamp, 'temp' AS data_type");
        }
        QVERIFY(!db::is_damaged(db));
        QFile file(db);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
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
        QString notice;
        QVERIFY(!startup::migrate_database(db, 101, &notice));
        logging::uninstall();

        QCOMPARE(title, QStringLiteral("数据库错误"));
        QVERIFY2(text.startsWith(QStringLiteral("数据库迁移失败：")), qPrintable(text));
        // Qt's own button text in Chinese, not "OK".
        QCOMPARE(button, QStringLiteral("确定"));
        QVERIFY(notice.isEmpty());
        QFile log(env.path(QStringLiteral("dashboard.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains(QStringLiteral(" - main - ERROR - 数据库迁移失败: ")));
        QVERIFY(QDir(QFileInfo(db).absolutePath()).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // What start-up had to repair is shown on the window it opens, without
    // holding up the event loop.
    void notices_are_shown_on_the_window()
    {
        QWidget window;
        window.show();
        startup::show_notices(&window, {QStringLiteral("第一条"), QStringLiteral("第二条")});
        auto *box = window.findChild<QMessageBox *>(QStringLiteral("startup_notice_box"));
        QVERIFY(box);
        QVERIFY(QTest::qWaitFor([box] { return box->isVisible(); }, 5000));
        QCOMPARE(box->text(), QStringLiteral("第一条\n\n第二条"));
        box->accept();
        startup::show_notices(&window, {});
        QVERIFY(QTest::qWaitFor([&] { return !window.findChild<QMessageBox *>(QStringLiteral("startup_notice_box")); }, 5000));
    }

    // A data directory in use: the second taker is shown who holds it and
    // gets no lock; the holder's lock file stays as it was. Another
    // directory, or the same one once released, is taken at once.
    void data_dir_in_use_is_refused_with_the_box()
    {
        TempEnv env;
        const QString data_dir = paths::data_dir();
        std::unique_ptr<QLockFile> held;
        QVERIFY(startup::lock_data_dir(data_dir, &held));
        QVERIFY(held && held->isLocked());
        const QString lock_path = startup::lock_file_path(data_dir);
        QCOMPARE(file_mode(lock_path), 0600);
        QFile lock_file(lock_path);
        QVERIFY(lock_file.open(QIODevice::ReadOnly));
        const QByteArray holder = lock_file.readAll();
        lock_file.close();

        QVERIFY(startup::install_qt_translation());
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        when_shown<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->accept();
        });
        std::unique_ptr<QLockFile> second;
        QVERIFY(!startup::lock_data_dir(data_dir, &second));
        QVERIFY(!second);
        QCOMPARE(title, QStringLiteral("程序已在运行"));
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY2(text.contains(QStringLiteral("已在运行（进程 %1）").arg(QCoreApplication::applicationPid())), qPrintable(text));
        QVERIFY2(text.contains(data_dir), qPrintable(text));
        QVERIFY(held->isLocked());
        QVERIFY(lock_file.open(QIODevice::ReadOnly));
        QCOMPARE(lock_file.readAll(), holder);
        lock_file.close();

        std::unique_ptr<QLockFile> elsewhere;
        QVERIFY(QDir().mkpath(env.path(QStringLiteral("other-data"))));
        QVERIFY(startup::lock_data_dir(env.path(QStringLiteral("other-data")), &elsewhere));
        QVERIFY(elsewhere && elsewhere->isLocked());
        held.reset();
        QVERIFY(!QFileInfo::exists(lock_path));
        QVERIFY(startup::lock_data_dir(data_dir, &second));
        QVERIFY(second && second->isLocked());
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

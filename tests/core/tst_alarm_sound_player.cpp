// The alarm sound player on the dummy audio driver.
#include "core/alarm_sound_player.h"
#include "support/temp_env.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// One second of a 440 Hz square wave as 16-bit mono PCM WAV.
QByteArray make_wav()
{
    const int rate = 22050;
    QByteArray pcm;
    QDataStream pcm_out(&pcm, QIODevice::WriteOnly);
    pcm_out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < rate; ++i)
        pcm_out << static_cast<qint16>((i / 25) % 2 ? 8000 : -8000);

    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << static_cast<quint32>(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << static_cast<quint32>(pcm.size());
    out.writeRawData(pcm.constData(), static_cast<int>(pcm.size()));
    return wav;
}

} // namespace

class TestAlarmSoundPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("SDL_AUDIODRIVER", "dummy"); }

    void plays_loops_and_is_not_restarted()
    {
        TempEnv env;
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        QDir().mkpath(env.path(QStringLiteral("Assets")));
        QFile soft(env.path(QStringLiteral("Assets/alarm_soft.mp3")));
        QVERIFY(soft.open(QIODevice::WriteOnly));
        soft.write(make_wav());
        soft.close();

        AlarmSoundPlayer player;
        QVERIFY(!player.is_playing());
        QVERIFY(player.play(QStringLiteral("soft")));
        QVERIFY(player.is_playing());
        // Looping: still playing after the one-second file would have ended.
        QTest::qWait(1300);
        QVERIFY(player.is_playing());
        // A running sound is neither restarted nor switched to the other file.
        QVERIFY(!player.play(QStringLiteral("strong")));
        QVERIFY(!player.play(QStringLiteral("soft")));
        QVERIFY(player.is_playing());
        player.stop();
        QVERIFY(!player.is_playing());

        // The strong file is missing: nothing plays, nothing fails loudly.
        QVERIFY(!player.play(QStringLiteral("strong")));
        QVERIFY(!player.is_playing());
        qunsetenv("DASHBOARD_RESOURCE_ROOT");
    }

    void file_choice_by_alarm_type_data()
    {
        QTest::addColumn<QString>("alarm_type");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("soft") << QStringLiteral("soft") << QStringLiteral("alarm_soft.mp3");
        QTest::newRow("strong") << QStringLiteral("strong") << QStringLiteral("alarm_strong.mp3");
        QTest::newRow("unknown is soft") << QStringLiteral("loud") << QStringLiteral("alarm_soft.mp3");
    }

    void file_choice_by_alarm_type()
    {
        QFETCH(QString, alarm_type);
        QFETCH(QString, file_name);
        QVERIFY(AlarmSoundPlayer::sound_file_for(alarm_type).endsWith(QStringLiteral("/Assets/") + file_name));
    }

    void shipped_sounds_play()
    {
        // The committed sounds decode on this machine's SDL2_mixer.
        for (const QString &type : {QStringLiteral("soft"), QStringLiteral("strong")}) {
            const QString file = AlarmSoundPlayer::sound_file_for(type);
            QVERIFY2(QFile::exists(file), qPrintable(file));
            AlarmSoundPlayer player;
            QVERIFY2(player.play(type), qPrintable(file));
            QVERIFY(player.is_playing());
            player.stop();
        }
    }
};

QTEST_GUILESS_MAIN(TestAlarmSoundPlayer)
#include "tst_alarm_sound_player.moc"

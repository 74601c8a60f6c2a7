// Toggle switch: the knob slide and its reversal, the painted face in each
// state, and the fixed size.
#include "ui/widgets/toggle_switch.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QImage>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Track colours the painted pixels are compared with. They repeat the expected defaults instead of
// reading them from the widget, so a changed default shows up as a failing test.
const QColor ON(0x5B8DEF);
const QColor OFF(0xD1D5DB);
// White knob under the black alpha-30 shade.
const QColor KNOB_SHADED(225, 225, 225);

// Knob centre for a position; samples sit well inside the circle.
QPoint knob_centre(qreal position)
{
    // Position 0 gives (18, 18) and position 1 gives (46, 18), both on the middle row of the 36 px
    // high face. The same formula finds the bare track: the centre for the opposite position lies
    // at the end the knob has left.
    return QPoint(int(3 + 28 * position) + 15, 18);
}

// Compares red, green and blue separately and ignores alpha. The tolerance is per channel, so with
// the default of 3 a pixel of (228, 225, 222) still matches KNOB_SHADED.
bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Text for failure messages in the form #AARRGGBB, so a wrong pixel can be read straight from the
// test log.
QString describe(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// Runs the slide to its end without waiting for real time.
void finish(ToggleSwitch &toggle)
{
    // Jumping to the full duration writes the end value and stops the animation in the same call.
    // When no slide is running, for example because the state did not change, nothing is touched
    // and the knob stays where it is.
    QPropertyAnimation *animation = toggle.animation();
    if (animation->state() == QAbstractAnimation::Running)
        animation->setCurrentTime(animation->duration());
}

} // namespace

// Every test builds its own switch, so no state passes between them. Slides are driven by setting
// the animation's current time directly, which updates circle_position at once; apart from the
// layout test nothing has to be shown on screen, since grab() renders a hidden widget too.
// Functions ending in _data supply the rows for the test of the same name.
class TestToggleSwitch : public QObject
{
    Q_OBJECT

private slots:
    void construction()
    {
        ToggleSwitch toggle;
        QCOMPARE(toggle.circle_position(), 0.0);
        // Reads the position through the meta-object as well, because the animation writes it by
        // property name and would have no effect if the name were not a declared property.
        QCOMPARE(toggle.property("circle_position").toDouble(), 0.0);
        QCOMPARE(toggle.size(), QSize(64, 36));
        QCOMPARE(toggle.minimumSize(), QSize(64, 36));
        QCOMPARE(toggle.maximumSize(), QSize(64, 36));
        QCOMPARE(toggle.sizeHint(), QSize(64, 36));
        QCOMPARE(toggle.minimumSizeHint(), QSize(64, 36));
        QCOMPARE(toggle.cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(toggle.animation()->duration(), 200);
        QCOMPARE(toggle.animation()->easingCurve().type(), QEasingCurve::InOutCubic);
        QCOMPARE(toggle.animation()->propertyName(), QByteArrayLiteral("circle_position"));
        QCOMPARE(toggle.animation()->targetObject(), &toggle);
    }

    // Checking a new switch slides the knob from the left end.
    void slide_follows_state()
    {
        ToggleSwitch toggle;
        toggle.setChecked(true);
        QPropertyAnimation *animation = toggle.animation();
        // The animation must already run when setChecked returns; no event loop turns between the
        // two lines.
        QCOMPARE(animation->state(), QAbstractAnimation::Running);
        QCOMPARE(animation->startValue().toDouble(), 0.0);
        QCOMPARE(animation->endValue().toDouble(), 1.0);
        finish(toggle);
        QCOMPARE(toggle.circle_position(), 1.0);

        toggle.setChecked(false);
        // The pointer fetched before the first slide is used again here, so the test also relies
        // on one animation object serving both directions.
        QCOMPARE(animation->startValue().toDouble(), 1.0);
        QCOMPARE(animation->endValue().toDouble(), 0.0);
        finish(toggle);
        QCOMPARE(toggle.circle_position(), 0.0);
    }

    void reversal_mid_slide_data()
    {
        // With the cubic curve the three rows stand at about 0.032, 0.5 and 0.9865 of the way:
        // barely moved, exactly halfway and almost arrived.
        QTest::addColumn<int>("elapsed_ms");
        QTest::newRow("early") << 40;
        QTest::newRow("half") << 100;
        QTest::newRow("late") << 170;
    }

    // A second toggle within 200 ms turns back from where the knob is.
    void reversal_mid_slide()
    {
        QFETCH(int, elapsed_ms);
        ToggleSwitch toggle;
        QPropertyAnimation *animation = toggle.animation();
        toggle.setChecked(true);
        animation->setCurrentTime(elapsed_ms);
        // Recomputes the eased position independently of the widget. For 40 ms the progress is
        // 0.2, and the first half of the curve is 4 * t^3, which gives 0.032.
        const qreal there = QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(elapsed_ms / 200.0);
        QVERIFY(there > 0.0 && there < 1.0);
        QCOMPARE(toggle.circle_position(), there);

        toggle.setChecked(false);
        QCOMPARE(animation->state(), QAbstractAnimation::Running);
        // The return slide starts its clock again at 0 and takes its start value from the current
        // knob position. Starting from 1.0 instead would make the knob jump.
        QCOMPARE(animation->currentTime(), 0);
        QCOMPARE(animation->startValue().toDouble(), there);
        QCOMPARE(animation->endValue().toDouble(), 0.0);
        // One millisecond in, the curve has moved by less than a millionth, so a larger gap from
        // the old position means a visible jump. At 100 ms half the way back is done: from 0.5 the
        // knob is at 0.25.
        animation->setCurrentTime(1);
        QVERIFY(qAbs(toggle.circle_position() - there) < 0.01);
        animation->setCurrentTime(100);
        QVERIFY(toggle.circle_position() < there);
        finish(toggle);
        QCOMPARE(toggle.circle_position(), 0.0);
    }

    // The knob follows only the state-changed notification.
    void blocked_signals_leave_the_knob()
    {
        ToggleSwitch toggle;
        // Signals stay blocked until the end of the function, so the check state changes without
        // toggled or stateChanged being emitted.
        const QSignalBlocker blocker(toggle);
        toggle.setChecked(true);
        QCOMPARE(toggle.animation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(toggle.circle_position(), 0.0);
        const QImage face = toggle.grab().toImage();
        // The track is painted from the check state and the knob from circle_position. With
        // signals blocked the two disagree: the track is already on while the knob still sits at
        // the left, leaving the right end bare.
        QVERIFY(near(face.pixelColor(knob_centre(1.0)), ON));
        QVERIFY(near(face.pixelColor(knob_centre(0.0)), KNOB_SHADED));
    }

    void painted_face_data()
    {
        // The state travels as int because Qt::CheckState would need its own metatype declaration
        // to be a column type; the test casts it back.
        QTest::addColumn<int>("state");
        QTest::addColumn<qreal>("expected_position");
        QTest::addColumn<QColor>("track");
        QTest::newRow("unchecked") << int(Qt::Unchecked) << 0.0 << OFF;
        QTest::newRow("checked") << int(Qt::Checked) << 1.0 << ON;
        QTest::newRow("partially checked") << int(Qt::PartiallyChecked) << 0.0 << OFF;
    }

    // Track colour by state (a partial state counts as off), the knob where
    // the slide ends, the outline only while off.
    void painted_face()
    {
        QFETCH(int, state);
        QFETCH(qreal, expected_position);
        QFETCH(QColor, track);
        ToggleSwitch toggle;
        toggle.setTristate(true);
        // Start from the other end so that every row moves the knob.
        toggle.setCheckState(expected_position > 0.5 ? Qt::Unchecked : Qt::Checked);
        finish(toggle);
        toggle.setCheckState(Qt::CheckState(state));
        // Checked before the slide is finished, so a wrong target is reported as such and not as a
        // wrong final position.
        QCOMPARE(toggle.animation()->endValue().toDouble(), expected_position);
        finish(toggle);
        QCOMPARE(toggle.circle_position(), expected_position);

        const QImage face = toggle.grab().toImage();
        // Also ensures that one image pixel is one widget unit. With a scaled grab the coordinates
        // below would hit other places.
        QCOMPARE(face.size(), QSize(64, 36));
        const QColor knob = face.pixelColor(knob_centre(expected_position));
        const QColor other_end = face.pixelColor(knob_centre(1.0 - expected_position));
        QVERIFY2(near(knob, KNOB_SHADED), qPrintable(describe(knob)));
        QVERIFY2(near(other_end, track), qPrintable(describe(other_end)));
        // Light crescent of the pure knob colour at its upper left.
        const QPoint crescent = knob_centre(expected_position) + QPoint(-10, -10);
        QVERIFY2(near(face.pixelColor(crescent), Qt::white, 8), qPrintable(describe(face.pixelColor(crescent))));
        // The outline runs along the top edge of the track.
        const QColor top = face.pixelColor(32, 0);
        // The wider tolerance of 6 keeps edge smoothing from counting as an outline. Column 32 is
        // the middle of the width, away from the rounded ends.
        const bool outlined = !near(top, track, 6);
        QCOMPARE(outlined, state != Qt::Checked);
    }

    void set_colors()
    {
        ToggleSwitch toggle;
        toggle.set_colors(QStringLiteral("#10C8BF"));
        QCOMPARE(toggle.bg_color_on(), QColor(0x10C8BF));
        QCOMPARE(toggle.bg_color_off(), OFF);
        QCOMPARE(toggle.circle_color(), QColor(Qt::white));
        // An empty string leaves that colour alone, just as the omitted arguments did in the first
        // call, so the on colour must survive this one.
        toggle.set_colors(QString(), QStringLiteral("#333333"), QStringLiteral("red"));
        QCOMPARE(toggle.bg_color_on(), QColor(0x10C8BF));
        QCOMPARE(toggle.bg_color_off(), QColor(0x333333));
        QCOMPARE(toggle.circle_color(), QColor(Qt::red));

        toggle.setChecked(true);
        finish(toggle);
        // After the slide the knob is at the right, so the left centre shows the bare track in the
        // new colour.
        QVERIFY(near(toggle.grab().toImage().pixelColor(knob_centre(0.0)), QColor(0x10C8BF)));
    }

    // A click anywhere on the face toggles, with the check box's own signals.
    void click_toggles()
    {
        ToggleSwitch toggle;
        QSignalSpy toggled(&toggle, &QCheckBox::toggled);
        // The first point is in the right half, clear of the resting knob; the second is near the
        // lower left edge. A hit area limited to the usual check box indicator would miss the
        // first.
        QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(50, 18));
        QVERIFY(toggle.isChecked());
        QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(10, 30));
        QVERIFY(!toggle.isChecked());
        QCOMPARE(toggled.count(), 2);
    }

    void fixed_size_in_layout_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("large") << QSize(600, 400);
        QTest::newRow("tight") << QSize(20, 10);
    }

    void fixed_size_in_layout()
    {
        QFETCH(QSize, window);
        QWidget host;
        auto *layout = new QHBoxLayout(&host);
        // Without margins and with a stretch factor, the layout offers the switch the whole
        // window, which is the strongest pull away from its fixed size.
        layout->setContentsMargins(0, 0, 0, 0);
        auto *toggle = new ToggleSwitch(&host);
        layout->addWidget(toggle, 1);
        host.resize(window);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Forces the pending layout to be applied now, so the size is not read before the layout
        // has had its say.
        layout->activate();
        QCOMPARE(toggle->size(), QSize(64, 36));
        host.resize(window * 2);
        layout->activate();
        QCOMPARE(toggle->size(), QSize(64, 36));
    }
};

QTEST_MAIN(TestToggleSwitch)
#include "tst_toggle_switch.moc"

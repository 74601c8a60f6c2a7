// The grid container paints the cards' shadow in place of a per-card effect.
#include "core/settings.h"
#include "models/device_data.h"
#include "support/temp_env.h"
#include "ui/card/device_card.h"
#include "ui/widgets/card_shadow_container.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QtTest>

namespace {

// Grey level just below a child's bottom edge and far from it.
std::pair<int, int> under_and_far(CardShadowContainer &container, const QRect &child)
{
    // grab() renders the container together with its children, so the sampled pixels hold whatever
    // the container paints behind and around the child.
    const QImage shot = container.grab().toImage();
    // QRect::bottom() is the last row inside the child: a child at y 100 with height 156 has
    // bottom 255, so the first sample is at y 258. The far sample at (20, 20) is 80 px away from
    // that child.
    return {qGray(shot.pixel(child.center().x(), child.bottom() + 3)), qGray(shot.pixel(20, 20))};
}

} // namespace

class TestCardShadowContainer : public QObject
{
    Q_OBJECT

private slots:
    void shadow_image_is_soft_and_faint()
    {
        const QSize card(120, 90);
        const QImage img = CardShadowContainer::shadow_image(card);
        const int m = CardShadowContainer::BLUR_RADIUS;
        // The image is larger than the card by the blur radius on every side, leaving room for the
        // shadow to spread.
        QCOMPARE(img.size(), card + QSize(2 * m, 2 * m));
        const int centre = qAlpha(img.pixel(img.width() / 2, img.height() / 2));
        QCOMPARE(centre, CardShadowContainer::shadow_color().alpha());
        // Fades out towards the edge instead of a hard border.
        QCOMPARE(qAlpha(img.pixel(0, img.height() / 2)), 0);
        // x = m is where the card's own left edge falls. The blur straddles that edge, so its
        // alpha lies strictly between zero and the centre's full value.
        const int edge = qAlpha(img.pixel(m, img.height() / 2));
        QVERIFY2(edge > 0 && edge < centre, qPrintable(QString::number(edge)));
    }

    void card_in_container_has_no_effect_and_gets_a_shadow()
    {
        TempEnv env;
        Settings settings(env.config_dir());
        DeviceData record(QStringLiteral("aa:bb:cc:dd:ee:01"), Json{{"room_number", "101"}}, &settings);

        DeviceCard standalone(record, nullptr, &settings);
        QVERIFY(standalone.graphicsEffect() != nullptr);

        CardShadowContainer container;
        container.setStyleSheet(QStringLiteral("background: white;"));
        container.setAttribute(Qt::WA_StyledBackground);
        container.resize(400, 300);
        // The container owns this card and is declared after the record and the settings, so it is
        // destroyed first and the card never outlives the data it refers to.
        auto *card = new DeviceCard(record, &container, &settings);
        card->setGeometry(100, 100, 200, 156);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        // The card loses its effect through the container and not necessarily at once, so the
        // check polls while events run.
        QTRY_VERIFY(card->graphicsEffect() == nullptr);

        const QImage shot = container.grab().toImage();
        // Just below the card's bottom edge the shadow darkens the background;
        // far away it does not.
        const QRgb under = shot.pixel(200, 100 + 156 + 2);
        const QRgb far = shot.pixel(20, 20);
        QVERIFY2(qGray(under) < qGray(far), qPrintable(QStringLiteral("%1 vs %2").arg(qGray(under)).arg(qGray(far))));
    }

    // Any child type: the effect decides, not the class.
    void children_of_any_type_data()
    {
        QTest::addColumn<QString>("effect"); // "drop_shadow", "opacity" or empty
        QTest::addColumn<bool>("shadowed");
        QTest::newRow("plain widget with a drop shadow") << QStringLiteral("drop_shadow") << true;
        QTest::newRow("label without an effect") << QString() << false;
        QTest::newRow("another effect is left alone") << QStringLiteral("opacity") << false;
    }

    void children_of_any_type()
    {
        QFETCH(QString, effect);
        QFETCH(bool, shadowed);
        CardShadowContainer container;
        container.setStyleSheet(QStringLiteral("background: white;"));
        container.setAttribute(Qt::WA_StyledBackground);
        container.resize(400, 300);
        QWidget *child = effect.isEmpty() ? new QLabel(QStringLiteral("暂无设备"), &container) : new QWidget(&container);
        child->setStyleSheet(QStringLiteral("background: white;"));
        child->setAttribute(Qt::WA_StyledBackground);
        // Stays null in the row without an effect, which later lets the test tell an effect that
        // was removed from one that was never set.
        QGraphicsEffect *given = nullptr;
        if (effect == u"drop_shadow")
            given = new QGraphicsDropShadowEffect;
        else if (effect == u"opacity")
            given = new QGraphicsOpacityEffect;
        child->setGraphicsEffect(given);
        child->setGeometry(100, 100, 200, 156);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        QTRY_COMPARE(container.casts_shadow(child), shadowed);
        // A drop shadow is taken off the child, an opacity effect stays on it, and a child that
        // had none still has none.
        QCOMPARE(child->graphicsEffect() == nullptr, given == nullptr || shadowed);

        const auto [under, far] = under_and_far(container, child->geometry());
        // The opacity row passes through neither branch: for it only the container's decision and
        // the surviving effect are checked.
        if (shadowed)
            QVERIFY2(under < far, qPrintable(QStringLiteral("%1 vs %2").arg(under).arg(far)));
        else if (effect.isEmpty())
            QCOMPARE(under, far);

        // A child taken out is no longer shadowed.
        child->setParent(nullptr);
        // Checked with no event processing in between, so casts_shadow() must already be right
        // when setParent() returns.
        QVERIFY(!container.casts_shadow(child));
        // Without a parent nothing else deletes the child.
        delete child;
    }
};

QTEST_MAIN(TestCardShadowContainer)
#include "tst_card_shadow_container.moc"

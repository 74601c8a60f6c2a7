#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>

// A card's text label. Its text colour is a member it paints with, not a
// style-sheet colour: a theme switch recolours the cards' labels without
// re-polishing them, and no repolish from an ancestor can put a stale colour
// on a reading. The style sheet still carries the font, padding and badge.
class CardLabel : public QLabel
{
    Q_OBJECT

public:
    explicit CardLabel(QWidget *parent = nullptr);
    CardLabel(const QString &text, QWidget *parent);
    ~CardLabel() override = default;
    Q_DISABLE_COPY_MOVE(CardLabel)

    // Accepts what the card's colour tables hold: "#RRGGBB", colour names,
    // "rgb(r, g, b)" and "rgba(r, g, b, a)" with a as 0-255, 0.0-1.0 or a
    // percentage, read as Qt's style sheets read them.
    void set_text_color(const QString &color);
    void set_text_color(const QColor &color);
    QColor text_color() const { return m_color; }

    static QColor parse_color(const QString &color);

    // Wide enough for the advance the text is drawn with (QLabel measures
    // the ink, which can be a pixel narrower).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// A card's push button (the to-do and detail buttons). It paints its own
// fill, outline and text in colours it holds, like CardLabel, so a flashing
// card never restyles its buttons; the style sheet only carries the font.
class CardButton final : public QPushButton
{
    Q_OBJECT

public:
    CardButton(const QString &text, QWidget *parent);
    ~CardButton() override = default;
    Q_DISABLE_COPY_MOVE(CardButton)

    void set_colors(const QColor &text, const QColor &fill, const QColor &outline);
    QColor text_color() const { return m_text; }
    QColor fill_color() const { return m_fill; }
    void set_padding(int horizontal);
    void set_radius(qreal radius);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_text;
    QColor m_fill = Qt::transparent;
    QColor m_outline = Qt::transparent;
    int m_padding = 8;
    qreal m_radius = 6.0;
};

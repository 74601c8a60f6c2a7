#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <optional>

// A card's text label. Its text colour, and on a card its font and badge, are
// members it paints with, not style-sheet rules: a theme switch or a resize
// of the ward restyles the cards' labels without parsing and polishing a
// sheet per label, and no application sheet can put its font or a stale
// colour on a reading. Without a font of its own it draws in the widget's.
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

    // The font the text is drawn and measured with (shared, never a sheet's).
    void set_text_font(const QFont &font);
    QFont text_font() const { return m_font ? *m_font : font(); }
    QFontMetrics text_metrics() const;
    // A rounded fill behind the text, padded sideways; a transparent fill is none.
    void set_badge(const QColor &fill, qreal radius, int padding);
    QColor badge_color() const { return m_badge; }
    // Where the text is drawn: inside the margins and the badge's padding.
    QRect text_rect() const;

    // Wide enough for the advance the text is drawn with (QLabel measures
    // the ink, which can be a pixel narrower).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    virtual void text_font_changed() {}

private:
    QColor m_color;
    std::optional<QFont> m_font;
    QColor m_badge = Qt::transparent;
    qreal m_badge_radius = 0;
    int m_badge_padding = 0;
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
    // The font the text is drawn and measured with, as CardLabel's.
    void set_text_font(const QFont &font);
    QFont text_font() const { return m_font ? *m_font : font(); }
    QColor text_color() const { return m_text; }
    QColor fill_color() const { return m_fill; }
    void set_padding(int horizontal);
    void set_radius(qreal radius);
    // The card's height for the button, kept through every polish: the
    // application sheet's button rule (a minimum height with padding) must
    // not resize a card's buttons when the theme changes.
    void set_fixed_height(int height);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_text;
    QColor m_fill = Qt::transparent;
    QColor m_outline = Qt::transparent;
    int m_padding = 8;
    qreal m_radius = 6.0;
    std::optional<QFont> m_font;
    int m_fixed_height = 0;
};

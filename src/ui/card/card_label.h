#pragma once

#include <QColor>
#include <QLabel>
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

#pragma once

#include "ui/card/card_label.h"

#include <QString>

// A one-line label that ends its text with "…" when the text is wider than
// the label, and then carries the whole text as its tooltip. text() is what
// is drawn. While hidden it shows the whole text: its width is not known yet.
class ElidingLabel final : public CardLabel
{
    Q_OBJECT

public:
    explicit ElidingLabel(QWidget *parent = nullptr);
    ~ElidingLabel() override = default;
    Q_DISABLE_COPY_MOVE(ElidingLabel)

    void set_full_text(const QString &text, const QString &tooltip = QString());
    const QString &full_text() const { return m_full; }
    // Fits the text again (after a font change).
    void refit();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void text_font_changed() override { refit(); }

private:
    QString m_full;
    QString m_tooltip;
};

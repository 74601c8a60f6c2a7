// Icon loading with "currentColor" recolouring, and the numeral font.
#include "ui/card/device_card.h"

#include "models/device_data.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>

// -2 means not tried yet, -1 means the attempt failed, and 0 or more is the id Qt gave the font.
// Only -2 leads to a load, so a missing file is looked up and logged once.
int DeviceCard::_oswald_font_id = -2;
QString DeviceCard::_oswald_family;

namespace {

// Rendered icons by file, colour, pixel size and ratio: the same few images
// serve every card, so a refresh rarely renders anything.
QHash<QString, QPixmap> &icon_cache()
{
    static QHash<QString, QPixmap> cache;
    return cache;
}

constexpr qsizetype ICON_CACHE_LIMIT = 512;

// Returns a null image when the data is no valid SVG, which load_icon takes as the sign to try the
// next way. The shape is kept: a 48x24 drawing in a 24x24 target becomes 24x12.
QImage render_svg(const QByteArray &svg, const QSize &target)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    QSize natural = renderer.defaultSize();
    if (natural.isEmpty())
        natural = target;
    // A very flat or narrow drawing could round to zero on one side, and an image without area
    // would look like a failed render.
    const QSize size = natural.scaled(target, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return image;
}

// The file at the target size: an SVG drawn at that size (recoloured when a
// colour is given and the text renders), anything else read and scaled.
QImage load_icon(const QString &path, const QString &color, const QSize &target)
{
    const bool svg = path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
    if (svg) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray original = file.readAll();
        if (!color.isEmpty()) {
            QString text = QString::fromUtf8(original);
            // Only the literal word is replaced, so parts with a fixed colour keep it. If the
            // changed text does not render, the original below is drawn uncoloured.
            text.replace(QLatin1String("currentColor"), color);
            const QImage recoloured = render_svg(text.toUtf8(), target);
            if (!recoloured.isNull())
                return recoloured;
        }
        const QImage plain = render_svg(original, target);
        if (!plain.isNull())
            return plain;
    }
    // An SVG that could not be rendered above also arrives here and gets a last try through Qt's
    // image plugins.
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    return image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QString DeviceCard::_icon_path(const QString &file_name) const
{
    return paths::get_theme_icon_path(file_name, current_theme());
}

void DeviceCard::_set_icon(QLabel *label, const QString &file_name, const QString &color)
{
    // Within a refresh the card's ratio and theme are taken once (asking
    // the window for its ratio is not cheap).
    const qreal ratio = m_refresh_ratio > 0 ? m_refresh_ratio : label->devicePixelRatioF();
    const QSize logical = label->size().expandedTo(QSize(1, 1));
    // The target is in device pixels: a 24 pixel label at a ratio of 1.5 needs 36. The pixmap is
    // given the same ratio later, so it is still shown 24 wide.
    const QSize target(static_cast<int>(std::lround(logical.width() * ratio)),
                       static_cast<int>(std::lround(logical.height() * ratio)));
    // Most refreshes ask for the image a label already shows: decided on the
    // inputs, before any path or key is built.
    const QString theme = m_refresh_ratio > 0 ? m_sheet_theme : current_theme();
    // The entry is updated only after an image was found. A failed load therefore leaves the old
    // state in place, and the next call tries again.
    IconState &shown = m_icons[label];
    if (shown.file == file_name && shown.color == color && shown.theme == theme && shown.target == target
        && shown.ratio == ratio)
        return;

    const QString path = paths::get_theme_icon_path(file_name, theme);
    // The theme enters the key through the path. The ratio is part of it because the cached pixmap
    // carries its ratio with it.
    const QString key = path + QLatin1Char('|') + color + QLatin1Char('|') + QString::number(target.width()) +
                        QLatin1Char('x') + QString::number(target.height()) + QLatin1Char('@') +
                        QString::number(ratio);
    QHash<QString, QPixmap> &cache = icon_cache();
    QPixmap pixmap = cache.value(key);
    if (pixmap.isNull()) {
        const QImage image = load_icon(path, color, target);
        if (image.isNull())
            return; // the label keeps its previous image
        pixmap = QPixmap::fromImage(image);
        pixmap.setDevicePixelRatio(ratio);
        // Labels hold their own shared copies of the pixmaps, so emptying the cache does not blank
        // them.
        if (cache.size() >= ICON_CACHE_LIMIT)
            cache.clear();
        cache.insert(key, pixmap);
    }
    shown = IconState{file_name, color, theme, target, ratio};
    label->setPixmap(pixmap);
    label->setProperty("icon_key", key);
    label->setProperty("icon_file", file_name);
    label->setProperty("icon_color", color);
}

void DeviceCard::_apply_theme_icons()
{
    // The first spelling is used if the theme has such a file, otherwise the second.
    const QString bluetooth = QFileInfo::exists(_icon_path(QStringLiteral("blutooth.svg")))
                                  ? QStringLiteral("blutooth.svg")
                                  : QStringLiteral("bluetooth.svg");
    _set_icon(m_bluetooth_icon, bluetooth);
    // The four tile icons are drawn in the inactive colour, while the Bluetooth icon above gets no
    // colour and keeps the one in its file.
    const QString grey = QString::fromLatin1(INACTIVE_COLOR);
    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr})
        _set_icon(tile->icon, QString::fromLatin1(tile->icon_file), grey);
}

void DeviceCard::load_oswald_font()
{
    if (_oswald_font_id != -2)
        return;
    const QString path = paths::get_font_path(QStringLiteral("oswald_bold.otf"));
    if (!QFileInfo::exists(path)) {
        _oswald_font_id = -1;
        logging::diag(QStringLiteral("[DeviceCard] numeral font missing: %1").arg(path));
        return;
    }
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) {
        _oswald_font_id = -1;
        logging::diag(QStringLiteral("[DeviceCard] numeral font could not be loaded: %1").arg(path));
        return;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        // Without a family name no QFont could select the font, so it is unregistered and counted
        // as failed.
        QFontDatabase::removeApplicationFont(id);
        _oswald_font_id = -1;
        logging::diag(QStringLiteral("[DeviceCard] numeral font has no family: %1").arg(path));
        return;
    }
    _oswald_font_id = id;
    _oswald_family = families.first();
    logging::diag(QStringLiteral("[DeviceCard] numeral font loaded: %1").arg(_oswald_family));
}

// Sized in points, unlike the pixel fonts used to measure the card floor. Without the numeral
// family it is the default font in bold.
QFont DeviceCard::get_oswald_font(int point_size)
{
    load_oswald_font();
    QFont font;
    if (!_oswald_family.isEmpty())
        font.setFamily(_oswald_family);
    font.setPointSize(std::max(1, point_size));
    font.setBold(true);
    return font;
}

// Loads the font on first use, so callers need no set-up. The result is empty when loading failed.
QString DeviceCard::get_oswald_font_family()
{
    load_oswald_font();
    return _oswald_family;
}

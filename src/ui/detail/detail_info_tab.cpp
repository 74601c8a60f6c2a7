/*
 * Builds the form on which a device's data is viewed and edited, and hands the edited values back
 * as JSON. The constructor copies the record into the input widgets once, and device_info() later
 * reads those widgets, not the record, so it returns what is on screen at the time of the call.
 * MAC address and unit are for display only and are not part of that JSON. The save and delete
 * buttons only pass their clicks on through save_clicked() and delete_clicked().
 */
#include "ui/detail/detail_info_tab.h"

#include "models/device_data.h"
#include "ui/widgets/toggle_switch.h"
#include "utils/clock.h"

#include <QDateEdit>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

// The record is only read here, so later changes to it do not reach the form by this code. Widgets
// are created with a parent, or get one when their layout is added, and Qt's parent tree deletes
// them. Colours are looked up by key in c; a missing key yields an empty string and leaves a gap
// in the style sheet.
DetailInfoTab::DetailInfoTab(const DeviceData &record, const QString &unit_name, const QHash<QString, QString> &c,
                             QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("info_tab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("info_scroll"));
    // Lets the content follow the width of the viewport; otherwise it would keep its own size and
    // not stretch with the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    // Lets the background behind the scrolled content show through instead of a filled block.
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto *column = new QVBoxLayout(content);
    column->setSpacing(16);

    const QString label_style = QStringLiteral("font-size: 13pt; color: %1; background: transparent;")
                                    .arg(c[QStringLiteral("text_primary")]);
    // Both lambdas capture by reference and are called only while the constructor runs, so the
    // locals they use are still alive.
    auto label = [&](const QString &text, QWidget *parent_widget) {
        auto *l = new QLabel(text, parent_widget);
        l->setStyleSheet(label_style);
        return l;
    };
    // type is the widget's class name and serves as the style selector, in the normal and in the
    // focus rule. The border is 2px in both, so taking the focus changes its colour without moving
    // the text.
    auto style_edit = [&](QWidget *edit, const QString &type) {
        edit->setMinimumHeight(44);
        edit->setStyleSheet(QStringLiteral("%1 { font-size: 13pt; color: %2; background: %3; border: 2px solid %4;"
                                           " border-radius: 8px; padding: 4px 10px; } %1:focus { border-color: %5; }")
                                .arg(type, c[QStringLiteral("text_primary")], c[QStringLiteral("bg_card")],
                                     c[QStringLiteral("border")], c[QStringLiteral("primary")]));
    };

    auto *device = new QGroupBox(QStringLiteral("📱 设备信息"), content);
    auto *device_form = new QFormLayout(device);
    // The two read-only fields stay local variables, because device_info() does not need them. A
    // caller that saves the JSON has to know from elsewhere which device it belongs to.
    auto *mac = new QLineEdit(record.mac_address, device);
    mac->setObjectName(QStringLiteral("mac_edit"));
    mac->setReadOnly(true);
    device_form->addRow(label(QStringLiteral("MAC地址"), device), mac);
    auto *unit = new QLineEdit(unit_name, device);
    unit->setObjectName(QStringLiteral("unit_edit"));
    unit->setReadOnly(true);
    device_form->addRow(label(QStringLiteral("所在单位"), device), unit);
    column->addWidget(device);

    auto *baby = new QGroupBox(QStringLiteral("👶 宝宝信息"), content);
    auto *form = new QFormLayout(baby);
    form->setVerticalSpacing(12);
    baby_name_edit = new QLineEdit(record.baby_name, baby);
    baby_name_edit->setObjectName(QStringLiteral("baby_name_edit"));
    form->addRow(label(QStringLiteral("宝宝姓名"), baby), baby_name_edit);
    birthday_edit = new QDateEdit(baby);
    birthday_edit->setObjectName(QStringLiteral("birthday_edit"));
    birthday_edit->setCalendarPopup(true);
    birthday_edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // The pattern must match the one in device_info(), so that an unchanged birthday comes back as
    // the same text. An empty or malformed one gives an invalid date, which setDate() would
    // ignore, leaving the control at its built-in default; today's date from clock_source is used
    // instead.
    const QDate birthday = QDate::fromString(record.baby_birthday, QStringLiteral("yyyy-MM-dd"));
    birthday_edit->setDate(birthday.isValid() ? birthday : clock_source::now_datetime().date());
    form->addRow(label(QStringLiteral("宝宝生日"), baby), birthday_edit);
    room_number_edit = new QLineEdit(record.room_number, baby);
    room_number_edit->setObjectName(QStringLiteral("room_number_edit"));
    form->addRow(label(QStringLiteral("房间号"), baby), room_number_edit);
    // A row made of one layout spans both form columns, and the stretch pushes the switch to the
    // right edge.
    auto *care_row = new QHBoxLayout;
    care_row->addWidget(label(QStringLiteral("启用特别关注"), baby));
    care_row->addStretch();
    special_care_checkbox = new ToggleSwitch(baby);
    special_care_checkbox->setObjectName(QStringLiteral("special_care_checkbox"));
    special_care_checkbox->set_colors(c[QStringLiteral("primary")]);
    special_care_checkbox->setChecked(record.is_special_care);
    care_row->addWidget(special_care_checkbox);
    form->addRow(care_row);
    // Label and editor are added as separate rows, so each takes the full width and the text box
    // lies below its caption.
    form->addRow(label(QStringLiteral("备注"), baby));
    remarks_edit = new QTextEdit(baby);
    remarks_edit->setObjectName(QStringLiteral("remarks_edit"));
    // Pasted formatting is dropped, and setPlainText() shows markup in the remarks literally. This
    // fits device_info(), which reads plain text back.
    remarks_edit->setAcceptRichText(false);
    remarks_edit->setPlainText(record.remarks);
    remarks_edit->setMinimumHeight(100);
    form->addRow(remarks_edit);
    column->addWidget(baby);
    // The read-only fields are styled along with the editable ones, so all line edits look alike.
    // The class name passed must fit the widget, or the rule matches nothing.
    for (QLineEdit *edit : {mac, unit, baby_name_edit, room_number_edit})
        style_edit(edit, QStringLiteral("QLineEdit"));
    style_edit(birthday_edit, QStringLiteral("QDateEdit"));
    style_edit(remarks_edit, QStringLiteral("QTextEdit"));

    auto *save = new QPushButton(QStringLiteral("💾 保存信息"), content);
    save->setObjectName(QStringLiteral("save_info_btn"));
    save->setMinimumHeight(52);
    // Only the resting colour comes from the palette. The hover and pressed shades are fixed here,
    // so a new "success" colour calls for changing them as well.
    save->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; font-size: 15pt; font-weight: bold;"
                                       " border: none; border-radius: 10px; }"
                                       "QPushButton:hover { background: #22B57A; }"
                                       "QPushButton:pressed { background: #1FA56A; }")
                            .arg(c[QStringLiteral("success")]));
    column->addWidget(save);
    // Takes up spare height, which keeps the delete area at the bottom, apart from the save
    // button.
    column->addStretch();

    auto *danger = new QFrame(content);
    // The name is needed by the style rule below. QLabel derives from QFrame, so a plain QFrame
    // rule would draw the border and tint around the labels inside too.
    danger->setObjectName(QStringLiteral("danger_zone"));
    danger->setStyleSheet(QStringLiteral("QFrame#danger_zone { background: rgba(255, 107, 107, 0.1);"
                                         " border: 2px solid %1; border-radius: 12px; }")
                              .arg(c[QStringLiteral("danger")]));
    auto *d = new QVBoxLayout(danger);
    d->setContentsMargins(20, 16, 20, 16);
    // Shared start of both warning styles; each label appends its own font size, so the closing
    // semicolon here is required.
    const QString danger_text = QStringLiteral("color: %1; background: transparent; border: none;")
                                    .arg(c[QStringLiteral("danger")]);
    auto *warn_title = new QLabel(QStringLiteral("⚠️ 危险操作"), danger);
    warn_title->setStyleSheet(danger_text + QStringLiteral(" font-size: 14pt; font-weight: bold;"));
    auto *warn = new QLabel(QStringLiteral("删除设备将移除所有相关数据，此操作无法撤销。"), danger);
    warn->setWordWrap(true);
    warn->setStyleSheet(danger_text + QStringLiteral(" font-size: 12pt;"));
    auto *remove = new QPushButton(QStringLiteral("🗑️ 删除设备"), danger);
    remove->setObjectName(QStringLiteral("delete_device_btn"));
    remove->setMinimumHeight(48);
    remove->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; font-size: 14pt; font-weight: bold;"
                                         " border: none; border-radius: 10px; }"
                                         "QPushButton:hover { background: #E55555; }"
                                         "QPushButton:pressed { background: #C84444; }")
                              .arg(c[QStringLiteral("danger")]));
    d->addWidget(warn_title);
    d->addWidget(warn);
    d->addWidget(remove);
    column->addWidget(danger);

    // Set only after the content has its layout, as QScrollArea requires for the widget to become
    // visible. The scroll area owns the content from here on.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    connect(save, &QPushButton::clicked, this, &DetailInfoTab::save_clicked);
    connect(remove, &QPushButton::clicked, this, &DetailInfoTab::delete_clicked);
}

// Nothing to release by hand: the child widgets go with the QWidget base.
DetailInfoTab::~DetailInfoTab() = default;

// Collects the editable fields as they stand, without checking them; an emptied name or room
// number comes back as an empty string, not as null or a missing key. Texts lose the blanks at
// both ends, so " 302 " becomes "302".
Json DetailInfoTab::device_info() const
{
    Json body = Json::object();
    body["baby_name"] = jsonutil::ss(baby_name_edit->text().trimmed());
    body["baby_birthday"] = jsonutil::ss(birthday_edit->date().toString(QStringLiteral("yyyy-MM-dd")));
    body["room_number"] = jsonutil::ss(room_number_edit->text().trimmed());
    body["is_special_care"] = special_care_checkbox->isChecked();
    // Trimming touches only the ends; line breaks inside the remarks are kept.
    body["remarks"] = jsonutil::ss(remarks_edit->toPlainText().trimmed());
    return body;
}

/*
 * Draws one stored profile as a clickable row and reports clicks by profile id. The constructor
 * does nearly all the work: it reads the record once, picks colours by selection and protocol, and
 * builds title, detail line, badge and delete button. Only the id and the click callback are
 * needed afterwards, so a later change to the record or the selection does not show on an existing
 * card.
 */
#include "gui/tabs/vpn/vpn_profile_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/gui_text.h"
#include "gui/tabs/vpn/vpn_page_data.h"

namespace corvan {

namespace {

// A missing key and a value that is not a string both give the fallback, so a number stored as
// "name" shows "Unnamed". An empty string is kept as it is.
QString text_of(const Json& record, const char* key, const char* fallback) {
    const auto it = record.find(key);
    return QString::fromStdString(it != record.end() && it->is_string() ? it->get<std::string>() : fallback);
}

QLabel* plain_label(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);  // names and paths come from the user's files
    label->setStyleSheet(style);
    return label;
}

}  // namespace

VpnProfileCard::VpnProfileCard(const Json& profile, bool selected, Callback on_click, Callback on_delete,
                               const Translator* tr)
    : _pid(text_of(profile, "id", "")), _on_click(std::move(on_click)) {
    using namespace palette;
    setObjectName("vpnProfileCard");
    setCursor(Qt::PointingHandCursor);
    const char* background = selected ? vpn_page::BG_SELECTED : BG;
    const char* border = selected ? ACCENT : BORDER;
    // QLabel derives from QFrame, so the first rule would draw a border around each label too. The
    // QLabel rule takes it away and must stay after the QFrame rule, as the later of two equal
    // selectors wins.
    setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                 "QFrame:hover { border-color: %3; background: %4; }"
                                 "QLabel { border: none; background: transparent; }")
                      .arg(background, border, ACCENT, vpn_page::BG_CARD_HOVER));
    setFixedHeight(68);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);

    const QString name = text_of(profile, "name", "Unnamed");
    const QString provider = text_of(profile, "provider", "");
    QString country = text_of(profile, "country", "");
    // Upper case makes the comparisons below independent of how the record spells it: "wireguard"
    // and "WireGuard" both match. A record without a protocol counts as OpenVPN.
    const QString proto = text_of(profile, "protocol", "openvpn").toUpper();
    // The flag and the key are looked up by the stored name, so both must come before country is
    // replaced by its translation. "Germany" finds its flag and vpn.country_de; an unknown country
    // gets the globe and keeps its stored text.
    const auto flag = vpn_page::flag_of(country.toStdString());
    if (const char* key = vpn_page::country_key(country.toStdString()); key && tr) country = translate(tr, key);
    const char* badge_colour = proto == QLatin1String("WIREGUARD") ? GREEN : ACCENT;

    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    _title = plain_label(QString::fromUtf8(flag.data(), qsizetype(flag.size())) + QStringLiteral("  ") + name,
                         QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(TEXT));
    const QString sep = QString::fromUtf8("  \u00B7  ");
    _detail = plain_label(provider + sep + country + sep + proto,
                          QStringLiteral("font-size: 11px; color: %1;").arg(TEXT_DIM));
    col->addWidget(_title);
    col->addWidget(_detail);
    // The stretch gives the text column all spare width, which pushes the badge and buttons to the
    // right edge.
    row->addLayout(col, 1);

    // The protocol's whole name (two letters alone read as a cut-off word), as wide as it needs.
    QString badge_text = proto;
    // Other protocols keep their upper-case text and the accent colour.
    if (proto == QLatin1String("WIREGUARD")) badge_text = QStringLiteral("WireGuard");
    if (proto == QLatin1String("OPENVPN")) badge_text = QStringLiteral("OpenVPN");
    _badge = plain_label(badge_text, QStringLiteral("background: %1; color: %2; font-size: 10px; font-weight: bold; "
                                                    "border-radius: 4px; padding: 0 6px;")
                                         .arg(badge_colour, BG_DARK));
    _badge->setObjectName("vpnProtoBadge");
    _badge->setAlignment(Qt::AlignCenter);
    _badge->setFixedHeight(22);
    _badge->setMinimumWidth(32);
    // The fixed policy holds the badge at its size hint, which follows the text, but never below
    // the minimum of 32.
    _badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(_badge);

    if (selected) {
        _dot = plain_label(QString::fromUtf8("\u25CF"), QStringLiteral("color: %1; font-size: 16px;").arg(ACCENT));
        row->addWidget(_dot);
    }

    _delete_btn = new QPushButton(QString::fromUtf8("\u2715"));
    _delete_btn->setObjectName("profileDeleteBtn");
    _delete_btn->setFixedSize(24, 24);
    _delete_btn->setCursor(Qt::PointingHandCursor);
    // The selectors use the object name set above; renaming one without the other would drop the
    // round button style.
    _delete_btn->setStyleSheet(
        QStringLiteral("QPushButton#profileDeleteBtn { background-color: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 12px; font-size: 12px; font-weight: bold; padding: 0px; min-height: 24px; "
                       "max-height: 24px; min-width: 24px; max-width: 24px; }"
                       "QPushButton#profileDeleteBtn:hover { color: %4; border-color: %4; background-color: #2a0a0a; }")
            .arg(BG_DARK, TEXT_DIM, BORDER, RED_STRONG));
    row->addWidget(_delete_btn);
    // The lambda owns its copy of the id and the moved callback, so the card needs no member for
    // deletion. The button takes a left click itself, so deleting does not also select the card.
    connect(_delete_btn, &QPushButton::clicked, this, [pid = _pid, on_delete = std::move(on_delete)] {
        if (on_delete) on_delete(pid);
    });
}

// Reacts to the press, not the release, and to any mouse button. Accepting the event keeps it from
// travelling on to the parent widget.
void VpnProfileCard::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (_on_click) _on_click(_pid);
}

}  // namespace corvan

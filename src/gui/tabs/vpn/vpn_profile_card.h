#pragma once

// VpnProfileCard: one saved VPN profile in the VPN page's list, a 68 px row with the flag
// and name, a line with service, country and protocol, a protocol badge, a dot on the
// active profile and a round delete button. A press of any mouse button on the card
// (outside the delete button) reports the profile's id to `on_click`; the delete button
// reports it to `on_delete`. The card keeps nothing but the id and the two callbacks:
// the list rebuilds every card after each change. Interface thread only.

#include <QFrame>
#include <QString>

#include <functional>

#include "core/system/json.h"

class QLabel;
class QPushButton;

namespace corvan {

class Translator;

class VpnProfileCard : public QFrame {
    Q_OBJECT

public:
    using Callback = std::function<void(const QString& id)>;

    // The stored country is shown in the language of `tr` (none: as stored).
    VpnProfileCard(const Json& profile, bool selected, Callback on_click, Callback on_delete,
                   const Translator* tr = nullptr);

    const QString& profile_id() const { return _pid; }
    QLabel* title_label() const { return _title; }
    QLabel* detail_label() const { return _detail; }
    QLabel* badge() const { return _badge; }
    QLabel* dot() const { return _dot; }
    QPushButton* delete_button() const { return _delete_btn; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString _pid;
    Callback _on_click;
    QLabel* _title = nullptr;
    QLabel* _detail = nullptr;
    QLabel* _badge = nullptr;
    QLabel* _dot = nullptr;
    QPushButton* _delete_btn = nullptr;
};

}  // namespace corvan

#include "gui/tabs/webhooks/webhook_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <cctype>

#include "app/notify/webhook_dispatcher.h"
#include "app/notify/webhook_senders.h"
#include "app/settings_keys_app.h"
#include "core/settings/settings_keys.h"
#include "core/system/queued_handover.h"
#include "gui/tabs/settings/chip_list.h"
#include "gui/widgets/line_icons.h"

namespace corvan {

const std::vector<std::string> WEBHOOK_PROVIDERS{"Discord", "Telegram", "E-Mail", "ntfy", "Custom"};
const std::vector<std::string> EVENT_KEYS{"upload_done", "upload_failed", "download_done", "download_failed",
                                          "queue_empty", "vpn_lost",      "watchdog_new",  "disk_critical"};
const std::vector<std::string> DATA_FIELD_KEYS{"filename",      "filesize",  "duration", "status",
                                               "error_details", "timestamp", "speed",    "nzb_name"};

std::string event_i18n(const std::string& key) { return "wh.ev_" + key; }
std::string data_field_i18n(const std::string& key) {
    if (key == "error_details") return "wh.df_error";
    if (key == "nzb_name") return "wh.df_nzb";
    return "wh.df_" + key;
}

namespace {

constexpr const char* ACCENT = "#00d4ff";
constexpr const char* BG_DARK = "#0d0d14";
constexpr const char* BG_CARD = "#12121e";
constexpr const char* BORDER = "#2a2a44";
constexpr const char* TEXT = "#e8e8f0";

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }
using webhook::text_of;
bool list_has(const Json& wh, const char* key, const std::string& value) {
    auto it = wh.find(key);
    if (it == wh.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [&](const Json& v) { return v.is_string() && v.get<std::string>() == value; });
}

QLineEdit* secret_edit() {
    auto* e = new QLineEdit;
    e->setEchoMode(QLineEdit::Password);
    add_reveal_toggle(e);
    return e;
}

bool valid_http_url(const std::string& text) {
    const QUrl url(q(text), QUrl::StrictMode);
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

// local@domain.tld: one '@', no white space or list separators, a dot inside the domain.
// A plain scan: the text is typed or pasted and may be long.
bool valid_email(const std::string& text) {
    for (const char c : text) {
        if (c == '<' || c == '>' || c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) return false;
    }
    const auto at = text.find('@');
    if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
    const std::string domain = text.substr(at + 1);
    const auto dot = domain.find('.', 1);
    return dot != std::string::npos && dot + 1 < domain.size();
}

}  // namespace

AddWebhookDialog::AddWebhookDialog(QWidget* parent, const Json& webhook, const TabContext& ctx)
    : QDialog(parent), _ctx(ctx), _editing(webhook.is_object() ? webhook : Json()) {
    const bool edit = _editing.is_object() && !_editing.empty();
    setObjectName("whDialog");
    setWindowTitle(_t(edit ? "wh.dlg_edit" : "wh.dlg_add"));
    setMinimumWidth(540);
    setStyleSheet(QString("QDialog { background: ") + BG_DARK + "; }");
    auto* main = new QVBoxLayout(this);
    main->setSpacing(14);

    auto* form = new QFormLayout;
    form->setSpacing(10);
    name_edit = new QLineEdit;
    name_edit->setObjectName("whNameEdit");
    name_edit->setPlaceholderText(_t("wh.dlg_placeholder_name"));
    form->addRow(_t("wh.dlg_name"), name_edit);
    provider_combo = new QComboBox;
    provider_combo->setObjectName("whProviderCombo");
    for (const auto& p : WEBHOOK_PROVIDERS) provider_combo->addItem(q(p));
    connect(provider_combo, &QComboBox::currentIndexChanged, this, &AddWebhookDialog::_on_provider);
    form->addRow(_t("wh.dlg_provider"), provider_combo);
    main->addLayout(form);

    auto* fields = new QVBoxLayout;
    main->addLayout(fields);
    _build_field_sets(fields);

    const QString group_style = QString("QGroupBox { color: ") + ACCENT + "; font-weight: bold; border: 1px solid " +
                                BORDER + "; border-radius: 8px; margin-top: 8px; padding-top: 20px; }" +
                                "QGroupBox::title { subcontrol-position: top left; padding: 0 8px; }";
    const QString box_style = QString("color: ") + TEXT + "; font-size: 12px;";
    auto grid_group = [&](const char* title, const std::vector<std::string>& keys, auto label_of, auto ticked,
                          std::map<std::string, QCheckBox*>& boxes) {
        auto* group = new QGroupBox(_t(title));
        group->setStyleSheet(group_style);
        auto* grid = new QGridLayout(group);
        grid->setSpacing(6);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto* cb = new QCheckBox(_ctx.t(label_of(keys[i])));
            cb->setObjectName(q("whBox_" + keys[i]));
            cb->setStyleSheet(box_style);
            cb->setChecked(ticked(keys[i]));
            boxes[keys[i]] = cb;
            grid->addWidget(cb, static_cast<int>(i / 2), static_cast<int>(i % 2));
        }
        main->addWidget(group);
    };
    grid_group("wh.dlg_events", EVENT_KEYS, event_i18n, [](const std::string&) { return true; }, _event_cbs);
    grid_group("wh.dlg_datafields", DATA_FIELD_KEYS, data_field_i18n,
               [](const std::string& k) { return k == "filename" || k == "status" || k == "timestamp"; }, _field_cbs);

    auto* bottom = new QHBoxLayout;
    _test_btn = new QPushButton(_t("wh.dlg_test"));
    _test_btn->setObjectName("whTestBtn");
    _test_btn->setCursor(Qt::PointingHandCursor);
    _test_btn->setStyleSheet(QString("QPushButton { padding: 6px 14px; background: ") + BG_CARD + "; color: " + TEXT +
                             "; border: 1px solid " + BORDER + "; border-radius: 6px; font-size: 12px; }" +
                             "QPushButton:hover { border-color: " + ACCENT + "; color: " + ACCENT + "; }");
    connect(_test_btn, &QPushButton::clicked, this, &AddWebhookDialog::_send_test);
    bottom->addWidget(_test_btn);
    bottom->addStretch();
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    box->setObjectName("whButtonBox");
    connect(box, &QDialogButtonBox::accepted, this, &AddWebhookDialog::_validate);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    bottom->addWidget(box);
    main->addLayout(bottom);

    _test_deadline = new QTimer(this);
    _test_deadline->setSingleShot(true);
    connect(_test_deadline, &QTimer::timeout, this, [this] {
        // The send is cancelled, not left running: the button comes back when it has ended.
        _test_thread.request_stop();
        _show_test_result(false, _t("wh.dlg_test_timeout"));
    });

    if (edit) _load_webhook(_editing);
    _on_provider(provider_combo->currentIndex());
}

AddWebhookDialog::~AddWebhookDialog() {
    if (_test_thread.joinable()) {
        _test_thread.request_stop();  // the send is cancelled through its stop token
        _test_thread.join();
    }
}

QWidget* AddWebhookDialog::field_set(int idx) const { return idx >= 0 && idx < 5 ? _sets[idx] : nullptr; }

void AddWebhookDialog::_build_field_sets(QVBoxLayout* container) {
    auto make = [](QWidget*& w) {
        w = new QWidget;
        auto* f = new QFormLayout(w);
        f->setContentsMargins(0, 0, 0, 0);
        return f;
    };
    QFormLayout* f = make(_sets[0]);
    discord_url = secret_edit();
    discord_url->setObjectName("whDiscordUrl");
    discord_url->setPlaceholderText("https://discord.com/api/webhooks/...");
    f->addRow(_t("wh.lbl_webhook_url"), discord_url);

    f = make(_sets[1]);
    tg_token = secret_edit();
    tg_token->setObjectName("whTgToken");
    tg_token->setPlaceholderText("123456789:ABCdef-ghi...");
    f->addRow(_t("wh.lbl_bot_token"), tg_token);
    tg_chat = new QLineEdit;
    tg_chat->setObjectName("whTgChat");
    tg_chat->setPlaceholderText("-1001234567890");
    f->addRow(_t("wh.lbl_chat_id"), tg_chat);

    f = make(_sets[2]);
    email_host = new QLineEdit;
    email_host->setObjectName("whEmailHost");
    email_host->setPlaceholderText("smtp.gmail.com");
    f->addRow(_t("wh.lbl_smtp_host"), email_host);
    email_port = new QSpinBox;
    email_port->setObjectName("whEmailPort");
    email_port->setRange(1, 65535);
    email_port->setValue(587);
    f->addRow(_t("wh.lbl_smtp_port"), email_port);
    email_tls = new QCheckBox(QStringLiteral("TLS / STARTTLS"));
    email_tls->setObjectName("whEmailTls");
    email_tls->setChecked(true);
    email_tls->setStyleSheet(QString("color: ") + TEXT + ";");
    f->addRow(QString(), email_tls);
    email_user = new QLineEdit;
    email_user->setObjectName("whEmailUser");
    email_user->setPlaceholderText("you@gmail.com");
    f->addRow(_t("wh.email_user"), email_user);
    email_pass = secret_edit();
    email_pass->setObjectName("whEmailPass");
    f->addRow(_t("wh.email_pass"), email_pass);
    email_to = new QLineEdit;
    email_to->setObjectName("whEmailTo");
    email_to->setPlaceholderText(_t("wh.placeholder_email_to"));
    f->addRow(_t("wh.email_to"), email_to);

    f = make(_sets[3]);
    ntfy_url = new QLineEdit;
    ntfy_url->setObjectName("whNtfyUrl");
    ntfy_url->setText(q(settings::get(_ctx.config, settings::NTFY_DEFAULT_URL)));
    f->addRow(_t("wh.lbl_server_url"), ntfy_url);
    ntfy_topic = new QLineEdit;
    ntfy_topic->setObjectName("whNtfyTopic");
    ntfy_topic->setPlaceholderText("corvan-uploads");
    f->addRow(_t("wh.lbl_topic"), ntfy_topic);
    ntfy_token = secret_edit();
    ntfy_token->setObjectName("whNtfyToken");
    ntfy_token->setPlaceholderText(_t("wh.ph_ntfy_token"));
    f->addRow(_t("wh.lbl_token"), ntfy_token);

    f = make(_sets[4]);
    custom_url = new QLineEdit;
    custom_url->setObjectName("whCustomUrl");
    custom_url->setPlaceholderText("https://example.com/webhook");
    f->addRow(_t("wh.lbl_url"), custom_url);
    custom_method = new QComboBox;
    custom_method->setObjectName("whCustomMethod");
    custom_method->addItems({"POST", "PUT", "GET"});
    f->addRow(_t("wh.http_method"), custom_method);
    custom_headers = secret_edit();
    custom_headers->setObjectName("whCustomHeaders");
    custom_headers->setPlaceholderText(R"({"Authorization": "Bearer xxx"})");
    f->addRow(_t("wh.headers"), custom_headers);

    for (QWidget* w : _sets) {
        w->hide();
        container->addWidget(w);
    }
}

void AddWebhookDialog::_on_provider(int idx) {
    for (int i = 0; i < 5; ++i) _sets[i]->setVisible(i == idx);
}

void AddWebhookDialog::_load_webhook(const Json& wh) {
    name_edit->setText(q(text_of(wh, "name")));
    const std::string prov = text_of(wh, "provider");
    const auto pos = std::find(WEBHOOK_PROVIDERS.begin(), WEBHOOK_PROVIDERS.end(), prov);
    const int idx = pos == WEBHOOK_PROVIDERS.end() ? 0 : static_cast<int>(pos - WEBHOOK_PROVIDERS.begin());
    provider_combo->setCurrentIndex(idx);
    if (prov == "Discord") {
        discord_url->setText(q(text_of(wh, "url")));
    } else if (prov == "Telegram") {
        tg_token->setText(q(text_of(wh, "token")));
        tg_chat->setText(q(text_of(wh, "chat_id")));
    } else if (prov == "E-Mail") {
        email_host->setText(q(text_of(wh, "smtp_host")));
        auto port = wh.find("smtp_port");
        email_port->setValue(port != wh.end() && port->is_number_integer() ? port->get<int>() : 587);
        auto tls = wh.find("smtp_tls");
        email_tls->setChecked(tls == wh.end() || !tls->is_boolean() || tls->get<bool>());
        email_user->setText(q(text_of(wh, "smtp_user")));
        email_pass->setText(q(text_of(wh, "smtp_pass")));
        email_to->setText(q(text_of(wh, "email_to")));
    } else if (prov == "ntfy") {
        ntfy_url->setText(q(text_of(wh, "url", settings::get(_ctx.config, settings::NTFY_DEFAULT_URL))));
        ntfy_topic->setText(q(text_of(wh, "topic")));
        ntfy_token->setText(q(text_of(wh, "token")));
    } else if (prov == "Custom") {
        custom_url->setText(q(text_of(wh, "url")));
        const int m = custom_method->findText(q(text_of(wh, "method", "POST")));
        custom_method->setCurrentIndex(m >= 0 ? m : 0);
        custom_headers->setText(q(text_of(wh, "headers")));
    }
    for (auto& [k, cb] : _event_cbs) cb->setChecked(list_has(wh, "events", k));
    for (auto& [k, cb] : _field_cbs) cb->setChecked(list_has(wh, "data_fields", k));
}

void AddWebhookDialog::_message(int kind, const QString& title, const QString& text) {
    _last_message = text;
    const auto icon = kind == 0 ? QMessageBox::Information : kind == 1 ? QMessageBox::Warning : QMessageBox::Critical;
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
    box->setObjectName("whMessageBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void AddWebhookDialog::_validate() {
    const std::string prov = WEBHOOK_PROVIDERS[static_cast<std::size_t>(std::max(0, provider_combo->currentIndex()))];
    const char* failure = nullptr;
    if (trimmed(name_edit).empty()) {
        failure = "wh.dlg_enter_name";
    } else if (prov == "Discord") {
        if (trimmed(discord_url).empty()) failure = "wh.dlg_url_missing";
        else if (!valid_http_url(trimmed(discord_url))) failure = "wh.dlg_bad_url";
    } else if (prov == "Telegram") {
        if (trimmed(tg_token).empty() || trimmed(tg_chat).empty()) failure = "wh.dlg_tg_missing";
    } else if (prov == "E-Mail") {
        if (trimmed(email_to).empty()) failure = "wh.dlg_email_missing";
        else if (!valid_email(trimmed(email_to))) failure = "wh.dlg_bad_email";
        else if (!trimmed(email_user).empty() && !email_pass->text().isEmpty() && !email_tls->isChecked())
            failure = "wh.dlg_auth_needs_tls";
    } else if (prov == "ntfy") {
        if (trimmed(ntfy_topic).empty()) failure = "wh.dlg_topic_missing";
        else if (!trimmed(ntfy_url).empty() && !valid_http_url(trimmed(ntfy_url))) failure = "wh.dlg_bad_url";
    } else if (prov == "Custom") {
        if (trimmed(custom_url).empty()) failure = "wh.dlg_custom_url_missing";
        else if (!valid_http_url(trimmed(custom_url))) failure = "wh.dlg_bad_url";
    }
    if (failure) {
        _message(1, _t("wh.dlg_error"), _t(failure));
        return;
    }
    accept();
}

Json AddWebhookDialog::get_webhook() const {
    const std::string prov = WEBHOOK_PROVIDERS[static_cast<std::size_t>(std::max(0, provider_combo->currentIndex()))];
    const bool edit = _editing.is_object() && !_editing.empty();
    Json wh = Json::object();
    wh["id"] = edit && _editing.contains("id") ? _editing["id"]
                                               : Json(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString());
    wh["name"] = trimmed(name_edit);
    wh["provider"] = prov;
    bool enabled = true;
    if (edit) {
        auto it = _editing.find("enabled");
        if (it != _editing.end() && it->is_boolean()) enabled = it->get<bool>();
    }
    wh["enabled"] = enabled;
    Json events = Json::array(), fields = Json::array();
    for (const auto& k : EVENT_KEYS) {
        if (_event_cbs.at(k)->isChecked()) events.push_back(k);
    }
    for (const auto& k : DATA_FIELD_KEYS) {
        if (_field_cbs.at(k)->isChecked()) fields.push_back(k);
    }
    wh["events"] = events;
    wh["data_fields"] = fields;
    if (prov == "Discord") {
        wh["url"] = trimmed(discord_url);
    } else if (prov == "Telegram") {
        wh["token"] = trimmed(tg_token);
        wh["chat_id"] = trimmed(tg_chat);
    } else if (prov == "E-Mail") {
        wh["smtp_host"] = trimmed(email_host);
        wh["smtp_port"] = email_port->value();
        wh["smtp_tls"] = email_tls->isChecked();
        wh["smtp_user"] = trimmed(email_user);
        wh["smtp_pass"] = email_pass->text().toStdString();
        wh["email_to"] = trimmed(email_to);
    } else if (prov == "ntfy") {
        wh["url"] = trimmed(ntfy_url);
        wh["topic"] = trimmed(ntfy_topic);
        wh["token"] = trimmed(ntfy_token);
    } else {
        wh["url"] = trimmed(custom_url);
        wh["method"] = custom_method->currentText().toStdString();
        wh["headers"] = trimmed(custom_headers);
    }
    return wh;
}

void AddWebhookDialog::_send_test() {
    if (_thread_serial != 0) return;                   // a test thread still runs
    if (_test_thread.joinable()) _test_thread.join();  // it has posted its last call
    const Json record = get_webhook();
    webhook::Endpoints ep;
    ep.ntfy_url = settings::get(_ctx.config, settings::NTFY_DEFAULT_URL);
    ep.telegram_api = settings::get(_ctx.config, settings::TELEGRAM_API_URL);
    _test_btn->setEnabled(false);
    _test_btn->setText(_t("wh.dlg_testing"));
    const int serial = ++_test_serial;
    _thread_serial = serial;
    _test_deadline->start(static_cast<int>(_deadline.count()));
    QPointer<AddWebhookDialog> self(this);
    _test_thread = OwnedThread("webhook-test", [self, record, ep, serial, tr = _ctx.tr](std::stop_token stop) {
        WebhookDispatcher::SendResult result{false, ""};
        try {
            WebhookDispatcher dispatcher(nullptr, ep, tr);
            result = dispatcher.send_test(record, stop);
        } catch (const std::exception& e) {
            result = {false, e.what()};
        }
        const bool cancelled = stop.stop_requested();
        handover::post_to(
            self.data(),
            [self, result, serial, cancelled] {
                if (!self) return;
                const bool current = !cancelled && serial == self->_test_serial;
                self->_test_thread_ended(serial);
                if (current) self->_show_test_result(result.first, QString::fromStdString(result.second));
            });
    });
}

void AddWebhookDialog::_test_thread_ended(int serial) {
    if (serial != _thread_serial) return;
    _thread_serial = 0;
    _test_btn->setEnabled(true);
    _test_btn->setText(_t("wh.dlg_test"));
}

void AddWebhookDialog::_show_test_result(bool ok, const QString& message) {
    ++_test_serial;  // a late result of this test is ignored
    _test_deadline->stop();
    // Enabled again once the test thread has ended (at once unless it was cancelled).
    _test_btn->setEnabled(_thread_serial == 0);
    _test_btn->setText(_thread_serial == 0 ? _t("wh.dlg_test") : _t("wh.dlg_testing"));
    if (ok) {
        _message(0, _t("wh.dlg_test_ok"), _t("wh.dlg_test_ok_msg"));
    } else {
        _message(1, _t("wh.dlg_test_fail"), QStringLiteral("\u274C ") + message);
    }
    emit test_finished(ok, message);
}

}  // namespace corvan

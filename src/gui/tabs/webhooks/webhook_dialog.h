#pragma once

// AddWebhookDialog: adds or edits one webhook record. The provider choice shows exactly
// one of five field sets; two grids of check boxes choose the events and the data fields.
// OK checks the input (a name, the provider's required fields, a well-formed address or
// e-mail address) and accepts only then; get_webhook() builds the record.
//
// The test button sends the test event with the unsaved values on an owned thread
// ("webhook-test"): the button is disabled and reads "testing" until the result arrives
// or TEST_DEADLINE has passed; the result reaches the dialog by a queued call. At the
// deadline the send is cancelled through its stop token and the button comes back once
// the thread has ended (it then starts a new test at once). Closing the dialog cancels a
// running test and joins its thread. Secrets (Discord address, tokens,
// password, custom headers) are shown with password echo and a reveal toggle.
//
// Threads: interface thread, apart from the test send. Message boxes open with open().

#include <QDialog>
#include <QPointer>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/system/json.h"
#include "core/system/owned_thread.h"
#include "gui/tab_context.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace corvan {

// Providers, events and data fields the page offers, in this order.
extern const std::vector<std::string> WEBHOOK_PROVIDERS;
extern const std::vector<std::string> EVENT_KEYS;
extern const std::vector<std::string> DATA_FIELD_KEYS;
std::string event_i18n(const std::string& key);       // "wh.ev_<key>"
std::string data_field_i18n(const std::string& key);  // "wh.df_..."

class AddWebhookDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int TEST_DEADLINE_MS = 40000;

    AddWebhookDialog(QWidget* parent, const Json& webhook, const TabContext& ctx);
    ~AddWebhookDialog() override;

    Json get_webhook() const;
    void _validate();
    void _send_test();
    // Test seam: the time a test send may take (TEST_DEADLINE_MS unless set).
    void set_test_deadline(std::chrono::milliseconds deadline) { _deadline = deadline; }
    void _on_provider(int idx);

    // Widgets the tests reach.
    QLineEdit* name_edit = nullptr;
    QComboBox* provider_combo = nullptr;
    QLineEdit* discord_url = nullptr;
    QLineEdit* tg_token = nullptr;
    QLineEdit* tg_chat = nullptr;
    QLineEdit* email_host = nullptr;
    QSpinBox* email_port = nullptr;
    QCheckBox* email_tls = nullptr;
    QLineEdit* email_user = nullptr;
    QLineEdit* email_pass = nullptr;
    QLineEdit* email_to = nullptr;
    QLineEdit* ntfy_url = nullptr;
    QLineEdit* ntfy_topic = nullptr;
    QLineEdit* ntfy_token = nullptr;
    QLineEdit* custom_url = nullptr;
    QComboBox* custom_method = nullptr;
    QLineEdit* custom_headers = nullptr;
    QPushButton* test_button() const { return _test_btn; }
    QWidget* field_set(int idx) const;
    std::map<std::string, QCheckBox*> _event_cbs;
    std::map<std::string, QCheckBox*> _field_cbs;
    // The text of the last message box (tests).
    QString last_message() const { return _last_message; }

signals:
    void test_finished(bool ok, QString message);

private:
    QString _t(const char* key) const { return _ctx.t(key); }
    void _build_field_sets(QVBoxLayout* container);
    void _load_webhook(const Json& wh);
    void _show_test_result(bool ok, const QString& message);
    // The test thread has ended (last call it posts, on every path).
    void _test_thread_ended(int serial);
    void _message(int kind, const QString& title, const QString& text);

    TabContext _ctx;
    Json _editing;
    QWidget* _sets[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    QPushButton* _test_btn = nullptr;
    QTimer* _test_deadline = nullptr;
    OwnedThread _test_thread;
    int _test_serial = 0;
    int _thread_serial = 0;  // the serial of the test whose thread runs (0: none)
    std::chrono::milliseconds _deadline{TEST_DEADLINE_MS};
    QString _last_message;
};

}  // namespace corvan

#pragma once

// ProviderTab: the provider sub-page of the settings page and the only writer of the
// settings list "providers". One table row per stored provider, in list order, edited in
// place (name, server, port, connections, speed limit as text cells; TLS box, usage box
// and delete button as row controls); an add form with one input per field; a
// connection test of the servers typed into the form.
//
// Row i of the table and entry i of the stored list always describe the same provider.
// User name and password are entered only in the add form and live only in the stored
// (encrypted) settings document; every save carries them over from the stored entry at
// the same position, and nothing shows or logs them.
//
// Saving: each change (a cell edit, a TLS or usage change, an add, a removal) writes the
// whole list once, atomically, through the settings store; nothing is written while the
// page fills rows itself. A port or connection count that is no whole number or lies
// outside the form's range is refused: the row keeps its stored value.
//
// Threads: interface thread, except the connection test, which runs on an owned worker
// thread and reports back by a queued call; one test runs at a time (the test button is
// disabled meanwhile). The destructor waits for a test in progress, which the
// connection's own time-outs bound. Message boxes open without a nested event loop.
// Failure rules: nothing here throws; a failed write is logged by the settings store.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/provider.h"
#include "core/system/owned_thread.h"
#include "engine/nntp/nntp_connection.h"
#include "gui/tab_context.h"
#include "gui/tabs/settings/provider_test.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace corvan {

class ProviderTab : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* LOGGER_NAME = "src.gui.tabs.provider_tab";
    // Table columns.
    enum Column { COL_NAME, COL_HOST, COL_PORT, COL_SSL, COL_CONNECTIONS, COL_SPEED, COL_USAGE, COL_ACTIONS };
    // The usage keys in display order and their translation keys.
    static constexpr ProviderUsage _USAGE_KEYS[] = {ProviderUsage::both, ProviderUsage::upload,
                                                    ProviderUsage::download};
    static const char* usage_text_key(ProviderUsage usage);
    static const QString DELETE_BUTTON_STYLE;

    explicit ProviderTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~ProviderTab() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // ---- list and rows ----------------------------------------------------------------
    void _load_providers();
    void _save_providers();
    void _on_cell_changed(int row, int col);
    void _set_ssl_checkbox(int row, bool checked);
    bool _get_ssl_checked(int row) const;
    void _set_usage_combo(int row, ProviderUsage usage);
    std::string _get_usage(int row) const;
    void _set_del_btn(int row);
    void _add_provider();
    // Asks whether to delete the provider of `row` (its login goes with it); yes removes it.
    void _ask_remove_provider(int row);
    void _remove_provider(int row);
    // The speed limit a speed cell text stands for, in KB/s: a whole number with or without
    // a unit, however it is written ("500", "500 KB/s", "500KB/s", "500 kb/s", "500k",
    // "500 KiB/s", the language's own "500 Ko/s"), MB/s with up to two decimals ("1,5 MB/s"
    // is 1536), and 0 for an empty cell or "Unlimited" (in English or the language of `tr`).
    // None when the text is no speed. The value is not checked against the allowed range.
    static std::optional<std::int64_t> speed_from_text(const QString& text, const Translator* tr = nullptr);

    // ---- connection test ----------------------------------------------------------------
    // Tests the server of the form, or when the form names none, the saved provider
    // selected in the list.
    void _test_connection();
    bool test_running() const;
    // Connection settings of later tests (tests add their own certificate authority).
    void set_connect_options(NntpConnectOptions options) { _connect_options = std::move(options); }
    // The program's connection budget: a test takes its connection from it.
    void set_connection_budget(ConnectionBudget* budget) { _budget = budget; }

    // ---- widgets, for the settings page and for tests -----------------------------------
    QTableWidget* table() const { return _table; }
    QLineEdit* name_input() const { return _name_input; }
    QLineEdit* host_input() const { return _host_input; }
    QSpinBox* port_spin() const { return _port_spin; }
    QLineEdit* user_input() const { return _user_input; }
    QLineEdit* pass_input() const { return _pass_input; }
    QCheckBox* ssl_checkbox() const { return _ssl_cb; }
    QSpinBox* connections_spin() const { return _conn_spin; }
    QSpinBox* speed_spin() const { return _speed_spin; }
    QComboBox* usage_combo() const { return _usage_combo; }
    QPushButton* add_button() const { return _add_btn; }
    QPushButton* test_button() const { return _test_btn; }
    // The message box opened last, while it is open.
    QMessageBox* message_box() const;

signals:
    // A connection test ended; `text` is what its message box says.
    void connection_test_finished(bool ok, const QString& text);

private:
    void _setup_ui();
    // Stores the table's rows, each with the credentials of `stored` at its position.
    void _write_rows(const std::vector<ProviderRecord>& stored);
    // The whole number in a port or connections cell, when it lies in [low, high];
    // otherwise `kept`, which the cell then shows again.
    int _cell_number(int row, int col, int low, int high, int kept);
    // The limit in the speed cell of `row`; a text that is no speed or lies outside the
    // allowed range is refused with the reason, and `kept` stays (and is shown again).
    int _cell_speed(int row, int kept);
    void _set_text_cell(int row, int col, const QString& text);
    // The one row of the list with selected cells, if exactly one has any.
    std::optional<int> _selected_row() const;
    QString _speed_text(int kbps) const;
    void _show_box(int icon, const QString& title, const QString& text);
    void _on_test_finished(const ProviderTestInput& input, const ProviderTestResult& result);

    ConfigManager* _config = nullptr;
    Translator* _tr = nullptr;
    bool _loading = false;

    QTableWidget* _table = nullptr;
    QLineEdit* _name_input = nullptr;
    QLineEdit* _host_input = nullptr;
    QSpinBox* _port_spin = nullptr;
    QLineEdit* _user_input = nullptr;
    QLineEdit* _pass_input = nullptr;
    QCheckBox* _ssl_cb = nullptr;
    QSpinBox* _conn_spin = nullptr;
    QSpinBox* _speed_spin = nullptr;
    QComboBox* _usage_combo = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _test_btn = nullptr;
    QPointer<QMessageBox> _box;

    NntpConnectOptions _connect_options;
    ConnectionBudget* _budget = nullptr;
    // A connection test runs: set as it starts, cleared where its result is shown.
    bool _testing = false;
    std::unique_ptr<OwnedThread> _test_worker;
};

}  // namespace corvan

#pragma once

// SettingsForm: the binding of one settings page's widgets to typed settings keys.
// Each row knows how to show its key's value in a widget and how to put the widget's
// value back into an update map; the page writes the whole map with one
// ConfigManager::update, so one change is one atomic write of the settings file.
//
// Changes: check boxes, combo boxes and finished line edits ask for a save at once;
// spin boxes ask through a short single-shot timer, so holding an arrow key or typing
// digits coalesces into one save after the last step. flush() runs a pending save now.
//
// Also here: normalise_folder, the one rule for folder fields (blank trimmed, "~"
// expanded, made absolute, created; a folder that cannot be created is refused).
//
// Threads: interface thread only. Nothing here throws except normalise_folder, which
// reports its failure in its result instead.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "core/settings/settings_keys.h"
#include "core/system/json.h"

namespace corvan {
class Translator;
}

class QAbstractButton;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace corvan {

class SettingsForm : public QObject {
    Q_OBJECT

public:
    static constexpr int SPIN_SAVE_DELAY_MS = 400;

    explicit SettingsForm(QObject* parent = nullptr);

    // ---- rows: load from a whole settings document, store into an update map ----------
    void add(std::function<void(const Json& doc)> load, std::function<void(Json& updates)> store);
    void check(QAbstractButton* box, const settings::Key<bool>& key);
    // The stored number is limited to the box's range when shown.
    void spin(QSpinBox* box, const settings::Key<int>& key);

    void load(const Json& doc) const;
    Json collect() const;

    // ---- change wiring --------------------------------------------------------------
    void watch(QAbstractButton* box);
    void watch(QComboBox* box);
    void watch(QSpinBox* box);
    void watch(QDoubleSpinBox* box);
    void watch(QLineEdit* edit);

    bool pending() const { return _timer.isActive(); }
    // Runs a pending delayed save now; nothing when none is pending.
    void flush();
    // Drops a pending delayed save.
    void cancel() { _timer.stop(); }
    void request_now();
    void request_later();

signals:
    // The page saves its rows now.
    void save_requested();

private:
    struct Row {
        std::function<void(const Json&)> load;
        std::function<void(Json&)> store;
    };
    std::vector<Row> _rows;
    QTimer _timer;
};

// The folder a folder field stands for: blanks around it removed, a leading "~" made the
// home folder, a relative path made absolute, the folder created when missing. An empty
// text stays empty (the standard folder). On failure `error` gets a message for the user
// and the result is none (the text through `tr`).
std::optional<std::string> normalise_folder(const QString& text, QString* error, const Translator* tr = nullptr);

// The store step of a folder field: while the field still shows the stored folder nothing
// is created or checked and the stored value stays (saving another setting never touches
// this folder); otherwise normalise_folder.
std::optional<std::string> folder_to_store(const QString& text, const std::string& stored, QString* error,
                                           const Translator* tr);

}  // namespace corvan

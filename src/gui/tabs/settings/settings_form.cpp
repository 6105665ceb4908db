/*
 * Keeps a list of load and store closures and replays them in the order they were added, so a
 * later row may rely on widgets an earlier row has already set. Widget signals end in request_now
 * or request_later, which both lead to save_requested; the owner answers by calling collect and
 * writing the result. Rows and change wiring are independent: a widget with a row asks for a save
 * only once it is also given to watch. The folder functions share no state with the form.
 */
#include "gui/tabs/settings/settings_form.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QAbstractButton>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include "core/system/app_paths.h"
#include "gui/gui_text.h"

namespace corvan {

namespace fs = std::filesystem;

SettingsForm::SettingsForm(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    _timer.setInterval(SPIN_SAVE_DELAY_MS);
    connect(&_timer, &QTimer::timeout, this, &SettingsForm::save_requested);
}

void SettingsForm::add(std::function<void(const Json&)> load, std::function<void(Json&)> store) {
    _rows.push_back({std::move(load), std::move(store)});
}

void SettingsForm::check(QAbstractButton* box, const settings::Key<bool>& key) {
    add([box, key](const Json& doc) { box->setChecked(settings::get_in(doc, key)); },
        [box, key](Json& u) { settings::put(u, key, box->isChecked()); });
}

// setValue clamps, so a stored 50 in a box with the range 1 to 20 shows 20, and the next collect
// writes 20 back.
void SettingsForm::spin(QSpinBox* box, const settings::Key<int>& key) {
    add([box, key](const Json& doc) { box->setValue(settings::get_in(doc, key)); },
        [box, key](Json& u) { settings::put(u, key, box->value()); });
}

void SettingsForm::load(const Json& doc) const {
    for (const auto& row : _rows) row.load(doc);
}

Json SettingsForm::collect() const {
    Json updates = Json::object();
    for (const auto& row : _rows) row.store(updates);
    return updates;
}

void SettingsForm::watch(QAbstractButton* box) {
    connect(box, &QAbstractButton::toggled, this, &SettingsForm::request_now);
}
void SettingsForm::watch(QComboBox* box) {
    connect(box, &QComboBox::currentIndexChanged, this, &SettingsForm::request_now);
}
void SettingsForm::watch(QSpinBox* box) {
    connect(box, &QSpinBox::valueChanged, this, &SettingsForm::request_later);
}
void SettingsForm::watch(QDoubleSpinBox* box) {
    connect(box, &QDoubleSpinBox::valueChanged, this, &SettingsForm::request_later);
}
void SettingsForm::watch(QLineEdit* edit) {
    connect(edit, &QLineEdit::editingFinished, this, &SettingsForm::request_now);
}

void SettingsForm::request_now() {
    // A save takes all rows, so a delayed one still waiting would only write the same values
    // again.
    _timer.stop();
    emit save_requested();
}

// start() on a running timer begins the interval anew: three steps 100 ms apart give one save, 400
// ms after the third.
void SettingsForm::request_later() { _timer.start(); }

void SettingsForm::flush() {
    if (_timer.isActive()) request_now();
}

std::optional<std::string> normalise_folder(const QString& text, QString* error, const Translator* tr) {
    const std::string t = text.trimmed().toStdString();
    if (t.empty()) return std::string();
    fs::path p = t;
    // "~" has size 1, so substr(1) leaves an empty tail, while "~/nzb" gives "nzb"; a plain
    // substr(2) would throw on "~". A text such as "~name" is not expanded.
    if (t == "~" || t.rfind("~/", 0) == 0) p = home_dir() / t.substr(std::min<std::size_t>(t.size(), 2));
    p = normalized_folder(p);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (!ec && !fs::is_directory(p, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        if (error) *error = translate(tr, "fx.folder_unusable", {{"folder", p.string()}, {"err", ec.message()}});
        return std::nullopt;
    }
    return p.string();
}

std::optional<std::string> folder_to_store(const QString& text, const std::string& stored, QString* error,
                                           const Translator* tr) {
    if (text.trimmed() == QString::fromStdString(stored)) return stored;
    return normalise_folder(text, error, tr);
}

}  // namespace corvan

// Every page shows its texts whole, with the program's look and each interface language
// chosen, in a window of 1600x1000 and one of 1366x768: no label, button, list choice, table
// header, short table cell or empty field's placeholder is narrower than its text, and no
// page scrolls sideways. Each tab of a page's tab widgets is looked at in turn, and a picture
// of each is left in <build>/screenshots/pages/<size>/<language>/.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>

#include <set>
#include <string>
#include <vector>

#include "app/speedtest/speed_test.h"
#include "core/settings/provider.h"
#include "gui/app_look.h"
#include "gui/dialogs/speedtest_dialog.h"
#include "gui/dialogs/update_dialog.h"
#include "gui/tabs/autopost/forum_profile_dialog.h"
#include "gui/tabs/vpn/add_profile_dialog.h"
#include "gui/tabs/webhooks/webhook_dialog.h"
#include "gui/widgets/header_fit.h"
#include "gui/widgets/queue_table.h"
#include "app/update_checker.h"
#include "gui/gui_text.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"
#include "support/packing_paths.h"
#include "window_fixture.h"

namespace corvan::testing {
namespace {

// Every interface language the program offers; German, Dutch and Russian run longest.
const char* const LANGUAGES[] = {"en", "de", "es", "fr", "it", "nl", "ru"};

// The program's look (style, palette, fonts, style sheet) for the test, put back after.
struct ProgramLook {
    QString sheet = qApp->styleSheet();
    QPalette palette = qApp->palette();
    QFont font = qApp->font();
    ProgramLook() { install_application_look(*qApp, CORVAN_SOURCE_DIR); }
    ~ProgramLook() {
        qApp->setStyleSheet(sheet);
        qApp->setPalette(palette);
        qApp->setFont(font);
    }
};

// The language's numbers (decimal mark, unit words), as start-up sets them, for the test.
struct NumbersOf {
    explicit NumbersOf(const Translator& tr) { set_shown_numbers(NumberStyle::of(tr)); }
    ~NumbersOf() { set_shown_numbers(NumberStyle{}); }
};

int text_width(const QFontMetrics& fm, QString text) {
    text.remove(QLatin1Char('&'));
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

std::string name_of(const QWidget* w) {
    std::string path;
    for (const QObject* o = w; o; o = o->parent()) {
        const QString n = o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName();
        path = n.toStdString() + (path.empty() ? "" : "/" + path);
        if (path.size() > 160) break;
    }
    return path;
}

// What the visible widgets below `root` cut off.
std::vector<std::string> clipped_texts(QWidget* root, const QWidget* top) {
    std::vector<std::string> found;
    auto report = [&](const QWidget* w, const QString& text, int needed, int room) {
        found.push_back("\"" + text.toStdString() + "\" needs " + std::to_string(needed) + " px, has " +
                        std::to_string(room) + " px: " + name_of(w));
    };
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(top) || l->text().isEmpty() || l->wordWrap() || !l->pixmap().isNull()) continue;
        if (l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()))) continue;
        const int needed = text_width(l->fontMetrics(), l->text());
        const int room = l->contentsRect().width() - 2 * l->margin();
        if (needed > room + 1) report(l, l->text(), needed, room);
    }
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(top) || b->text().isEmpty()) continue;
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        QStyle::SubElement content = QStyle::SE_PushButtonContents;
        if (qobject_cast<QCheckBox*>(b)) content = QStyle::SE_CheckBoxContents;
        if (qobject_cast<QRadioButton*>(b)) content = QStyle::SE_RadioButtonContents;
        if (!qobject_cast<QPushButton*>(b) && !qobject_cast<QCheckBox*>(b) && !qobject_cast<QRadioButton*>(b)) continue;
        const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
        const int needed = text_width(b->fontMetrics(), b->text()) + icon;
        const int room = b->style()->subElementRect(content, &opt, b).width();
        if (needed > room + 1) report(b, b->text(), needed, room);
    }
    for (QGroupBox* g : root->findChildren<QGroupBox*>()) {
        if (!g->isVisibleTo(top) || g->title().isEmpty()) continue;
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.subControls = QStyle::SC_GroupBoxLabel | (g->isCheckable() ? QStyle::SC_GroupBoxCheckBox : QStyle::SC_None);
        const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        const int needed = text_width(g->fontMetrics(), g->title());
        const int room = std::min(label.width(), g->width() - std::max(0, label.left()));
        if (needed > room + 1) report(g, g->title(), needed, room);
    }
    // An empty field's placeholder (a default folder, an example) is read whole too.
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) {
        if (!e->isVisibleTo(top) || !e->text().isEmpty() || e->placeholderText().isEmpty()) continue;
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
        const QMargins margins = e->textMargins();
        // QLineEdit keeps two pixels on each side of its text inside the contents.
        const int room = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).width() - margins.left() -
                         margins.right() - 4;
        const int needed = text_width(e->fontMetrics(), e->placeholderText());
        if (needed > room) report(e, e->placeholderText(), needed, room);  // QLineEdit elides beyond `room`
    }
    for (QComboBox* c : root->findChildren<QComboBox*>()) {
        if (!c->isVisibleTo(top) || c->isEditable()) continue;
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = false;
        const int room = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c).width();
        for (int i = 0; i < c->count(); ++i) {
            const int icon = c->itemIcon(i).isNull() ? 0 : c->iconSize().width() + 4;
            const int needed = text_width(c->fontMetrics(), c->itemText(i)) + icon;
            if (needed > room + 1) report(c, c->itemText(i), needed, room);
        }
    }
    // Item tables and the model-based task tables alike, read through their models.
    for (QTableView* t : root->findChildren<QTableView*>()) {
        const QAbstractItemModel* m = t->model();
        if (!m || !t->isVisibleTo(top)) continue;
        QHeaderView* h = t->horizontalHeader();
        for (int col = 0; col < m->columnCount(); ++col) {
            if (t->isColumnHidden(col) || !h->isVisibleTo(top)) continue;
            const QString head = m->headerData(col, Qt::Horizontal).toString();
            if (!head.isEmpty()) {
                const int needed = header_text_width(h, col);
                if (needed > h->sectionSize(col) + 1) report(h, head, needed, h->sectionSize(col));
                // A column that runs past the table's right edge is cut there (the table
                // does not scroll sideways).
                const int start = h->sectionViewportPosition(col);
                const int room = h->viewport()->width() - start;
                if (!t->horizontalScrollBar()->isVisibleTo(top) && h->sectionSize(col) > room + 1) {
                    report(h, head, h->sectionSize(col), room);
                }
            }
            for (int row = 0; row < m->rowCount(); ++row) {
                const QModelIndex cell = m->index(row, col);
                const QString text = cell.data().toString();
                // Short words (states, kinds) are shown whole; long names may be elided.
                if (text.isEmpty() || text.size() > 24 || t->indexWidget(cell)) continue;
                const int needed = text_width(t->fontMetrics(), text) + 8;
                if (needed > t->columnWidth(col) + 1) report(t, text, needed, t->columnWidth(col));
            }
        }
    }
    for (QScrollArea* a : root->findChildren<QScrollArea*>()) {
        if (a->isVisibleTo(top) && a->horizontalScrollBar()->isVisibleTo(top) && a->horizontalScrollBar()->maximum() > 0) {
            found.push_back("scrolls sideways by " + std::to_string(a->horizontalScrollBar()->maximum()) +
                            " px: " + name_of(a));
        }
    }
    return found;
}

class TextsFit : public WindowFixture, public ::testing::WithParamInterface<std::tuple<QSize, const char*>> {};

TEST_P(TextsFit, NoPageCutsItsTexts) {
    const auto [size, language] = GetParam();
    ProgramLook look;
    // A provider for downloads only, so the provider table holds its longest usage word.
    ProviderRecord provider;
    provider.name = "News";
    provider.host = "news.example";
    provider.usage = ProviderUsage::download;
    write_providers(*config, {provider});
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language);
    NumbersOf numbers(tr);
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
    w.resize(size);
    w.show();
    QApplication::processEvents();
    std::set<std::string> problems;
    const std::filesystem::path shots = build_dir() / "screenshots" / "pages" /
                                        (std::to_string(size.width()) + "x" + std::to_string(size.height())) / language;
    std::filesystem::remove_all(shots);  // no picture of an earlier run stays among this run's
    std::filesystem::create_directories(shots);
    for (int page = 0; page < w.pages()->count(); ++page) {
        if (!w.row_of_page(page)) continue;  // a place kept in the stack that no sidebar row shows
        w.pages()->setCurrentIndex(page);
        QWidget* root = w.pages()->widget(page);
        // Every tab of the page's tab widgets in turn (the page itself once).
        std::vector<std::pair<QTabWidget*, int>> tabs{{nullptr, 0}};
        for (QTabWidget* t : root->findChildren<QTabWidget*>()) {
            for (int i = 0; i < t->count(); ++i) tabs.emplace_back(t, i);
        }
        for (const auto& [t, i] : tabs) {
            if (t) t->setCurrentIndex(i);
            QApplication::processEvents();
            for (const auto& p : clipped_texts(root, &w)) problems.insert("page " + std::to_string(page) + ": " + p);
            // A picture of what was looked at, for a person to look at too.
            const std::string shot = "page" + std::to_string(page) + (t ? "_" + t->objectName().toStdString() + "_" + std::to_string(i) : "") + ".png";
            w.grab().save(QString::fromStdString((shots / shot).string()));
        }
    }
    for (const auto& p : problems) ADD_FAILURE() << p;
}

// The task tables show every state a task passes through whole, at both window sizes and
// in every interface language: the upload page's stages and waits, and the ends of a task. A
// failure that carries a long server answer may be cut, but its row's tip shows it whole.
// A picture of each table is left in <build>/screenshots/tasks/.
class TaskStatesFit : public WindowFixture, public ::testing::WithParamInterface<std::tuple<QSize, const char*>> {};

TEST_P(TaskStatesFit, EveryStateOfATaskIsShownWhole) {
    const auto [size, language] = GetParam();
    ProgramLook look;
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language);
    NumbersOf numbers(tr);
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
    w.resize(size);
    w.show();
    QApplication::processEvents();
    std::vector<QString> states{QStringLiteral("Pending"), QStringLiteral("Processing"), QStringLiteral("I/O Check"),
                                QStringLiteral("Dupe Check"), QStringLiteral("Generating PAR2"),
                                QStringLiteral("Uploading"), QStringLiteral("Completed"), QStringLiteral("Duplicate")};
    for (const char* key : {"engine.waiting_disk", "engine.waiting_memory", "engine.waiting_ram", "engine.waiting_upload",
                            "wh.no_upload_provider", "wh.no_download_provider", "dl.run_done"}) {
        states.push_back(QString::fromStdString(tr.t(key)));
    }
    const QString failure = QStringLiteral("Failed: 502 Posting failed: the server's spool is full, try again later");
    const auto tables = w.findChildren<QueueTable*>();
    ASSERT_FALSE(tables.empty());
    for (QueueTable* table : tables) {
        // The page that holds the table is the one shown.
        QWidget* page = table;
        while (page->parentWidget() && page->parentWidget() != w.pages()) page = page->parentWidget();
        w.pages()->setCurrentWidget(page);
        std::int64_t id = 1;
        for (const QString& state : states) {
            table->add_task_row(id, QStringLiteral("Holiday photos 2026.7z"), QStringLiteral("1.2 GB"));
            table->update_task_row(id++, state);
        }
        table->add_task_row(id, QStringLiteral("Failed upload"), QStringLiteral("1 MB"));
        table->update_task_row(id, failure);
        QApplication::processEvents();
        const QAbstractItemModel* m = table->model();
        const int status = static_cast<int>(QueueTable::COLUMNS.indexOf(QStringLiteral("Status")));
        ASSERT_EQ(m->rowCount(), static_cast<int>(states.size()) + 1);
        for (int row = 0; row < m->rowCount(); ++row) {
            const QString text = m->index(row, status).data().toString();
            const int needed = text_width(table->fontMetrics(), text) + 8;
            if (table->status_of(table->task_ids()[static_cast<std::size_t>(row)]) == failure) {
                EXPECT_EQ(m->index(row, status).data(Qt::ToolTipRole).toString().toStdString(), text.toStdString());
            } else {
                EXPECT_LE(needed, table->columnWidth(status) + 1) << "\"" << text.toStdString() << "\" in " << name_of(table);
            }
        }
        const std::filesystem::path shots = build_dir() / "screenshots" / "tasks";
        std::filesystem::create_directories(shots);
        w.grab().save(QString::fromStdString(
            (shots / (std::to_string(size.width()) + "x" + std::to_string(size.height()) + "_" + language + "_" +
                      QString::fromLatin1(page->metaObject()->className()).section(QLatin1String("::"), -1).toStdString() +
                      ".png"))
                .string()));
        // The task's name keeps a column of its own.
        EXPECT_GE(table->columnWidth(static_cast<int>(QueueTable::COLUMNS.indexOf(QStringLiteral("Name")))), 150)
            << name_of(table);
    }
}

// "1366x768_de": a test name for a window size and a language.
std::string size_and_language_name(const ::testing::TestParamInfo<std::tuple<QSize, const char*>>& info) {
    const QSize size = std::get<0>(info.param);
    return std::to_string(size.width()) + "x" + std::to_string(size.height()) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(SizesAndLanguages, TaskStatesFit,
                         ::testing::Combine(::testing::Values(QSize(1600, 1000), QSize(1366, 768)),
                                            ::testing::ValuesIn(LANGUAGES)),
                         size_and_language_name);

// Dialogs opened from the pages show their texts whole at the size they open with.
TEST(DialogTextsFit, TheSpeedTestShowsItsChoicesWhole) {
    // Opened from a window that carries a translator, as the dashboard opens it.
    class TranslatingParent : public QWidget, public TranslatorSource {
    public:
        explicit TranslatingParent(const std::string& language)
            : _tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language) {}
        Translator* translator() const override { return const_cast<Translator*>(&_tr); }

    private:
        Translator _tr;
    };
    ProgramLook look;
    for (const std::string language : LANGUAGES) {
        SCOPED_TRACE(language);
        TranslatingParent window(language);
        SpeedtestDialog dialog(&window, speedtest::default_servers());
        dialog.show();
        QApplication::processEvents();
        for (const auto& p : clipped_texts(&dialog, &dialog)) ADD_FAILURE() << p;
    }
}

// Every other dialog of the program, opened over the window the way its page opens it, in
// every interface language, at the size it opens with.
class DialogsFit : public WindowFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(DialogsFit, EveryDialogShowsItsTextsWhole) {
    ProgramLook look;
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", GetParam());
    NumbersOf numbers(tr);
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
    w.resize(1366, 768);
    w.show();
    QApplication::processEvents();
    const std::filesystem::path shots = build_dir() / "screenshots" / "dialogs" / GetParam();
    std::filesystem::create_directories(shots);

    auto look_at = [&](QDialog* dialog, const std::string& name) {
        ASSERT_NE(dialog, nullptr) << name;
        dialog->show();
        QApplication::processEvents();
        for (const auto& p : clipped_texts(dialog, dialog)) ADD_FAILURE() << name << ": " << p;
        dialog->grab().save(QString::fromStdString((shots / (name + ".png")).string()));
        dialog->close();
        QApplication::processEvents();
    };
    // The pages' own "add" buttons open theirs.
    auto opened_by = [&](const char* button) -> QDialog* {
        auto* b = w.findChild<QPushButton*>(QString::fromLatin1(button));
        if (b == nullptr) return nullptr;
        b->click();
        QApplication::processEvents();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) return d;
        }
        return nullptr;
    };
    look_at(opened_by("whAddBtn"), "webhook");
    look_at(opened_by("addProfileButton"), "forum_profile");

    AddProfileDialog vpn_profile(&w, &tr);
    look_at(&vpn_profile, "vpn_profile");

    AdminLock lock(*config);
    AdminDialog admin(lock, &w);
    look_at(&admin, "admin");
    lock.set_password("s3cret");
    lock.lock();
    UnlockDialog unlock(lock, dir.path(), &w);
    look_at(&unlock, "unlock");

    UpdateChecker checker("1.0.0", dir.path(), CORVAN_SOURCE_DIR, UpdateSettings{});
    UpdateInfo release;
    release.version = "1.2.0";
    release.changelog = "Fixes";
    release.size_bytes = 12 << 20;
    UpdateDialog update(checker, release, &tr, &w);
    look_at(&update, "update");
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogsFit, ::testing::ValuesIn(LANGUAGES),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(WindowSizes, TextsFit,
                         ::testing::Combine(::testing::Values(QSize(1600, 1000), QSize(1366, 768)),
                                            ::testing::ValuesIn(LANGUAGES)),
                         size_and_language_name);

}  // namespace
}  // namespace corvan::testing

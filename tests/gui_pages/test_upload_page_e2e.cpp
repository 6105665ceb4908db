// A user's whole job in the main window, against INN: add INN as a provider on the
// provider page, test the connection, add a folder through the upload page's own add
// action, start the queue and follow the task to "Completed"; the NZB is written and the
// page's log (English chosen) is English.
//
// Runs offscreen; under Xvfb (QT_QPA_PLATFORM=xcb) the window is on screen. A larger
// source (CORVAN_E2E_SOURCE_MB, default 2) keeps the run long enough for a screenshot.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QLineEdit>
#include <QCheckBox>

#include <cstdlib>

#include "engine/tasks/queue_manager.h"
#include "gui/app_look.h"
#include "gui/main_window.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tabs/settings/provider_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/widgets/queue_table.h"
#include "page_fixture.h"
#include "support/german_text.h"
#include "support/inn.h"
#include "support/inn_fetch.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

void go_to(MainWindow& window, int page) {
    const auto row = window.row_of_page(page);
    ASSERT_TRUE(row);
    window.nav_list()->setCurrentRow(*row);
    ASSERT_EQ(window.pages()->currentIndex(), page);
}

std::size_t source_bytes() {
    const char* mb = std::getenv("CORVAN_E2E_SOURCE_MB");
    const long value = mb ? std::strtol(mb, nullptr, 10) : 0;
    return static_cast<std::size_t>(value > 0 ? value : 2) * 1024 * 1024;
}

TEST(UploadPageEndToEnd, UserAddsInnTestsItAndPostsAFolder) {
    CORVAN_REQUIRE_INN();
    testing::PageRig rig;
    rig.config.update(Json{{"newsgroups", Json::array({test::INN_GROUP})}, {"article_size", 200000}});
    rig.dir.write("src/Summer Trip/photo.jpg", test::random_bytes(source_bytes(), 11));
    rig.dir.write("src/Summer Trip/notes.txt", "what we saw");
    const fs::path folder = rig.dir / "src" / "Summer Trip";
    test::age_tree(folder);  // settled files: the I/O check passes at once

    // The program's own dark style sheet, as start-up installs it (restored afterwards).
    struct StyleSheet {
        QString before = qApp->styleSheet();
        StyleSheet() { qApp->setStyleSheet(load_style_sheet(CORVAN_SOURCE_DIR)); }
        ~StyleSheet() { qApp->setStyleSheet(before); }
    } style;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.resize(1500, 950);
    window.show();
    rig.controller->start();

    // Provider page: fill the form, add, test.
    go_to(window, SETTINGS);
    ProviderTab& prov = *window.settings_container()->provider_tab();
    prov.name_input()->setText("Local INN");
    prov.host_input()->setText(test::INN_HOST);
    prov.port_spin()->setValue(test::INN_PLAIN_PORT);
    prov.ssl_checkbox()->setChecked(false);
    prov.connections_spin()->setValue(4);
    prov.add_button()->click();
    ASSERT_EQ(prov.table()->rowCount(), 1);
    QSignalSpy tested(&prov, &ProviderTab::connection_test_finished);
    // The add reset the form to TLS on its port: the plain server is typed in again.
    prov.host_input()->setText(test::INN_HOST);
    prov.ssl_checkbox()->setChecked(false);
    prov.port_spin()->setValue(test::INN_PLAIN_PORT);
    prov.test_button()->click();
    ASSERT_TRUE(tested.wait(60000));
    ASSERT_TRUE(tested.front().at(0).toBool()) << tested.front().at(1).toString().toStdString();
    prov.message_box()->accept();

    // Upload page: add the folder through the add menu's folder chooser, start the queue.
    go_to(window, UPLOAD);
    QueueTab& page = *window.queue_tab();
    QSignalSpy added(rig.controller.get(), &AppController::task_added);
    page.add_menu()->actions().at(1)->trigger();
    QFileDialog* chooser = page.open_file_dialog();
    ASSERT_NE(chooser, nullptr);
    emit chooser->filesSelected({QString::fromStdString(folder.string())});
    chooser->close();
    ASSERT_TRUE(added.count() == 1 || added.wait(30000));
    const qint64 id = added.front().at(0).toLongLong();
    ASSERT_TRUE(page.table()->row_of(id));
    EXPECT_EQ(page.table()->get_task_name(id), QStringLiteral("Summer Trip"));

    QSignalSpy updates(rig.controller.get(), &AppController::task_updated);
    page.toggle_button()->click();
    auto ended = [&] {
        for (const auto& args : updates) {
            const QString status = args.at(1).toString();
            if (args.at(0).toLongLong() == id && (status == "Completed" || status.startsWith("Failed"))) return true;
        }
        return false;
    };
    while (!ended()) ASSERT_TRUE(updates.wait(120000)) << "no report from the upload";

    EXPECT_EQ(page.table()->status_of(id), QStringLiteral("Completed"));
    EXPECT_EQ(testing::count_lines(page.log_output(), "completed: Summer Trip"), 1);
    // English is chosen: the page's log, the engine's summary line included, is English.
    EXPECT_EQ(testing::count_lines(page.log_output(), "Upload: "), 1);
    for (const auto& line : testing::german_lines(testing::log_lines(page.log_output()))) ADD_FAILURE() << line;
    EXPECT_EQ(rig.controller->queue().get_task(id)->status.load(), TaskStatus::COMPLETED);
    std::vector<fs::path> nzbs;
    for (const auto& e : fs::directory_iterator(rig.dir / "nzb")) nzbs.push_back(e.path());
    ASSERT_EQ(nzbs.size(), 1u);
    EXPECT_EQ(nzbs.front().filename().string().rfind("Summer Trip {{ ", 0), 0u) << nzbs.front();
    EXPECT_FALSE(test::read_nzb(nzbs.front()).empty());
}

}  // namespace
}  // namespace corvan

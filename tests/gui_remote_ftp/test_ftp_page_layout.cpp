// The FTP / SFTP sub-page in the main window at the window sizes of common screens: every
// control of the page, the local folder row and the download button included, is in view
// without scrolling, and the listing table keeps room for several rows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QAbstractScrollArea>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>

#include "gui/app_look.h"
#include "gui/main_window.h"
#include "gui/tabs/remote/ftp_remote_browser.h"
#include "gui_pages/page_fixture.h"

namespace corvan {
namespace {

// The window's size on a screen of 1366 x 768 (it fills the screen) and on one of
// 1600 x 1000 (its default size fits), and the larger screen filled.
const QSize WINDOW_SIZES[] = {{1366, 768}, {1400, 900}, {1600, 1000}};

TEST(FtpPageLayout, EveryControlIsInViewAtCommonWindowSizes) {
    install_application_look(*qApp, testing::build_dir());
    for (const QSize size : WINDOW_SIZES) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        testing::PageRig rig;
        MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
        window.set_controller(rig.controller.get());
        window.resize(size);
        window.show();
        QListWidget* nav = window.nav_list();
        QListWidgetItem* remote_item = nullptr;
        for (int i = 0; i < nav->count(); ++i)
            if (nav->item(i)->text().contains("Remote")) remote_item = nav->item(i);
        ASSERT_NE(remote_item, nullptr);
        nav->setCurrentItem(remote_item);
        QApplication::processEvents();
        auto* sub = window.findChild<QPushButton*>("remote_subpage_ftp");
        ASSERT_NE(sub, nullptr);
        sub->click();
        QApplication::processEvents();
        auto* page = window.findChild<FtpRemoteBrowser*>("remote_ftp_browser");
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->isVisible());
        ASSERT_EQ(window.size(), size);

        const std::vector<std::pair<const char*, QWidget*>> controls{
            {"host", page->_ftp_host},          {"port", page->_ftp_port},
            {"user", page->_ftp_user},          {"password", page->_ftp_pass},
            {"sftp", page->_ftp_sftp},          {"remote path", page->_ftp_path},
            {"connect", page->_ftp_connect_btn}, {"disconnect", page->_ftp_disconnect_btn},
            {"test", page->_ftp_test_btn},      {"up", page->_ftp_up_btn},
            {"refresh", page->_ftp_refresh_btn}, {"folder label", page->_ftp_cwd_label},
            {"table", page->_ftp_file_table},   {"local folder", page->_ftp_local_dir},
            {"browse", page->_ftp_browse_local_btn}, {"download", page->_ftp_dl_btn},
            {"status line", page->_ftp_log}};
        const QRect window_rect = window.rect();
        for (const auto& [name, w] : controls) {
            // Wholly visible: not clipped by the page's scroll area nor by the window.
            const QRect in_window(w->mapTo(&window, QPoint(0, 0)), w->size());
            EXPECT_TRUE(window_rect.contains(in_window)) << name;
            EXPECT_EQ(w->visibleRegion().boundingRect(), w->rect()) << name << " is (partly) out of view";
        }
        // No scrolling needed: every scroll area around the page's controls shows all of its content.
        for (QWidget* w = page->_ftp_dl_btn; w && w != &window; w = w->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
                EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the page scrolls";
            }
        }
        // The session buttons stand apart: a gap between each two and none overlaps.
        const QPushButton* session[] = {page->_ftp_connect_btn, page->_ftp_disconnect_btn, page->_ftp_test_btn};
        for (int i = 0; i + 1 < 3; ++i) {
            const int right = session[i]->mapTo(&window, QPoint(session[i]->width(), 0)).x();
            const int next_left = session[i + 1]->mapTo(&window, QPoint(0, 0)).x();
            EXPECT_GE(next_left - right, 6) << session[i]->objectName().toStdString() << " touches the next button";
        }
        // Room for at least five rows of a listing.
        QTableView* t = page->_ftp_file_table;
        EXPECT_GE(t->viewport()->height(), 5 * t->verticalHeader()->defaultSectionSize());
        window.close();
    }
}

}  // namespace
}  // namespace corvan

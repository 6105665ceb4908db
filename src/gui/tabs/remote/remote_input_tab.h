#pragma once

// RemoteInputTab: placeholder frame of this page; its content comes with the page's own work.
// It hosts the FTP / SFTP browser until the page's own frame takes it over.

#include <QVBoxLayout>

#include "gui/tabs/placeholder_page.h"
#include "gui/tabs/remote/ftp_remote_browser.h"

namespace corvan {

class RemoteInputTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit RemoteInputTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F517", "nav.remote", parent) {
        if (auto* emblem = findChild<QWidget*>(QStringLiteral("pageEmblem"))) emblem->hide();
        card_layout()->addWidget(new FtpRemoteBrowser(ctx), 1);
    }
};

}  // namespace corvan

#pragma once

// NewznabFeedPage: the Newznab sub-page of the remote input page: the shared feed list
// and editor plus the indexer's API key, categories and "auto start" flag, a connection
// test (capabilities request on a worker; the key never appears in a status text) and a
// manual poll that fetches the NZBs of the new items passing the form's filters and hands
// them to the download queue with the form's output folder.
//
// Threads: GUI thread; the test and the poll run on owned workers and report by queued
// calls.

#include "gui/tabs/remote/feed_editor_page.h"

class QPushButton;

namespace corvan {

class NewznabFeedPage : public FeedEditorPage {
    Q_OBJECT

public:
    explicit NewznabFeedPage(const TabContext& ctx, QWidget* parent = nullptr);

    void test_connection();
    void poll_now();

    QLineEdit* api_key_field() const { return _api_key; }
    QLineEdit* categories_field() const { return _categories; }
    QPushButton* poll_button() const { return _poll_btn; }

protected:
    QString default_name(int number) const override { return QStringLiteral("Feed %1").arg(number); }
    feeds::FeedRecord record_from_form() const override;
    void fill_form(const feeds::FeedRecord& record) override;
    QStringList row_texts(const Json& record) const override;

private:
    // Address and key present and the address usable; otherwise the status says why.
    bool _form_ready(const feeds::FeedRecord& record);

    QLineEdit* _api_key = nullptr;
    QLineEdit* _categories = nullptr;
    QCheckBox* _auto_start = nullptr;
    QPushButton* _test_btn = nullptr;
    QPushButton* _poll_btn = nullptr;
};

}  // namespace corvan

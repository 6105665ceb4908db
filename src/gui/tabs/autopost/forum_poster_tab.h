#pragma once

// ForumPosterTab: placeholder of the forum poster sub-page of the auto-post page. It holds
// the manual post queue that finished uploads land in.

#include <QVariantMap>
#include <QWidget>

#include <utility>
#include <vector>

namespace corvan {

class ForumPosterTab : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // One finished upload (its template data) for one manual-mode forum profile.
    void add_to_queue(const QVariantMap& template_data, const QVariantMap& profile) {
        _queue.emplace_back(template_data, profile);
    }
    const std::vector<std::pair<QVariantMap, QVariantMap>>& queue() const { return _queue; }

private:
    std::vector<std::pair<QVariantMap, QVariantMap>> _queue;
};

}  // namespace corvan

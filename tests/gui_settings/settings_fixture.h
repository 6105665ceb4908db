#pragma once

// A settings page over a real settings store in a scratch data folder, with HOME pointed
// into the scratch folder (folder fields and the autostart entry stay inside it).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QTest>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "gui/tab_context.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/tabs/settings/settings_form.h"
#include "gui/tabs/settings/settings_tab.h"
#include "i18n/translator.h"
#include "support/click_reveal.h"
#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace corvan::testing {


class SettingsFixture : public ::testing::Test {
protected:
    SettingsFixture()
        : env{{"HOME", scratch.path().string()}, {"XDG_CONFIG_HOME", (scratch.path() / ".config").string()}},
          config(std::make_unique<ConfigManager>(scratch.path() / "data")) {
        ctx.config = config.get();
        ctx.data_dir = scratch.path() / "data";
    }

    template <class T>
    T* w(QWidget* page, const char* name) {
        auto* found = page->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    size_t saves(const char* needle = "Settings saved.") const {
        return logs.from("src.gui.tabs.settings_tab", needle).size() +
               logs.from("src.gui.tabs.settings_container", needle).size();
    }
    // Waits (bounded, as a guard) for the delayed save of a spin box change.
    static bool wait_saved(SettingsForm* form) {
        return QTest::qWaitFor([form] { return !form->pending(); }, 5000);
    }
    Json stored(const char* key) const { return config->get(key); }

    // The English texts, for tests that read a message (set ctx.tr = &english).
    Translator english{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    ScratchDir scratch{"corvan-settings"};
    ScopedEnv env;
    std::unique_ptr<ConfigManager> config;
    TabContext ctx;
    LogCapture logs;
};

}  // namespace corvan::testing

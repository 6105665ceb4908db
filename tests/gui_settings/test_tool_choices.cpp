// Every archive and PAR2 choice the upload settings page offers, stored by the page and
// read back as the upload run reads it, is accepted by the real 7zz and PAR2 front.

#include <fstream>

#include "app/startup.h"
#include "core/settings/upload_settings.h"
#include "support/processor_settings.h"
#include "settings_fixture.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"

namespace corvan::testing {
namespace {

class ToolChoices : public SettingsFixture {
protected:
    void SetUp() override {
        source = scratch.path() / "payload.bin";
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < 20000; ++i) out << "line " << i << " of the payload\n";
    }
    std::filesystem::path fresh_dir(const std::string& name) {
        auto dir = scratch.path() / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::filesystem::path source;
};

TEST_F(ToolChoices, EveryMethodAndDictionaryIsAcceptedBy7zz) {
    SettingsTab page(ctx);
    auto* method = w<QComboBox>(&page, "_comp_method");
    auto* dict = w<QComboBox>(&page, "_dict_size");
    w<QSpinBox>(&page, "_word_size")->setValue(273);
    w<QSpinBox>(&page, "_comp_level")->setValue(9);
    const SevenZip zip(tool_dir() / "7zz");
    for (int m = 0; m < method->count(); ++m) {
        for (int d = 0; d < dict->count(); ++d) {
            SCOPED_TRACE((method->itemText(m) + " " + dict->itemText(d)).toStdString());
            method->setCurrentIndex(m);
            dict->setCurrentIndex(d);
            page.save_all();
            const UploadSettings s = processor_settings(config.get());
            const SevenZipOptions opts = archive_options(s);  // what an upload run passes
            EXPECT_FALSE(SevenZip::normalise_dictionary_size(opts.dictionary_size).empty());
            const auto parts = zip.compress(source, fresh_dir("zip"), "pw", opts);
            EXPECT_FALSE(parts.empty());
        }
    }
}

TEST_F(ToolChoices, EveryBlockSizeAndDistributionIsAcceptedByThePar2Front) {
    SettingsTab page(ctx);
    auto* block = w<QComboBox>(&page, "_par_block_size");
    auto* dist = w<QComboBox>(&page, "_par_distribution");
    w<QSpinBox>(&page, "_par_threads")->setValue(2);
    const ParPar par(tool_dir() / "parpar");
    for (int b = 0; b < block->count(); ++b) {
        for (int d = 0; d < dist->count(); ++d) {
            SCOPED_TRACE((block->itemText(b) + " " + dist->itemText(d)).toStdString());
            block->setCurrentIndex(b);
            dist->setCurrentIndex(d);
            page.save_all();
            const UploadSettings s = processor_settings(config.get());
            const ParParOptions opts = par2_options(s);  // what an upload run passes
            EXPECT_EQ(ParPar::slice_dist(opts.distribution), s.par_distribution);
            const auto files = par.generate({source}, fresh_dir("par"), opts);
            EXPECT_FALSE(files.empty());
        }
    }
}

// No restart hands the first start's NZB files and links over again: after an update as
// after a language change.
TEST(Relaunch, NoRestartRepeatsTheFirstStartsArguments) {
    const std::vector<std::string> first{"/opt/corvan/corvan", "/home/u/a.nzb", "nzblnk:?t=x&h=y"};
    for (const auto why : {startup::Relaunch::language_change, startup::Relaunch::after_update,
                           startup::Relaunch::none}) {
        SCOPED_TRACE(static_cast<int>(why));
        EXPECT_TRUE(startup::relaunch_arguments(why, first).empty());
    }
}

}  // namespace
}  // namespace corvan::testing

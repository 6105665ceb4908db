/*
 * Collects the settings an upload needs from one copy of the settings document into a plain
 * UploadSettings value. Most fields are lenient reads that fall back to a default, while the
 * password length and the two file lists are read strictly so that a wrong kind stays visible in
 * the result. Newsgroups, provider, file lists and webhooks are also filtered or merged on the
 * way.
 */
#include "core/settings/upload_settings.h"

#include <algorithm>

#include "core/system/text.h"

namespace corvan {
namespace {

using namespace settings;

void add_unique(std::vector<std::string>& out, const std::vector<std::string>& items) {
    for (const auto& s : items) {
        // Keeps the first occurrence and the given order; a set would lose the order.
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
}

}  // namespace

UploadSettings read_upload_settings(const ConfigManager* cfg) {
    // Without a store the document is an empty object, so every lookup below misses and gives its
    // key's default.
    const Json doc = cfg ? cfg->get_all() : Json::object();
    UploadSettings s;
    s.processing_mode = get_in(doc, PROCESSING_MODE);
    s.upload_order_mode = get_in(doc, UPLOAD_ORDER_MODE);
    s.concurrency = get_in(doc, CONCURRENCY);
    s.force_reupload = get_in(doc, FORCE_REUPLOAD);
    s.io_protection_enabled = get_in(doc, IO_PROTECTION_ENABLED);
    s.header_obfuscation = get_in(doc, HEADER_OBFUSCATION);
    s.process_niceness = get_in(doc, PROCESS_NICENESS);
    s.data_dir = get_in(doc, DATA_DIR);
    s.temp_dir = get_in(doc, TEMP_DIR);
    // Here false stands in when the document lacks the key, as it does without a store. The
    // defaults table holds true for the same key.
    s.ram_mode_enabled = get_in(doc, with_default(RAM_MODE_ENABLED, false));
    s.ram_only_mode = get_in(doc, RAM_ONLY_MODE);
    s.disk_guard_enabled = get_in(doc, DISK_GUARD_ENABLED);
    s.disk_guard_min_free_gb = get_in(doc, DISK_GUARD_MIN_FREE_GB);
    s.disk_emergency_percent = get_in(doc, as_number(DISK_EMERGENCY_PERCENT));

    s.compression_method = get_in(doc, COMPRESSION_METHOD);
    s.compression_level = get_in(doc, COMPRESSION_LEVEL);
    s.dictionary_size = get_in(doc, with_default(DICTIONARY_SIZE, std::string("32m")));
    s.word_size = get_in(doc, with_default(WORD_SIZE, 32));
    s.solid_archive = get_in(doc, SOLID_ARCHIVE);
    s.custom_part_size_mb = get_in(doc, CUSTOM_PART_SIZE_MB);
    s.part_count_divider = get_in(doc, PART_COUNT_DIVIDER);

    s.par_redundancy = get_in(doc, PAR_REDUNDANCY);
    s.par_block_size = get_in(doc, PAR_BLOCK_SIZE);
    s.par_distribution = get_in(doc, PAR_DISTRIBUTION);
    s.par_threads = get_in(doc, PAR_THREADS);

    s.password_mode = get_in(doc, PASSWORD_MODE);
    // Only this exact word is replaced; other modes pass through as stored.
    if (s.password_mode == "custom") s.password_mode = "auto";
    s.manual_password = get_in(doc, MANUAL_PASSWORD);
    // A missing key gives 16, but a length kept as the text "16" gives none, since nothing is
    // converted here.
    s.pw_auto_length = get_exact_in(doc, PW_AUTO_LENGTH);
    s.pw_auto_letters = get_in(doc, PW_AUTO_LETTERS);
    s.pw_auto_digits = get_in(doc, PW_AUTO_DIGITS);
    s.pw_auto_special = get_in(doc, PW_AUTO_SPECIAL);

    s.article_size = get_in(doc, ARTICLE_SIZE);
    for (const auto& g : get_in(doc, with_default(NEWSGROUPS, TextList{"alt.binaries.boneless"}))) {
        std::string name = trim(g);
        // List entries arrive untrimmed, hence the trim above: " alt.test ", "__none__" and ""
        // leave just "alt.test". The fallback group is not put in when every stored name is
        // dropped.
        if (!name.empty() && name != "__none__") s.newsgroups.push_back(std::move(name));
    }
    s.nyuu_check_connections = get_in(doc, NYUU_CHECK_CONNECTIONS);
    s.nyuu_random_email = get_in(doc, NYUU_RANDOM_EMAIL);
    s.nyuu_from_email = get_in(doc, NYUU_FROM_EMAIL);
    s.nyuu_poster_name = get_in(doc, NYUU_POSTER_NAME);
    s.provider = first_upload_provider(parse_providers(get_in(doc, PROVIDERS)));

    s.nzb_output_dir = get_in(doc, NZB_OUTPUT_DIR);
    s.mapping_output_dir = get_in(doc, MAPPING_OUTPUT_DIR);
    for (const Key<TextList>* key : {&AUTO_INJECT_FILES, &INCLUDE_FILES}) {
        if (const auto files = get_exact_in(doc, *key)) {
            add_unique(s.inject_files, *files);
        } else {
            // If both keys are faulty, the text names the second one. A missing key is no fault,
            // as it reads as the empty default list.
            s.inject_problem = std::string(key->name) + " is not a list of paths";
        }
    }
    // Done after the loop because the second key may still add files once the first has failed.
    // One faulty list thus discards the files of both.
    if (!s.inject_problem.empty()) s.inject_files.clear();

    s.cleanup_archives = get_in(doc, CLEANUP_ARCHIVES);
    s.cleanup_originals = get_in(doc, CLEANUP_ORIGINALS);
    for (const auto& hook : get_in(doc, WEBHOOKS)) {
        if (!hook.is_object()) continue;
        const auto it = hook.find("enabled");
        // A hook is left out only when "enabled" reads as false, for example 0 or "off". A
        // missing, null or unreadable flag keeps it, and the map is passed on whole.
        if (it == hook.end() || decode(*it, true)) s.webhooks.push_back(hook);
    }
    return s;
}

}  // namespace corvan

#pragma once

// Helpers of the VPN wrapper tests: executable scripts standing in for pkexec and the
// tunnel programs, and a recorder of a wrapper's signals.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>

#include "support/scratch_dir.h"
#include "wrappers/tunnel_wrapper.h"

namespace corvan::testing {

inline std::filesystem::path write_script(const ScratchDir& dir, const std::string& name, const std::string& body) {
    const auto p = dir.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

// A pkexec that appends its argument list (one argument a line, then "--") to `log` and
// then runs the command (the tests run as root, like CI).
inline std::filesystem::path fake_pkexec(const ScratchDir& dir, const std::filesystem::path& log) {
    return write_script(dir, "bin/pkexec",
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                            "'; done\necho -- >> '" + log.string() + "'\nexec \"$@\"\n");
}

inline std::vector<std::vector<std::string>> read_arg_lists(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--") {
            out.emplace_back();
        } else {
            out.back().push_back(line);
        }
    }
    out.pop_back();
    return out;
}

// Records every signal of a wrapper, in arrival order ("connected", "disconnected",
// "error:<text>", "log:<text>"). The record is shared with the connections, so a wrapper
// that outlives its log (and still emits while it is torn down) writes into live memory.
class SignalLog {
public:
    explicit SignalLog(TunnelWrapper& w) : _record(std::make_shared<Record>()) {
        auto add = [record = _record](std::string e) { record->add(std::move(e)); };
        QObject::connect(&w, &TunnelWrapper::connected, &w, [add] { add("connected"); }, Qt::DirectConnection);
        QObject::connect(&w, &TunnelWrapper::disconnected, &w, [add] { add("disconnected"); }, Qt::DirectConnection);
        QObject::connect(&w, &TunnelWrapper::error, &w,
                         [add](const QString& t) { add("error:" + t.toStdString()); }, Qt::DirectConnection);
        QObject::connect(&w, &TunnelWrapper::log_line, &w,
                         [add](const QString& t) { add("log:" + t.toStdString()); }, Qt::DirectConnection);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(_record->mutex);
        return _record->events;
    }
    // The events that are not log lines.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (!e.starts_with("log:")) out.push_back(e);
        }
        return out;
    }
    int count(const std::string& e) const {
        int n = 0;
        for (const auto& x : events()) n += x == e ? 1 : 0;
        return n;
    }
    bool has_log(const std::string& text) const {
        for (const auto& x : events()) {
            if (x == "log:" + text) return true;
        }
        return false;
    }

private:
    struct Record {
        void add(std::string e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        std::mutex mutex;
        std::vector<std::string> events;
    };
    std::shared_ptr<Record> _record;
};

}  // namespace corvan::testing

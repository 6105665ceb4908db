#pragma once

// A loopback HTTPS server with a trusted test certificate, a scratch folder, canned NZB
// bodies and a recorder of page log lines (key + values as text).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/download/nzb_sources.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct LoggedLine {
    std::string key;
    std::map<std::string, std::string> values;
};

class LogRecorder {
public:
    NzbLog sink() {
        return [this](const std::string& key, const TrArgs& values) {
            LoggedLine line{key, {}};
            for (const auto& v : values) {
                line.values[v.name] = std::visit(
                    [](const auto& x) -> std::string {
                        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return x;
                        else return std::to_string(x);
                    },
                    v.value);
            }
            lines.push_back(std::move(line));
        };
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.key);
        return out;
    }
    // The values of the last line with `key`; fails the test when there is none.
    std::map<std::string, std::string> values(const std::string& key) const {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->key == key) return it->values;
        }
        ADD_FAILURE() << "no log line " << key;
        return {};
    }
    bool mentions(const std::string& needle) const {
        for (const auto& l : lines) {
            for (const auto& [k, v] : l.values) {
                if (v.find(needle) != std::string::npos) return true;
            }
        }
        return false;
    }
    std::vector<LoggedLine> lines;
};

// A well-formed NZB with one file of subject `subject`, padded with a comment to at
// least `min_size` bytes.
inline std::string make_nzb(const std::string& subject = "Some.Post.Name [1/1] - \"a.bin\" yEnc (1/1)",
                            std::size_t min_size = 0) {
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">";
    std::string escaped;
    for (const char c : subject) {
        if (c == '"') escaped += "&quot;";
        else if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else escaped += c;
    }
    std::string file = "<file poster=\"p\" date=\"1\" subject=\"" + escaped +
                       "\"><groups><group>alt.binaries.test</group></groups><segments>"
                       "<segment bytes=\"10\" number=\"1\">a@b</segment></segments></file></nzb>\n";
    const std::size_t bare = head.size() + file.size();
    if (bare + 7 <= min_size) head += "<!--" + std::string(min_size - bare - 7, 'x') + "-->";
    return head + file;
}

// The smallest NZB shape the reader accepts, padded in its subject to exactly `size` bytes.
inline std::string nzb_of_size(std::size_t size) {
    const std::string bare = "<nzb><file subject=\"\"/></nzb>";
    return "<nzb><file subject=\"" + std::string(size - bare.size(), 's') + "\"/></nzb>";
}

class NetRig : public ::testing::Test {
protected:
    NetRig() {
        server.write_ca((dir / "ca.pem").string());
        net.ca_file = dir / "ca.pem";
    }
    std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) const {
        std::vector<std::filesystem::path> out;
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
        return out;
    }

    ScratchDir dir{"dl-net"};
    HttpServer server{HttpServer::Tls::Yes};
    NzbNetOptions net;
    LogRecorder log;
};

}  // namespace corvan::testing

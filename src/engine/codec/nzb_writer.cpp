#include "engine/codec/nzb_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/system/logging.h"

namespace corvan {

namespace {

// The process umask without changing it (reading it with umask() would race other
// threads): the "Umask:" line of /proc/self/status, 022 when unavailable.
mode_t current_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

// Buffered writer on a raw descriptor; every failure throws.
class FdWriter {
public:
    explicit FdWriter(int fd) : _fd(fd) { _buf.reserve(1 << 20); }
    void put(std::string_view s) {
        if (_buf.size() + s.size() > (1 << 20)) flush();
        if (s.size() > (1 << 20)) {
            write_raw(s.data(), s.size());
        } else {
            _buf.append(s);
        }
    }
    void put_escaped(std::string_view s) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char* rep = nullptr;
            switch (s[i]) {
                case '&': rep = "&amp;"; break;
                case '<': rep = "&lt;"; break;
                case '>': rep = "&gt;"; break;
                case '"': rep = "&quot;"; break;
                default: break;
            }
            if (rep) {
                put(s.substr(start, i - start));
                put(rep);
                start = i + 1;
            }
        }
        put(s.substr(start));
    }
    void flush() {
        write_raw(_buf.data(), _buf.size());
        _buf.clear();
    }

private:
    void write_raw(const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(_fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "NZB write failed");
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    int _fd;
    std::string _buf;
};

std::string local_date_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string nzb_xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::filesystem::path _generate_nzb(const std::vector<std::string>& newsgroups,
                                    const std::vector<PostedSegment>& segments,
                                    const std::filesystem::path& output_path,
                                    const std::string& poster) {
    namespace fs = std::filesystem;
    const std::string meta_date = local_date_text();

    // Group by file name: files in order of first appearance, records by index.
    std::vector<std::vector<std::uint32_t>> files;
    {
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(64);
        for (std::uint32_t i = 0; i < segments.size(); ++i) {
            auto [it, fresh] = index.try_emplace(segments[i].filename, files.size());
            if (fresh) files.emplace_back();
            files[it->second].push_back(i);
        }
    }

    fs::path parent = output_path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::string tmpl = (parent.empty() ? fs::path(".") : parent).string() + "/." +
                       output_path.filename().string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
    const fs::path tmp_path = tmpl;
    try {
        ::fchmod(fd, 0666 & ~current_umask());
        FdWriter w(fd);
        w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        w.put(NZB_DOCTYPE);
        w.put("\n<nzb xmlns=\"");
        w.put(NZB_XMLNS);
        w.put("\">\n  <head>\n    <meta type=\"date\">");
        w.put_escaped(meta_date);
        w.put("</meta>\n  </head>\n");
        for (auto& recs : files) {
            std::stable_sort(recs.begin(), recs.end(), [&](std::uint32_t a, std::uint32_t b) {
                return segments[a].number < segments[b].number;
            });
            // The subject comes from the first record in list order, not the first part.
            const std::uint32_t first =
                *std::min_element(recs.begin(), recs.end());
            const PostedSegment& head = segments[first];
            w.put("  <file poster=\"");
            w.put_escaped(poster);
            w.put("\" date=\"");
            w.put(std::to_string(static_cast<long long>(std::time(nullptr))));
            w.put("\" subject=\"");
            w.put_escaped(head.subject.empty() ? head.filename : head.subject);
            w.put("\">\n");
            if (newsgroups.empty()) {
                w.put("    <groups/>\n");
            } else {
                w.put("    <groups>\n");
                for (const auto& g : newsgroups) {
                    if (g.empty()) {
                        w.put("      <group/>\n");
                        continue;
                    }
                    w.put("      <group>");
                    w.put_escaped(g);
                    w.put("</group>\n");
                }
                w.put("    </groups>\n");
            }
            w.put("    <segments>\n");
            for (std::uint32_t i : recs) {
                const PostedSegment& s = segments[i];
                w.put("      <segment bytes=\"");
                w.put(std::to_string(s.bytes));
                w.put("\" number=\"");
                w.put(std::to_string(s.number));
                if (s.message_id.empty()) {
                    w.put("\"/>\n");
                    continue;
                }
                w.put("\">");
                w.put_escaped(s.message_id);
                w.put("</segment>\n");
            }
            w.put("    </segments>\n  </file>\n");
        }
        w.put("</nzb>\n");
        w.flush();
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "NZB fsync failed");
        if (::close(fd) != 0) {
            fd = -1;
            throw std::system_error(errno, std::generic_category(), "NZB close failed");
        }
        fd = -1;
        fs::rename(tmp_path, output_path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(tmp_path, ec);
        throw;
    }
    // Make the rename itself durable.
    int dfd = ::open((parent.empty() ? fs::path(".") : parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    logging::get("src.engine.native_uploader")->info("NZB generated: {}", output_path.filename().string());
    return output_path;
}

}  // namespace corvan

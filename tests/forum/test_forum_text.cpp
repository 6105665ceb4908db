// Forum texts: forum addresses, the engine factory, template rendering per format,
// charset conversion of form data and pages, and HTML character references.

#include <gtest/gtest.h>

#include "app/forum/charset.h"
#include "app/forum/forum_engine.h"
#include "app/forum/post_template.h"

namespace corvan::forum {
namespace {

struct UrlCase {
    const char* url;
    const char* base;
    const char* forum;
};

TEST(ForumUrl, SplitsBaseAndForumNumber) {
    const UrlCase cases[] = {
        {"https://HOST/board/forumdisplay.php?f=89", "https://HOST/board", "89"},
        {"https://HOST/forumdisplay.php?f=89", "https://HOST", "89"},
        {"https://HOST:8080/board/forumdisplay.php?s=ab&f=7", "https://HOST:8080/board", "7"},
        {"https://HOST/board/", "https://HOST/board", ""},
        {"https://HOST", "https://HOST", ""},
        {"https://HOST/forumdisplay.php?forum=5", "https://HOST", ""},
        {"https://HOST/forumdisplay.php?f=&f=12", "https://HOST", "12"},
        {"https://HOST/forumdisplay.php?f=3&f=4", "https://HOST", "3"},
        {"https://HOST/forumdisplay.php?f=89#top", "https://HOST", "89"},
        {"https://HOST/forumdisplay.php#top?f=89", "https://HOST", ""},
        {"HTTPS://HOST/forumdisplay.php?f=1", "https://HOST", "1"},
        {"HOST/board/forumdisplay.php?f=7", "://HOST/board", "7"},
        {"", "://", ""},
        {"https://HOST/forumdisplay.php?f=1%262", "https://HOST", "1&2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto [base, forum] = BaseForumEngine::parse_forum_url(c.url);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(forum, c.forum);
    }
}

TEST(ForumEngineFactory, OnlyTheBuiltEngineExists) {
    auto a = get_engine("vBulletin");
    auto b = get_engine("vBulletin");
    EXPECT_NE(a.get(), b.get());
    EXPECT_FALSE(a->is_logged_in());
    a->logout();
    EXPECT_FALSE(a->is_logged_in());
    for (const std::string name : {"vbulletin", " vBulletin", "", "XenForo", "WoltLab Suite", "MyBB", "IP.Board"}) {
        try {
            get_engine(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown forum engine: " + name);
        }
    }
    EXPECT_EQ(available_engines(), std::vector<std::string>{"vBulletin"});
    EXPECT_EQ(effective_engine_name(""), "vBulletin");
    EXPECT_EQ(effective_engine_name("XenForo"), "XenForo");  // never silently posted with another engine
}

TemplateData sample() {
    return {{"title", "Sommer & <Sonne>"}, {"filename", "x {password}.mkv"}, {"password", "p&w d/ö"},
            {"header", "a1b2c3"},         {"filesize", "1.5 GB"},             {"nzb_name", "a1b2c3.nzb"},
            {"date", "2026-12-17 10:00"}, {"newsgroup", "alt.binaries.test"}, {"description", "[b]fett[/b]"},
            {"nfo_content", ""}};
}

struct RenderCase {
    const char* tpl;
    TemplateFormat format;
    const char* expected;
};

TEST(RenderTemplate, OnePassEscapedPerFormatAndEncodedInLinks) {
    const RenderCase cases[] = {
        // Every placeholder, BBCode.
        {"{title}|{filename}|{header}|{filesize}|{nzb_name}|{date}|{newsgroup}|{nfo_content}", TemplateFormat::BBCode,
         "Sommer & <Sonne>|x {password}.mkv|a1b2c3|1.5 GB|a1b2c3.nzb|2026-12-17 10:00|alt.binaries.test|"},
        // A value cannot open or close a BBCode tag.
        {"[center]{description}[/center]", TemplateFormat::BBCode, "[center]&#91;b&#93;fett&#91;/b&#93;[/center]"},
        // HTML escapes markup.
        {"<p>{title}</p>", TemplateFormat::HTML, "<p>Sommer &amp; &lt;Sonne&gt;</p>"},
        {"<a href=\"https://x/?q={title}\">{title}</a>", TemplateFormat::HTML,
         "<a href=\"https://x/?q=Sommer%20%26%20%3CSonne%3E\">Sommer &amp; &lt;Sonne&gt;</a>"},
        // Link values are percent-encoded, also the password.
        {"[nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]", TemplateFormat::BBCode,
         "[nzblnk]nzblnk:?t=Sommer%20%26%20%3CSonne%3E&h=a1b2c3&p=p%26w%20d%2F%C3%B6[/nzblnk]"},
        {"[url=https://h/s?q={header}]{header}[/url]", TemplateFormat::BBCode, "[url=https://h/s?q=a1b2c3]a1b2c3[/url]"},
        // "Key:" text is no link.
        {"Passwort:{password}", TemplateFormat::BBCode, "Passwort:p&w d/ö"},
        // One pass: a value's braces are never filled.
        {"{filename}", TemplateFormat::BBCode, "x {password}.mkv"},
        // Unknown keys, other case, blanks, doubled braces.
        {"{Title} { title } {nope} {{header}}", TemplateFormat::BBCode, "{Title} { title } {nope} {a1b2c3}"},
        {"no braces", TemplateFormat::HTML, "no braces"},
        {"{title}{title}", TemplateFormat::Text, "Sommer & <Sonne>Sommer & <Sonne>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tpl);
        EXPECT_EQ(render_template(c.tpl, sample(), c.format), c.expected);
    }
    EXPECT_EQ(render_template("{title}", {{"title", "a\r\nb"}}, TemplateFormat::Text), "a  b");
    EXPECT_EQ(render_template("{title}", {}, TemplateFormat::BBCode), "{title}");
}

TEST(Charset, FormEncodingInTheBoardsCharset) {
    const FormFields fields{{"message", "5 € für Grüße ~_.-/"}, {"name", "anna"}};
    EXPECT_EQ(form_urlencode(fields, "iso-8859-1"),
              "message=5+%26%238364%3B+f%FCr+Gr%FC%DFe+~_.-%2F&name=anna");
    EXPECT_EQ(form_urlencode(fields, "utf-8"),
              "message=5+%E2%82%AC+f%C3%BCr+Gr%C3%BC%C3%9Fe+~_.-%2F&name=anna");
    EXPECT_EQ(form_urlencode(fields, "windows-1252"), "message=5+%80+f%FCr+Gr%FC%DFe+~_.-%2F&name=anna");
    EXPECT_EQ(form_urlencode({{"x", "€"}}, "iso-8859-15"), "x=%A4");
    // Outside every Latin table: a character reference.
    EXPECT_EQ(encode_charset("日本", "iso-8859-1"), "&#26085;&#26412;");
    EXPECT_THROW(encode_charset("x", "no-such-charset"), std::runtime_error);
}

TEST(Charset, PagesDecodeAndRoundTrip) {
    const std::string text = "Grüße, Ärger, Öl — 5 €";
    for (const std::string cs : {"utf-8", "windows-1252"}) {
        SCOPED_TRACE(cs);
        EXPECT_EQ(decode_charset(encode_charset(text, cs), cs), text);
    }
    // ISO-8859-15 has the euro sign but no dash: the dash comes back as its reference.
    EXPECT_EQ(decode_charset(encode_charset(text, "iso-8859-15"), "iso-8859-15"), "Grüße, Ärger, Öl &#8212; 5 €");
    EXPECT_EQ(decode_charset(encode_charset("Grüße", "iso-8859-1"), "iso-8859-1"), "Grüße");
    EXPECT_EQ(decode_charset("a\xff\xfe" "b", "utf-8"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_charset("\xe4", "iso-8859-1"), "ä");
}

TEST(HtmlReferences, NamedDecimalAndHex) {
    EXPECT_EQ(decode_html_references("showthread.php?t=5&amp;goto=newpost"), "showthread.php?t=5&goto=newpost");
    EXPECT_EQ(decode_html_references("&#228;&#xE4;&auml;&notin;&NotEqualTilde;"), "äää∉≂̸");
    EXPECT_EQ(decode_html_references("&amp &ampx &unknown; &#; & x"), "& &x &unknown; &#; & x");
}

}  // namespace
}  // namespace corvan::forum
